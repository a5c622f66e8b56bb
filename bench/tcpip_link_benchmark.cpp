// The TCP/IP link device against raw loopback TCP (TCP_NODELAY) in the same
// run: round trips of one small message (median and p99), bulk transfer of
// 1 to 64 MiB, and the CPU the device spends per GiB moved.
//
// Arguments: none. KS_TCPIP_BENCH_ROUNDS sets the round trips (default 20000),
// KS_TCPIP_BENCH_REPEATS how many times each figure is measured, raw and link
// taking turns (default 5); the ratios printed are medians over the repeats,
// so that a load change on a shared machine hits both sides alike.
// KS_TCPIP_BENCH_MIB measures bulk of that one size only.
#include "LoopbackPair.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

} // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = &TSTCPIPWorld::handleSignal;
    sigaction(SIGIO, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
    int rounds = envNumber("KS_TCPIP_BENCH_ROUNDS", 20000);
    int repeats = envNumber("KS_TCPIP_BENCH_REPEATS", 5);
    TSTCPIPWorld world;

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
        for (int i = 0; i < repeats; ++i) {
            auto [rawSeconds, rawCpu] = rawBulk(total);
            auto [linkSeconds, linkCpu] = linkBulk(world, total);
            rawRate.push_back(double(mib) / rawSeconds);
            linkRate.push_back(double(mib) / linkSeconds);
            ratio.push_back(rawSeconds / linkSeconds);
            rawCpuPerGiB.push_back(rawCpu * 1024.0 / double(mib));
            cpuPerGiB.push_back(linkCpu * 1024.0 / double(mib));
        }
        std::printf("bulk %zu MiB: raw %.0f MiB/s, link %.0f MiB/s, link throughput %.2fx raw "
                    "(runs %.2f..%.2f), CPU per GiB raw %.2f s, link %.2f s\n",
                    mib, median(rawRate), median(linkRate), median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                    median(rawCpuPerGiB), median(cpuPerGiB));
    }
    return 0;
}
