/*
 * Looks up announced pool servers through callbacks that fill a context on the calling function's
 * stack. Resolving turns one service name into a link name and ends early once the answer arrives;
 * browsing gathers names for the full wait. Both create an environment, start the discovery, wait,
 * stop it and destroy the environment, and a mutex in the context guards what the callbacks write.
 */
#include "PoolDiscovery.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "PoolClient.h"

namespace {

constexpr const char* kServiceType = "DRAVServer";
constexpr auto kWait = std::chrono::milliseconds(500);

struct ResolveContext {
    std::mutex mutex;
    std::condition_variable condition;
    std::string* linkName = nullptr;
    bool done = false;
};

// Needs no condition variable, since browsing sleeps for a fixed time instead of waiting for a
// first answer.
struct BrowseContext {
    std::mutex mutex;
    std::vector<std::string>* names = nullptr;
    bool failed = false;
};

TSENV newEnvironment(int verbosity) {
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr && verbosity >= 1)
        std::fputs("Failed to initialize Tessaron environment.\n", stderr);
    return environment;
}

}  // namespace

void onPoolServerResolved(TSENV, TSSERVICEREF, const char*, const char* linkName, const char*, int,
                          void* context) {
    auto* c = static_cast<ResolveContext*>(context);
    std::lock_guard<std::mutex> hold(c->mutex);
    *c->linkName = linkName != nullptr ? linkName : "";
    c->done = true;
    c->condition.notify_all();
}

void onPoolServerFound(TSENV, TSSERVICEREF, int event, const char* serviceName, void* context) {
    auto* c = static_cast<BrowseContext*>(context);
    std::lock_guard<std::mutex> hold(c->mutex);
    if (event == 1 && serviceName != nullptr) {
        c->names->emplace_back(serviceName);
    } else if (event == 2 && serviceName != nullptr) {
        // Removes every entry of that name and keeps the order of the rest: A found, B found, A
        // gone leaves B in front, the one connectToPoolServer then tries.
        c->names->erase(std::remove(c->names->begin(), c->names->end(), serviceName), c->names->end());
    } else if (event == 3) {
        c->failed = true;
    }
}

int resolvePoolServer(std::string& linkName, const std::string& serviceName, int verbosity) {
    TSENV environment = newEnvironment(verbosity);
    if (environment == nullptr) return -1;
    ResolveContext context;
    // Callbacks write here, not into the caller's string, so linkName stays unchanged when -1 is
    // returned.
    std::string found;
    context.linkName = &found;
    TSSERVICEREF reference = nullptr;
    if (TSStartServiceResolve(environment, &onPoolServerResolved, kServiceType, serviceName.c_str(), &context,
                              &reference) != 0) {
        TSDestroyEnvironment(environment);
        return -1;
    }
    bool done = false;
    {
        // A steady clock: a change of the wall clock neither cuts the wait
        // short nor stretches it.
        std::unique_lock<std::mutex> hold(context.mutex);
        // Testing `done` under the mutex catches an answer that came before the wait began, and
        // the predicate keeps a spurious wakeup from ending it.
        if (!context.done) context.condition.wait_for(hold, kWait, [&] { return context.done; });
        done = context.done;
    }
    // Stopped with the mutex released: a callback in progress may be
    // waiting for it, and none may run once the context goes away.
    TSStopServiceResolve(environment, reference);
    TSDestroyEnvironment(environment);
    if (!done) return -1;
    std::lock_guard<std::mutex> hold(context.mutex);
    linkName = found;
    return 0;
}

void browsePoolServers(std::vector<std::string>& names, int verbosity) {
    TSENV environment = newEnvironment(verbosity);
    if (environment == nullptr) {
        names.clear();
        return;
    }
    BrowseContext context;
    // Names are appended straight to the caller's vector, so it should come in empty and be left
    // alone until the browse is stopped.
    context.names = &names;
    TSSERVICEREF reference = nullptr;
    if (TSStartServiceBrowse(environment, &onPoolServerFound, kServiceType, nullptr, &context, &reference) != 0) {
        names.clear();
        TSDestroyEnvironment(environment);
        return;
    }
    std::this_thread::sleep_for(kWait);
    TSStopServiceBrowse(environment, reference);
    {
        std::lock_guard<std::mutex> hold(context.mutex);
        // A reported failure discards even the names already gathered.
        if (context.failed) names.clear();
    }
    TSDestroyEnvironment(environment);
}
