// Message queue: posts per second from four threads while the GUI thread
// drains.
#include "core/common/interface_message.h"
#include "core/common/message_sender.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Together 4 * 25,000 = 100,000 posts in each iteration, the number the drain below waits for and
// the item counts are based on.
constexpr int poster_threads = 4;
constexpr int posts_per_thread = 25000;

void BM_MessagePostFrom4ThreadsWithDrain(benchmark::State& state) {
    Core_Common::InterfaceMessage module;
    module.do_initialize();
    Core_Common::MessageQueue* queue = Core_Common::InterfaceMessage::queue();
    std::atomic<int> ran{0};
    for (auto _ : state) {
        // The drain loop stops at an absolute count, so a count left from the last iteration would
        // end it at once.
        ran.store(0);
        std::vector<std::unique_ptr<Core_Common::message_sender>> senders;
        for (int t = 0; t < poster_threads; ++t) senders.push_back(std::make_unique<Core_Common::message_sender>());
        std::vector<std::thread> posters;
        for (int t = 0; t < poster_threads; ++t) {
            // `t` is copied because the loop goes on changing it while the thread starts; by
            // reference, a thread could pick another's sender.
            posters.emplace_back([&, t] {
                for (int i = 0; i < posts_per_thread; ++i)
                    senders[t]->post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }, "bench");
            });
        }
        while (ran.load(std::memory_order_relaxed) < poster_threads * posts_per_thread) queue->dispatch();
        // All posts have run by now, so this waits only for the threads to end. They must be
        // joined before `posters` goes, since destroying a joinable std::thread ends the program,
        // and before the senders they use go.
        for (auto& p : posters) p.join();
    }
    state.SetItemsProcessed(state.iterations() * poster_threads * posts_per_thread);
    module.do_uninitialize();
}
BENCHMARK(BM_MessagePostFrom4ThreadsWithDrain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Posting alone: four threads fill the queue, drained afterwards untimed.
void BM_MessagePostFrom4Threads(benchmark::State& state) {
    Core_Common::InterfaceMessage module;
    module.do_initialize();
    Core_Common::MessageQueue* queue = Core_Common::InterfaceMessage::queue();
    for (auto _ : state) {
        std::vector<std::unique_ptr<Core_Common::message_sender>> senders;
        for (int t = 0; t < poster_threads; ++t) senders.push_back(std::make_unique<Core_Common::message_sender>());
        std::vector<std::thread> posters;
        for (int t = 0; t < poster_threads; ++t) {
            // Making the senders and starting the threads falls inside the timed part, shared out
            // over the 100,000 posts.
            posters.emplace_back([&, t] {
                for (int i = 0; i < posts_per_thread; ++i) senders[t]->post([] {}, "bench");
            });
        }
        // The timed part ends once the last thread has posted everything; nothing is dispatched
        // before that, so the queue grows to the full 100,000 calls.
        for (auto& p : posters) p.join();
        state.PauseTiming();
        queue->dispatch();
        // Cleared while the clock is stopped, or the senders' destruction at the end of the scope
        // would be timed.
        senders.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * poster_threads * posts_per_thread);
    module.do_uninitialize();
}
// Wall time, because the posting happens on other threads while this one mostly sleeps in join;
// its own processor time would show little of the work.
BENCHMARK(BM_MessagePostFrom4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
