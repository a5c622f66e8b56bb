#pragma once
// Whole-program timings: a command and its baseline are started in turns
// (so both see the same machine), each with standard input, output and
// error on /dev/null, and the wall time from spawn to reaped exit is kept.
// The figures are the median with the interquartile range and the 99th
// percentile, printed beside the machine's load.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace processtiming {

struct Figures {
    double median = 0, lowerQuartile = 0, upperQuartile = 0, p99 = 0;
};

inline Figures figures(std::vector<double> samples) {
    Figures f;
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    auto at = [&](std::size_t percent) { return samples[std::min(samples.size() - 1, samples.size() * percent / 100)]; };
    f.median = at(50);
    f.lowerQuartile = at(25);
    f.upperQuartile = at(75);
    f.p99 = at(99);
    return f;
}

inline void print(const char* what, const Figures& f) {
    std::printf("%-36s median %9.1f us  (IQR %9.1f-%9.1f)  p99 %9.1f us\n", what, f.median, f.lowerQuartile,
                f.upperQuartile, f.p99);
}

// Standard input is /dev/null for both: a run that finds nothing piped
// reads its end at once instead of waiting for a silent pipe.
inline pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& environment) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.empty() ? environ : env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline bool runOnce(const std::vector<std::string>& words, const std::vector<std::string>& environment) {
    pid_t pid = spawn(words, environment);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs baseline and measured in turns, `runs` times each; false when a run
// failed.
inline bool interleaved(const std::vector<std::string>& baseline, const std::vector<std::string>& measured, int runs,
                        const std::vector<std::string>& environment, std::vector<double>& base,
                        std::vector<double>& timed) {
    using Clock = std::chrono::steady_clock;
    auto micro = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        if (!runOnce(baseline, environment)) return false;
        auto t1 = Clock::now();
        if (!runOnce(measured, environment)) return false;
        auto t2 = Clock::now();
        base.push_back(micro(t1 - t0));
        timed.push_back(micro(t2 - t1));
    }
    return true;
}

// Prints both figures, the ratio at the median and at the quartiles, and
// the load average over the last minute.
inline void report(const char* baselineName, const Figures& b, const char* measuredName, const Figures& m,
                   const char* target) {
    print(baselineName, b);
    print(measuredName, m);
    double load[1] = {0};
    if (getloadavg(load, 1) != 1) load[0] = -1;
    std::printf("%s: %.2fx %s at the median (quartiles %.2fx-%.2fx), %.2fx at p99; %s; load %.2f\n", measuredName,
                m.median / b.median, baselineName, m.lowerQuartile / b.lowerQuartile,
                m.upperQuartile / b.upperQuartile, m.p99 / b.p99, target, load[0]);
}

// Rounds of the same pair: each round's ratio at the median is printed as it
// comes (after the round's own report), then the median of the rounds'
// ratios with the lowest and the highest, so that one busy moment on a
// shared machine shows as a wide range instead of moving the figure.
// False when a run failed.
inline bool rounds(const std::vector<std::string>& baseline, const std::vector<std::string>& measured, int count,
                   int runs, const std::vector<std::string>& environment, const char* baselineName,
                   const char* measuredName, const char* target) {
    std::vector<double> ratios;
    for (int round = 0; round < count; ++round) {
        std::vector<double> base, timed;
        if (!interleaved(baseline, measured, runs, environment, base, timed)) return false;
        Figures b = figures(base), m = figures(timed);
        report(baselineName, b, measuredName, m, target);
        ratios.push_back(m.median / b.median);
    }
    if (ratios.empty()) return true;
    std::sort(ratios.begin(), ratios.end());
    double load[1] = {0};
    if (getloadavg(load, 1) != 1) load[0] = -1;
    std::printf("%s: %.2fx %s, median of %d rounds of %d runs (range %.2fx-%.2fx); %s; load %.2f\n", measuredName,
                ratios[ratios.size() / 2], baselineName, count, runs, ratios.front(), ratios.back(), target, load[0]);
    return true;
}

// <folder of this program>/..<relative>: the build folder's programs.
inline std::string besideSelf(const char* relative) {
    char self[PATH_MAX] = {0};
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = len > 0 ? std::string(self, static_cast<std::size_t>(len)) : std::string();
    folder = folder.substr(0, folder.rfind('/'));
    return folder.substr(0, folder.rfind('/')) + relative;
}

}  // namespace processtiming
