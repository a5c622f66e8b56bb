// Local kernel evaluation, measured beside baselines of the same run:
//  - "korvanescript -code 1+1" against the stand-in kernel, against that
//    kernel running Print[1+1] alone ("-script" of a file holding it), runs
//    taking turns. Target: at most 2x at the median.
//  - EvaluatePacket round trips on one link to a stand-in kernel, against a
//    one-byte ping-pong through two pipes between two processes.
// Median and 99th percentile of each.
//   kernel_session_benchmark [--runs=N] [--trips=N] [--binary=PATH] [--kernel=PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tessaron.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment;

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
    double median = 0, p99 = 0;
};

Figures figures(std::vector<double> samples) {
    Figures f;
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    f.median = samples[samples.size() / 2];
    f.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return f;
}

void print(const char* what, const Figures& f) { std::printf("%-44s median %10.1f us   p99 %10.1f us\n", what, f.median, f.p99); }

pid_t spawn(const std::vector<std::string>& words, bool quiet) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool runOnce(const std::vector<std::string>& words) {
    pid_t pid = spawn(words, true);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Alternates the two commands so that both see the same machine.
bool timeStartUp(const std::vector<std::string>& baseline, const std::vector<std::string>& measured, int runs,
                 std::vector<double>& base, std::vector<double>& code) {
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        if (!runOnce(baseline)) return false;
        auto t1 = Clock::now();
        if (!runOnce(measured)) return false;
        auto t2 = Clock::now();
        base.push_back(microseconds(t1 - t0));
        code.push_back(microseconds(t2 - t1));
    }
    return true;
}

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

bool linkRoundTrips(const std::string& kernel, int trips, std::vector<double>& samples) {
    TSENV environment = TSCreateEnvironment(nullptr);
    if (!environment) return false;
    char w0[] = "-linkcreate", w1[] = "-linkoptions", w2[] = "TSDontInteract";
    char* words[] = {w0, w1, w2, nullptr};
    int error = 0;
    TSLINK link = TSOpenLinkFromArgs(environment, 3, words, &error);
    bool ok = link && error == 0 && TSGetLinkName(link);
    pid_t pid = -1;
    if (ok) pid = spawn({kernel, "-linkmode", "Connect", "-linkname", TSGetLinkName(link), "-tessaron"}, true);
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

std::string besideSelf(const char* relative) {
    char self[PATH_MAX] = {0};
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = len > 0 ? std::string(self, static_cast<size_t>(len)) : std::string();
    folder = folder.substr(0, folder.rfind('/'));
    return folder.substr(0, folder.rfind('/')) + relative;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 200, trips = 10000;
    std::string binary = besideSelf("/korvanescript"), kernel = besideSelf("/testing/minikernel/minikernel");
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
        else if (std::strncmp(argv[i], "--trips=", 8) == 0) trips = std::atoi(argv[i] + 8);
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
    environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
                   "TMPDIR=" + home, "TESSARON_TMPDIR=" + home + "/ts", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                   "KORVANESCRIPT_KERNELPATH=" + kernel};
    setenv("TESSARON_TMPDIR", (home + "/ts").c_str(), 1);

    std::vector<std::string> baseline{kernel, "-script", empty}, code{binary, "-code", "1+1"};
    if (!runOnce(code)) {  // the first run writes the configuration
        std::fprintf(stderr, "korvanescript -code 1+1 failed\n");
        return 1;
    }
    std::vector<double> base, evaluation;
    if (!timeStartUp(baseline, code, runs, base, evaluation)) {
        std::fprintf(stderr, "a start-up run failed\n");
        return 1;
    }
    Figures b = figures(base), e = figures(evaluation);
    print("minikernel -script (Print[1+1])", b);
    print("korvanescript -code 1+1", e);
    std::printf("korvanescript -code 1+1: %.2fx the kernel's start-up at the median, %.2fx at p99 (target: at most 2x)\n",
                e.median / b.median, e.p99 / b.p99);

    std::vector<double> pipes, link;
    if (!pipePingPong(trips, pipes) || !linkRoundTrips(kernel, trips, link)) {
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
