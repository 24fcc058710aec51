#pragma once
// Finds out through the maker's IP helper service whether other peers can
// reach the program's listening port, and shows the answer in the main
// window's status link: unknown, checking, blocked (behind a NAT) or
// reachable. A check that fails is retried after 10, 20, 30, 40 and 50
// seconds, then not again until the next restart. One instance at a time
// (made by the local-address watcher); GUI thread only.
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"
#include "core/network/interface_qmip_client_handler.h"

class CtrlQMIPClientCallBack final : public Core_QMIPClient::InterfaceQMIPClientHandler,
                                     public Core_Common::Singleton<CtrlQMIPClientCallBack> {
public:
    enum : int { state_unknown = 0, state_checking = 1, state_blocked = 2, state_reachable = 3 };
    static constexpr int first_retry_delay = 10;
    static constexpr int retry_step = 10;
    // No retry is armed once the delay reached this.
    static constexpr int retry_delay_limit = 60;
    static constexpr int check_timeout_seconds = 5;

    CtrlQMIPClientCallBack() = default;
    ~CtrlQMIPClientCallBack() override;

    // Deletes the existing instance and makes a new one the instance.
    static CtrlQMIPClientCallBack* create();
    static void destroy();

    // Starts one check of the port the program listens on now (nothing while
    // checks are disabled).
    void do_connect();
    // After a started check: stops retrying, shows "unknown" and disables
    // checks until the next restart.
    void cancel();
    // Enables checks, resets the retry delay and starts a check.
    void restart();

    // The helper's answer: reachable, behind a NAT, or failed (retried).
    void qmip_callback_finished() override;

    int state() const { return state_; }
    bool enabled() const { return enabled_; }
    bool busy() const { return busy_; }
    int retry_delay() const { return retry_delay_; }
    const Core_Common::timer_handle& retry_timer() const { return retry_timer_; }

private:
    void show(int state);

    Core_Common::timer_handle retry_timer_;
    bool enabled_ = true;
    bool busy_ = false;
    int retry_delay_ = first_retry_delay;
    int state_ = state_unknown;
};

// Runs the reachability check again with its retry delay reset (after the
// task was created, after a port mapping attempt, after the listening port
// changed); nothing without the controller.
void restart_reachability_check();
// Cancels the check and shows "unknown"; nothing without the controller.
void cancel_reachability_check();
