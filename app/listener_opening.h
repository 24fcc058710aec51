#pragma once
// The window's thread's reopening of the listening sockets, which it must
// never wait for: the socket thread closes and opens them (behind the jobs
// queued there before, so reopenings run in the order they were asked) and
// whether the UDP socket opened comes back as an event handled on the
// window's thread, answers in the order asked. Answers still out when the
// owner goes are dropped. Owned by CtrlTaskManage.
#include "app/window_thread_mailbox.h"

#include <wx/event.h>

#include <cstdint>
#include <functional>

class ListenerOpening {
public:
    using opened_handler = std::function<void(bool udp_open)>;

    ListenerOpening();
    ListenerOpening(const ListenerOpening&) = delete;
    ListenerOpening& operator=(const ListenerOpening&) = delete;

    // Reopens the TCP listener on the configured listening port and the UDP
    // socket on udp_port; returns at once. `opened` runs on the window's
    // thread once both are open (or failed), never when the socket thread
    // ends first.
    void reopen(std::uint16_t udp_port, opened_handler opened);
    // Reopenings asked whose answer has not been handled yet.
    int pending() const { return pending_; }

private:
    // Receives the answers' events (a handler of its own: the controller
    // that asks has no window); it outlives the mailbox.
    wxEvtHandler events_;
    WindowThreadMailbox mailbox_;
    int pending_ = 0;
};
