// Connect-and-bridge: the pool client's whole dialogue (environment, UUID-
// model TCPIP link, greeting, bridge request and reply) against a pool server
// running in this process; beside it, in the same run, the least any client
// of such a server pays: a fresh environment, the same link completed, the
// greeting skipped and one request answered. Prints the median and p99 of
// each and their ratio.
//
// Arguments: none. KS_POOL_BENCH_ROUNDS changes the 300 rounds (CI runs it
// small).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PoolClient.h"
#include "Settings.h"
#include "tessaron.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Greets every link, answers each request with ReturnPacket["id1"] and a
// bridged kernel's first expression, until the client goes.
class PoolServer {
public:
    PoolServer() {
        environment_ = TSCreateEnvironment(nullptr);
        int error = 0;
        server_ = TSCreateLinkServerWithPortAndInterface(environment_, 0, "127.0.0.1", this, &error);
        if (server_ == nullptr) return;
        port_ = TSGetLinkServerPort(server_, &error);
        TSSetLinkServerCallback(server_, &PoolServer::onLink);
        thread_ = std::thread([this] { run(); });
    }
    ~PoolServer() {
        TSDestroyLinkServer(server_);
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (TSLINK link : queued_) TSCloseLink(link);
        TSDestroyEnvironment(environment_);
    }
    bool ready() const { return server_ != nullptr; }
    std::string address() const { return std::to_string(port_) + "@127.0.0.1"; }

private:
    static void onLink(TSLinkServer* server, TSLINK link) {
        int error = 0;
        auto* self = static_cast<PoolServer*>(TSGetLinkServerUserData(server, &error));
        std::lock_guard<std::mutex> hold(self->lock_);
        self->queued_.push_back(link);
        self->changed_.notify_all();
    }
    static bool reply(TSLINK link, const char* head, const char* text) {
        return TSPutFunctionHead(link, head, 1) && TSPutStringEscaped(link, text) && TSEndPacket(link) &&
               TSFlushOutput(link);
    }
    void run() {
        for (;;) {
            TSLINK link = nullptr;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stopping_ || !queued_.empty(); });
                if (queued_.empty()) return;
                link = queued_.front();
                queued_.pop_front();
            }
            if (TSCompleteConnection(link) && reply(link, "InputNamePacket", "In[1]:= "))
                while (TSCopyExpression(nullptr, link) && reply(link, "ReturnPacket", "id1") &&
                       reply(link, "InputNamePacket", "In[1]:= ")) {
                }
            TSCloseLink(link);
        }
    }

    TSENV environment_ = nullptr;
    TSLinkServer* server_ = nullptr;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<TSLINK> queued_;
    bool stopping_ = false;
};

// The floor: the same link and one request, without the client's dialogue.
bool plainRoundTrip(const std::string& address) {
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) return false;
    std::string options = "-linkconnect -linkprotocol TCPIP -linkname " + address + " -linkoptions 4";
    int error = 0;
    TSLINK link = TSOpenLinkFromString(environment, options.c_str(), &error);
    bool ok = link != nullptr && TSCompleteConnection(link) == 1 && TSCopyExpression(nullptr, link) &&
              TSPutFunctionHead(link, "Ping", 0) && TSCopyExpression(nullptr, link);
    if (link != nullptr) TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return ok;
}

bool bridged() {
    TSLINK link = connectToPoolServer(0);
    if (link == nullptr) return false;
    TSENV environment = TSLinkEnvironment(link);
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return true;
}

struct Times {
    std::vector<double> seconds;
    bool allOk = true;
    double at(double q) {
        std::sort(seconds.begin(), seconds.end());
        return seconds.empty() ? 0 : seconds[std::min(seconds.size() - 1, size_t(q * double(seconds.size())))];
    }
};

template <class F>
Times measure(long rounds, F f) {
    Times t;
    for (long i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        t.allOk = f() && t.allOk;
        t.seconds.push_back(since(start));
    }
    return t;
}

}  // namespace

int main() {
    const char* text = std::getenv("KS_POOL_BENCH_ROUNDS");
    long rounds = text != nullptr && std::atol(text) > 0 ? std::atol(text) : 300;
    PoolServer server;
    if (!server.ready()) {
        std::fprintf(stderr, "pool_client_benchmark: no link server\n");
        return 1;
    }
    settingValue("dravserver") = server.address();
    // Warm both paths once (first environment, first connection).
    plainRoundTrip(server.address());
    bridged();
    Times plain = measure(rounds, [&] { return plainRoundTrip(server.address()); });
    Times pool = measure(rounds, [&] { return bridged(); });
    std::printf("link and one request (baseline): median %.3f ms, p99 %.3f ms%s\n", plain.at(0.5) * 1e3,
                plain.at(0.99) * 1e3, plain.allOk ? "" : " (some failed)");
    std::printf("connect-and-bridge: median %.3f ms, p99 %.3f ms%s\n", pool.at(0.5) * 1e3, pool.at(0.99) * 1e3,
                pool.allOk ? "" : " (some failed)");
    if (plain.at(0.5) > 0)
        std::printf("connect-and-bridge: %.2fx the time of the baseline (median, %ld rounds)\n",
                    pool.at(0.5) / plain.at(0.5), rounds);
    return plain.allOk && pool.allOk ? 0 : 1;
}
