// Local kernel evaluation, measured beside baselines of the same run:
//  - "korvanescript -code 1+1" against the stand-in kernel, against that
//    kernel running Print[1+1] alone ("-script" of a file holding it), runs
//    taking turns (ProcessTiming.h). Target: at most 2x at the median.
//  - EvaluatePacket round trips on one link to a stand-in kernel, against a
//    one-byte ping-pong through two pipes between two processes.
// Median, quartiles and 99th percentile of each, with the machine's load.
//   kernel_session_benchmark [--runs=N] [--rounds=N] [--trips=N] [--binary=PATH] [--kernel=PATH]
// With --rounds, each round of --runs launches of each is reported, then the
// median of the rounds' ratios with its range.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessTiming.h"
#include "tessaron.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

using processtiming::Figures;
using processtiming::figures;
using processtiming::print;

bool pipePingPong(int trips, std::vector<double>& samples) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
        close(there[1]);
        close(back[0]);
        char c;
        while (read(there[0], &c, 1) == 1 && write(back[1], &c, 1) == 1) {
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    char c = 'x';
    bool ok = true;
    for (int i = 0; i < trips && ok; ++i) {
        auto t0 = Clock::now();
        ok = write(there[1], &c, 1) == 1 && read(back[0], &c, 1) == 1;
        samples.push_back(microseconds(Clock::now() - t0));
    }
    close(there[1]);
    close(back[0]);
    waitpid(child, nullptr, 0);
    return ok;
}

// One EvaluatePacket[ToString[ToExpression["1+1"]]] and its answer.
bool roundTrip(TSLINK link) {
    static const unsigned char code[] = "1+1";
    if (!TSPutFunctionHead(link, "EvaluatePacket", 1) || !TSPutFunctionHead(link, "ToString", 1) ||
        !TSPutFunctionHead(link, "ToExpression", 1) || !TSPutStringBytes(link, code, 3) || !TSEndPacket(link) ||
        !TSFlushOutput(link))
        return false;
    for (;;) {
        int packet = TSNextPacket(link);
        if (packet == 0) return false;
        if (packet != 3) {
            TSDiscardPacket(link);
            continue;
        }
        const unsigned char* text = nullptr;
        int n = 0;
        if (!TSGetStringBytes(link, &text, &n, 0)) return false;
        bool two = n == 1 && text[0] == '2';
        TSDisposeStringBytes(link, text);
        return two;
    }
}

bool linkRoundTrips(const std::string& kernel, int trips, const std::vector<std::string>& processEnvironment,
                    std::vector<double>& samples) {
    TSENV environment = TSCreateEnvironment(nullptr);
    if (!environment) return false;
    char w0[] = "-linkcreate", w1[] = "-linkoptions", w2[] = "TSDontInteract";
    char* words[] = {w0, w1, w2, nullptr};
    int error = 0;
    TSLINK link = TSOpenLinkFromArgs(environment, 3, words, &error);
    bool ok = link && error == 0 && TSGetLinkName(link);
    pid_t pid = -1;
    if (ok) pid = processtiming::spawn({kernel, "-linkmode", "Connect", "-linkname", TSGetLinkName(link), "-tessaron"},
                                       processEnvironment);
    ok = ok && pid > 0 && TSCompleteConnection(link) && TSCopyExpression(nullptr, link);
    for (int i = 0; i < 100 && ok; ++i) ok = roundTrip(link);  // warm-up
    for (int i = 0; i < trips && ok; ++i) {
        auto t0 = Clock::now();
        ok = roundTrip(link);
        samples.push_back(microseconds(Clock::now() - t0));
    }
    if (link) TSCloseLink(link);
    TSDestroyEnvironment(environment);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 200, trips = 10000, roundCount = 1;
    std::string binary = processtiming::besideSelf("/korvanescript");
    std::string kernel = processtiming::besideSelf("/testing/minikernel/minikernel");
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
        else if (std::strncmp(argv[i], "--trips=", 8) == 0) trips = std::atoi(argv[i] + 8);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0) roundCount = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--binary=", 9) == 0) binary = argv[i] + 9;
        else if (std::strncmp(argv[i], "--kernel=", 9) == 0) kernel = argv[i] + 9;
    }
    // A private home: the runs write their configuration and temporary
    // files there, never in the user's own folders.
    char tmpl[] = "/tmp/ks-kernel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string home = tmpl, empty = home + "/print.k";
    FILE* script = std::fopen(empty.c_str(), "w");
    std::fputs("Print[1+1]\n", script);
    std::fclose(script);
    mkdir((home + "/ts").c_str(), 0700);
    const std::vector<std::string> environment = {"HOME=" + home,
                                                  "XDG_CONFIG_HOME=" + home + "/config",
                                                  "XDG_CACHE_HOME=" + home + "/cache",
                                                  "TMPDIR=" + home,
                                                  "TESSARON_TMPDIR=" + home + "/ts",
                                                  "PATH=/usr/bin:/bin",
                                                  "LANG=C.UTF-8",
                                                  "KORVANESCRIPT_KERNELPATH=" + kernel};
    setenv("TESSARON_TMPDIR", (home + "/ts").c_str(), 1);

    std::vector<std::string> baseline{kernel, "-script", empty}, code{binary, "-code", "1+1"};
    if (!processtiming::runOnce(code, environment)) {  // the first run writes the configuration
        std::fprintf(stderr, "korvanescript -code 1+1 failed\n");
        return 1;
    }
    if (!processtiming::rounds(baseline, code, roundCount, runs, environment, "minikernel -script (Print[1+1])",
                               "korvanescript -code 1+1", "target: at most 2x")) {
        std::fprintf(stderr, "a start-up run failed\n");
        return 1;
    }

    std::vector<double> pipes, link;
    if (!pipePingPong(trips, pipes) || !linkRoundTrips(kernel, trips, environment, link)) {
        std::fprintf(stderr, "a round trip failed\n");
        return 1;
    }
    Figures p = figures(pipes), l = figures(link);
    print("pipe ping-pong (1 byte)", p);
    print("EvaluatePacket round trip", l);
    std::printf("EvaluatePacket round trip: %.2fx a pipe ping-pong at the median, %.2fx at p99\n", l.median / p.median,
                l.p99 / p.p99);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
