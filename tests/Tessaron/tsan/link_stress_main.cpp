// The link core under ThreadSanitizer: environments made and torn down from
// eight threads at once (each with a loopback link), "Error N" texts composed
// on two threads, a thread-safe link and its clone used from two threads,
// copies between two thread-safe links both ways at once, two threads
// waiting through one environment while a third puts, atoms read from a
// thread-safe in-process link and its clone at once, and packets both ways
// between the two ends of an in-process link, each reading on its own
// thread.
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <cstdlib>

#include "tessaron.h"

namespace {

std::atomic<int> failures{0};

void fail(const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    failures.fetch_add(1);
}

void environments() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                TSENV environment = TSCreateEnvironment(nullptr);
                if (environment == nullptr) {
                    fail("environment");
                    continue;
                }
                int error = 0;
                TSLINK link = TSOpenLoopbackLink(environment, &error);
                if (link == nullptr || TSSendMessage(link, 2) != 1 || TSMessageReady(link) != 1)
                    fail("loopback link");
                TSDestroyEnvironment(environment);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

void errorTexts() {
    auto compose = [](int base) {
        for (int i = 0; i < 20000; ++i)
            if (std::string(TSErrorText(base + i)) != "Error " + std::to_string(base + i))
                fail("error text");
    };
    std::thread a(compose, 100000), b(compose, 300000);
    a.join();
    b.join();
}

void sharedLink() {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    TSMakeLinkThreadSafe(link);
    TSLINK clone = TSCloneLink(link, "clone", &error);
    auto use = [](TSLINK handle) {
        for (int i = 0; i < 5000; ++i) {
            TSSendMessage(handle, 1 + i % 5);
            int kind = 0, argument = 0;
            TSReceiveMessage(handle, &kind, &argument);
            if (TSGetErrorCode(handle) != 0)
                fail("shared link error");
            (void)TSMessageReady(handle);
        }
    };
    std::thread a(use, link), b(use, clone);
    a.join();
    b.join();
    TSCloseLink(clone);
    TSDestroyEnvironment(environment);
}

// L1 -> L2 and L2 -> L1 at once: the two locks are always taken in one
// order, so neither thread waits for the other for ever.
void crossCopies() {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK one = TSOpenLoopbackLink(environment, &error);
    TSLINK two = TSOpenLoopbackLink(environment, &error);
    TSMakeLinkThreadSafe(one);
    TSMakeLinkThreadSafe(two);
    auto copy = [](TSLINK from, TSLINK to) {
        for (int i = 0; i < 2000; ++i) {
            TSPutInteger32(from, i);
            TSFlushOutput(from);
            if (!TSCopyExpression(to, from)) {
                TSRecoverFromError(from);
                TSRecoverFromError(to);
            }
            TSFlushOutput(to);
        }
        return true;
    };
    auto a = std::async(std::launch::async, copy, one, two);
    auto b = std::async(std::launch::async, copy, two, one);
    if (a.wait_for(std::chrono::seconds(120)) != std::future_status::ready ||
        b.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        fail("copies both ways did not finish");
        std::_Exit(1);
    }
    TSDestroyEnvironment(environment);
}

bool inProcessPair(TSENV environment, const char* line, TSLINK* a, TSLINK* b) {
    int error = 0;
    char* listen[] = {const_cast<char*>("-linkprotocol"), const_cast<char*>("IntraProcess"),
                      const_cast<char*>("-linkmode"), const_cast<char*>("listen")};
    *a = TSOpenArgcArgv(environment, 4, listen, &error);
    if (*a == nullptr)
        return false;
    std::string name = TSGetLinkName(*a);
    char* connect[] = {const_cast<char*>("-linkprotocol"), const_cast<char*>("IntraProcess"),
                       const_cast<char*>("-linkmode"), const_cast<char*>("connect"),
                       const_cast<char*>("-linkname"), name.data()};
    *b = TSOpenArgcArgv(environment, 6, connect, &error);
    if (*b == nullptr)
        return false;
    auto other = std::async(std::launch::async, [&] { return TSCompleteConnectionWithFeatureString(*a, line); });
    int mine = TSCompleteConnectionWithFeatureString(*b, line);
    return mine == 1 && other.get() == 1;
}

// Two threads poll different links through one environment; a third puts.
void parallelWaits() {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK loopback = TSOpenLoopbackLink(environment, &error);
    char line[1024];
    TSLinkFeatureString(loopback, line, sizeof line);
    TSCloseLink(loopback);
    TSLINK a[2], b[2];
    for (int i = 0; i < 2; ++i)
        if (!inProcessPair(environment, line, &a[i], &b[i])) {
            fail("in-process pair");
            TSDestroyEnvironment(environment);
            return;
        }
    constexpr int kRounds = 300;
    auto waiter = [&](int i) {
        int got = 0;
        for (int round = 0; round < kRounds * 4 && got < kRounds; ++round) {
            TSLINK mine[1] = {a[i]};
            int r = TSPollLinks(environment, mine, 1, 1, 0);
            if (r == 0) {
                int value = 0;
                if (TSGetInt32(a[i], &value))
                    ++got;
            } else if (r != -2) {
                fail("poll");
                break;
            }
        }
        return got;
    };
    auto first = std::async(std::launch::async, waiter, 0);
    auto second = std::async(std::launch::async, waiter, 1);
    auto putter = std::async(std::launch::async, [&] {
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < 2; ++i) {
                TSPutInteger32(b[i], round);
                TSFlushOutput(b[i]);
            }
    });
    for (auto* f : {&first, &second})
        if (f->wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            fail("waits did not finish");
            std::_Exit(1);
        }
    putter.wait();
    if (first.get() != kRounds || second.get() != kRounds)
        fail("a wait missed input");
    TSDestroyEnvironment(environment);
}

// Opens an in-process pair with the handshake run on both ends at once.
bool inProcessPair(TSENV environment, TSLINK* listener, TSLINK* connector) {
    int error = 0;
    char create[] = "-linkcreate", protocol[] = "-linkprotocol", intra[] = "IntraProcess";
    char* listen[] = {create, protocol, intra, nullptr};
    *listener = TSOpenLinkFromArgs(environment, 3, listen, &error);
    if (*listener == nullptr)
        return false;
    std::string name = TSGetLinkName(*listener);
    char connect[] = "-linkconnect", linkname[] = "-linkname";
    char* join[] = {connect, protocol, intra, linkname, name.data(), nullptr};
    *connector = TSOpenLinkFromArgs(environment, 5, join, &error);
    if (*connector == nullptr)
        return false;
    int other = 0;
    std::thread peer([&] { other = TSCompleteConnection(*connector); });
    int own = TSCompleteConnection(*listener);
    peer.join();
    return own == 1 && other == 1;
}

// TSGetAtomString on a thread-safe link while its clone puts and reads its
// own state: every atom the peer sent is read once, whole.
void atomStringBesideClone() {
    TSENV environment = TSCreateEnvironment(nullptr);
    TSLINK link = nullptr, peer = nullptr;
    if (!inProcessPair(environment, &link, &peer)) {
        fail("in-process pair");
        TSDestroyEnvironment(environment);
        return;
    }
    constexpr int kAtoms = 3000;
    for (int i = 0; i < kAtoms; ++i) {
        std::string text = "atom" + std::to_string(i);
        if (i % 3 == 0)
            TSPutStringEscaped(peer, text.c_str());
        else if (i % 3 == 1)
            TSPutSymbolEscaped(peer, text.c_str());
        else
            TSPutReal64(peer, 1.5 + i);
    }
    if (TSFlushOutput(peer) != 1)
        fail("peer flush");
    TSMakeLinkThreadSafe(link);
    int error = 0;
    TSLINK clone = TSCloneLink(link, "clone", &error);
    if (clone == nullptr) {
        fail("clone");
        TSDestroyEnvironment(environment);
        return;
    }
    // The clone shares the link's stream and lock but keeps its own reading
    // position, so it puts and asks about its own state while the link reads.
    std::atomic<bool> reading{true};
    int read = 0;
    std::thread a([&] {
        for (int i = 0; i < kAtoms; ++i) {
            const char* atom = nullptr;
            if (TSGetAtomString(link, &atom) != 1 || atom == nullptr) {
                fail("atom string");
                break;
            }
            if (std::string(atom).empty())
                fail("empty atom");
            TSDisposeStringEscaped(link, atom);
            ++read;
        }
        reading.store(false);
    });
    std::thread b([&] {
        int count = 0;
        while (reading.load()) {
            if (TSPutStringEscaped(clone, "back") != 1 || TSFlushOutput(clone) != 1)
                fail("clone put");
            if (TSGetRemainingExprCount(clone, &count) != 1)
                fail("clone count");
        }
    });
    a.join();
    b.join();
    if (TSFlushOutput(clone) != 1)
        fail("clone flush");
    if (read != kAtoms)
        fail("atoms read");
    TSCloseLink(clone);
    TSCloseLink(link);
    TSCloseLink(peer);
    TSDestroyEnvironment(environment);
}

// Packets both ways between the two ends of an in-process link, each end on
// a thread of its own reading without a deadline: every commit must wake
// the reader, and no step may race.
void intraProcessExchange() {
    TSENV environment = TSCreateEnvironment(nullptr);
    TSLINK listener = nullptr, connector = nullptr;
    if (!inProcessPair(environment, &listener, &connector)) {
        fail("in-process pair for the exchange");
        TSDestroyEnvironment(environment);
        return;
    }
    constexpr int kPackets = 3000;
    // Each end puts a packet, then waits for the other's: the reader often
    // sleeps in its wait just before the commit that must wake it.
    auto side = [](TSLINK link) {
        for (int i = 0; i < kPackets; ++i) {
            int number = -1;
            if (TSPutFunction(link, "EvaluatePacket", 1) != 1 || TSPutInteger32(link, i) != 1 ||
                TSEndPacket(link) != 1 || TSFlushOutput(link) != 1) {
                fail("in-process put");
                return;
            }
            if (TSNextPacket(link) == 0 || TSGetInt32(link, &number) != 1 || number != i) {
                fail("in-process packet");
                return;
            }
        }
    };
    std::thread a([&] { side(listener); });
    side(connector);
    a.join();
    TSCloseLink(connector);
    TSCloseLink(listener);
    TSDestroyEnvironment(environment);
}

}  // namespace

int main() {
    environments();
    errorTexts();
    sharedLink();
    crossCopies();
    parallelWaits();
    atomStringBesideClone();
    intraProcessExchange();
    if (failures.load() != 0)
        std::fprintf(stderr, "%d failures\n", failures.load());
    return failures.load() == 0 ? 0 : 1;
}
