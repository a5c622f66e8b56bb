// Start-up cost of "korvanescript -version" against /bin/true, the two
// started in turns in the same run. Target: at most 1.5x at the median.
//   startup_benchmark [--runs=N] [--rounds=N] [--binary=PATH]
// With --rounds, each round of --runs launches of each is reported, then the
// median of the rounds' ratios with its range.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessTiming.h"

int main(int argc, char** argv) {
    int runs = 200, roundCount = 1;
    std::string binary = processtiming::besideSelf("/korvanescript");
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--binary=", 9) == 0) binary = argv[i] + 9;
        else if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0) roundCount = std::atoi(argv[i] + 9);
    }
    // The program writes its configuration on first use: give it a private
    // home so the measurement neither reads nor changes the user's own.
    char tmpl[] = "/tmp/ks-startup-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string home = tmpl;
    const std::vector<std::string> environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                                  "XDG_CACHE_HOME=" + home + "/cache", "PATH=/usr/bin:/bin",
                                                  "LANG=C.UTF-8"};
    const std::vector<std::string> version{binary, "-version"}, baseline{"/bin/true"};
    int status = 0;
    if (!processtiming::runOnce(version, environment)) {  // the first run creates the files
        std::fprintf(stderr, "korvanescript -version failed\n");
        status = 1;
    }
    if (status == 0 && !processtiming::rounds(baseline, version, roundCount, runs, environment, "/bin/true",
                                              "korvanescript -version", "target: at most 1.5x")) {
        std::fprintf(stderr, "a start-up run failed\n");
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
