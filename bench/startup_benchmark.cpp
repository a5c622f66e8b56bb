// Start-up cost of "korvanescript -version" against spawning /bin/true, in
// the same run. Target: at most 1.5x.
//   startup_benchmark [--binary=PATH] [benchmark flags]
#include "BenchRatio.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
std::string binary;
std::vector<std::string> environment;

// Spawns argv with stdout and stderr on /dev/null and waits for it.
bool runOnce(const std::vector<const char*>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SpawnTrue(benchmark::State& state) {
    for (auto _ : state)
        if (!runOnce({"/bin/true", nullptr})) state.SkipWithError("/bin/true failed");
}

void BM_KorvaneScriptVersion(benchmark::State& state) {
    for (auto _ : state)
        if (!runOnce({binary.c_str(), "-version", nullptr})) state.SkipWithError("korvanescript -version failed");
}
}  // namespace

BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KorvaneScriptVersion)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // Built beside this program's folder: <build>/bench/.. holds korvanescript.
    char self[PATH_MAX] = {0};
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = len > 0 ? std::string(self, static_cast<std::size_t>(len)) : std::string();
    folder = folder.substr(0, folder.rfind('/'));
    binary = folder.substr(0, folder.rfind('/')) + "/korvanescript";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--binary=", 9) == 0)
            binary = argv[i] + 9;
        else
            rest.push_back(argv[i]);
    }
    // The program writes its configuration on first use: give it a private
    // home so the measurement neither reads nor changes the user's own.
    char tmpl[] = "/tmp/ks-startup-bench-XXXXXX";
    std::string home = mkdtemp(tmpl);
    environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    runOnce({binary.c_str(), "-version", nullptr});  // first run creates the files

    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("BM_SpawnTrue", "target: at most 1.5x");
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}
