// The TCP/IP link device against raw loopback TCP (TCP_NODELAY) in the same
// run: round trips of one small message (median and p99), bulk transfer of
// 1 to 64 MiB, and the CPU the device spends per GiB moved.
//
// Arguments: none. KS_TCPIP_BENCH_ROUNDS sets the round trips (default 20000).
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
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 4);
    int a = socket(AF_INET, SOCK_STREAM, 0);
    connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int b = accept(listener, nullptr, nullptr);
    close(listener);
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

} // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = &TSTCPIPWorld::handleSignal;
    sigaction(SIGIO, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
    int rounds = std::getenv("KS_TCPIP_BENCH_ROUNDS") ? std::atoi(std::getenv("KS_TCPIP_BENCH_ROUNDS")) : 20000;
    TSTCPIPWorld world;

    // Round trips of 16 bytes (an encoded one-Integer packet is of this size).
    char message[16] = {};
    std::vector<double> raw, link;
    {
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
            raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        echo.join();
        close(a);
        close(b);
    }
    {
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
            link.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        echo.join();
    }
    Latency r = summarise(raw), l = summarise(link);
    std::printf("round trip: raw median %.1f us p99 %.1f us; link median %.1f us p99 %.1f us\n", r.median, r.p99,
                l.median, l.p99);
    std::printf("round trip ratio: median %.2fx raw, p99 %.2fx raw\n", l.median / r.median, l.p99 / r.p99);

    // Bulk, one direction, 64 KiB calls on the raw side.
    std::vector<char> block(64 * 1024, 'b');
    for (std::size_t mib : {1, 16, 64}) {
        std::size_t total = mib << 20;
        double rawSeconds, linkSeconds, linkCpu;
        {
            auto [a, b] = rawPair();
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
            rawSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            close(a);
            close(b);
        }
        {
            LinkPair pair = linkPair(world);
            double cpu = cpuSeconds();
            auto start = Clock::now();
            std::thread reader([&] { linkRead(*pair.a, total); });
            for (std::size_t sent = 0; sent < total; sent += block.size())
                linkWrite(*pair.b, block.data(), block.size());
            reader.join();
            linkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            linkCpu = cpuSeconds() - cpu;
        }
        std::printf("bulk %zu MiB: raw %.0f MiB/s, link %.0f MiB/s, link throughput %.2fx raw, "
                    "link CPU %.2f s per GiB\n",
                    mib, double(mib) / rawSeconds, double(mib) / linkSeconds, rawSeconds / linkSeconds,
                    linkCpu * 1024.0 / double(mib));
    }
    return 0;
}
