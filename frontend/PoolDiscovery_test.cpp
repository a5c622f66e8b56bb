// Pool-server discovery over a fake service manager: the timing and
// lifetime rules of the discovery calls and the public error numbers,
// without a DNS-SD daemon.
#include "PoolDiscovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TSException.h"
#include "TSServiceManager.h"

namespace {

// Read by the fake at each call rather than when it is made, so a test can change its behaviour
// while a manager already exists, as the error number test does.
struct Script {
    // What the fake does on a start call.
    int throwCode = 0;  // service code thrown, 0 for none
    bool resolveAtOnce = false;
    std::vector<std::pair<int, std::string>> browseEvents;
    bool fireUntilStopped = false;
};

Script script;
std::atomic<int> made{0}, destroyed{0}, stops{0}, callbacksAfterStop{0};
bool makerThrows = false;
// When the fake answered a resolve and when the caller stopped it: the gap
// is the caller's wait after an answer it already had.
std::chrono::steady_clock::time_point answeredAt, stoppedAt;

// The arguments of the latest registration. A null host or link name is kept as "-", which tells
// it apart from an empty string.
struct Registration {
    std::string name;
    int port = 0;
    std::string host, linkName, protocol;
    int options = 0;
    bool operator==(const Registration&) const = default;
} registration;

class FakeManager : public TSServiceManager {
public:
    // The thread is joined before the members it uses go away; a std::thread destroyed while still
    // joinable would also end the program.
    ~FakeManager() override {
        stopFiring();
        ++destroyed;
    }
    int browseForLinkServices(TSENV env, TSServiceBrowseCallback cb, const char* type, const char*, void* ctx,
                              TSSERVICEREF* out) override {
        // Thrown before a reference is stored or a callback runs, so a failed start leaves *out as
        // it was.
        if (script.throwCode != 0) TS_THROW("fake browse failure", 4, script.throwCode);
        ref.serviceType = fullServiceType(type);
        *out = TSServiceHandleOf(&ref);
        // Events are delivered on the caller's thread before browse returns, and after *out is
        // set, so the callback already gets the handle. Event 3 comes with a null name whatever
        // the script holds.
        for (const auto& [event, name] : script.browseEvents)
            cb(env, *out, event, event == 3 ? nullptr : name.c_str(), ctx);
        if (script.fireUntilStopped) {
            // Set before the thread starts, otherwise its loop could find false and end at once.
            // The handle is captured by value so that the thread does not depend on the caller's
            // out pointer.
            running = true;
            firing = std::thread([this, env, cb, ctx, handle = *out] {
                while (running.load()) {
                    cb(env, handle, 1, "late", ctx);
                    if (stopped.load()) ++callbacksAfterStop;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        return 0;
    }
    void stopBrowsingForLinkServices(TSENV, TSSERVICEREF) override {
        // As the real manager: once stop returns no callback runs.
        stopFiring();
        stopped = true;
        ++stops;
    }
    int resolveLinkService(TSENV env, const char* type, const char* name, TSServiceResolveCallback cb, void* ctx,
                           TSSERVICEREF* out) override {
        if (script.throwCode != 0) TS_THROW("fake resolve failure", 4, script.throwCode);
        ref.serviceType = fullServiceType(type);
        *out = TSServiceHandleOf(&ref);
        // Answered on the caller's thread before resolve returns, so before
        // the caller can take its lock.
        if (script.resolveAtOnce) {
            answeredAt = std::chrono::steady_clock::now();
            cb(env, *out, name, "31415@pool.example", "TCPIP", 260, ctx);
        }
        return 0;
    }
    void stopResolvingLinkService(TSENV, TSSERVICEREF) override {
        stoppedAt = std::chrono::steady_clock::now();
        ++stops;
    }
    int registerLinkService(TSENV, const char*, const char* name, std::uint16_t port, const char* host,
                            const char* linkName, const char* protocol, int options, TSServiceRegisterCallback,
                            const char*, void*, TSSERVICEREF* out) override {
        if (script.throwCode != 0) TS_THROW("fake register failure", 4, script.throwCode);
        registration = {name, port, host != nullptr ? host : "-", linkName != nullptr ? linkName : "-",
                        protocol, options};
        *out = TSServiceHandleOf(&ref);
        return 0;
    }
    void unregisterLinkService(TSENV, TSSERVICEREF) override {}

private:
    // running is cleared before the join, or the loop would not end. Both the stop call and the
    // destructor come here; the joinable check lets the second pass do nothing.
    void stopFiring() {
        running = false;
        if (firing.joinable()) firing.join();
    }
    // The browse, resolve and register calls share this one reference, so a later browse or
    // resolve overwrites its type, and handles to it last as long as the manager does.
    TSServiceReferenceBase ref;
    std::thread firing;
    std::atomic<bool> running{false}, stopped{false};
};

// Throws before counting, so made counts managers that really exist. Tests compare it with
// destroyed to show that the new owner deletes them.
TSServiceManager* makeFake() {
    if (makerThrows) TS_THROW("no discovery here", 13, 0);
    ++made;
    return new FakeManager();
}

class PoolDiscoveryTest : public ::testing::Test {
protected:
    // Script, counters and registration are globals shared by the tests, so they are reset before
    // each one, ahead of putting the fake maker in place.
    void SetUp() override {
        script = Script();
        made = destroyed = stops = callbacksAfterStop = 0;
        makerThrows = false;
        registration = Registration();
        TSServiceManager::setMakerForTesting(&makeFake);
    }
    void TearDown() override { TSServiceManager::setMakerForTesting(nullptr); }
};

void noBrowse(TSENV, TSSERVICEREF, int, const char*, void*) {}
void noResolve(TSENV, TSSERVICEREF, const char*, const char*, const char*, int, void*) {}

TEST_F(PoolDiscoveryTest, ResolveAnsweredBeforeTheWaitIsNotLost) {
    script.resolveAtOnce = true;
    std::string link;
    EXPECT_EQ(resolvePoolServer(link, "DRAVServer-Instance-1", 0), 0);
    // An answer the wait missed would cost the whole half-second wait between
    // the answer and the stop. Measured between those two events alone, so a
    // slow environment set-up on a busy machine does not count.
    EXPECT_LT(stoppedAt - answeredAt, std::chrono::milliseconds(400));
    EXPECT_EQ(link, "31415@pool.example");
    // Stopped and torn down even though the answer came first.
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(PoolDiscoveryTest, UnansweredResolveTimesOutAfterHalfASecond) {
    std::string link = "unchanged";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolvePoolServer(link, "nobody", 0), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound allows 10 ms of inaccuracy below half a second. The upper one leaves a
    // second of slack, because here the whole call is timed, environment included.
    EXPECT_GE(waited, std::chrono::milliseconds(490));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(link, "unchanged");
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(PoolDiscoveryTest, BrowseListsInReportOrderAndRemovalDropsEveryCopy) {
    // Event 1 appends the name, so a repeated name is listed twice. Event 2 removes by name: b, a,
    // b followed by the removal of b leaves just a. Event 3 empties the list, dropping the a that
    // was already there.
    struct Case {
        std::vector<std::pair<int, std::string>> events;
        std::vector<std::string> expected;
    } cases[] = {
        {{{1, "b"}, {1, "a"}, {1, "b"}}, {"b", "a", "b"}},
        {{{1, "b"}, {1, "a"}, {1, "b"}, {2, "b"}}, {"a"}},
        {{{1, "gone"}, {2, "gone"}}, {}},
        {{{1, "a"}, {3, ""}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        script.browseEvents = c.events;
        std::vector<std::string> names;
        browsePoolServers(names, 0);
        EXPECT_EQ(names, c.expected);
    }
    EXPECT_EQ(destroyed.load(), made.load());
}

TEST_F(PoolDiscoveryTest, NoCallbackReachesTheCallerAfterStop) {
    script.fireUntilStopped = true;
    std::vector<std::string> names;
    browsePoolServers(names, 0);
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(callbacksAfterStop.load(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(PoolDiscoveryTest, NoDiscoveryGivesEmptyResultsAnd57) {
    makerThrows = true;
    // The old entry shows that the list is emptied even when discovery cannot start.
    std::vector<std::string> names{"stale"};
    browsePoolServers(names, 0);
    EXPECT_TRUE(names.empty());
    std::string link;
    EXPECT_EQ(resolvePoolServer(link, "x", 0), -1);

    // The environment is still created: the manager is made on first use, so its failure shows up
    // in the service calls.
    TSENV env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    TSSERVICEREF ref = nullptr;
    EXPECT_EQ(TSStartServiceBrowse(env, &noBrowse, "DRAVServer", nullptr, nullptr, &ref), 57);
    EXPECT_EQ(TSStartServiceResolve(env, &noResolve, "DRAVServer", "x", nullptr, &ref), 57);
    TSDestroyEnvironment(env);
}

TEST_F(PoolDiscoveryTest, MissingArgumentsGive58AndMakeNoManager) {
    TSENV env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    TSSERVICEREF ref = nullptr;
    // The three calls leave out the callback, the environment and the instance name in turn. The
    // arguments are checked before a manager is made, which the zero count below confirms.
    EXPECT_EQ(TSStartServiceBrowse(env, nullptr, "DRAVServer", nullptr, nullptr, &ref), 58);
    EXPECT_EQ(TSStartServiceBrowse(nullptr, &noBrowse, "DRAVServer", nullptr, nullptr, &ref), 58);
    EXPECT_EQ(TSStartServiceResolve(env, &noResolve, "DRAVServer", nullptr, nullptr, &ref), 58);
    EXPECT_EQ(made.load(), 0);
    // Stops without a manager or reference do nothing.
    TSStopServiceBrowse(env, nullptr);
    TSStopServiceResolve(env, ref);
    TSStopServiceRegistration(nullptr, ref);
    EXPECT_EQ(TSServiceReferenceData(env, nullptr), nullptr);
    TSDestroyEnvironment(env);
}

TEST_F(PoolDiscoveryTest, ServiceCodesBecomePublicErrorNumbers) {
    // A service code is translated per call: 700 is -1 for a browse but 61 for a resolve, and 703
    // is -1 and 64. A code outside the 700 range, such as 42, gives -1.
    struct Case {
        int code, browse, resolve;
    } cases[] = {
        {700, -1, 61}, {701, 62, 62}, {702, -1, -1}, {703, -1, 64}, {704, 65, 65}, {705, -1, -1}, {42, -1, -1},
    };
    TSENV env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    for (const Case& c : cases) {
        script.throwCode = c.code;
        TSSERVICEREF ref = nullptr;
        EXPECT_EQ(TSStartServiceBrowse(env, &noBrowse, "DRAVServer", nullptr, nullptr, &ref), c.browse) << c.code;
        EXPECT_EQ(TSStartServiceResolve(env, &noResolve, "DRAVServer", "n", nullptr, &ref), c.resolve) << c.code;
    }
    // One manager per environment, made on first use and kept.
    EXPECT_EQ(made.load(), 1);
    // The same manager works again once the script stops throwing, so the failed starts left
    // nothing behind that blocks a later one. The bare type comes back in its full form.
    script.throwCode = 0;
    TSSERVICEREF ref = nullptr;
    ASSERT_EQ(TSStartServiceBrowse(env, &noBrowse, "DRAVServer", nullptr, nullptr, &ref), 0);
    EXPECT_STREQ(TSServiceReferenceData(env, ref), "_DRAVServer._tcp");
    TSStopServiceBrowse(env, ref);
    TSDestroyEnvironment(env);
    EXPECT_EQ(destroyed.load(), 1);
}

void noRegister(TSENV, TSSERVICEREF, int, const char*, void*) {}

TEST_F(PoolDiscoveryTest, PublishedLinksRegisterTheirOwnPortAndHost) {
    TSENV env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    TSSERVICEREF ref = nullptr;
    int error = -99;
    TSLINK link = TSCreateTCPIPServiceLink(env, "DRAVServer", "pool", &noRegister, nullptr, nullptr, &ref, &error);
    ASSERT_NE(link, nullptr) << error;
    EXPECT_EQ(error, 0);
    const std::string name = TSGetLinkName(link);
    // The link name has the form port@host; the part before "@" must equal the registered port and
    // the part after it the registered host.
    const std::size_t at = name.find('@');
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(registration, (Registration{"pool", std::stoi(name.substr(0, at)), name.substr(at + 1), name,
                                          "TCPIP", 1048832}));
    TSCloseLink(link);

    link = TSCreateTCPIPServiceLinkOnPort(env, "DRAVServer", "onport", 0, "127.0.0.1", &noRegister, nullptr,
                                          nullptr, &ref, &error);
    ASSERT_NE(link, nullptr) << error;
    EXPECT_EQ(registration, (Registration{"onport", 0, "127.0.0.1", "-", "TCPIP", 1048832}));
    TSCloseLink(link);

    // Rejected registrations give their public number and no link.
    for (auto [code, expected] : {std::pair{703, 64}, {700, 59}, {704, 65}, {705, -1}}) {
        script.throwCode = code;
        // Reset so that each number must come from this call. Code 700 gives 59 here, against 61
        // for a resolve.
        error = 0;
        EXPECT_EQ(TSCreateTCPIPServiceLink(env, "DRAVServer", "x", &noRegister, nullptr, nullptr, &ref, &error),
                  nullptr);
        EXPECT_EQ(error, expected) << code;
    }
    // Cleared so that the 58 can come from the missing callback alone.
    script.throwCode = 0;
    EXPECT_EQ(TSCreateTCPIPServiceLink(env, "DRAVServer", "x", nullptr, nullptr, nullptr, &ref, &error), nullptr);
    EXPECT_EQ(error, 58);
    TSDestroyEnvironment(env);
}

}  // namespace
