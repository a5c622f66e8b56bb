// The TCP/IP link device against raw loopback TCP (TCP_NODELAY) in the same
// run: round trips of one small message (median and p99), bulk transfer of
// 1 to 64 MiB, and the CPU the process spends per GiB moved. Where libzmq was
// found at build time, bulk also runs over a libzmq PAIR pair on tcp (64 KiB
// messages, default settings). Last, the time from a python3 peer sending an
// interrupt message until the link's handler runs.
//
// Arguments: none. KS_TCPIP_BENCH_ROUNDS sets the round trips (default 20000),
// KS_TCPIP_BENCH_REPEATS how many times each figure is measured, raw and link
// taking turns (default 5); the ratios printed are medians over the repeats,
// so that a load change on a shared machine hits both sides alike.
// KS_TCPIP_BENCH_MIB measures bulk of that one size only. The load average
// is printed at the start and the end.
#include "LoopbackPair.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TSException.h"
#include "TSTCPIPDevice.h"
#include "TSTCPIPWorld.h"

#ifdef KS_BENCH_ZMQ
#include "ZmqPair.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::pair<int, int> rawPair() {
    auto [a, b] = loopbackTcpPair();
    int on = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {a, b};
}

void rawReadAll(int fd, char* buffer, std::size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buffer, n);
        if (got <= 0)
            return;
        buffer += got;
        n -= std::size_t(got);
    }
}

void rawWriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
        if (put <= 0)
            return;
        data += put;
        n -= std::size_t(put);
    }
}

std::string packed(std::uint64_t mode, const std::string& name) {
    std::string text;
    for (const std::string& field :
         {std::string("TCPIP"), std::to_string(mode), name, std::string("127.0.0.1"), std::string(), std::string("1048576")}) {
        text += field;
        text += '\0';
    }
    return text;
}

struct LinkPair {
    std::unique_ptr<TSTCPIPDevice> a, b;
};

LinkPair linkPair(TSTCPIPWorld& world) {
    LinkPair pair;
    std::string listen = packed(kTSLinkModeListen, "");
    pair.a.reset(static_cast<TSTCPIPDevice*>(world.CreateDevice(listen.c_str())));
    std::string name(pair.a->DeviceName());
    std::string connect = packed(kTSLinkModeConnect, name.substr(0, name.find('@')));
    pair.b.reset(static_cast<TSTCPIPDevice*>(world.CreateDevice(connect.c_str())));
    std::thread accepting([&] { pair.a->Connect(); });
    pair.b->Connect();
    accepting.join();
    return pair;
}

void linkWrite(TSDevice& device, const char* data, std::size_t n) {
    while (n > 0) {
        char* window = nullptr;
        std::uint64_t room = 0;
        device.WriteWindow(&window, &room);
        std::size_t put = std::min<std::size_t>(room, n);
        std::memcpy(window, data, put);
        device.Write(window, put);
        data += put;
        n -= put;
    }
}

void linkRead(TSDevice& device, std::size_t n) {
    while (n > 0) {
        char* data = nullptr;
        std::uint64_t got = 0;
        device.Read(&data, &got);
        if (got == 0 && !device.AliveQ())
            return;
        device.ReadComplete(data, got);
        n -= std::min<std::size_t>(n, got);
    }
}

struct Latency {
    double median, p99;
};

Latency summarise(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int envNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Round trips of 16 bytes (an encoded one-Integer packet is of this size).
Latency rawRoundTrips(int rounds) {
    char message[16] = {};
    std::vector<double> samples;
    auto [a, b] = rawPair();
    std::thread echo([&, b = b] {
        char buffer[16];
        for (int i = 0; i < rounds; ++i) {
            rawReadAll(b, buffer, 16);
            rawWriteAll(b, buffer, 16);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        rawWriteAll(a, message, 16);
        rawReadAll(a, message, 16);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    echo.join();
    close(a);
    close(b);
    return summarise(samples);
}

Latency linkRoundTrips(TSTCPIPWorld& world, int rounds) {
    char message[16] = {};
    std::vector<double> samples;
    LinkPair pair = linkPair(world);
    std::thread echo([&] {
        for (int i = 0; i < rounds; ++i) {
            linkRead(*pair.a, 16);
            linkWrite(*pair.a, message, 16);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        linkWrite(*pair.b, message, 16);
        linkRead(*pair.b, 16);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    echo.join();
    return summarise(samples);
}

// Seconds and process CPU seconds to move `total` bytes one way, 64 KiB
// calls on both sides.
std::pair<double, double> rawBulk(std::size_t total) {
    std::vector<char> block(64 * 1024, 'b');
    auto [a, b] = rawPair();
    double cpu = cpuSeconds();
    auto start = Clock::now();
    std::thread reader([&, b = b] {
        std::vector<char> sink(64 * 1024);
        std::size_t left = total;
        while (left > 0) {
            ssize_t got = read(b, sink.data(), std::min(left, sink.size()));
            if (got <= 0)
                break;
            left -= std::size_t(got);
        }
    });
    for (std::size_t sent = 0; sent < total; sent += block.size())
        rawWriteAll(a, block.data(), block.size());
    reader.join();
    std::pair<double, double> spent{std::chrono::duration<double>(Clock::now() - start).count(),
                                    cpuSeconds() - cpu};
    close(a);
    close(b);
    return spent;
}

// Seconds and process CPU seconds to move `total` bytes one way over a link.
std::pair<double, double> linkBulk(TSTCPIPWorld& world, std::size_t total) {
    std::vector<char> block(64 * 1024, 'b');
    LinkPair pair = linkPair(world);
    double cpu = cpuSeconds();
    auto start = Clock::now();
    std::thread reader([&] { linkRead(*pair.a, total); });
    for (std::size_t sent = 0; sent < total; sent += block.size())
        linkWrite(*pair.b, block.data(), block.size());
    reader.join();
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpu};
}

#ifdef KS_BENCH_ZMQ
// Seconds and process CPU seconds to move `total` bytes one way between two
// PAIR sockets over tcp on 127.0.0.1, in 64 KiB messages.
std::pair<double, double> zmqBulk(void* context, std::size_t total) {
    std::vector<char> block(64 * 1024, 'b');
    auto [in, out] = connectedZmqPair(context);
    double cpu = cpuSeconds();
    auto start = Clock::now();
    std::thread reader([&] {
        std::vector<char> sink(64 * 1024);
        std::size_t left = total;
        while (left > 0) {
            int got = zmq_recv(in, sink.data(), sink.size(), 0);
            if (got < 0)
                break;
            left -= std::min(left, std::size_t(got));
        }
    });
    for (std::size_t sent = 0; sent < total; sent += block.size())
        zmq_send(out, block.data(), block.size(), 0);
    reader.join();
    std::pair<double, double> spent{std::chrono::duration<double>(Clock::now() - start).count(),
                                    cpuSeconds() - cpu};
    zmq_close(out);
    zmq_close(in);
    return spent;
}
#endif

// A python3 peer connects to a listening link and sends interrupt messages,
// 20 ms apart, printing the monotonic clock (the clock steady_clock reads
// here) just before each send; the handler notes when it runs. Answers the
// delays in microseconds, empty when the peer could not run.
constexpr int kInterrupts = 50;
std::array<std::atomic<std::int64_t>, kInterrupts> handlerTimes;

void noteInterrupt(void*, int, int argument) {
    if (argument >= 0 && argument < kInterrupts)
        handlerTimes[std::size_t(argument)].store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Yield function of the accept below: gives up once the deadline (a
// steady_clock time point, the cookie) has passed.
int giveUpAfterDeadline(void* cookie, TSYieldRecord*) {
    return Clock::now() > *static_cast<Clock::time_point*>(cookie) ? 1 : 0;
}

std::vector<double> pythonInterruptDelays(TSTCPIPWorld& world) {
    static const char program[] = R"(
import socket, struct, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
data = socket.create_connection(("127.0.0.1", port))
mesg = socket.create_connection(("127.0.0.1", port))
data.sendall(struct.pack("<IIIi", 3, 0, 0, 0))
got = b""
while len(got) < 16:
    got += data.recv(16 - len(got))
time.sleep(0.3)
for i in range(count):
    time.sleep(0.02)
    sent = time.monotonic_ns()
    mesg.sendall(struct.pack(">II", 2, i))
    print(i, sent, flush=True)
time.sleep(0.2)
)";
    for (auto& t : handlerTimes)
        t.store(0);
    std::string listen = packed(kTSLinkModeListen, "");
    std::unique_ptr<TSTCPIPDevice> device(static_cast<TSTCPIPDevice*>(world.CreateDevice(listen.c_str())));
    std::string name(device->DeviceName());
    std::string path = "/tmp/ks_tcpip_bench_peer_" + std::to_string(getpid()) + ".py";
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        std::fputs(program, file);
        std::fclose(file);
    }
    std::string command = "timeout 30 python3 " + path + " " + name.substr(0, name.find('@')) + " " +
                          std::to_string(kInterrupts);
    FILE* peer = popen(command.c_str(), "r");
    std::vector<double> delays;
    if (peer == nullptr)
        return delays;
    // A peer that never comes (no python3) must not hold the benchmark up.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    device->SetYieldFunction(&giveUpAfterDeadline, &deadline);
    try {
        device->Connect();
    } catch (const TSException&) {
        pclose(peer);
        std::remove(path.c_str());
        return delays;
    }
    device->SetYieldFunction(nullptr, nullptr);
    device->SetMessageHandler(&noteInterrupt, nullptr);
    char line[128];
    std::vector<std::int64_t> sentAt(kInterrupts, 0);
    while (std::fgets(line, sizeof line, peer) != nullptr) {
        int i = -1;
        long long sent = 0;
        if (std::sscanf(line, "%d %lld", &i, &sent) == 2 && i >= 0 && i < kInterrupts)
            sentAt[std::size_t(i)] = sent;
    }
    pclose(peer);
    std::remove(path.c_str());
    for (int i = 0; i < kInterrupts; ++i) {
        std::int64_t ran = handlerTimes[std::size_t(i)].load();
        if (sentAt[std::size_t(i)] > 0 && ran > 0)
            delays.push_back(double(ran - sentAt[std::size_t(i)]) / 1000.0);
    }
    return delays;
}

void printLoad(const char* when) {
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

} // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = &TSTCPIPWorld::handleSignal;
    sigaction(SIGIO, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
    int rounds = envNumber("KS_TCPIP_BENCH_ROUNDS", 20000);
    int repeats = envNumber("KS_TCPIP_BENCH_REPEATS", 5);
    TSTCPIPWorld world;
    // The world's signal thread takes the message signals; elsewhere they
    // would only break this thread's waits on the python peer.
    sigset_t messageSignals;
    sigemptyset(&messageSignals);
    sigaddset(&messageSignals, SIGIO);
    sigaddset(&messageSignals, SIGURG);
    pthread_sigmask(SIG_BLOCK, &messageSignals, nullptr);
    printLoad("at start");
#ifdef KS_BENCH_ZMQ
    void* zmqContext = zmq_ctx_new();
#endif

    std::vector<double> rawMedian, rawP99, linkMedian, linkP99, medianRatio, p99Ratio;
    for (int i = 0; i < repeats; ++i) {
        Latency r = rawRoundTrips(rounds), l = linkRoundTrips(world, rounds);
        rawMedian.push_back(r.median);
        rawP99.push_back(r.p99);
        linkMedian.push_back(l.median);
        linkP99.push_back(l.p99);
        medianRatio.push_back(l.median / r.median);
        p99Ratio.push_back(l.p99 / r.p99);
    }
    std::printf("round trip (medians of %d runs of %d): raw median %.1f us p99 %.1f us; link median %.1f us "
                "p99 %.1f us\n",
                repeats, rounds, median(rawMedian), median(rawP99), median(linkMedian), median(linkP99));
    std::printf("round trip ratio: median %.2fx raw, p99 %.2fx raw\n", median(medianRatio), median(p99Ratio));

    std::vector<std::size_t> sizes{1, 16, 64};
    if (const char* only = std::getenv("KS_TCPIP_BENCH_MIB"))
        sizes = {std::size_t(std::max(1, std::atoi(only)))};
    for (std::size_t mib : sizes) {
        std::size_t total = mib << 20;
        std::vector<double> rawRate, linkRate, ratio, rawCpuPerGiB, cpuPerGiB;
        std::vector<double> zmqRate, zmqRatio, zmqCpuPerGiB;
        for (int i = 0; i < repeats; ++i) {
            auto [rawSeconds, rawCpu] = rawBulk(total);
            auto [linkSeconds, linkCpu] = linkBulk(world, total);
            rawRate.push_back(double(mib) / rawSeconds);
            linkRate.push_back(double(mib) / linkSeconds);
            ratio.push_back(rawSeconds / linkSeconds);
            rawCpuPerGiB.push_back(rawCpu * 1024.0 / double(mib));
            cpuPerGiB.push_back(linkCpu * 1024.0 / double(mib));
#ifdef KS_BENCH_ZMQ
            auto [zmqSeconds, zmqCpu] = zmqBulk(zmqContext, total);
            zmqRate.push_back(double(mib) / zmqSeconds);
            zmqRatio.push_back(zmqSeconds / linkSeconds);
            zmqCpuPerGiB.push_back(zmqCpu * 1024.0 / double(mib));
#endif
        }
        std::printf("bulk %zu MiB: raw %.0f MiB/s, link %.0f MiB/s, link throughput %.2fx raw "
                    "(runs %.2f..%.2f), CPU per GiB raw %.2f s, link %.2f s\n",
                    mib, median(rawRate), median(linkRate), median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                    median(rawCpuPerGiB), median(cpuPerGiB));
        if (!zmqRate.empty())
            std::printf("bulk %zu MiB: libzmq PAIR %.0f MiB/s, link throughput %.2fx libzmq (runs %.2f..%.2f), "
                        "CPU per GiB libzmq %.2f s\n",
                        mib, median(zmqRate), median(zmqRatio), *std::min_element(zmqRatio.begin(), zmqRatio.end()),
                        *std::max_element(zmqRatio.begin(), zmqRatio.end()), median(zmqCpuPerGiB));
    }
#ifdef KS_BENCH_ZMQ
    zmq_ctx_term(zmqContext);
#else
    std::printf("libzmq comparison not built (libzmq not found)\n");
#endif

    std::vector<double> delays = pythonInterruptDelays(world);
    if (delays.empty()) {
        std::printf("python3 interrupt to handler: not measured (no python3 peer)\n");
    } else {
        std::vector<double> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        std::printf("python3 interrupt to handler (%zu of %d): median %.0f us, p90 %.0f us, max %.0f us\n",
                    sorted.size(), kInterrupts, sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10],
                    sorted.back());
    }
    printLoad("at end");
    return 0;
}
