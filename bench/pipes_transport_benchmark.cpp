// The Pipes device between this process and pipes_child beside raw pipes
// moving the same bytes, measured in the same run:
//   - one way, 1 MiB and 50 MiB: the device (until the last window is
//     acknowledged) against a raw pipe in 1 KiB writes and reads, a raw pipe
//     in 64 KiB writes, and a raw pipe under the device's own rule (1022-byte
//     pieces, an acknowledgement per piece, at most two unacknowledged);
//   - 16-byte round trips (p50, p99) against a raw pipe ping-pong;
//   - launch time (device made and connected) against fork + exec + exit of
//     /bin/true.
//
//   pipes_transport_benchmark [MiB for the large case] [round trips]
//   (defaults 50 and 20000; pipes_child is looked up beside the build)

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef KS_BINARY_DIR
#define KS_BINARY_DIR ""
#endif
#ifndef KS_SOURCE_DIR
#define KS_SOURCE_DIR ""
#endif
#include "pipes/TSPipesTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pipestest;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string childPath() {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? std::size_t(n) : 0);
    return path.substr(0, path.rfind('/')) + "/../testing/pipespeer/pipes_child";
}

void readFully(int fd, char* buffer, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, buffer, n);
        if (got <= 0)
            ::_exit(2);
        buffer += got;
        n -= std::size_t(got);
    }
}

void writeFully(int fd, const char* buffer, std::size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, buffer, n);
        if (put <= 0)
            ::_exit(3);
        buffer += put;
        n -= std::size_t(put);
    }
}

// Raw pipe one way: the child reads `total` bytes in `piece` reads and says
// so with one byte; the time until that byte arrives.
double rawOneWay(std::size_t total, std::size_t piece) {
    int there[2], back[2];
    if (::pipe(there) != 0 || ::pipe(back) != 0)
        std::exit(1);
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<char> buffer(piece);
        std::size_t have = 0;
        while (have < total) {
            ssize_t got = ::read(there[0], buffer.data(), std::min(piece, total - have));
            if (got <= 0)
                ::_exit(2);
            have += std::size_t(got);
        }
        writeFully(back[1], "d", 1);
        ::_exit(0);
    }
    std::vector<char> data(piece, 'x');
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < total; sent += piece)
        writeFully(there[1], data.data(), std::min(piece, total - sent));
    char done;
    readFully(back[0], &done, 1);
    double took = seconds(Clock::now() - start);
    ::waitpid(child, nullptr, 0);
    for (int fd : {there[0], there[1], back[0], back[1]})
        ::close(fd);
    return took;
}

// Raw pipe under the device's rule: 1022-byte pieces, the reader answers each
// with two bytes, the writer never has more than two unanswered.
double rawWindowed(std::size_t total) {
    constexpr std::size_t kPiece = 1022;
    int there[2], back[2];
    if (::pipe(there) != 0 || ::pipe(back) != 0)
        std::exit(1);
    pid_t child = ::fork();
    if (child == 0) {
        char buffer[kPiece];
        for (std::size_t have = 0; have < total;) {
            const std::size_t want = std::min(kPiece, total - have);
            readFully(there[0], buffer, want);
            have += want;
            writeFully(back[1], "\\c", 2);
        }
        ::_exit(0);
    }
    char data[kPiece];
    std::memset(data, 'x', sizeof data);
    char ack[2];
    int inFlight = 0;
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < total; sent += kPiece) {
        if (inFlight == 2) {
            readFully(back[0], ack, 2);
            --inFlight;
        }
        writeFully(there[1], data, std::min(kPiece, total - sent));
        ++inFlight;
    }
    while (inFlight-- > 0)
        readFully(back[0], ack, 2);
    double took = seconds(Clock::now() - start);
    ::waitpid(child, nullptr, 0);
    for (int fd : {there[0], there[1], back[0], back[1]})
        ::close(fd);
    return took;
}

void readAvailable(void* device) {
    const void* data = nullptr;
    std::uint64_t got = 0;
    std::int64_t answer = request(device, TSDeviceRequestRead, &data, &got);
    while (answer == 0) {
        std::uint64_t consumed = got;
        if (request(device, TSDeviceRequestReadComplete, const_cast<void*>(data), &consumed) != 26)
            break;
        answer = request(device, TSDeviceRequestRead, &data, &got);
    }
}

// The device one way to a sink: until the last window is acknowledged.
double deviceOneWay(World& world, const std::string& child, std::size_t total) {
    std::int64_t error = 0;
    void* device = launch(world, child + " sink", &error);
    if (device == nullptr || request(device, TSDeviceRequestConnect) != 0)
        std::exit(4);
    std::string out(total, 'x');
    std::string in;
    auto start = Clock::now();
    (void)exchange(device, out, 0, in);
    // Whatever is still in the window, then every acknowledgement.
    void* window = nullptr;
    std::uint64_t length = 0;
    while (request(device, TSDeviceRequestWriteWindow, &window, &length) == 0 && window == nullptr)
        readAvailable(device);
    while (request(device, TSDeviceRequestCheckPendingWrite) == 15)
        readAvailable(device);
    double took = seconds(Clock::now() - start);
    (void)request(device, TSDeviceRequestDestroyDevice);
    return took;
}

struct Percentiles {
    double p50, p99;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

Percentiles rawPingPong(int rounds) {
    int there[2], back[2];
    if (::pipe(there) != 0 || ::pipe(back) != 0)
        std::exit(1);
    pid_t child = ::fork();
    if (child == 0) {
        char buffer[16];
        for (int i = 0; i < rounds; ++i) {
            readFully(there[0], buffer, 16);
            writeFully(back[1], buffer, 16);
        }
        ::_exit(0);
    }
    char buffer[16] = {};
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        writeFully(there[1], buffer, 16);
        readFully(back[0], buffer, 16);
        samples.push_back(seconds(Clock::now() - start) * 1e6);
    }
    ::waitpid(child, nullptr, 0);
    return percentiles(samples);
}

Percentiles devicePingPong(World& world, const std::string& child, int rounds) {
    std::int64_t error = 0;
    void* device = launch(world, child, &error);
    if (device == nullptr || request(device, TSDeviceRequestConnect) != 0)
        std::exit(4);
    const std::string message(16, 'p');
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        std::string in;
        auto start = Clock::now();
        if (exchange(device, message, 16, in) != 0 || in.size() != 16)
            std::exit(5);
        samples.push_back(seconds(Clock::now() - start) * 1e6);
    }
    (void)request(device, TSDeviceRequestDestroyDevice);
    return percentiles(samples);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t largeMiB = argc > 1 ? std::size_t(std::atol(argv[1])) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
    const std::string child = childPath();
    World world;
    if (world.handle == nullptr)
        return 1;

    for (std::size_t total : {std::size_t(1) << 20, largeMiB << 20}) {
        const double raw1k = rawOneWay(total, 1024);
        const double raw64k = rawOneWay(total, 65536);
        const double windowed = rawWindowed(total);
        const double device = deviceOneWay(world, child, total);
        const double mib = double(total) / double(1 << 20);
        std::printf("one way %.0f MiB: device %.1f MiB/s, raw pipe 1 KiB %.1f MiB/s, raw pipe 64 KiB %.1f MiB/s, "
                    "raw pipe under the window rule %.1f MiB/s\n",
                    mib, mib / device, mib / raw1k, mib / raw64k, mib / windowed);
        std::printf("  device throughput %.2fx raw 1 KiB; %.2fx raw under the window rule\n", raw1k / device,
                    windowed / device);
    }

    const Percentiles raw = rawPingPong(rounds);
    const Percentiles device = devicePingPong(world, child, rounds / 4);
    std::printf("16-byte round trip: device p50 %.1f us p99 %.1f us; raw pipe p50 %.1f us p99 %.1f us "
                "(%.2fx, %.2fx)\n",
                device.p50, device.p99, raw.p50, raw.p99, device.p50 / raw.p50, device.p99 / raw.p99);

    std::vector<double> launches, forks;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        std::int64_t error = 0;
        void* made = launch(world, child, &error);
        if (made == nullptr || request(made, TSDeviceRequestConnect) != 0)
            return 6;
        launches.push_back(seconds(Clock::now() - start) * 1e3);
        (void)request(made, TSDeviceRequestDestroyDevice);
        start = Clock::now();
        pid_t plain = ::fork();
        if (plain == 0) {
            ::execl("/bin/true", "true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::waitpid(plain, nullptr, 0);
        forks.push_back(seconds(Clock::now() - start) * 1e3);
    }
    std::printf("launch and connect: p50 %.1f ms; fork + exec + exit of /bin/true p50 %.1f ms\n",
                percentiles(launches).p50, percentiles(forks).p50);
    return 0;
}
