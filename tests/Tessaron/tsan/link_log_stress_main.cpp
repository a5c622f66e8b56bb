// A logged link under ThreadSanitizer: four threads put atoms on it, a peer
// thread answers each one, a fifth thread polls the link's environment and
// reads the answers, while a sixth adds and removes log files and pauses and
// resumes the log; then the log is stopped and started again, and the link
// closed while logging. Every atom must arrive once; the run must end (a
// watchdog ends a deadlocked run with status 3).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tessaron.h"

namespace {

std::atomic<int> failures{0};

void fail(const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    failures.fetch_add(1);
}

bool inProcessPair(TSENV environment, TSLINK* listener, TSLINK* connector) {
    int error = 0;
    *listener = TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
    if (*listener == nullptr)
        return false;
    std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") + TSGetLinkName(*listener);
    *connector = TSOpenLinkFromString(environment, connect.c_str(), &error);
    if (*connector == nullptr)
        return false;
    int other = 0;
    std::thread peer([&] { other = TSCompleteConnectionForIO(*connector); });
    int own = TSCompleteConnectionForIO(*listener);
    peer.join();
    return own == 1 && other == 1;
}

void loggedLinkUnderLoad(const std::string& folder) {
    TSENV environment = TSCreateEnvironment(nullptr);
    TSLINK link = nullptr, peer = nullptr;
    if (!inProcessPair(environment, &link, &peer)) {
        fail("in-process pair");
        TSDestroyEnvironment(environment);
        return;
    }
    std::string first = folder + "/first.log", second = folder + "/second.log";
    if (TSAddLinkLogFile(link, first.c_str()) != 1)
        fail("add log file");
    constexpr int kPutters = 4, kAtoms = 400, kTotal = kPutters * kAtoms;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, putCount{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPutters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAtoms; ++i) {
                // One atom per call and a flush: the threads' atoms interleave whole.
                bool ok = (i % 2 == 0 ? TSPutInteger(link, t * kAtoms + i)
                                      : TSPutStringEscaped(link, std::to_string(t * kAtoms + i).c_str())) == 1;
                if (!ok || TSFlushOutput(link) != 1) {
                    fail("put");
                    return;
                }
                putCount.fetch_add(1);
            }
        });
    }
    std::thread answer([&] {
        for (int i = 0; i < kTotal; ++i) {
            int kind = 0;
            while ((kind = TSPeekTokenKind(peer)) == 0 && TSGetErrorCode(peer) == 0)
                TSWaitForInput(peer);
            // The peek opened the atom: discarding finishes just that one
            // (skipping would pass over the next expression as well).
            if (TSDiscardPacket(peer) != 1) {
                fail("peer read");
                return;
            }
            if (TSPutInteger(peer, i) != 1 || TSFlushOutput(peer) != 1) {
                fail("peer answer");
                return;
            }
            answered.fetch_add(1);
        }
    });
    std::thread poller([&] {
        int got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (got < kTotal && std::chrono::steady_clock::now() < deadline) {
            TSLINK links[1] = {link};
            if (TSPollLinks(environment, links, 1, 0, 20000) != 0)
                continue;
            int value = -1;
            if (TSGetInt32(link, &value) != 1 || value != got) {
                fail("answer");
                break;
            }
            ++got;
        }
        if (got != kTotal) {
            std::fprintf(stderr, "answers: %d of %d, answered %d, put %d\n", got, kTotal, answered.load(), putCount.load());
            fail("answers missing");
        }
        done.store(true);
    });
    std::thread control([&] {
        for (int round = 0; !done.load(); ++round) {
            if (TSAddLinkLogFile(link, second.c_str()) != 1)
                fail("add second file");
            if (TSPauseLinkLog(link) != 1 || TSResumeLinkLog(link) != 1)
                fail("pause or resume");
            if (TSRemoveLinkLogFile(link, second.c_str()) != 1)
                fail("remove second file");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto& thread : threads)
        thread.join();
    answer.join();
    poller.join();
    control.join();
    if (TSStopLinkLog(link) != 1)
        fail("stop");
    // Started again and closed while logging.
    if (TSAddLinkLogFile(link, first.c_str()) != 1)
        fail("restart");
    TSPutInteger(link, 1);
    TSFlushOutput(link);
    TSCloseLink(link);
    TSCloseLink(peer);
    TSDestroyEnvironment(environment);
}

}  // namespace

int main() {
    signal(SIGALRM, [](int) {
        static const char text[] = "link log stress: no end after 240 s (deadlock?)\n";
        (void)!write(2, text, sizeof text - 1);
        _exit(3);
    });
    alarm(240);
    char folder[] = "/tmp/ts-logstress-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 1;
    for (int round = 0; round < 3; ++round)
        loggedLinkUnderLoad(folder);
    std::system((std::string("rm -rf '") + folder + "'").c_str());
    if (failures.load() != 0)
        std::fprintf(stderr, "%d failures\n", failures.load());
    return failures.load() == 0 ? 0 : 1;
}
