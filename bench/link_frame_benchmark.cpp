// The cost of a public call's frame: TSMessageReady on a loopback link does
// no work beyond the frame (null test, lock when thread-safe, one look at the
// stream), measured with and without thread safety beside an uncontended
// recursive mutex lock and unlock in the same run. Without thread safety the
// frame takes no lock, so it should stay well under one lock and unlock.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdio>

#include "BenchRatio.h"
#include "tessaron.h"

namespace {

void runFrame(benchmark::State& state, bool threadSafe) {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    if (threadSafe)
        TSMakeLinkThreadSafe(link);
    for (auto _ : state)
        benchmark::DoNotOptimize(TSMessageReady(link));
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
}

void BM_FrameWithoutThreadSafety(benchmark::State& state) { runFrame(state, false); }
BENCHMARK(BM_FrameWithoutThreadSafety);

void BM_FrameThreadSafe(benchmark::State& state) { runFrame(state, true); }
BENCHMARK(BM_FrameThreadSafe);

void BM_MutexLockUnlock(benchmark::State& state) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attributes);
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_MutexLockUnlock);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("BM_MutexLockUnlock", "target without thread safety: 0.5x or less");
    benchmark::Shutdown();
    return 0;
}
