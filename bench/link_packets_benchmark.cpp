// The link core's own road, against plain baselines in the same run:
// - a small packet round trip (TextPacket[i] there, ReturnPacket[i] back)
//   between two threads over two IntraProcess links with the handshake,
//   beside a condition-variable ping-pong of two threads (targets: mean
//   within 2x, p99 within 2x of the condition variable's);
// - 50 MB put with TSPutStringBytes and got back with TSGetStringBytes on a
//   loopback link, beside a 50 MB memcpy (target: at least 0.5x its speed).
// "--tiny" runs a few rounds and 2 MB only, to prove the program works.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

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

double stringThereAndBack(TSENV environment, const std::string& payload) {
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    auto start = Clock::now();
    TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(payload.data()), int(payload.size()));
    TSFlushOutput(link);
    const unsigned char* text = nullptr;
    int n = 0;
    bool ok = TSGetStringBytes(link, &text, &n, '?') == 1 && std::size_t(n) == payload.size();
    double ns = since(start);
    if (ok)
        TSDisposeStringBytes(link, text);
    TSCloseLink(link);
    return ok ? ns : -1;
}

double memcpyOnce(const std::string& payload) {
    std::vector<char> to(payload.size());
    auto start = Clock::now();
    std::memcpy(to.data(), payload.data(), payload.size());
    double ns = since(start);
    volatile char sink = to[to.size() / 2];
    (void)sink;
    return ns;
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

    std::size_t size = tiny ? 2000000 : 50000000;
    std::string payload(size, 'q');
    for (std::size_t i = 0; i < size; i += 4093)
        payload[i] = char('a' + i % 26);
    double best = -1, copy = -1;
    for (int run = 0; run < 3; ++run) {
        double l = stringThereAndBack(environment, payload), c = memcpyOnce(payload);
        if (l < 0) {
            std::fprintf(stderr, "the string did not come back whole\n");
            return 1;
        }
        best = best < 0 ? l : std::min(best, l);
        copy = copy < 0 ? c : std::min(copy, c);
    }
    std::printf("%zu bytes put and got on a loopback link: %.0f MB/s; memcpy %.0f MB/s (%.2fx memcpy's speed, "
                "target 0.5x)\n",
                size, double(size) / best * 1e3, double(size) / copy * 1e3, copy / best);
    TSDestroyEnvironment(environment);
    return 0;
}
