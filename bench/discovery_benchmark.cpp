// Service discovery against a DNS-SD daemon: how long our calls take to see
// a service, set beside the standard avahi tools doing the same in the same
// run. Each round, from nothing:
//   browse:  a new environment browses until an announced service is
//            reported, against `avahi-browse -p` until its "+" line;
//   resolve: a new environment browses until that service is reported,
//            then resolves it to its link name, against `avahi-browse -rp`
//            until its "=" line (which also browses, then resolves);
//   publish: a link server is published until the daemon reports it
//            established, against `avahi-publish -s` until it says so.
// The tools' figures include starting their process; ours include making
// the environment and connecting to the daemon. Prints medians and ratios.
//
// It needs a daemon of its own: run it as
//   tests/e2e/avahi_sandbox.sh build-test/bench/discovery_benchmark
// KS_DISCOVERY_BENCH_ROUNDS changes the 20 rounds (CI runs it with 1).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tessaron.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(15);
constexpr const char* kType = "KSBench";
constexpr const char* kFullType = "_KSBench._tcp";
// The service every browse waits for; services of earlier rounds may still
// be about.
constexpr const char* kTarget = "KS-Bench-Target";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A program with its standard output and error on one pipe, killed and
// reaped when this goes.
class Tool {
public:
    explicit Tool(std::vector<std::string> words) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd = out[0];
    }
    ~Tool() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // Reads lines until one starts with the prefix and holds the text;
    // false at the end of output or the deadline.
    bool waitForLine(const std::string& prefix, const std::string& text) {
        const auto end = Clock::now() + kDeadline;
        std::string line;
        char c;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            if (read(fd, &c, 1) != 1) return false;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos) return true;
            line.clear();
        }
        return false;
    }

private:
    pid_t pid = -1;
    int fd = -1;
};

// One awaited callback.
struct Signal {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::string text;
    void set(const std::string& value) {
        std::lock_guard<std::mutex> hold(mutex);
        if (done) return;
        text = value;
        done = true;
        condition.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> hold(mutex);
        return condition.wait_for(hold, kDeadline, [&] { return done; });
    }
    std::string value() {
        std::lock_guard<std::mutex> hold(mutex);
        return text;
    }
};

void onBrowse(TSENV, TSSERVICEREF, int event, const char* name, void* context) {
    if (event == 1 && name != nullptr && std::string(name) == kTarget) static_cast<Signal*>(context)->set(name);
}
void onResolve(TSENV, TSSERVICEREF, const char*, const char* linkName, const char*, int, void* context) {
    static_cast<Signal*>(context)->set(linkName != nullptr ? linkName : "");
}
void onRegister(TSENV, TSSERVICEREF, int event, const char* name, void* context) {
    if (event == 1 && name != nullptr) static_cast<Signal*>(context)->set(name);
}

double ourBrowse() {
    const auto start = Clock::now();
    TSENV env = TSCreateEnvironment(nullptr);
    Signal found;
    TSSERVICEREF ref = nullptr;
    bool ok = env != nullptr && TSStartServiceBrowse(env, &onBrowse, kType, nullptr, &found, &ref) == 0 &&
              found.wait();
    const double seconds = since(start);
    if (env != nullptr) {
        if (ref != nullptr) TSStopServiceBrowse(env, ref);
        TSDestroyEnvironment(env);
    }
    return ok ? seconds : -1;
}

double ourBrowseAndResolve(std::string* linkName) {
    const auto start = Clock::now();
    TSENV env = TSCreateEnvironment(nullptr);
    Signal found, resolved;
    TSSERVICEREF browse = nullptr, resolve = nullptr;
    bool ok = env != nullptr && TSStartServiceBrowse(env, &onBrowse, kType, nullptr, &found, &browse) == 0 &&
              found.wait() &&
              TSStartServiceResolve(env, &onResolve, kType, found.value().c_str(), &resolved, &resolve) == 0 &&
              resolved.wait();
    const double seconds = since(start);
    if (env != nullptr) {
        if (resolve != nullptr) TSStopServiceResolve(env, resolve);
        if (browse != nullptr) TSStopServiceBrowse(env, browse);
        TSDestroyEnvironment(env);
    }
    *linkName = resolved.value();
    return ok ? seconds : -1;
}

double ourPublish(const std::string& name) {
    const auto start = Clock::now();
    TSENV env = TSCreateEnvironment(nullptr);
    TSLinkServer* server = nullptr;
    Signal established;
    TSSERVICEREF ref = nullptr;
    int error = 0;
    bool ok = env != nullptr &&
              (server = TSCreateLinkServerWithPortAndInterface(env, 0, "127.0.0.1", nullptr, &error)) != nullptr &&
              TSRegisterLinkServerService(env, kType, name.c_str(), server, &onRegister, nullptr, &established, &ref,
                                          &error) == 0 &&
              established.wait();
    const double seconds = since(start);
    if (server != nullptr) TSDestroyLinkServer(server);
    if (env != nullptr) TSDestroyEnvironment(env);
    return ok ? seconds : -1;
}

double toolTime(std::vector<std::string> words, const std::string& prefix, const std::string& text) {
    const auto start = Clock::now();
    Tool tool(std::move(words));
    const bool ok = tool.waitForLine(prefix, text);
    return ok ? since(start) : -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    if (std::getenv("KS_AVAHI_SANDBOX_INSIDE") == nullptr)
        std::fputs("discovery_benchmark: run it inside tests/e2e/avahi_sandbox.sh (it needs its own daemon)\n",
                   stderr);
    const char* roundsText = std::getenv("KS_DISCOVERY_BENCH_ROUNDS");
    const int rounds = std::max(1, roundsText != nullptr ? std::atoi(roundsText) : 20);

    // The service every browse looks for, announced by the standard tool.
    Tool announced({"avahi-publish", "-s", kTarget, kFullType, "4000", "linkname=4000@127.0.0.1"});
    if (!announced.waitForLine("Established", kTarget)) {
        std::fputs("discovery_benchmark: avahi-publish could not announce the target (no daemon?)\n", stderr);
        return 1;
    }

    struct Figures {
        const char* what;
        std::vector<double> ours, theirs;
    } browse{"browse until the service is reported", {}, {}}, resolve{"browse and resolve to a link name", {}, {}},
        publish{"publish until established", {}, {}};
    int failures = 0;
    auto keep = [&](std::vector<double>& into, double seconds) {
        if (seconds < 0)
            ++failures;
        else
            into.push_back(seconds);
    };
    std::string linkName;
    for (int i = 0; i < rounds; ++i) {
        keep(browse.ours, ourBrowse());
        keep(browse.theirs, toolTime({"avahi-browse", "-p", kFullType}, "+;", kTarget));
        keep(resolve.ours, ourBrowseAndResolve(&linkName));
        keep(resolve.theirs, toolTime({"avahi-browse", "-rp", kFullType}, "=;", kTarget));
        const std::string n = std::to_string(i);
        keep(publish.ours, ourPublish("KS-Bench-Ours-" + n));
        keep(publish.theirs,
             toolTime({"avahi-publish", "-s", "KS-Bench-Tool-" + n, kFullType, "4001"}, "Established", "KS-Bench"));
    }
    if (linkName != "4000@127.0.0.1") {
        std::fprintf(stderr, "discovery_benchmark: resolved link name '%s', expected 4000@127.0.0.1\n",
                     linkName.c_str());
        ++failures;
    }
    std::printf("%d rounds\n", rounds);
    for (Figures* f : {&browse, &resolve, &publish}) {
        const double ours = median(f->ours), theirs = median(f->theirs);
        std::printf("%s: ours median %.2f ms, avahi tool %.2f ms: %.2fx the time of the tool\n", f->what, ours * 1e3,
                    theirs * 1e3, theirs > 0 ? ours / theirs : 0.0);
    }
    if (failures != 0) std::printf("%d measurements failed\n", failures);
    return failures == 0 ? 0 : 1;
}
