// Publishing link servers and links, and withdrawing their services, over a
// fake service manager that frees each reference when it is unregistered:
// a withdrawal that reached a reference twice would be a use after free
// (caught by the sanitizer build), and the log shows every withdrawal.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TSException.h"
#include "TSServiceManager.h"
#include "tessaron.h"

namespace {

// One registration as the manager received it. The defaulted comparison lets a test check the
// whole list, with its order and length, in a single expectation.
struct Registered {
    std::string name;
    int port = 0;
    std::string interfaceText, linkName, protocol;
    int options = 0;
    bool operator==(const Registered&) const = default;
};

std::mutex logMutex;
std::vector<std::string> eventLog;  // "2 name" from callbacks, "unregister name" from the manager
std::vector<Registered> registrations;
// A nonzero code makes registerLinkService throw it; makerThrows makes creating the manager itself
// fail. SetUp clears both.
int throwCode = 0;
bool makerThrows = false;
std::atomic<int> made{0}, destroyed{0};

// Locked because a withdrawal can be reported from a thread other than the test's own, as when two
// ends of a link complete their connection.
void note(const std::string& line) {
    std::lock_guard<std::mutex> hold(logMutex);
    eventLog.push_back(line);
}

// Empties the log as it returns it, so each check sees only what happened since the one before,
// and a line that was already checked cannot satisfy a later step.
std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> hold(logMutex);
    std::vector<std::string> taken;
    taken.swap(eventLog);
    return taken;
}

class FakeManager : public TSServiceManager {
public:
    // References freed here leave no "unregister" line, so a service the library forgot to
    // withdraw shows up as a gap in the log.
    ~FakeManager() override {
        // As the real manager: what is still registered goes with it.
        for (TSServiceReferenceBase* r : live) delete r;
        ++destroyed;
    }
    int browseForLinkServices(TSENV, TSServiceBrowseCallback, const char*, const char*, void*,
                              TSSERVICEREF*) override {
        return 57;
    }
    void stopBrowsingForLinkServices(TSENV, TSSERVICEREF) override {}
    int resolveLinkService(TSENV, const char*, const char*, TSServiceResolveCallback, void*,
                           TSSERVICEREF*) override {
        return 57;
    }
    void stopResolvingLinkService(TSENV, TSSERVICEREF) override {}
    int registerLinkService(TSENV environment, const char* type, const char* name, std::uint16_t port,
                            const char* interfaceText, const char* linkName, const char* protocol, int options,
                            TSServiceRegisterCallback callback, const char*, void* context,
                            TSSERVICEREF* out) override {
        // Thrown before anything is allocated or recorded, so a failed registration leaves both
        // live and registrations as they were.
        if (throwCode != 0) TS_THROW("fake register failure", 4, throwCode);
        auto* r = new TSServiceReferenceBase();
        r->environment = environment;
        r->serviceType = fullServiceType(type);
        r->serviceName = name;
        // Stored but never called by this fake. Every event line in the log therefore comes from
        // the library, and so does its place before the "unregister" line.
        r->callback = reinterpret_cast<void*>(callback);
        r->context = context;
        r->manager = this;
        // The set owns the reference until unregisterLinkService or the destructor deletes it.
        live.insert(r);
        // A null interface or link name is recorded as "-", which keeps it distinct from an empty
        // one.
        registrations.push_back({name, port, interfaceText != nullptr ? interfaceText : "-",
                                 linkName != nullptr ? linkName : "-", protocol, options});
        *out = TSServiceHandleOf(r);
        return 0;
    }
    void unregisterLinkService(TSENV, TSSERVICEREF reference) override {
        TSServiceReferenceBase* r = TSServiceReferenceOf(reference);
        // Looks up the pointer without reading through it. On failure ASSERT_EQ returns from the
        // function, so a reference that is already gone is neither read nor deleted again.
        ASSERT_EQ(live.count(r), 1u) << "unregistered a reference that is not live";
        // Has to come before the delete, because the name lives in the reference.
        note("unregister " + std::string(r->serviceName.c_str()));
        live.erase(r);
        delete r;
    }

private:
    std::set<TSServiceReferenceBase*> live;
};

TSServiceManager* makeFake() {
    // Throws before counting, so made holds only managers that were really created.
    if (makerThrows) TS_THROW("no discovery here", 13, 0);
    ++made;
    return new FakeManager();
}

// Only its address matters: getting the same pointer back shows that the context passes through
// the library unchanged.
int contextTag = 0;

void onRegistration(TSENV, TSSERVICEREF, int event, const char* name, void* context) {
    // Registrations made with a null context expect no callback at all; if one came, this check
    // would fail.
    EXPECT_EQ(context, &contextTag);
    note(std::to_string(event) + " " + (name != nullptr ? name : "(null)"));
}

class ServicePublishing : public ::testing::Test {
protected:
    void SetUp() override {
        // The log and the other globals outlive each test, so what an earlier one left behind is
        // thrown away here.
        takeLog();
        registrations.clear();
        throwCode = 0;
        makerThrows = false;
        made = destroyed = 0;
        // Installed before the environment exists, so whenever the library asks for a manager it
        // gets the fake.
        TSServiceManager::setMakerForTesting(&makeFake);
        env = TSCreateEnvironment(nullptr);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override {
        // A test may have destroyed the environment itself and set env to null. The maker is reset
        // only afterwards, so teardown still runs with the fake in place.
        if (env != nullptr) TSDestroyEnvironment(env);
        TSServiceManager::setMakerForTesting(nullptr);
    }
    TSLinkServer* loopbackServer() {
        int error = -99;
        // Port 0 lets the system pick a free one, so the tests do not depend on a fixed port; the
        // real number is read back where it is needed.
        TSLinkServer* server = TSCreateLinkServerWithPortAndInterface(env, 0, "127.0.0.1", nullptr, &error);
        EXPECT_NE(server, nullptr) << error;
        return server;
    }
    // Makes a link and publishes it in one call, with contextTag as the callback's context. The
    // reference comes back through ref, and the caller closes the link or leaves it to the
    // environment.
    TSLINK publishLink(const char* name, TSSERVICEREF* ref) {
        int error = -99;
        TSLINK link = TSCreateServiceLinkWithProtocol(env, "DRAVServer", name, "IntraProcess", &onRegistration,
                                                      nullptr, &contextTag, ref, &error);
        EXPECT_NE(link, nullptr) << error;
        EXPECT_EQ(error, 0);
        return link;
    }
    TSENV env = nullptr;
};

using Log = std::vector<std::string>;

TEST_F(ServicePublishing, LinkServerIsPublishedWithItsPortAndInterfaceAndWithdrawnWhenDestroyed) {
    TSLinkServer* server = loopbackServer();
    ASSERT_NE(server, nullptr);
    int error = -99;
    const unsigned short port = TSGetLinkServerPort(server, &error);
    ASSERT_NE(port, 0);
    const char* interfaceName = TSGetLinkServerInterface(server, &error);
    ASSERT_NE(interfaceName, nullptr);
    const std::string interfaceText = interfaceName;
    TSReleaseLinkServerInterface(server, interfaceName);

    TSSERVICEREF first = nullptr, second = nullptr;
    error = -99;
    EXPECT_EQ(TSRegisterLinkServerService(env, "DRAVServer", "Pool", server, &onRegistration, nullptr, &contextTag,
                                          &first, &error),
              0);
    EXPECT_EQ(error, 0);
    // The error pointer is optional; a server may be published twice.
    EXPECT_EQ(TSRegisterLinkServerService(env, "DRAVServer", "Pool 2", server, &onRegistration, nullptr,
                                          &contextTag, &second, nullptr),
              0);
    const std::string linkName = std::to_string(port) + "@" + interfaceText;
    // Comparing the whole list also proves there were exactly two registrations. The manager is
    // handed the port as the server reports it, without its bytes exchanged.
    EXPECT_EQ(registrations, (std::vector<Registered>{{"Pool", port, interfaceText, linkName, "TCPIP", 260},
                                                      {"Pool 2", port, interfaceText, linkName, "TCPIP", 260}}));
    // The short type "DRAVServer" passed in comes back in its full DNS-SD form.
    EXPECT_STREQ(TSServiceReferenceData(env, first), "_DRAVServer._tcp");
    EXPECT_TRUE(takeLog().empty());

    // Withdrawn by hand, then the server goes: the other service with it,
    // each once, the callback hearing event 2 before the service goes.
    TSStopServiceRegistration(env, first);
    EXPECT_EQ(takeLog(), (Log{"2 Pool", "unregister Pool"}));
    TSDestroyLinkServer(server);
    // "Pool" does not appear again: the server no longer holds the service that was withdrawn by
    // hand.
    EXPECT_EQ(takeLog(), (Log{"2 Pool 2", "unregister Pool 2"}));
    // The fake has freed both references by now, so these calls must recognise them as gone
    // without reading through them.
    TSStopServiceRegistration(env, first);
    TSStopServiceRegistration(env, second);
    EXPECT_TRUE(takeLog().empty());
    // Both registrations in this environment went through one manager.
    EXPECT_EQ(made.load(), 1);
}

TEST_F(ServicePublishing, LinkServerRegistrationFailures) {
    TSLinkServer* server = loopbackServer();
    ASSERT_NE(server, nullptr);
    TSSERVICEREF ref = nullptr;
    // Each row leaves out one of the six required arguments and keeps the other five valid, so a
    // refusal can only be due to the missing one.
    struct Missing {
        TSENV env;
        const char *type, *name;
        TSLinkServer* server;
        TSServiceRegisterCallback callback;
        TSSERVICEREF* ref;
    } missing[] = {
        {nullptr, "T", "n", server, &onRegistration, &ref}, {env, nullptr, "n", server, &onRegistration, &ref},
        {env, "T", nullptr, server, &onRegistration, &ref}, {env, "T", "n", nullptr, &onRegistration, &ref},
        {env, "T", "n", server, nullptr, &ref},             {env, "T", "n", server, &onRegistration, nullptr},
    };
    for (const Missing& m : missing) {
        int error = -99;
        EXPECT_EQ(TSRegisterLinkServerService(m.env, m.type, m.name, m.server, m.callback, nullptr, nullptr, m.ref,
                                              &error),
                  58);
        EXPECT_EQ(error, 58);
    }
    // Missing arguments are refused before a manager is even created.
    EXPECT_EQ(made.load(), 0);

    // The manager's codes as public numbers; nothing is left registered.
    for (auto [code, expected] : {std::pair{700, 59}, {701, 62}, {702, -1}, {703, 64}, {704, 65}, {705, -1}}) {
        throwCode = code;
        int error = -99;
        EXPECT_EQ(TSRegisterLinkServerService(env, "T", "n", server, &onRegistration, nullptr, nullptr, &ref, &error),
                  expected)
            << code;
        EXPECT_EQ(error, expected) << code;
    }
    throwCode = 0;
    // With every registration failed, the server has no service to withdraw, so destroying it logs
    // nothing.
    TSDestroyLinkServer(server);
    EXPECT_TRUE(takeLog().empty());
    EXPECT_TRUE(registrations.empty());

    // No discovery on this machine.
    TSDestroyEnvironment(env);
    makerThrows = true;
    env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    server = loopbackServer();
    ASSERT_NE(server, nullptr);
    int error = -99;
    // The maker throws with code 0, yet the caller must get 57, so a failure to create the manager
    // is not mistaken for success.
    EXPECT_EQ(TSRegisterLinkServerService(env, "T", "n", server, &onRegistration, nullptr, nullptr, &ref, &error), 57);
    EXPECT_EQ(error, 57);
    TSDestroyLinkServer(server);
}

// Every way a published link's service can go, in every order: it goes
// exactly once, with event 2 before the manager frees it.
TEST_F(ServicePublishing, PublishedLinkIsWithdrawnExactlyOnce) {
    // Its address stands for a reference the library never gave out.
    int stranger = 0;
    struct Case {
        const char* what;
        // The environment and link are passed by reference so that a case can change them for the
        // code after it, as the teardown case does by clearing env.
        std::function<void(TSENV&, TSLINK&, TSSERVICEREF)> steps;
    } cases[] = {
        {"close", [](TSENV&, TSLINK& link, TSSERVICEREF) { TSCloseLink(link); }},
        {"stop twice, then close",
         [](TSENV& env, TSLINK& link, TSSERVICEREF ref) {
             TSStopServiceRegistration(env, ref);
             TSStopServiceRegistration(env, ref);
             TSCloseLink(link);
         }},
        {"withdraw from the link twice, then close",
         [](TSENV& env, TSLINK& link, TSSERVICEREF ref) {
             TSWithdrawLinkService(env, link, ref);
             TSWithdrawLinkService(env, link, ref);
             TSCloseLink(link);
         }},
        {"unknown references do nothing, then close",
         [&](TSENV& env, TSLINK& link, TSSERVICEREF) {
             auto unknown = reinterpret_cast<TSSERVICEREF>(&stranger);
             TSStopServiceRegistration(env, unknown);
             TSWithdrawLinkService(env, link, unknown);
             TSWithdrawLinkService(env, link, nullptr);
             // Checked before the close, which shows that the unknown references caused nothing
             // and that the two lines expected at the end come from closing the link.
             EXPECT_TRUE(takeLog().empty());
             TSCloseLink(link);
         }},
        {"the environment's teardown",
         [](TSENV& env, TSLINK&, TSSERVICEREF) {
             TSDestroyEnvironment(env);
             // Keeps TearDown from destroying the environment a second time and tells the loop to
             // make a new one if another case follows.
             env = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (env == nullptr) env = TSCreateEnvironment(nullptr);
        ASSERT_NE(env, nullptr);
        TSSERVICEREF ref = nullptr;
        TSLINK link = publishLink("svc", &ref);
        ASSERT_NE(link, nullptr);
        c.steps(env, link, ref);
        // Exact equality catches a repeated withdrawal as well as a missing one. In the "stop
        // twice" case the first stop writes both lines, and the second stop and the close must add
        // none.
        EXPECT_EQ(takeLog(), (Log{"2 svc", "unregister svc"}));
    }
}

TEST_F(ServicePublishing, WithdrawingTouchesOnlyTheServiceOfThatLinkAndEnvironment) {
    TSSERVICEREF refA = nullptr, refB = nullptr;
    TSLINK a = publishLink("A", &refA);
    TSLINK b = publishLink("B", &refB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // B's reference given with link A, or in another environment: nothing.
    TSWithdrawLinkService(env, a, refB);
    TSENV other = TSCreateEnvironment(nullptr);
    ASSERT_NE(other, nullptr);
    TSSERVICEREF refC = nullptr;
    int error = -99;
    TSLINK c = TSCreateServiceLinkWithProtocol(other, "DRAVServer", "C", "IntraProcess", &onRegistration, nullptr,
                                               &contextTag, &refC, &error);
    ASSERT_NE(c, nullptr) << error;
    // The same mismatch across environments: C belongs to other, and A to env.
    TSStopServiceRegistration(env, refC);
    TSStopServiceRegistration(other, refA);
    EXPECT_TRUE(takeLog().empty());

    // A's own lines appear only now, which shows that the mismatched calls above left its service
    // in place.
    TSCloseLink(a);
    EXPECT_EQ(takeLog(), (Log{"2 A", "unregister A"}));
    // Link c is never closed by hand: its environment takes it and its service away, while B in
    // env stays published.
    TSDestroyEnvironment(other);
    EXPECT_EQ(takeLog(), (Log{"2 C", "unregister C"}));
    TSCloseLink(b);
    EXPECT_EQ(takeLog(), (Log{"2 B", "unregister B"}));
}

// A published listening link takes one peer: once connected, its service goes.
TEST_F(ServicePublishing, ConnectionCompletionWithdrawsTheService) {
    TSSERVICEREF ref = nullptr;
    TSLINK listener = publishLink("once", &ref);
    ASSERT_NE(listener, nullptr);
    const std::string name = TSGetLinkName(listener);
    std::vector<std::string> words = {"-linkconnect", "-linkprotocol", "IntraProcess", "-linkname", name};
    std::vector<char*> argv;
    // The pointers refer to the strings' own storage, so words must not change or go away before
    // the open call returns.
    for (std::string& w : words) argv.push_back(w.data());
    int error = -99;
    TSLINK peer = TSOpenLinkFromArgs(env, static_cast<int>(argv.size()), argv.data(), &error);
    ASSERT_NE(peer, nullptr) << error;
    // The two ends complete on separate threads because each may have to wait for the other.
    std::thread other([peer] { EXPECT_EQ(TSCompleteConnection(peer), 1); });
    EXPECT_EQ(TSCompleteConnection(listener), 1) << TSGetErrorCode(listener);
    other.join();
    // Read after the join, when both ends have finished, and before any close, so the withdrawal
    // can only come from the completed connection.
    EXPECT_EQ(takeLog(), (Log{"2 once", "unregister once"}));
    TSCloseLink(peer);
    TSCloseLink(listener);
    // Closing the listener must not withdraw its service a second time.
    EXPECT_TRUE(takeLog().empty());
}

}  // namespace
