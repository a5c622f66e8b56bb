// Locks and conditions of the link library beside the same operations on raw
// pthreads, measured in the same run. Prints each pair's ratio at the end
// (target: within 1.2x).

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "TSPthreadCondition.h"
#include "TSThreadsFactory.h"

namespace {

void BM_TSMutexHandleLockUnlock(benchmark::State& state) {
    TSThreadsFactory factory;
    // The factory is declared first and so outlives the handle, which the unique_ptr deletes. One
    // thread uses the mutex, so this is the cost without contention.
    std::unique_ptr<TSMutexHandle> mutex(factory.createMutexHandle(1, false));
    for (auto _ : state) {
        mutex->Lock();
        mutex->Unlock();
    }
}
BENCHMARK(BM_TSMutexHandleLockUnlock);

void BM_RawPthreadMutexLockUnlock(benchmark::State& state) {
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, nullptr);
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_RawPthreadMutexLockUnlock);

// One iteration: this thread signals `ping`, the peer takes it and signals
// `pong`, this thread takes that.
void BM_TSThreadConditionPingPong(benchmark::State& state) {
    TSPthreadCondition ping, pong;
    std::atomic<bool> stop{false};
    // The peer answers each ping with a pong until it is woken with stop set.
    std::thread peer([&] {
        for (;;) {
            ping.Wait();
            if (stop.load())
                return;
            pong.Signal();
        }
    });
    for (auto _ : state) {
        ping.Signal();
        pong.Wait();
    }
    // The flag has to be set before the last ping. In the other order the peer could wake, still
    // see false, signal pong and wait for a ping that does not come, and join() would hang.
    stop.store(true);
    ping.Signal();
    peer.join();
}
// Half of each round happens on the peer thread and much of it is waiting, which this thread's CPU
// time would miss. UseRealTime also adds "/real_time" to the name, which the table in main() has
// to repeat.
BENCHMARK(BM_TSThreadConditionPingPong)->UseRealTime();

// An event that resets itself: a signal sent before the wait is remembered in the flag, one wait
// consumes it, and two signals without a wait between them count as one.
struct RawEvent {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    bool signalled = false;
    void signal() {
        pthread_mutex_lock(&mutex);
        signalled = true;
        pthread_cond_signal(&condition);
        pthread_mutex_unlock(&mutex);
    }
    void wait() {
        pthread_mutex_lock(&mutex);
        // The loop covers spurious wakeups, and a flag that is already set skips the wait
        // altogether.
        while (!signalled)
            pthread_cond_wait(&condition, &mutex);
        // Cleared under the mutex, so the next wait() needs a new signal.
        signalled = false;
        pthread_mutex_unlock(&mutex);
    }
};

void BM_RawPthreadConditionPingPong(benchmark::State& state) {
    RawEvent ping, pong;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            ping.wait();
            if (stop.load())
                return;
            pong.signal();
        }
    });
    for (auto _ : state) {
        ping.signal();
        pong.wait();
    }
    stop.store(true);
    ping.signal();
    peer.join();
}
BENCHMARK(BM_RawPthreadConditionPingPong)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class still prints the usual table; this override adds the bookkeeping.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One figure per benchmark: the mean when repetitions are asked for.
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            // The first repetition's time is stored, later ones are ignored, and the mean replaces
            // it when the aggregates arrive. Repetitions of 60, 50 and 40 ns store 60 first and
            // end as 50.
            if (run.run_type == Run::RT_Iteration && !nanoseconds.count(run.run_name.str()))
                nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
                nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }
    // Keyed by the run name without an aggregate suffix. The values are nanoseconds because the
    // benchmarks here keep the default time unit.
    std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These strings must equal the registered names, suffix included, or the lookup below finds
    // nothing.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_TSMutexHandleLockUnlock", "BM_RawPthreadMutexLockUnlock"},
        {"BM_TSThreadConditionPingPong/real_time", "BM_RawPthreadConditionPingPong/real_time"},
    };
    for (const auto& [ours, raw] : pairs) {
        auto a = reporter.nanoseconds.find(ours), b = reporter.nanoseconds.find(raw);
        // A pair with a missing side, for instance one left out by --benchmark_filter, prints no
        // line. 24 ns against 20 ns prints 1.20x.
        if (a != reporter.nanoseconds.end() && b != reporter.nanoseconds.end() && b->second > 0)
            std::printf("%s / %s = %.2fx\n", ours, raw, a->second / b->second);
    }
    return 0;
}
