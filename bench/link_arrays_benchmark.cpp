// Arrays and waits through the public interface, beside baselines of the
// same run:
//  - 10^6 doubles put packed ('A', 'D' shape, one 'P' run) on a loopback link
//    and read with TSGetArrayOfReal64, beside a memcpy of the same 8 MB into
//    a block taken from malloc for the round and freed after it. malloc hands
//    the same block back every round, so that baseline writes warm, mapped
//    memory (its "faults" column stays near 0), as the getter does: its
//    array block comes from the link's block cache once the caller gave the
//    last one back. A second baseline copies into memory mapped fresh for
//    each round (every page faults), the cost an array would have without
//    that reuse;
//  - TSPollLinks waiting 2 s over 64 idle in-process links: the CPU time it
//    used (getrusage) as a share of the wait.
// KS_BENCH_DOUBLES sets another array size (CI runs it tiny). The load of a
// shared machine varies, so run it with repetitions and interleaving, e.g.
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// and read the median ratio printed at the end.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "TSLink.h"
#include "TSTokenStream.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

namespace {

size_t doubleCount() {
    const char* e = std::getenv("KS_BENCH_DOUBLES");
    return e ? size_t(std::strtoull(e, nullptr, 10)) : 1000000;
}

std::vector<double>& values() {
    static std::vector<double> v = [] {
        std::vector<double> out(doubleCount());
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = double(i) * 0.5;
        return out;
    }();
    return v;
}

// The packed array's header: 'A' count, 'D' shape {List of n}, '.'.
std::vector<unsigned char> header(size_t n) {
    std::string count = std::to_string(n) + " ";
    std::string shape = "F" + count + "#\x47" "B~\x44List\n.";
    std::string text = "A" + count + "D" + std::to_string(shape.size()) + " " + shape + "\n";
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Page faults per round tell a fresh block from one reused warm.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void countFaults(benchmark::State& state, long before) {
    state.counters["faults"] =
        benchmark::Counter(double(minorFaults() - before), benchmark::Counter::kAvgIterations);
}

void BM_MemcpyDoubles(benchmark::State& state) {
    std::vector<double>& v = values();
    long faults = minorFaults();
    for (auto _ : state) {
        void* out = std::malloc(v.size() * sizeof(double));
        std::memcpy(out, v.data(), v.size() * sizeof(double));
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    countFaults(state, faults);
}

// The same copy into pages mapped for the round and unmapped after it: every
// page faults on its first write.
void BM_MemcpyDoublesFresh(benchmark::State& state) {
    std::vector<double>& v = values();
    std::size_t bytes = v.size() * sizeof(double);
    long faults = minorFaults();
    for (auto _ : state) {
        void* out = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (out == MAP_FAILED) {
            state.SkipWithError("no memory");
            break;
        }
        std::memcpy(out, v.data(), bytes);
        benchmark::DoNotOptimize(out);
        munmap(out, bytes);
    }
    countFaults(state, faults);
}

// The same copy into one block kept for the whole benchmark: the lower bound
// of a copy, shown for reference.
void BM_MemcpyDoublesKeptBlock(benchmark::State& state) {
    std::vector<double>& v = values();
    std::vector<double> out(v.size());
    long faults = minorFaults();
    for (auto _ : state) {
        std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
        benchmark::DoNotOptimize(out.data());
    }
    countFaults(state, faults);
}

// A put must copy the caller's values into the link, and a get must copy
// them into the new array it hands out: two copies through a block of the
// link's is the least a put and get can do, so this is the floor. The middle
// block is kept (the link's input chunks are reused from the heap warm);
// the second copy goes into a block allocated per round, as the array is.
void BM_TwoCopiesThroughABlock(benchmark::State& state) {
    std::vector<double>& v = values();
    std::size_t bytes = v.size() * sizeof(double);
    std::vector<double> middle(v.size());
    long faults = minorFaults();
    for (auto _ : state) {
        std::memcpy(middle.data(), v.data(), bytes);
        void* out = std::malloc(bytes);
        std::memcpy(out, middle.data(), bytes);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    countFaults(state, faults);
}

void BM_PutAndGetPackedDoubles(benchmark::State& state) {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    // A loopback link takes runs of every kind its environment reads.
    TSTokenWriter* writer = link->writer;
    if (!(writer->settings.features & TSFeatureRuns) || !writer->settings.runKinds.has(246 & 0x7F)) {
        state.SkipWithError("the loopback link takes no runs of reals");
        TSCloseLink(link);
        TSDestroyEnvironment(environment);
        return;
    }
    std::vector<double>& v = values();
    std::vector<unsigned char> head = header(v.size());
    long faults = minorFaults();
    for (auto _ : state) {
        tstoken::putBytes(link->stream, link->cursor.base, head.data(), int64_t(head.size()));
        TSTokenWriter::putNumbers(writer, link->stream, link->cursor.base, v.data(), 246, int64_t(v.size()));
        TSFlushOutput(link);
        double* data = nullptr;
        int* dims = nullptr;
        int depth = 0;
        if (!TSGetArrayOfReal64(link, &data, &dims, nullptr, &depth)) {
            state.SkipWithError("array not read");
            break;
        }
        benchmark::DoNotOptimize(data);
        TSDisposeArrayOfReal64(link, data, dims, nullptr, depth);
    }
    countFaults(state, faults);
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
}

BENCHMARK(BM_MemcpyDoubles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDoublesKeptBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDoublesFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoCopiesThroughABlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutAndGetPackedDoubles)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 64 idle in-process pairs; one wait of 2 s.
void idleWait() {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK loopback = TSOpenLoopbackLink(environment, &error);
    char line[1024];
    TSLinkFeatureString(loopback, line, sizeof line);
    TSCloseLink(loopback);
    std::vector<TSLINK> listeners, connectors;
    for (int i = 0; i < 64; ++i) {
        char* listen[] = {const_cast<char*>("-linkprotocol"), const_cast<char*>("IntraProcess"),
                          const_cast<char*>("-linkmode"), const_cast<char*>("listen")};
        TSLINK a = TSOpenArgcArgv(environment, 4, listen, &error);
        std::string name = TSGetLinkName(a);
        char* connect[] = {const_cast<char*>("-linkprotocol"), const_cast<char*>("IntraProcess"),
                           const_cast<char*>("-linkmode"), const_cast<char*>("connect"),
                           const_cast<char*>("-linkname"), name.data()};
        TSLINK b = TSOpenArgcArgv(environment, 6, connect, &error);
        auto other = std::async(std::launch::async, [&] { return TSCompleteConnectionWithFeatureString(a, line); });
        TSCompleteConnectionWithFeatureString(b, line);
        other.wait();
        listeners.push_back(a);
        connectors.push_back(b);
    }
    double cpu = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    int result = TSPollLinks(environment, listeners.data(), 64, 2, 0);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpuSeconds() - cpu;
    std::printf("TSPollLinks over 64 idle links: result %d after %.3f s, CPU %.4f s (%.3f%% of the wait)\n", result,
                wall, cpu, 100.0 * cpu / wall);
    for (TSLINK link : connectors)
        TSCloseLink(link);
    for (TSLINK link : listeners)
        TSCloseLink(link);
    TSDestroyEnvironment(environment);
}

// Beside the last run's ratio, the median of every repetition's time per
// benchmark, so that interleaved repetitions on a loaded machine give one
// steady figure.
class MedianReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))].push_back(
                    r.GetAdjustedRealTime());
        RatioReporter::ReportRuns(runs);
    }
    void printMedianRatio(const char* name, const char* baseline) {
        auto t = times_.find(name), base = times_.find(baseline);
        if (t == times_.end() || base == times_.end() || t->second.size() < 2) return;
        double a = median(t->second), b = median(base->second);
        if (b <= 0) return;
        // With random interleaving the i-th repetitions of all benchmarks
        // ran in the same round: their speed ratios give the spread.
        std::vector<double> speed;
        for (std::size_t i = 0; i < t->second.size() && i < base->second.size(); ++i)
            if (t->second[i] > 0)
                speed.push_back(base->second[i] / t->second[i]);
        std::sort(speed.begin(), speed.end());
        std::printf("median of %zu runs: %s %.3f, %s %.3f: %.2fx the time (%.2fx the speed; rounds %.2f..%.2f)\n",
                    t->second.size(), name, a, baseline, b, a / b, b / a, speed.empty() ? 0.0 : speed.front(),
                    speed.empty() ? 0.0 : speed.back());
    }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t m = v.size() / 2;
        return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    }
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printPairRatios({{"BM_PutAndGetPackedDoubles", "BM_MemcpyDoubles"}},
                             "the same 8 MB; at most 2x is at least 0.5x memcpy");
    reporter.printMedianRatio("BM_PutAndGetPackedDoubles", "BM_MemcpyDoubles");
    reporter.printMedianRatio("BM_PutAndGetPackedDoubles", "BM_MemcpyDoublesKeptBlock");
    reporter.printMedianRatio("BM_PutAndGetPackedDoubles", "BM_MemcpyDoublesFresh");
    reporter.printMedianRatio("BM_PutAndGetPackedDoubles", "BM_TwoCopiesThroughABlock");
    reporter.printMedianRatio("BM_TwoCopiesThroughABlock", "BM_MemcpyDoubles");
    if (std::getenv("KS_BENCH_NO_WAIT") == nullptr)
        idleWait();
    return 0;
}
