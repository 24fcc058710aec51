// Timer queue: arming, cancelling and ticking with 100,000 armed timers.
#include "core/common/timer_queue.h"

#include "tests/support/fake_clock.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using Core_Common::timer_handle;
using Core_Common::TimerQueue;

constexpr int timer_count = 100000;

// Spread the due times over a minute, as tasks, peers and trackers do.
std::uint32_t delay_of(int i) { return static_cast<std::uint32_t>((i * 7919) % 60000); }

struct bench_queue {
    bench_queue() : handles(timer_count) {
        queue.adopt_current_thread();
        for (auto& h : handles) h = std::make_unique<timer_handle>(&queue);
    }
    qv_test::FakeClock clock;
    TimerQueue queue;
    std::vector<std::unique_ptr<timer_handle>> handles;
};

void noop() {}

// Argument 1: one more timer stays armed throughout, so the timer pool keeps
// its blocks between rounds (the running program always has live timers).
// Argument 0: the pool gives all its pages back at the end of every round
// and takes them from the page allocator again.
void BM_TimerArmThenCancel(benchmark::State& state) {
    bench_queue b;
    timer_handle keeper(&b.queue);
    if (state.range(0)) keeper.set_timer(3600000, false, "keeper", &noop);
    for (auto _ : state) {
        for (int i = 0; i < timer_count; ++i) b.handles[i]->set_timer(delay_of(i), false, "bench", &noop);
        for (int i = 0; i < timer_count; ++i) b.handles[i]->cancel();
    }
    state.SetItemsProcessed(state.iterations() * timer_count * 2);
}
BENCHMARK(BM_TimerArmThenCancel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_TimerReArmWith100kArmed(benchmark::State& state) {
    bench_queue b;
    for (int i = 0; i < timer_count; ++i) b.handles[i]->set_timer(delay_of(i), true, "bench", &noop);
    int i = 0;
    for (auto _ : state) {
        b.handles[i]->set_timer(delay_of(i + 1), true, "bench", &noop);
        if (++i == timer_count) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerReArmWith100kArmed);

// Every timer due at once: one tick runs all 100,000 one-shot timers (no
// callback takes time on the fake clock, so the budget never ends it early).
void BM_TimerTickRunsAllDue(benchmark::State& state) {
    bench_queue b;
    timer_handle keeper(&b.queue);  // keeps the pool's blocks between rounds
    keeper.set_timer(3600000, false, "keeper", &noop);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < timer_count; ++i) b.handles[i]->set_timer(delay_of(i), false, "bench", &noop);
        b.clock.advance(60001);
        state.ResumeTiming();
        b.queue.tick();
    }
    state.SetItemsProcessed(state.iterations() * timer_count);
}
BENCHMARK(BM_TimerTickRunsAllDue)->Unit(benchmark::kMillisecond);

// The common case: 100,000 armed periodic timers and a 10 ms tick that finds
// a few of them due.
void BM_TimerTickPeriodic(benchmark::State& state) {
    bench_queue b;
    for (int i = 0; i < timer_count; ++i) b.handles[i]->set_timer(1000 + delay_of(i), true, "bench", &noop);
    for (auto _ : state) {
        b.clock.advance(10);
        b.queue.tick();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerTickPeriodic);

}  // namespace
