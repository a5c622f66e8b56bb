// The link server under load: 64 concurrent clients (our UUID-model TCP/IP
// links) each make 1,000 round trips of one small packet through the
// tslinkserver echo program; beside it, in the same run, the same traffic
// over raw loopback TCP to a thread-per-connection echo. Prints the total
// times, their ratio, the time from opening a link to its completed
// connection (median and p99), and whether every answer came back.
//
// Arguments: none. KS_LINKSERVER_BENCH_CLIENTS and KS_LINKSERVER_BENCH_ROUNDS
// change the 64 and the 1,000 (CI runs it small).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessaron.h"

// Starts a separate echo program, learns its port from a line on its output, and drives it from
// one thread for each client, each thread owning its own link inside one shared environment. The
// client threads meet only in a Totals object, which main reads after joining them. The raw socket
// baseline runs once the echo program has been stopped, so the two loads never compete. The exit
// status depends on the answers alone, not on the speed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An unset variable, text without a leading number, zero and a negative value all give the
// fallback, since atol turns plain text into 0; "8" gives 8.
long setting(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atol(text) > 0 ? std::atol(text) : fallback;
}

// The echo program beside this build's bench folder, started with pipes.
struct EchoServer {
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;
    int port = 0;

    // Succeeds only once the child has printed its port, so a client started afterwards has
    // something to connect to.
    bool start() {
        // readlink writes no terminating zero; the zeroed array and the byte held back from its
        // size supply it.
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return false;
        std::string program(self);
        // Two cuts at the last slash: /b/bench/prog becomes /b/bench, then /b, and the server's
        // path is appended to that.
        program = program.substr(0, program.rfind('/'));
        program = program.substr(0, program.rfind('/')) + "/testing/linkserver/tslinkserver";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // If the child kept its copy of the write end, closing the parent's end would never show
        // it end of file on standard input.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {program.c_str(), "-serve", "echo", nullptr};
        int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // The parent must drop its copy of the child's output end, or the fgets loops here and in
        // stop() would never reach end of file after the child exits.
        close(out[1]);
        input = in[1];
        output = fdopen(out[0], "r");
        if (failed != 0 || output == nullptr) {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
            return false;
        }
        char line[128];
        while (std::fgets(line, sizeof line, output))
            if (std::sscanf(line, "PORT %d", &port) == 1)
                return true;
        return false;
    }
    // Ends it and gives its "SERVED" line.
    std::string stop() {
        std::string last;
        if (input >= 0) {
            (void)!write(input, "quit\n", 5);
            close(input);
        }
        char line[128];
        // Reading to end of file before waitpid keeps the child from blocking on a full pipe while
        // the parent waits for it. The last matching line wins and keeps its newline.
        while (output != nullptr && std::fgets(line, sizeof line, output))
            if (std::strncmp(line, "SERVED", 6) == 0)
                last = line;
        if (output != nullptr)
            std::fclose(output);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        return last;
    }
};

// Shared by all client threads: the counters are atomic, but the vector may be appended to only
// under the lock.
struct Totals {
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    std::mutex lock;
    std::vector<double> connectSeconds;
};

// Accounts for every round exactly once, as answered or failed: a break at i = 3 of 10 leaves 3
// answered and adds 7 failed.
void linkClient(TSENV environment, int port, long rounds, Totals* totals) {
    std::string options =
        "-linkconnect -linkprotocol TCPIP -linkname " + std::to_string(port) + "@127.0.0.1 -linkoptions 4";
    // Taken before the open, so the connect time covers both opening the link and completing the
    // connection.
    auto start = Clock::now();
    int error = 0;
    TSLINK link = TSOpenLinkFromString(environment, options.c_str(), &error);
    if (link == nullptr || TSCompleteConnection(link) != 1) {
        totals->failed += rounds;
        TSCloseLink(link);
        return;
    }
    double connected = since(start);
    {
        std::lock_guard<std::mutex> hold(totals->lock);
        totals->connectSeconds.push_back(connected);
    }
    for (long i = 0; i < rounds; ++i) {
        int value = -1;
        // The flush must come before the wait for the reply, or the request could stay buffered
        // while both ends wait. Discarding the rest of the reply leaves the link at a packet
        // boundary for the next round.
        if (!TSPutFunctionHead(link, "EvaluatePacket", 1) || !TSPutInteger(link, int(i)) || !TSEndPacket(link) ||
            !TSFlushOutput(link) || TSNextPacket(link) != 3 || !TSGetInt(link, &value) || value != int(i) ||
            !TSDiscardPacket(link)) {
            totals->failed += rounds - i;
            break;
        }
        ++totals->answered;
    }
    TSCloseLink(link);
}

// The baseline: the same number of small round trips over plain sockets.
double rawRun(long clients, long rounds) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // The port was left at zero, so bind picked a free one; this reads it back into the address
    // the client threads connect to.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 256);
    std::vector<std::thread> servers, users;
    auto start = Clock::now();
    for (long c = 0; c < clients; ++c) {
        users.emplace_back([&, rounds] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            int on = 1;
            // Without this, small messages could be held back to be merged, and the baseline would
            // measure that delay.
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            char buffer[16] = {};
            for (long i = 0; i < rounds; ++i) {
                if (send(s, buffer, sizeof buffer, MSG_NOSIGNAL) != sizeof buffer)
                    break;
                std::size_t have = 0;
                while (have < sizeof buffer) {
                    ssize_t n = recv(s, buffer + have, sizeof buffer - have, 0);
                    if (n <= 0)
                        break;
                    have += std::size_t(n);
                }
            }
            close(s);
        });
    }
    for (long c = 0; c < clients; ++c) {
        int s = accept(listener, nullptr, nullptr);
        servers.emplace_back([s] {
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char buffer[4096];
            // recv gives 0 once the client closes its socket, which ends this thread; hence the
            // servers are joined after the users.
            for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
                if (send(s, buffer, std::size_t(n), MSG_NOSIGNAL) != n)
                    break;
            close(s);
        });
    }
    for (auto& t : users)
        t.join();
    // Like the link figure, this includes starting the client threads and connecting, but not
    // joining the echo threads.
    double seconds = since(start);
    for (auto& t : servers)
        t.join();
    close(listener);
    return seconds;
}

} // namespace

int main() {
    const long clients = setting("KS_LINKSERVER_BENCH_CLIENTS", 64);
    const long rounds = setting("KS_LINKSERVER_BENCH_ROUNDS", 1000);
    EchoServer echo;
    if (!echo.start())
        return 1;
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr)
        return 1;
    // The first link of an environment starts the TCP/IP world's threads:
    // one link before the clock keeps that out of the figures.
    Totals warmUp;
    // A separate Totals keeps this connect time and answer out of the reported figures, though the
    // exit status still requires the answer.
    linkClient(environment, echo.port, 1, &warmUp);
    Totals totals;
    auto start = Clock::now();
    std::vector<std::thread> users;
    for (long c = 0; c < clients; ++c)
        users.emplace_back(linkClient, environment, echo.port, rounds, &totals);
    for (auto& t : users)
        t.join();
    double linkSeconds = since(start);
    // Comes after the joins because every client thread uses this environment until it closes its
    // link.
    TSDestroyEnvironment(environment);
    std::string served = echo.stop();
    double rawSeconds = rawRun(clients, rounds);

    std::vector<double>& connects = totals.connectSeconds;
    std::sort(connects.begin(), connects.end());
    // Needs the ascending sort above and rounds the index down: with 64 samples, 0.5 gives index
    // 31, 0.99 gives 62 and 1.0 gives 63, the maximum.
    auto at = [&](double q) { return connects.empty() ? 0.0 : connects[std::size_t(q * double(connects.size() - 1))]; };
    long expected = clients * rounds;
    std::printf("link server: %ld clients x %ld round trips in %.3f s; %ld of %ld answered, %ld lost\n", clients,
                rounds, linkSeconds, totals.answered.load(), expected, totals.failed.load());
    std::printf("raw loopback TCP: the same round trips in %.3f s\n", rawSeconds);
    std::printf("link server: %.2fx the time of raw loopback TCP\n", rawSeconds > 0 ? linkSeconds / rawSeconds : 0.0);
    std::printf("open to connected link: median %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5) * 1e3, at(0.99) * 1e3,
                at(1.0) * 1e3);
    std::printf("server: %s", served.empty() ? "no SERVED line\n" : served.c_str());
    return totals.answered.load() == expected && warmUp.answered.load() == 1 ? 0 : 1;
}
