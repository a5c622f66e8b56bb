// Whole links through the public calls, against raw kernel transports in the
// same run, rounds interleaved so that a load change hits both sides alike:
// - a 1 MiB string echo (TSPutStringBytes, TSEndPacket, TSFlushOutput there,
//   TSGetStringBytes and the same put back) over SharedMemory beside a raw
//   pipe echo of the same bytes, and over TCPIP beside a raw loopback TCP echo
//   (TCP_NODELAY) and, where libzmq was found at build time, a libzmq PAIR
//   echo over tcp of the same bytes as one message;
// - a small packet round trip (TextPacket[i] there, ReturnPacket[i] back) over
//   TCPIP beside a raw TCP ping-pong of 16 bytes.
// The echoing side is a second thread of this process; the ratios are
// link speed over raw speed for the echo, link time over raw time for the
// round trip. Each is the median over the rounds, with the lowest and highest.
//
//
// Arguments: none. KS_ECHO_BENCH_ROUNDS sets the interleaved rounds
// (default 7), KS_ECHO_BENCH_ECHOES the echoes per round (default 20),
// KS_ECHO_BENCH_TRIPS the small round trips per round (default 4000).
// KS_ECHO_BENCH_YIELD=1 gives every link a yield function that answers 0, as
// a program with a deadline has: the reads that find bytes at once then pace
// their asks. The small round trip also runs over SharedMemory.
//
// "sizes [MiB ...]" runs the large-string part instead: a client process
// echoes one string of each size (default 1 16 128 512 MiB) off an echo
// process over SharedMemory, each size in a fresh pair of processes, beside
// memcpy of the same size into warm memory timed in the parent in the same
// round. It prints the round trip's cost per MiB (median echo of a pair,
// then the median over the rounds with the range), its ratio to memcpy's
// cost per MiB, the minor page faults per MiB of a warm echo, and each
// side's peak RSS. KS_ECHO_BENCH_ROUNDS sets the rounds (default 5 here);
// KS_ECHO_BENCH_MIB the MiB each pair moves each way (default 1024, at
// least 4 echoes). "sizes-once MiB echoes" runs one pair without the
// baseline, to profile.
#include "LoopbackPair.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tessaron.h"

#ifdef KS_BENCH_ZMQ
#include "ZmqPair.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Seconds for `echoes` echoes of `payload` over a pair of byte streams:
// `there` carries it to the echo thread, `back` carries it home.
double rawEcho(int thereWrite, int thereRead, int backWrite, int backRead, const std::string& payload, int echoes) {
    std::thread peer([&] {
        std::vector<char> buffer(payload.size());
        for (int i = 0; i < echoes; ++i)
            if (!readAll(thereRead, buffer.data(), buffer.size()) ||
                !writeAll(backWrite, buffer.data(), buffer.size()))
                return;
    });
    std::vector<char> buffer(payload.size());
    auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < echoes && ok; ++i)
        ok = writeAll(thereWrite, payload.data(), payload.size()) && readAll(backRead, buffer.data(), buffer.size());
    double seconds = since(start);
    peer.join();
    if (!ok || std::memcmp(buffer.data(), payload.data(), payload.size()) != 0) {
        std::fprintf(stderr, "raw echo failed\n");
        std::exit(1);
    }
    return seconds;
}

double pipeEcho(const std::string& payload, int echoes) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0)
        std::exit(1);
    double seconds = rawEcho(there[1], there[0], back[1], back[0], payload, echoes);
    for (int fd : {there[0], there[1], back[0], back[1]})
        close(fd);
    return seconds;
}

std::pair<int, int> tcpPair() {
    auto [a, b] = loopbackTcpPair();
    int on = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {a, b};
}

double tcpEcho(const std::string& payload, int echoes) {
    auto [a, b] = tcpPair();
    double seconds = rawEcho(a, b, b, a, payload, echoes);
    close(a);
    close(b);
    return seconds;
}

// Seconds for `trips` round trips of 16 bytes over raw loopback TCP.
double tcpPingPong(int trips) {
    auto [a, b] = tcpPair();
    std::thread peer([&, b = b] {
        char buffer[16];
        for (int i = 0; i < trips; ++i)
            if (!readAll(b, buffer, sizeof buffer) || !writeAll(b, buffer, sizeof buffer))
                return;
    });
    char buffer[16] = "ping";
    auto start = Clock::now();
    for (int i = 0; i < trips; ++i)
        if (!writeAll(a, buffer, sizeof buffer) || !readAll(a, buffer, sizeof buffer))
            break;
    double seconds = since(start);
    peer.join();
    close(a);
    close(b);
    return seconds;
}

#ifdef KS_BENCH_ZMQ
double zmqEcho(void* context, const std::string& payload, int echoes) {
    auto [there, here] = connectedZmqPair(context);
    std::thread peer([&] {
        std::vector<char> buffer(payload.size());
        for (int i = 0; i < echoes; ++i)
            if (zmq_recv(there, buffer.data(), buffer.size(), 0) < 0 ||
                zmq_send(there, buffer.data(), buffer.size(), 0) < 0)
                return;
    });
    std::vector<char> buffer(payload.size());
    auto start = Clock::now();
    for (int i = 0; i < echoes; ++i)
        if (zmq_send(here, payload.data(), payload.size(), 0) < 0 ||
            zmq_recv(here, buffer.data(), buffer.size(), 0) != int(payload.size()))
            break;
    double seconds = since(start);
    peer.join();
    zmq_close(here);
    zmq_close(there);
    return seconds;
}
#endif

// A connected pair of links of one protocol, the second one opened by a
// thread that runs `serve` on it once connected.
struct LinkPair {
    TSLINK link = nullptr, peer = nullptr;
};

int keepGoing(void*, TSYieldRecord*) { return 0; }

LinkPair openPair(TSENV environment, const char* protocolName) {
    std::string protocolCopy = protocolName;
    char create[] = "-linkcreate", protocol[] = "-linkprotocol";
    char* listen[] = {create, protocol, protocolCopy.data(), nullptr};
    int error = 0;
    LinkPair pair;
    pair.link = TSOpenLinkFromArgs(environment, 3, listen, &error);
    if (pair.link == nullptr) {
        std::fprintf(stderr, "%s: cannot create a link (error %d)\n", protocolName, error);
        std::exit(1);
    }
    std::string name = TSGetLinkName(pair.link);
    char connect[] = "-linkconnect", linkname[] = "-linkname";
    char* join[] = {connect, protocol, protocolCopy.data(), linkname, name.data(), nullptr};
    pair.peer = TSOpenLinkFromArgs(environment, 5, join, &error);
    if (pair.peer == nullptr) {
        std::fprintf(stderr, "%s: cannot connect to %s (error %d)\n", protocolName, name.c_str(), error);
        std::exit(1);
    }
    if (envInt("KS_ECHO_BENCH_YIELD", 0) != 0) {
        (void)TSSetDeviceYieldFunction(pair.link, &keepGoing);
        (void)TSSetDeviceYieldFunction(pair.peer, &keepGoing);
    }
    return pair;
}

bool putString(TSLINK link, const unsigned char* bytes, int n) {
    return TSPutStringBytes(link, bytes, n) == 1 && TSEndPacket(link) == 1 && TSFlushOutput(link) == 1;
}

// Seconds for `echoes` echoes of `payload` as one string over a link pair.
double linkEcho(TSENV environment, const char* protocol, const std::string& payload, int echoes) {
    LinkPair pair = openPair(environment, protocol);
    std::thread peer([&] {
        if (TSCompleteConnection(pair.peer) != 1)
            return;
        for (int i = 0; i < echoes; ++i) {
            const unsigned char* text = nullptr;
            int n = 0;
            if (TSGetStringBytes(pair.peer, &text, &n, '?') != 1)
                return;
            bool ok = putString(pair.peer, text, n);
            TSDisposeStringBytes(pair.peer, text);
            if (!ok)
                return;
        }
    });
    bool ok = TSCompleteConnection(pair.link) == 1;
    auto bytes = reinterpret_cast<const unsigned char*>(payload.data());
    auto start = Clock::now();
    for (int i = 0; i < echoes && ok; ++i) {
        const unsigned char* text = nullptr;
        int n = 0;
        ok = putString(pair.link, bytes, int(payload.size())) && TSGetStringBytes(pair.link, &text, &n, '?') == 1 &&
             std::size_t(n) == payload.size();
        if (ok && i == echoes - 1)
            ok = std::memcmp(text, payload.data(), payload.size()) == 0;
        if (text != nullptr)
            TSDisposeStringBytes(pair.link, text);
    }
    double seconds = since(start);
    peer.join();
    TSCloseLink(pair.peer);
    TSCloseLink(pair.link);
    if (!ok) {
        std::fprintf(stderr, "%s: the string echo failed\n", protocol);
        std::exit(1);
    }
    return seconds;
}

// Seconds for `trips` small packet round trips over a link pair.
double linkPacketTrips(TSENV environment, const char* protocol, int trips) {
    LinkPair pair = openPair(environment, protocol);
    std::thread peer([&] {
        if (TSCompleteConnection(pair.peer) != 1)
            return;
        for (int i = 0; i < trips; ++i) {
            int value = 0;
            if (TSNextPacket(pair.peer) != 2 || TSGetInt(pair.peer, &value) != 1)
                return;
            TSPutFunctionHead(pair.peer, "ReturnPacket", 1);
            TSPutInteger(pair.peer, value);
            TSEndPacket(pair.peer);
            TSFlushOutput(pair.peer);
        }
    });
    bool ok = TSCompleteConnection(pair.link) == 1;
    auto start = Clock::now();
    for (int i = 0; i < trips && ok; ++i) {
        TSPutFunctionHead(pair.link, "TextPacket", 1);
        TSPutInteger(pair.link, i);
        TSEndPacket(pair.link);
        TSFlushOutput(pair.link);
        int value = -1;
        ok = TSNextPacket(pair.link) == 3 && TSGetInt(pair.link, &value) == 1 && value == i;
    }
    double seconds = since(start);
    peer.join();
    TSCloseLink(pair.peer);
    TSCloseLink(pair.link);
    if (!ok) {
        std::fprintf(stderr, "%s: the packet round trip failed\n", protocol);
        std::exit(1);
    }
    return seconds;
}

void printLoad(const char* when);

// The large-string part. Each side is a process of its own, forked before
// it makes its environment, so its peak RSS is its own.

struct SideReport {
    static constexpr int kMaxEchoes = 64;
    int ok = 0;
    int echoes = 0;
    double seconds[kMaxEchoes] = {};
    long peakKiB = 0;        // ru_maxrss at the end
    long warmFaults = 0;     // minor faults over the echoes after the first
};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void sendReport(int fd, const SideReport& report) {
    if (!writeAll(fd, reinterpret_cast<const char*>(&report), sizeof report))
        _exit(3);
}

// Ends one side: its figures go to the parent, the link and environment are
// closed, and the process exits with the echoes' success.
[[noreturn]] void endSide(SideReport& report, bool ok, int echoes, long faults, TSLINK link, TSENV environment,
                          int reportFd) {
    report.ok = ok;
    report.echoes = echoes;
    report.warmFaults = minorFaults() - faults;
    report.peakKiB = peakKiB();
    if (link != nullptr)
        TSCloseLink(link);
    if (environment != nullptr)
        TSDestroyEnvironment(environment);
    sendReport(reportFd, report);
    _exit(ok ? 0 : 1);
}

// The echo side: connects to `name` and sends back each string it gets.
[[noreturn]] void echoSide(const std::string& name, int echoes, int reportFd) {
    SideReport report;
    TSENV environment = TSCreateEnvironment(nullptr);
    std::string nameCopy = name;
    char connect[] = "-linkconnect", protocol[] = "-linkprotocol", shm[] = "SharedMemory", linkname[] = "-linkname";
    char* join[] = {connect, protocol, shm, linkname, nameCopy.data(), nullptr};
    int error = 0;
    TSLINK link = environment != nullptr ? TSOpenLinkFromArgs(environment, 5, join, &error) : nullptr;
    bool ok = link != nullptr && TSCompleteConnection(link) == 1;
    long faults = 0;
    for (int i = 0; i < echoes && ok; ++i) {
        if (i == 1)
            faults = minorFaults();
        const unsigned char* text = nullptr;
        int n = 0;
        ok = TSGetStringBytes(link, &text, &n, '?') == 1 && putString(link, text, n);
        if (text != nullptr)
            TSDisposeStringBytes(link, text);
    }
    endSide(report, ok, echoes, faults, link, environment, reportFd);
}

// The client side: makes the link, hands its name on, and times each echo
// of a string of `size` bytes.
[[noreturn]] void clientSide(std::size_t size, int echoes, int nameFd, int reportFd) {
    SideReport report;
    TSENV environment = TSCreateEnvironment(nullptr);
    char create[] = "-linkcreate", protocol[] = "-linkprotocol", shm[] = "SharedMemory";
    char* listen[] = {create, protocol, shm, nullptr};
    int error = 0;
    TSLINK link = environment != nullptr ? TSOpenLinkFromArgs(environment, 3, listen, &error) : nullptr;
    if (link == nullptr) {
        std::fprintf(stderr, "SharedMemory: cannot create a link (error %d)\n", error);
        _exit(1);
    }
    std::string name = TSGetLinkName(link);
    name.push_back('\n');
    if (!writeAll(nameFd, name.data(), name.size()))
        _exit(1);
    close(nameFd);
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = char('a' + i % 26);
    bool ok = TSCompleteConnection(link) == 1;
    auto bytes = reinterpret_cast<const unsigned char*>(payload.data());
    long faults = 0;
    for (int i = 0; i < echoes && ok; ++i) {
        if (i == 1)
            faults = minorFaults();
        const unsigned char* text = nullptr;
        int n = 0;
        auto start = Clock::now();
        ok = putString(link, bytes, int(size)) && TSGetStringBytes(link, &text, &n, '?') == 1 &&
             std::size_t(n) == size;
        report.seconds[i] = since(start);
        if (ok && i == echoes - 1)
            ok = std::memcmp(text, payload.data(), size) == 0;
        if (text != nullptr)
            TSDisposeStringBytes(link, text);
    }
    endSide(report, ok, echoes, faults, link, environment, reportFd);
}

struct PairReport {
    SideReport client, echo;
};

// One pair of processes echoing `echoes` strings of `mib` MiB.
PairReport echoPair(std::size_t mib, int echoes) {
    int namePipe[2], clientPipe[2], echoPipe[2];
    if (pipe(namePipe) != 0 || pipe(clientPipe) != 0 || pipe(echoPipe) != 0)
        std::exit(1);
    std::fflush(nullptr);
    pid_t client = fork();
    if (client == 0) {
        close(namePipe[0]);
        clientSide(mib << 20, echoes, namePipe[1], clientPipe[1]);
    }
    close(namePipe[1]);
    std::string name;
    char c;
    while (read(namePipe[0], &c, 1) == 1 && c != '\n')
        name.push_back(c);
    close(namePipe[0]);
    pid_t echo = fork();
    if (echo == 0)
        echoSide(name, echoes, echoPipe[1]);
    PairReport report;
    bool ok = readAll(clientPipe[0], reinterpret_cast<char*>(&report.client), sizeof report.client) &&
              readAll(echoPipe[0], reinterpret_cast<char*>(&report.echo), sizeof report.echo);
    int status = 0;
    waitpid(client, &status, 0);
    waitpid(echo, &status, 0);
    for (int fd : {clientPipe[0], clientPipe[1], echoPipe[0], echoPipe[1]})
        close(fd);
    if (!ok || !report.client.ok || !report.echo.ok) {
        std::fprintf(stderr, "%zu MiB: the string echo failed\n", mib);
        std::exit(1);
    }
    return report;
}

// Seconds per MiB of memcpy of `bytes` from `from` into `to`, both warm:
// the median of a few copies.
double memcpyPerMiB(char* to, const char* from, std::size_t bytes, int copies) {
    std::vector<double> t;
    for (int i = 0; i < copies; ++i) {
        auto start = Clock::now();
        std::memcpy(to, from, bytes);
        t.push_back(since(start));
        // Keep the copy from being optimised away.
        if (to[bytes / 2] != from[bytes / 2])
            std::exit(1);
    }
    return spread(t).median / (double(bytes) / double(1 << 20));
}

int sizesPart(const std::vector<std::size_t>& sizes) {
    const int rounds = envInt("KS_ECHO_BENCH_ROUNDS", 5);
    const std::size_t perPair = std::size_t(envInt("KS_ECHO_BENCH_MIB", 1024));
    printLoad("at the start");
    std::size_t largest = *std::max_element(sizes.begin(), sizes.end()) << 20;
    // The baseline's buffers are not inherited by the sides: their RSS is
    // their own.
    auto region = [&] {
        void* p = mmap(nullptr, largest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED || madvise(p, largest, MADV_DONTFORK) != 0)
            std::exit(1);
        std::memset(p, 'm', largest);
        return static_cast<char*>(p);
    };
    char* from = region();
    char* to = region();
    struct Figures {
        std::vector<double> link, copy, ratio, faults;
        long clientPeak = 0, echoPeak = 0;
    };
    std::vector<Figures> figures(sizes.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            const std::size_t mib = sizes[s];
            const int echoes = int(std::clamp<std::size_t>(perPair / mib, 4, SideReport::kMaxEchoes));
            double copy = memcpyPerMiB(to, from, mib << 20, int(std::clamp<std::size_t>(256 / mib, 3, 64)));
            PairReport pair = echoPair(mib, echoes);
            // The first echo fills the sides' caches; the rest are the figure.
            std::vector<double> warm(pair.client.seconds + 1, pair.client.seconds + echoes);
            double link = spread(warm).median / double(mib);
            Figures& f = figures[s];
            f.link.push_back(link);
            f.copy.push_back(copy);
            f.ratio.push_back(link / copy);
            f.faults.push_back(double(pair.client.warmFaults + pair.echo.warmFaults) / double(echoes - 1) /
                               double(mib));
            f.clientPeak = std::max(f.clientPeak, pair.client.peakKiB);
            f.echoPeak = std::max(f.echoPeak, pair.echo.peakKiB);
        }
    }
    std::printf("SharedMemory string echo between two processes, %d rounds; per MiB of the string, round trip:\n",
                rounds);
    const Spread reference = spread(figures[0].link);
    std::size_t referenceMiB = sizes[0];
    for (std::size_t s = 0; s < sizes.size(); ++s)
        if (sizes[s] == 16) {
            referenceMiB = 16;
            break;
        }
    double referenceMedian = reference.median;
    for (std::size_t s = 0; s < sizes.size(); ++s)
        if (sizes[s] == referenceMiB)
            referenceMedian = spread(figures[s].link).median;
    for (std::size_t s = 0; s < sizes.size(); ++s) {
        const Figures& f = figures[s];
        Spread link = spread(f.link), copy = spread(f.copy), ratio = spread(f.ratio), faults = spread(f.faults);
        std::printf("  %4zu MiB: link %.3f ms/MiB (%.3f..%.3f), memcpy warm %.3f ms/MiB (%.3f..%.3f), "
                    "%.1fx memcpy (%.1f..%.1f), %.2fx the %zu MiB cost; %.0f minor faults/MiB both sides (%.0f..%.0f); "
                    "peak RSS client %.0f MiB (%.2fx the string), echo %.0f MiB (%.2fx)\n",
                    sizes[s], link.median * 1e3, link.low * 1e3, link.high * 1e3, copy.median * 1e3, copy.low * 1e3,
                    copy.high * 1e3, ratio.median, ratio.low, ratio.high, link.median / referenceMedian, referenceMiB,
                    faults.median, faults.low, faults.high, f.clientPeak / 1024.0,
                    f.clientPeak / 1024.0 / double(sizes[s]), f.echoPeak / 1024.0,
                    f.echoPeak / 1024.0 / double(sizes[s]));
    }
    std::printf("target: each size within 2x the %zu MiB cost per MiB\n", referenceMiB);
    printLoad("at the end");
    return 0;
}

void printLoad(const char* when) {
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void printRatio(const char* what, const char* unit, const std::vector<double>& a, const std::vector<double>& b,
                const char* target) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < a.size(); ++i)
        ratio.push_back(a[i] / b[i]);
    Spread r = spread(ratio);
    std::printf("%s: %.3fx %s (rounds %.3f..%.3f; target %s)\n", what, r.median, unit, r.low, r.high, target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "sizes-once") {
        std::size_t mib = argc > 2 ? std::size_t(std::atol(argv[2])) : 128;
        int echoes = argc > 3 ? std::clamp(std::atoi(argv[3]), 2, SideReport::kMaxEchoes) : 8;
        PairReport pair = echoPair(mib, echoes);
        std::vector<double> warm(pair.client.seconds + 1, pair.client.seconds + echoes);
        std::printf("%zu MiB: %.3f ms/MiB round trip (median warm echo); peak RSS client %ld MiB, echo %ld MiB\n", mib,
                    spread(warm).median / double(mib) * 1e3, pair.client.peakKiB / 1024, pair.echo.peakKiB / 1024);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "sizes") {
        std::vector<std::size_t> sizes;
        for (int i = 2; i < argc; ++i)
            if (std::atol(argv[i]) > 0)
                sizes.push_back(std::size_t(std::atol(argv[i])));
        if (sizes.empty())
            sizes = {1, 16, 128, 512};
        return sizesPart(sizes);
    }
    const int rounds = envInt("KS_ECHO_BENCH_ROUNDS", 7);
    const int echoes = envInt("KS_ECHO_BENCH_ECHOES", 20);
    const int trips = envInt("KS_ECHO_BENCH_TRIPS", 4000);
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        std::fprintf(stderr, "no environment\n");
        return 1;
    }
    printLoad("at the start");
    const std::string payload(std::size_t(1) << 20, 'e');
    const double mib = double(echoes);  // MiB each way per round
#ifdef KS_BENCH_ZMQ
    void* context = zmq_ctx_new();
#endif
    std::vector<double> pipeT, shmT, tcpT, tcpipT, zmqT, rawTrip, linkTrip, shmTrip;
    for (int round = 0; round < rounds; ++round) {
        pipeT.push_back(pipeEcho(payload, echoes));
        shmT.push_back(linkEcho(environment, "SharedMemory", payload, echoes));
        tcpT.push_back(tcpEcho(payload, echoes));
        tcpipT.push_back(linkEcho(environment, "TCPIP", payload, echoes));
#ifdef KS_BENCH_ZMQ
        zmqT.push_back(zmqEcho(context, payload, echoes));
#endif
        rawTrip.push_back(tcpPingPong(trips));
        linkTrip.push_back(linkPacketTrips(environment, "TCPIP", trips));
        shmTrip.push_back(linkPacketTrips(environment, "SharedMemory", trips));
    }
    auto rate = [&](const std::vector<double>& t) { return mib / spread(t).median; };
    std::printf("1 MiB string echo, %d echoes x %d rounds, MiB/s each way (median):\n", echoes, rounds);
    std::printf("  raw pipe %.0f, SharedMemory link %.0f; raw TCP %.0f, TCPIP link %.0f", rate(pipeT), rate(shmT),
                rate(tcpT), rate(tcpipT));
    if (!zmqT.empty())
        std::printf(", libzmq PAIR tcp %.0f", rate(zmqT));
    std::printf("\n");
    // Speed ratios: baseline time over link time.
    printRatio("SharedMemory 1 MiB echo", "the raw pipe echo's speed", pipeT, shmT, ">= 0.5x");
    printRatio("TCPIP 1 MiB echo", "the raw TCP echo's speed", tcpT, tcpipT, ">= 0.5x");
    if (!zmqT.empty())
        printRatio("TCPIP 1 MiB echo", "the libzmq tcp echo's speed", zmqT, tcpipT, ">= 1.5x");
    std::printf("small round trip, %d per round: raw TCP %.1f us, TCPIP link %.1f us (mean, median round)\n", trips,
                spread(rawTrip).median / trips * 1e6, spread(linkTrip).median / trips * 1e6);
    printRatio("TCPIP small round trip", "the raw TCP round trip's time", linkTrip, rawTrip, "<= 1.2x");
    std::printf("small round trip, %d per round: SharedMemory link %.2f us (mean, median round)\n", trips,
                spread(shmTrip).median / trips * 1e6);
    printLoad("at the end");
#ifdef KS_BENCH_ZMQ
    zmq_ctx_term(context);
#endif
    TSDestroyEnvironment(environment);
    return 0;
}
