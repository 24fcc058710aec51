#pragma once
// Runs the toolkit's console event loop (no display needed) until a condition
// holds or the time is up.
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <memory>

namespace qv_test {

// True when the condition held before timeout_ms passed.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    std::unique_ptr<wxEventLoopBase> loop(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
    wxEventLoopActivator activate(loop.get());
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
