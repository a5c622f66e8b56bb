// What a link log costs: 10^5 round trips (f[i] put, i answered by a thread
// on the other end) over IntraProcess links, against a link that was never
// logged, measured in the same run:
// - logging stopped (a log was started and stopped again: no cost expected);
// - logging on with one file (target: at most 3x);
// - logging paused (the log thread is up, nothing is written);
// "--tiny" runs 2,000 round trips, to prove the program works.
// "--child FILE N" runs N logged round trips to FILE and prints the seconds:
// two of them started at once measure two processes on one base name.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tessaron.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { Never, Stopped, On, Paused };

// Seconds for `rounds` round trips, or a negative value on failure.
double roundTrips(Mode mode, int rounds, const std::string& logFile) {
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr)
        return -1;
    int error = 0;
    TSLINK link = TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
    std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") + TSGetLinkName(link);
    TSLINK peer = TSOpenLinkFromString(environment, connect.c_str(), &error);
    std::thread echo([&] {
        if (TSCompleteConnectionForIO(peer) != 1)
            return;
        for (int i = 0; i < rounds; ++i) {
            const char* head = nullptr;
            int count = 0, value = 0;
            if (TSGetFunctionHead(peer, &head, &count) != 1)
                return;
            TSDisposeSymbolEscaped(peer, head);
            if (TSGetInt32(peer, &value) != 1)
                return;
            TSPutInteger(peer, value);
            TSFlushOutput(peer);
        }
    });
    double seconds = -1;
    if (TSCompleteConnectionForIO(link) == 1) {
        bool ready = true;
        if (mode != Mode::Never)
            ready = TSAddLinkLogFile(link, logFile.c_str()) == 1;
        if (mode == Mode::Stopped)
            ready = ready && TSStopLinkLog(link) == 1;
        if (mode == Mode::Paused)
            ready = ready && TSPauseLinkLog(link) == 1;
        auto start = Clock::now();
        int i = 0;
        for (; ready && i < rounds; ++i) {
            TSPutFunction(link, "f", 1);
            TSPutInteger(link, i);
            TSFlushOutput(link);
            int value = -1;
            if (TSGetInt32(link, &value) != 1 || value != i)
                break;
        }
        if (i == rounds)
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        TSStopLinkLog(link);
    }
    echo.join();
    TSCloseLink(peer);
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return seconds;
}

void report(const char* name, double seconds, double baseline, int rounds) {
    if (seconds < 0) {
        std::printf("%-34s failed\n", name);
        return;
    }
    std::printf("%-34s %8.3f s  %7.2f us/round trip  %.2fx the never-logged link\n", name, seconds,
                seconds * 1e6 / rounds, baseline > 0 ? seconds / baseline : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        std::printf("%f\n", roundTrips(Mode::On, std::atoi(argv[3]), argv[2]));
        return 0;
    }
    int rounds = argc > 1 && std::strcmp(argv[1], "--tiny") == 0 ? 2000 : 100000;
    char folder[] = "/tmp/ts-logbench-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 1;
    std::string file = std::string(folder) + "/bench.log";
    std::printf("%d round trips of f[i] answered by i over IntraProcess\n", rounds);
    double never = roundTrips(Mode::Never, rounds, file);
    report("never logged (baseline)", never, never, rounds);
    double stopped = roundTrips(Mode::Stopped, rounds, file);
    report("logging stopped", stopped, never, rounds);
    unlink(file.c_str());
    double on = roundTrips(Mode::On, rounds, file);
    report("logging on, one file", on, never, rounds);
    unlink(file.c_str());
    double paused = roundTrips(Mode::Paused, rounds, file);
    report("logging paused", paused, never, rounds);
    unlink(file.c_str());
    std::system((std::string("rm -rf '") + folder + "'").c_str());
    return never > 0 && stopped > 0 && on > 0 && paused > 0 ? 0 : 1;
}
