// Discovery against a real DNS-SD daemon. These run only inside the
// sandbox of tests/e2e/avahi_sandbox.sh (driven by test_service_discovery.py),
// which gives them a private bus and daemon; elsewhere they skip.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "PoolDiscovery.h"

namespace {

// A mode counts only when the sandbox marker is set as well; otherwise the result is "", which
// matches no mode a test asks for, so the test skips. The null check comes first because building
// a std::string from a null pointer is undefined.
std::string sandboxMode() {
    const char* mode = std::getenv("KS_AVAHI_TEST_MODE");
    return mode != nullptr && std::getenv("KS_AVAHI_SANDBOX_INSIDE") != nullptr ? mode : "";
}

void registered(TSENV, TSSERVICEREF, int, const char*, void*) {}
void browsed(TSENV, TSSERVICEREF, int, const char*, void*) {}

// Counts raw entries, so "." and ".." are included, and for /proc/self/fd also the descriptor
// opendir holds meanwhile. That surplus is the same in both counts and cancels when they are
// compared. A folder that cannot be opened gives 0.
int entriesIn(const char* folder) {
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Publishes a listening link; the name it got is reported through the
// registration callback when the daemon establishes it.
struct Published {
    TSENV env = TSCreateEnvironment(nullptr);
    TSLINK link = nullptr;
    TSSERVICEREF ref = nullptr;
    int error = -99;
    std::string establishedName;
    static void onEvent(TSENV, TSSERVICEREF, int event, const char* name, void* self) {
        if (event == 1 && name != nullptr) static_cast<Published*>(self)->establishedName = name;
    }
    // Hands out this as callback context, together with the addresses of ref and error, so the
    // object must stay where it is. It then polls for the established name at most 100 times 50
    // ms, about 5 seconds. A null link ends the wait at once; after a timeout the name is still
    // empty.
    Published(const char* name, unsigned short port) {
        link = TSCreateTCPIPServiceLinkOnPort(env, "DRAVServer", name, port, "127.0.0.1", &onEvent, nullptr, this,
                                              &ref, &error);
        for (int i = 0; i < 100 && link != nullptr && establishedName.empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Published() {
        // The registration goes first, since its callback points at this object; the environment
        // goes last because the calls before it use it.
        if (ref != nullptr) TSStopServiceRegistration(env, ref);
        TSCloseLink(link);
        TSDestroyEnvironment(env);
    }
};

TEST(PoolDiscoveryDaemon, PublishBrowseAndResolveThroughTheLinkName) {
    if (sandboxMode() != "daemon") GTEST_SKIP() << "needs the avahi sandbox";
    Published a("KS-Pool-A", 31415);
    ASSERT_NE(a.link, nullptr) << a.error;
    EXPECT_EQ(a.establishedName, "KS-Pool-A");
    // The same name again: published under the daemon's alternative.
    Published b("KS-Pool-A", 31416);
    ASSERT_NE(b.link, nullptr) << b.error;
    EXPECT_EQ(b.establishedName, "KS-Pool-A #2");

    // What a standard DNS-SD tool sees of our record: the TXT items, and the
    // SRV port with its bytes exchanged (31415 = 0x7AB7 shows as 0xB77A = 46970).
    std::string seen;
    if (FILE* tool = popen("timeout 10 avahi-browse -rpt _DRAVServer._tcp 2>/dev/null", "r")) {
        char line[1024];
        // Lines starting with "=" are the resolved records. The semicolons on both sides of the
        // name keep out the second link, whose name continues after "KS-Pool-A".
        while (std::fgets(line, sizeof line, tool) != nullptr)
            if (line[0] == '=' && std::strstr(line, ";KS-Pool-A;") != nullptr) seen = line;
        pclose(tool);
    }
    EXPECT_NE(seen.find(";46970;"), std::string::npos) << seen;
    for (const char* item : {"\"startOfList\"", "\"options=1048832\"", "\"protocol=TCPIP\"",
                             "\"interface=127.0.0.1\"", "\"linkname=31415@127.0.0.1\""})
        EXPECT_NE(seen.find(item), std::string::npos) << item << " in " << seen;

    std::vector<std::string> names;
    browsePoolServers(names, 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KS-Pool-A", "KS-Pool-A #2"}));

    std::string link;
    EXPECT_EQ(resolvePoolServer(link, "KS-Pool-A #2", 0), 0);
    EXPECT_EQ(link, "31416@127.0.0.1");
    EXPECT_EQ(resolvePoolServer(link, "nobody", 0), -1);
}

TEST(PoolDiscoveryDaemon, BrowseCyclesLeaveNoDescriptorsOrThreads) {
    if (sandboxMode() != "daemon") GTEST_SKIP() << "needs the avahi sandbox";
    auto cycle = [] {
        TSENV env = TSCreateEnvironment(nullptr);
        TSSERVICEREF ref = nullptr;
        EXPECT_EQ(TSStartServiceBrowse(env, &browsed, "DRAVServer", nullptr, nullptr, &ref), 0);
        TSStopServiceBrowse(env, ref);
        TSDestroyEnvironment(env);
    };
    // A few warm-up cycles let things that are created once and kept appear before the baseline is
    // counted. After that, one descriptor lost per cycle would raise the count by 200.
    for (int i = 0; i < 5; ++i) cycle();
    const int fds = entriesIn("/proc/self/fd"), threads = entriesIn("/proc/self/task");
    for (int i = 0; i < 200; ++i) cycle();
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

TEST(PoolDiscoveryDaemon, BusWithoutDaemon) {
    if (sandboxMode() != "nodaemon") GTEST_SKIP() << "needs the avahi sandbox without its daemon";
    TSENV env = TSCreateEnvironment(nullptr);
    TSSERVICEREF ref = nullptr;
    // A missing daemon gives 65 for a browse but 57 for a registration, both when a link is
    // created and when an existing server is registered.
    EXPECT_EQ(TSStartServiceBrowse(env, &browsed, "DRAVServer", nullptr, nullptr, &ref), 65);
    int error = 0;
    EXPECT_EQ(TSCreateTCPIPServiceLinkOnPort(env, "DRAVServer", "x", 31417, nullptr, &registered, nullptr, nullptr,
                                             &ref, &error),
              nullptr);
    EXPECT_EQ(error, 57);
    TSLinkServer* server = TSCreateLinkServerWithPortAndInterface(env, 0, "127.0.0.1", nullptr, &error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(TSRegisterLinkServerService(env, "DRAVServer", "x", server, &registered, nullptr, nullptr, &ref, &error),
              57);
    TSDestroyLinkServer(server);
    TSDestroyEnvironment(env);
}

// Receives one resolve answer. The mutex covers the fields because the callback may run on another
// thread; whoever sees done under the lock also sees the values stored with it.
struct Resolved {
    std::mutex mutex;
    bool done = false;
    std::string linkName, protocol;
    int options = -1;
    static void onResolved(TSENV, TSSERVICEREF, const char*, const char* link, const char* protocol, int options,
                           void* self) {
        auto* r = static_cast<Resolved*>(self);
        std::lock_guard<std::mutex> hold(r->mutex);
        r->linkName = link;
        r->protocol = protocol;
        r->options = options;
        r->done = true;
    }
};

// Records published by another tool: a "linkname" item without "=" counts
// as absent (the link name then comes from the SRV port, exchanged back,
// and the host), and "options" is read as a leading decimal number.
TEST(PoolDiscoveryDaemon, ResolveRecordsOfOtherPublishers) {
    if (sandboxMode() != "daemon") GTEST_SKIP() << "needs the avahi sandbox";
    // The port published below is 46970 = 0xB77A, which reads back as 0x7AB7 = 31415. The first
    // case takes its host from the record, the second from the interface item, and the third uses
    // its linkname as given, so the port plays no part. "12ab" yields 12, "x" yields 0, and an
    // absent protocol becomes an empty string.
    struct Case {
        std::vector<std::string> txt;
        std::string linkName, protocol;
        int options;
    } cases[] = {
        {{"linkname", "options=12ab"}, "31415@ks-avahi-test.local", "", 12},
        {{"interface=lo0", "options=x", "protocol=TCPIP"}, "31415@lo0", "TCPIP", 0},
        {{"linkname=7@h", "options=260"}, "7@h", "", 260},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "KS-Other-" + std::to_string(++n);
        std::vector<std::string> words = {"avahi-publish", "-s", name, "_DRAVServer._tcp", "46970"};
        words.insert(words.end(), c.txt.begin(), c.txt.end());
        // argv points into the strings of words, so words must not change or go away before the
        // spawn; the null pointer ends the list.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawnp(&pid, "avahi-publish", nullptr, nullptr, argv.data(), environ), 0);
        Resolved r;
        TSENV env = TSCreateEnvironment(nullptr);
        TSSERVICEREF ref = nullptr;
        // The publisher needs time to appear, so the resolve is started afresh up to 50 times, 200
        // ms each, about 10 seconds in all.
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(TSStartServiceResolve(env, &Resolved::onResolved, "DRAVServer", name.c_str(), &r, &ref), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Stopped before the lock is taken: onResolved needs the same mutex, so a stop that
            // waits for a running callback could not finish while this thread held it.
            TSStopServiceResolve(env, ref);
            std::lock_guard<std::mutex> hold(r.mutex);
            if (r.done) break;
        }
        TSDestroyEnvironment(env);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        EXPECT_TRUE(r.done) << name;
        EXPECT_EQ(r.linkName, c.linkName) << name;
        EXPECT_EQ(r.protocol, c.protocol) << name;
        EXPECT_EQ(r.options, c.options) << name;
    }
}

// With the Avahi libraries hidden, discovery is simply not available.
TEST(PoolDiscoveryDaemon, WithoutTheAvahiLibraries) {
    if (sandboxMode() != "nolibs") GTEST_SKIP() << "needs the avahi sandbox with the libraries hidden";
    TSENV env = TSCreateEnvironment(nullptr);
    TSSERVICEREF ref = nullptr;
    // Hidden libraries give 57 for the browse too, where a bus without a daemon gives 65. Through
    // resolvePoolServer the same condition is a plain -1.
    EXPECT_EQ(TSStartServiceBrowse(env, &browsed, "DRAVServer", nullptr, nullptr, &ref), 57);
    int error = 0;
    EXPECT_EQ(TSCreateTCPIPServiceLink(env, "DRAVServer", "x", &registered, nullptr, nullptr, &ref, &error),
              nullptr);
    EXPECT_EQ(error, 57);
    TSDestroyEnvironment(env);
    std::string link;
    EXPECT_EQ(resolvePoolServer(link, "x", 0), -1);
}

}  // namespace
