#pragma once
// Runs the toolkit's console event loop (no display needed) until a condition
// holds or the time is up.
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <cstddef>
#include <vector>

namespace qv_test {

// The loop a pump at this nesting depth runs. Loops are made once and never
// destroyed: a core thread posting a wake-up reads the active loop and then
// wakes it, and a loop deleted in between (the next pump's) would be woken
// through its destroyed lock, which hung that thread, and the core's
// shutdown waiting for it, for good.
inline wxEventLoopBase* pump_loop(std::size_t depth) {
    static auto* const loops = new std::vector<wxEventLoopBase*>();
    while (loops->size() <= depth) loops->push_back(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
    return (*loops)[depth];
}

// True when the condition held before timeout_ms passed.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    static thread_local std::size_t depth = 0;
    wxEventLoopBase* const loop = pump_loop(depth);
    ++depth;
    struct leave_t {
        ~leave_t() { --depth; }
    } leave;
    wxEventLoopActivator activate(loop);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool held = done();
    if (held) return true;
    wxEvtHandler checker;
    wxTimer poll(&checker);
    bool exiting = false;
    checker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // A poll already queued when the loop was told to exit still runs:
        // it must not ask again, since a condition that consumes what it
        // checks (a datagram read) would then turn false.
        if (exiting) return;
        held = done();
        if (held || std::chrono::steady_clock::now() >= deadline) {
            exiting = true;
            loop->Exit();
        }
    });
    poll.Start(2);
    loop->Run();
    poll.Stop();
    return held;
}

// Runs the loop for the given time.
inline void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

}  // namespace qv_test
