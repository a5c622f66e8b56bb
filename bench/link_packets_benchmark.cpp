// The link core's own road, against plain baselines in the same run:
// - a small packet round trip (TextPacket[i] there, ReturnPacket[i] back)
//   between two threads over two IntraProcess links with the handshake,
//   beside a condition-variable ping-pong of two threads (targets: mean
//   within 2x, p99 within 2x of the condition variable's);
// - 50 MB and 1 MiB put with TSPutStringBytes (then TSEndPacket and
//   TSFlushOutput) and got back with TSGetStringBytes on a loopback link, each
//   side timed alone, beside a memcpy of the same bytes into warm reused
//   memory and into freshly allocated memory (target: at least 0.5x the warm
//   memcpy's speed; both ratios are printed).
// "--tiny" runs a few rounds and 2 MB only, to prove the program works.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

#include "tessaron.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double mean, p99;
};

Figures figures(std::vector<double> ns) {
    std::sort(ns.begin(), ns.end());
    double mean = std::accumulate(ns.begin(), ns.end(), 0.0) / double(ns.size());
    return {mean, ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]};
}

double since(Clock::time_point start) { return std::chrono::duration<double, std::nano>(Clock::now() - start).count(); }

std::vector<double> packetRoundTrips(TSENV environment, int rounds) {
    char create[] = "-linkcreate", protocol[] = "-linkprotocol", intra[] = "IntraProcess";
    char* listen[] = {create, protocol, intra, nullptr};
    int error = 0;
    TSLINK link = TSOpenLinkFromArgs(environment, 3, listen, &error);
    std::string name = TSGetLinkName(link);
    char connect[] = "-linkconnect", linkname[] = "-linkname";
    char* join[] = {connect, protocol, intra, linkname, name.data(), nullptr};
    TSLINK peer = TSOpenLinkFromArgs(environment, 5, join, &error);
    std::thread echo([&] {
        if (TSCompleteConnection(peer) != 1)
            return;
        for (int i = 0; i < rounds; ++i) {
            int value = 0;
            if (TSNextPacket(peer) != 2 || TSGetInt(peer, &value) != 1)
                return;
            TSPutFunctionHead(peer, "ReturnPacket", 1);
            TSPutInteger(peer, value);
            TSEndPacket(peer);
            TSFlushOutput(peer);
        }
    });
    std::vector<double> ns;
    if (TSCompleteConnection(link) == 1) {
        ns.reserve(std::size_t(rounds));
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            TSPutFunctionHead(link, "TextPacket", 1);
            TSPutInteger(link, i);
            TSEndPacket(link);
            TSFlushOutput(link);
            int value = -1;
            if (TSNextPacket(link) != 3 || TSGetInt(link, &value) != 1 || value != i)
                break;
            ns.push_back(since(start));
        }
    }
    echo.join();
    TSCloseLink(peer);
    TSCloseLink(link);
    return ns;
}

std::vector<double> conditionPingPong(int rounds) {
    std::mutex lock;
    std::condition_variable changed;
    int turn = 0;  // 0: ping may go, 1: pong answers
    std::thread pong([&] {
        for (int i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return turn == 1; });
            turn = 0;
            changed.notify_all();
        }
    });
    std::vector<double> ns;
    ns.reserve(std::size_t(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        std::unique_lock<std::mutex> hold(lock);
        turn = 1;
        changed.notify_all();
        changed.wait(hold, [&] { return turn == 0; });
        ns.push_back(since(start));
    }
    pong.join();
    return ns;
}

// One string put (TSPutStringBytes, TSEndPacket, TSFlushOutput) and got back
// (TSGetStringBytes) on a loopback link, each side timed on its own.
struct PutGet {
    double put, get;
    long putFaults, getFaults;
};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

PutGet stringPutThenGet(TSLINK link, const std::string& payload) {
    long faults = minorFaults();
    auto start = Clock::now();
    TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(payload.data()), int(payload.size()));
    TSEndPacket(link);
    TSFlushOutput(link);
    double put = since(start);
    long putFaults = minorFaults() - faults;
    faults = minorFaults();
    start = Clock::now();
    const unsigned char* text = nullptr;
    int n = 0;
    bool ok = TSGetStringBytes(link, &text, &n, '?') == 1 && std::size_t(n) == payload.size();
    double get = since(start);
    long getFaults = minorFaults() - faults;
    ok = ok && std::memcmp(text, payload.data(), payload.size()) == 0;
    if (text != nullptr)
        TSDisposeStringBytes(link, text);
    return ok ? PutGet{put, get, putFaults, getFaults} : PutGet{-1, -1, 0, 0};
}

// The memcpy baselines: into one warm destination reused every time (what a
// library that keeps its memory pays), and into a freshly allocated block
// each time (what it pays when every transfer takes new pages).
double memcpyWarm(const std::string& payload, std::vector<char>& to) {
    auto start = Clock::now();
    std::memcpy(to.data(), payload.data(), payload.size());
    double ns = since(start);
    volatile char sink = to[to.size() / 2];
    (void)sink;
    return ns;
}

// Fresh pages from the system every time (malloc would hand a block it
// just took back, warm, for sizes under its mapping threshold).
double memcpyFresh(const std::string& payload) {
    auto start = Clock::now();
    void* map = mmap(nullptr, payload.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return -1;
    char* to = static_cast<char*>(map);
    std::memcpy(to, payload.data(), payload.size());
    double ns = since(start);
    volatile char sink = to[payload.size() / 2];
    (void)sink;
    munmap(map, payload.size());
    return ns;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Put and get of `size` bytes beside both memcpy baselines, `rounds`
// interleaved rounds; prints medians, the spread of the ratios and the
// ratios to each baseline.
bool stringFigures(TSENV environment, std::size_t size, int rounds) {
    std::string payload(size, 'q');
    for (std::size_t i = 0; i < size; i += 4093)
        payload[i] = char('a' + i % 26);
    std::vector<char> warm(size, 1);
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    if (link == nullptr)
        return false;
    stringPutThenGet(link, payload);  // the first round takes the library's memory
    std::vector<double> put, get, hot, fresh, putRatio, getRatio;
    long putFaults = 0, getFaults = 0, transfers = 0;
    for (int r = 0; r < rounds; ++r) {
        // Several transfers per round for small sizes, so that the clock's
        // resolution does not count.
        int reps = size >= 8000000 ? 1 : 20;
        double p = 0, g = 0, w = 0, f = 0;
        for (int i = 0; i < reps; ++i) {
            PutGet pg = stringPutThenGet(link, payload);
            if (pg.put < 0) {
                TSCloseLink(link);
                return false;
            }
            p += pg.put;
            g += pg.get;
            putFaults += pg.putFaults;
            getFaults += pg.getFaults;
            ++transfers;
            w += memcpyWarm(payload, warm);
            f += memcpyFresh(payload);
        }
        put.push_back(p / reps);
        get.push_back(g / reps);
        hot.push_back(w / reps);
        fresh.push_back(f / reps);
        putRatio.push_back(w / p);
        getRatio.push_back(w / g);
    }
    TSCloseLink(link);
    auto mbs = [&](double ns) { return double(size) / ns * 1e3; };
    std::sort(putRatio.begin(), putRatio.end());
    std::sort(getRatio.begin(), getRatio.end());
    double mp = median(put), mg = median(get), mw = median(hot), mf = median(fresh);
    std::printf("%zu-byte string on a loopback link, median of %d interleaved rounds:\n", size, rounds);
    std::printf("  put  %8.0f MB/s   get %8.0f MB/s\n", mbs(mp), mbs(mg));
    std::printf("  memcpy into warm reused memory %8.0f MB/s; into fresh memory %8.0f MB/s\n", mbs(mw), mbs(mf));
    double mib = double(size) / (1 << 20) * double(transfers);
    std::printf("  page faults per MiB moved: put %.1f, get %.1f\n", double(putFaults) / mib, double(getFaults) / mib);
    std::printf("  put: %.3fx warm memcpy's speed (rounds %.3f..%.3f), %.3fx fresh memcpy's (target 0.5x)\n", mw / mp,
                putRatio.front(), putRatio.back(), mf / mp);
    std::printf("  get: %.3fx warm memcpy's speed (rounds %.3f..%.3f), %.3fx fresh memcpy's (target 0.5x)\n", mw / mg,
                getRatio.front(), getRatio.back(), mf / mg);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        std::fprintf(stderr, "no environment\n");
        return 1;
    }
    int rounds = tiny ? 200 : 20000;
    // Interleaved, so that both see the same machine load.
    std::vector<double> packets, condition;
    for (int part = 0; part < 4; ++part) {
        auto p = packetRoundTrips(environment, rounds / 4);
        auto c = conditionPingPong(rounds / 4);
        packets.insert(packets.end(), p.begin(), p.end());
        condition.insert(condition.end(), c.begin(), c.end());
    }
    if (packets.size() != std::size_t(rounds / 4 * 4)) {
        std::fprintf(stderr, "the packet road broke after %zu round trips\n", packets.size());
        return 1;
    }
    Figures fp = figures(packets), fc = figures(condition);
    std::printf("small packet round trip, %d each\n", rounds);
    std::printf("  two in-process links: mean %8.0f ns  p99 %8.0f ns\n", fp.mean, fp.p99);
    std::printf("  condition variable:   mean %8.0f ns  p99 %8.0f ns\n", fc.mean, fc.p99);
    std::printf("  ratio: mean %.2fx, p99 %.2fx the condition variable's (target 2x each)\n", fp.mean / fc.mean,
                fp.p99 / fc.p99);

    int stringRounds = tiny ? 2 : 7;
    for (std::size_t size : {tiny ? std::size_t(2000000) : std::size_t(50000000), std::size_t(1) << 20}) {
        if (!stringFigures(environment, size, stringRounds)) {
            std::fprintf(stderr, "the %zu-byte string did not come back whole\n", size);
            return 1;
        }
    }
    TSDestroyEnvironment(environment);
    return 0;
}
