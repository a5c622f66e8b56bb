// Socket transfer through the yielding reads and writes against raw blocking
// read()/write() on the same kind of loopback connection, in the same run;
// then the CPU an idle yielding accept uses and the time to build an
// interface container over 200 addresses (in a network namespace of its own,
// when the benchmark runs as root).
//
// Arguments after the benchmark library's own: none. KS_NET_BENCH_MIB sets
// the bytes moved per iteration (default 256).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "TSEndPoint.h"
#include "TSException.h"
#include "TSLinuxInterfaceContainer.h"

namespace {

// Times one-way bulk transfer over a connected TCP pair twice, once with plain system calls and
// once with the socket class's yielding calls, and compares the two. Both benchmarks take their
// byte count from totalBytes and their sockets from loopbackPair, and both have a sender thread
// fill the connection while the benchmark's own thread drains it. main then runs two measurements
// outside the benchmark library, each printing its own line: the CPU used by a waiting accept, and
// container creation in a forked child that reports back through a pipe.
constexpr std::size_t chunk = 64 * 1024;

// Unset gives 256 << 20 = 268435456 bytes. A value of 0, or text with no leading number, parses as
// 0 and is raised to 1 MiB, so a transfer is never empty.
std::size_t totalBytes() {
    const char* mib = std::getenv("KS_NET_BENCH_MIB");
    std::size_t n = mib ? std::strtoul(mib, nullptr, 10) : 256;
    return (n ? n : 1) << 20;
}

// Answering 0 lets the wait go on; the function in idleAcceptCpu answers 1 to end one.
int neverYield(void*, TSYieldRecord*) { return 0; }

// A connected TCP pair over 127.0.0.1: (reading end, writing end).
std::pair<TSSocket, TSSocket> loopbackPair() {
    // Port 0 asks the kernel for a free port, so LocalPort is read only after Listen. One thread
    // can connect and then accept, because the kernel finishes the handshake for a listening
    // socket by itself.
    TSEndPoint listener(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    listener.Listen();
    TSSocket writer(AF_INET, SOCK_STREAM, 0);
    writer.connect(TSIPAddress("127.0.0.1", 1, listener.LocalPort()));
    return {listener.Socket().accept(), writer};
}

void BM_RawBlockingReadWrite(benchmark::State& state) {
    const std::size_t total = totalBytes();
    auto [reader, writer] = loopbackPair();
    std::vector<char> in(chunk), out(chunk, 'x');
    for (auto _ : state) {
        // The sender needs its own thread: once the socket buffers are full, a write blocks until
        // the other end is read. Starting and joining it is timed in both benchmarks alike.
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < total;) {
                // The cap at total - sent keeps surplus bytes out of the next iteration, which
                // reuses this connection. A write may take fewer bytes than offered, so sent grows
                // by n.
                ssize_t n = ::write(writer.descriptor(), out.data(), std::min(chunk, total - sent));
                if (n <= 0)
                    return;
                sent += std::size_t(n);
            }
        });
        for (std::size_t got = 0; got < total;) {
            ssize_t n = ::read(reader.descriptor(), in.data(), chunk);
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        sender.join();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
}
// Wall time, because the CPU time of the benchmark's thread would leave out the sender's.
BENCHMARK(BM_RawBlockingReadWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_YieldingReadWrite(benchmark::State& state) {
    const std::size_t total = totalBytes();
    auto [reader, writer] = loopbackPair();
    std::vector<char> in(chunk), out(chunk, 'x');
    for (auto _ : state) {
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < total;) {
                ssize_t n = writer.writeWithYield(out.data(), std::min(chunk, total - sent), neverYield, nullptr);
                if (n <= 0)
                    return;
                sent += std::size_t(n);
            }
        });
        for (std::size_t got = 0; got < total;) {
            ssize_t n = reader.readWithYield(in.data(), chunk, neverYield, nullptr);
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        sender.join();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
}
BENCHMARK(BM_YieldingReadWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Counts the calling thread only, so both readings of a difference must be taken on the same
// thread.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void idleAcceptCpu() {
    TSEndPoint listener(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    listener.Listen();
    std::atomic<bool> stop{false};
    double cpu = 0, wall = 0;
    std::thread waiter([&] {
        auto start = std::chrono::steady_clock::now();
        double before = threadCpuSeconds();
        try {
            // Nobody connects, so this waits until the function sees the flag set and answers 1.
            // If the wait ends in a TSException, the catch still lets the figures below be taken.
            listener.AcceptWithYield([](void* flag, TSYieldRecord*) {
                return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
            }, &stop);
        } catch (const TSException&) {
        }
        cpu = threadCpuSeconds() - before;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    waiter.join();
    // The join above makes the waiter's plain doubles readable here. For example, 0.003 s of CPU
    // over 3.0 s prints as 0.10%.
    std::printf("idle acceptWithYield: %.2f%% of one CPU over %.1f s\n", 100.0 * cpu / wall, wall);
}

// In a child with its own network namespace: one veth with 200 addresses,
// then the mean time of TSLinuxInterfaceContainer::create.
void createTimeWith200Addresses() {
    int report[2];
    if (pipe(report) != 0)
        return;
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string line = "skipped (no network namespace: not root?)";
        // Only the child enters the new namespace, so the parent's network stays as it was.
        if (unshare(CLONE_NEWNET) == 0) {
            char batch[] = "/tmp/ts-bench-batch-XXXXXX";
            int fd = mkstemp(batch);
            // With addrgenmode none the kernel adds no link-local addresses of its own, which
            // would raise the count above 200.
            std::string text = "link set lo up\nlink add bench0 type veth peer name bench1\n"
                               "link set bench0 addrgenmode none\nlink set bench1 addrgenmode none\n";
            for (int i = 1; i <= 100; ++i) {
                // Each pass adds one IPv4 and one IPv6 address. Here i / 250 stays 0 and the last
                // octet runs from 2 to 101.
                text += "addr add 10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/16 dev bench0\n";
                char v6[64];
                std::snprintf(v6, sizeof v6, "addr add 2001:db8:4::%x/64 dev bench0 nodad\n", i);
                text += v6;
            }
            text += "link set bench0 up\nlink set bench1 up\n";
            if (fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size())) {
                close(fd);
                std::string command = std::string("ip -batch ") + batch;
                if (std::system(command.c_str()) == 0) {
                    const int rounds = 200;
                    auto start = std::chrono::steady_clock::now();
                    std::size_t count = 0;
                    for (int i = 0; i < rounds; ++i) {
                        // The container is destroyed at the end of each round, so the mean covers
                        // creation, the lookup by name and the teardown.
                        std::unique_ptr<TSLinuxInterfaceContainer> c(TSLinuxInterfaceContainer::create());
                        count = c->interfaceNamed("bench0").addresses().size();
                    }
                    double each = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                                      .count() / rounds;
                    line = "create with " + std::to_string(count) + " addresses on one interface: " +
                           std::to_string(int(each)) + " us each (mean of " + std::to_string(rounds) + ")";
                }
            }
            unlink(batch);
        }
        if (write(report[1], line.data(), line.size()) < 0)
            _exit(1);
        // _exit skips the flush of stdio buffers inherited from the parent, whose pending output
        // would otherwise appear twice.
        _exit(0);
    }
    // The parent must drop its own writing end, or the read below would never see end of file if
    // the child died without reporting.
    close(report[1]);
    char buffer[512];
    ssize_t n = read(report[0], buffer, sizeof buffer - 1);
    close(report[0]);
    waitpid(child, nullptr, 0);
    if (n > 0)
        std::printf("%.*s\n", int(n), buffer);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // For equal bytes, 1.11 times the time is 1 / 1.11 = 0.90 of the throughput.
    reporter.printPairRatios({{"BM_YieldingReadWrite", "BM_RawBlockingReadWrite"}},
                             "256 MiB over loopback in 64 KiB calls; below 1.11x is at least 0.9x the throughput");
    idleAcceptCpu();
    createTimeWith200Addresses();
    return 0;
}
