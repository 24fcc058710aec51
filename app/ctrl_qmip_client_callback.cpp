/*
 * Starts reachability checks of the listening port and turns their results into the state the main
 * window shows. restart enables checks and calls do_connect, which announces the port;
 * qmip_callback_finished then shows reachable or blocked, or arms a timer that calls do_connect
 * again. Once cancel has cleared enabled_, a late answer and do_connect both do nothing.
 */
#include "app/ctrl_qmip_client_callback.h"

#include "app/quillmar_lit_frame.h"
#include "core/network/interface_socket.h"
#include "core/network/ip_detector.h"
#include "core/network/qmipclient_category.h"

#include <boost/bind/bind.hpp>

CtrlQMIPClientCallBack::~CtrlQMIPClientCallBack() { retry_timer_.cancel(); }

CtrlQMIPClientCallBack* CtrlQMIPClientCallBack::create() {
    destroy();
    auto* controller = new CtrlQMIPClientCallBack();
    set_instance(controller);
    return controller;
}

void CtrlQMIPClientCallBack::destroy() { delete instance(); }

void CtrlQMIPClientCallBack::show(int state) {
    state_ = state;
    // state_ is kept even without a main frame, because qmip_callback_finished decides by it.
    if (QuillmarLitFrame* frame = get_main_frame()) frame->set_reachability_state(state);
}

void CtrlQMIPClientCallBack::do_connect() {
    if (!enabled_) return;
    busy_ = true;
    retry_timer_.cancel();
    detector().announce(Core_Socket::get_listen_port(), check_timeout_seconds);
    show(state_checking);
}

void CtrlQMIPClientCallBack::cancel() {
    // Before the first check has started, this leaves enabled_ as it is.
    if (!busy_) return;
    retry_timer_.cancel();
    enabled_ = false;
    show(state_unknown);
}

void CtrlQMIPClientCallBack::restart() {
    retry_delay_ = first_retry_delay;
    enabled_ = true;
    do_connect();
}

void CtrlQMIPClientCallBack::qmip_callback_finished() {
    if (!enabled_) return;
    const boost::system::error_code error = get_result().error;
    if (!error) {
        if (state_ != state_reachable) show(state_reachable);
        retry_timer_.cancel();
        return;
    }
    // Being behind a NAT is an answer, not a failure, so no retry follows.
    if (error == Core_QMIPClient::make_qmipclient_error(Core_QMIPClient::qmipclient_behind_nat)) {
        if (state_ != state_blocked) show(state_blocked);
        retry_timer_.cancel();
        return;
    }
    // A late second report of a check that already ended changes nothing.
    if (state_ != state_checking) return;
    // Leaving state_checking makes a repeated failure report return above, so the delay grows once
    // per check.
    show(state_unknown);
    // The fifth failure waits 50 seconds and raises the delay to 60, so a sixth arms nothing.
    if (retry_delay_ < retry_delay_limit) {
        retry_timer_.set_timer_seconds(retry_delay_, false, "CtrlQMIPClientCallBack::connect",
                                       boost::bind(&CtrlQMIPClientCallBack::do_connect, this));
        retry_delay_ += retry_step;
    }
}

void restart_reachability_check() {
    if (CtrlQMIPClientCallBack* controller = CtrlQMIPClientCallBack::instance()) controller->restart();
}

void cancel_reachability_check() {
    if (CtrlQMIPClientCallBack* controller = CtrlQMIPClientCallBack::instance()) controller->cancel();
}
