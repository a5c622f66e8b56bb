// packForKernel on a large input against coreutils "base64 -w0" on the same
// bytes, in the same run. Target: at least as fast.
//   pack_benchmark [--size=BYTES] [benchmark flags]     (default 100 MB)
#include "BenchRatio.h"
#include "PackForKernel.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// Compares in-process packing with a spawned base64 process over identical pseudo-random bytes.
// main settles size, fills input and writes the same bytes to the file at inputPath before any
// benchmark runs, since both benchmarks read these globals. The file has to outlive the runs,
// because each base64 process opens it anew.
std::size_t size = 100u * 1000 * 1000;
std::string input;
std::string inputPath;

void BM_CoreutilsBase64(benchmark::State& state) {
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child performs these opens itself, so process start and file reading are part of the
        // base64 time.
        posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"base64", "-w0", nullptr};
        pid_t pid;
        int rc = posix_spawnp(&pid, "base64", &actions, nullptr, const_cast<char* const*>(argv), nullptr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            state.SkipWithError("base64 cannot be started");
            // The loop has to be left by hand after SkipWithError.
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_PackForKernel(benchmark::State& state) {
    std::string s;
    for (auto _ : state) {
        // The caller hands over a string it no longer needs, and later frees
        // the result: neither the copy nor that free is part of the packing.
        state.PauseTiming();
        s = std::string();
        // packForKernel leaves its result in s, so each round needs a new copy of input to pack
        // the same bytes again.
        s = input;
        state.ResumeTiming();
        packForKernel(s);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
}  // namespace

BENCHMARK(BM_CoreutilsBase64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackForKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size=", 7) == 0)
            size = std::strtoull(argv[i] + 7, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    input.resize(size);
    // The fixed seed gives the same bytes in every run.
    std::mt19937_64 gen(1);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = gen();
        // The last step may be short: with size 20, i is 0, 8 and 16, and the last copy takes 4
        // bytes.
        std::memcpy(input.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    char tmpl[] = "/tmp/ks-pack-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    inputPath = tmpl;
    for (std::size_t off = 0; off < size;) {
        // Linux moves a little under 2 GiB at most in one write, so large sizes need several
        // passes.
        ssize_t n = write(fd, input.data() + off, size - off);
        if (n <= 0) return 1;
        off += static_cast<std::size_t>(n);
    }
    close(fd);

    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("BM_CoreutilsBase64", "target: at most 1.0x");
    unlink(inputPath.c_str());
    return 0;
}
