// The link core under ThreadSanitizer: environments made and torn down from
// eight threads at once (each with a loopback link), "Error N" texts composed
// on two threads, and a thread-safe link and its clone used from two threads.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tessaron.h"

namespace {

std::atomic<int> failures{0};

void fail(const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    failures.fetch_add(1);
}

void environments() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                TSENV environment = TSCreateEnvironment(nullptr);
                if (environment == nullptr) {
                    fail("environment");
                    continue;
                }
                int error = 0;
                TSLINK link = TSOpenLoopbackLink(environment, &error);
                if (link == nullptr || TSSendMessage(link, 2) != 1 || TSMessageReady(link) != 1)
                    fail("loopback link");
                TSDestroyEnvironment(environment);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

void errorTexts() {
    auto compose = [](int base) {
        for (int i = 0; i < 20000; ++i)
            if (std::string(TSErrorText(base + i)) != "Error " + std::to_string(base + i))
                fail("error text");
    };
    std::thread a(compose, 100000), b(compose, 300000);
    a.join();
    b.join();
}

void sharedLink() {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK link = TSOpenLoopbackLink(environment, &error);
    TSMakeLinkThreadSafe(link);
    TSLINK clone = TSCloneLink(link, "clone", &error);
    auto use = [](TSLINK handle) {
        for (int i = 0; i < 5000; ++i) {
            TSSendMessage(handle, 1 + i % 5);
            int kind = 0, argument = 0;
            TSReceiveMessage(handle, &kind, &argument);
            if (TSGetErrorCode(handle) != 0)
                fail("shared link error");
            (void)TSMessageReady(handle);
        }
    };
    std::thread a(use, link), b(use, clone);
    a.join();
    b.join();
    TSCloseLink(clone);
    TSDestroyEnvironment(environment);
}

}  // namespace

int main() {
    environments();
    errorTexts();
    sharedLink();
    if (failures.load() != 0)
        std::fprintf(stderr, "%d failures\n", failures.load());
    return failures.load() == 0 ? 0 : 1;
}
