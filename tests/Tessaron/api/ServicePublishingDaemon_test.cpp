// Publishing and withdrawing services against a real DNS-SD daemon, watched
// by the standard avahi-browse. These run only inside the sandbox of
// tests/e2e/avahi_sandbox.sh (driven by test_service_discovery.py), which
// gives them their own network, bus and daemon; elsewhere they skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessaron.h"

// Handed to posix_spawnp unchanged, so avahi-browse runs with the same variables as the test,
// including whatever the sandbox set for it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// True only when both variables are set and the mode is exactly "daemon"; the inside marker may
// hold any value. The null check comes first because a std::string cannot be built from a null
// pointer.
bool inDaemonSandbox() {
    const char* mode = std::getenv("KS_AVAHI_TEST_MODE");
    return mode != nullptr && std::getenv("KS_AVAHI_SANDBOX_INSIDE") != nullptr && std::string(mode) == "daemon";
}

// `avahi-browse -rp TYPE` running beside the test (under a deadline), its
// lines split at ';' and kept in order.
class BrowseWatcher {
public:
    // Starts the browser with its standard output on a pipe and a thread that drains it. If the
    // pipe cannot be made, pid and fd stay -1 and no thread runs, so the destructor has nothing to
    // undo and waitFor gives false after its full wait.
    explicit BrowseWatcher(const char* type) {
        int out[2];
        // O_CLOEXEC closes both original ends in the child at exec; the copy that dup2 puts on
        // descriptor 1 does not carry the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The timeout command ends the browser after 120 s even if the destructor never runs. With
        // -r the tool also prints '=' lines for resolved services, and -p gives the ';' separated
        // form that readLines splits.
        const char* argv[] = {"timeout", "120", "avahi-browse", "-rp", type, nullptr};
        // A failed spawn leaves pid without a usable value; -1 keeps the destructor from
        // signalling or waiting for it.
        if (posix_spawnp(&pid, "timeout", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its own write end, or read() would never report end of file and the
        // join in the destructor would hang.
        close(out[1]);
        fd = out[0];
        // Started last, when fd is set. By the time the constructor body runs, mutex and seen
        // exist too, although they are declared after the thread.
        reader = std::thread([this] { readLines(); });
    }
    // The order matters: stopping the child closes the write end of the pipe, which ends
    // readLines, which lets the join return. Only then is fd closed, so the reader never uses a
    // closed descriptor.
    ~BrowseWatcher() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
    }
    // The reader thread holds a pointer to this object, and pid and fd have a single owner, so
    // copies are ruled out.
    BrowseWatcher(const BrowseWatcher&) = delete;
    BrowseWatcher& operator=(const BrowseWatcher&) = delete;

    using Fields = std::vector<std::string>;
    // Lines of one event kind ('+', '=', '-') for the service name.
    std::vector<Fields> lines(char kind, const std::string& name) {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<Fields> found;
        // Field 0 is the event kind and field 3 the service name; shorter lines are skipped. Names
        // must match whole, so asking for "KS-Server" does not find "KS-Server #2".
        for (const Fields& f : seen)
            if (f.size() > 3 && f[0] == std::string(1, kind) && f[3] == name) found.push_back(f);
        return found;
    }
    // Waits up to 20 s for a line of that kind and name.
    bool waitFor(char kind, const std::string& name) {
        // Lines are never removed from seen, so one that arrived before the call counts at once. A
        // step that waits for a fresh event therefore needs a service name not used earlier with
        // the same watcher.
        for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
            if (!lines(kind, name).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    // The tool writes a name's other bytes as \DDD (decimal), '.' and '\' as \. and \\.
    static std::string unescape(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Exactly three digits belong to one byte: KS-Server\032\0352 becomes "KS-Server #2",
            // since 32 is a space, 35 is '#', and the final 2 is ordinary text. Adding 3 here plus
            // the loop's own step passes all four characters.
            if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
                i += 3;
            } else if (text[i] == '\\' && i + 1 < text.size()) {
                // Takes the character after the backslash as it is and steps over it. A lone
                // backslash at the very end falls through to the last branch and is kept.
                out += text[++i];
            } else {
                out += text[i];
            }
        }
        return out;
    }
    void readLines() {
        std::string line;
        char c;
        // Blocks until a byte arrives and stops at end of file or on an error; a last line without
        // its newline is dropped.
        while (read(fd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            Fields f;
            std::size_t start = 0, semi;
            // Empty fields are kept, so positions stay fixed: "+;lo;IPv4;KS-Link" gives "+" at 0
            // and "KS-Link" at 3.
            while ((semi = line.find(';', start)) != std::string::npos) {
                f.push_back(line.substr(start, semi - start));
                start = semi + 1;
            }
            f.push_back(line.substr(start));
            // Unescaped only after the split, so an escaped ';' inside a name is not taken for a
            // separator.
            if (f.size() > 3) f[3] = unescape(f[3]);
            std::lock_guard<std::mutex> hold(mutex);
            seen.push_back(f);
            line.clear();
        }
    }
    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
    std::mutex mutex;
    std::vector<Fields> seen;
};

// Collects what the registration callback reports, as pairs of event and name. Its address is the
// callback's context, so it must outlive the registrations that use it.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> list;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // the context argument. A null name is stored as an empty string.
    static void record(TSENV, TSSERVICEREF, int event, const char* name, void* self) {
        auto* e = static_cast<Events*>(self);
        std::lock_guard<std::mutex> hold(e->mutex);
        e->list.emplace_back(event, name != nullptr ? name : "");
    }
    bool has(int event, const std::string& name) {
        std::lock_guard<std::mutex> hold(mutex);
        return std::find(list.begin(), list.end(), std::pair{event, name}) != list.end();
    }
};

TEST(ServicePublishingDaemon, LinkServerIsSeenOnceWithItsRecordAndGoesWhenWithdrawn) {
    if (!inDaemonSandbox()) GTEST_SKIP() << "needs the avahi sandbox";
    // Running before anything is published, so the browser sees the service come as well as go.
    BrowseWatcher watcher("_DRAVServer._tcp");
    TSENV env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    int error = -99;
    // The sandbox has a loopback of its own, so a fixed port is free.
    TSLinkServer* server = TSCreateLinkServerWithPortAndInterface(env, 31415, "127.0.0.1", nullptr, &error);
    ASSERT_NE(server, nullptr) << error;
    const char* interfaceName = TSGetLinkServerInterface(server, &error);
    ASSERT_NE(interfaceName, nullptr);
    // Copied because the library's text is released on the next line, while the expected record
    // below still needs it.
    const std::string interfaceText = interfaceName;
    TSReleaseLinkServerInterface(server, interfaceName);

    Events events;
    TSSERVICEREF ref = nullptr;
    ASSERT_EQ(TSRegisterLinkServerService(env, "DRAVServer", "KS-Server", server, &Events::record, nullptr, &events,
                                          &ref, &error),
              0);
    ASSERT_TRUE(watcher.waitFor('=', "KS-Server"));
    // Duplicates would come within the daemon's own announcements.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The browser prints one '+' line for each interface and protocol it finds a service on, so a
    // count of one also shows that the service was not spread over several.
    ASSERT_EQ(watcher.lines('+', "KS-Server").size(), 1u);
    const auto resolved = watcher.lines('=', "KS-Server");
    ASSERT_EQ(resolved.size(), 1u);
    const BrowseWatcher::Fields& record = resolved[0];
    // Guards the two indexes used below: field 8 is the port and field 9 the text record.
    ASSERT_GE(record.size(), 10u);
    // The SRV port carries the bytes exchanged: 31415 = 0x7AB7 shows as 0xB77A.
    EXPECT_EQ(record[8], "46970");
    // Searched as substrings, so the order of the entries does not matter. The quotes are part of
    // each item, so "options=260" cannot match a longer number.
    for (const std::string& item : {std::string("\"startOfList\""), std::string("\"options=260\""),
                                   std::string("\"protocol=TCPIP\""), "\"interface=" + interfaceText + "\"",
                                   "\"linkname=31415@" + interfaceText + "\""})
        EXPECT_NE(record[9].find(item), std::string::npos) << item << " in " << record[9];
    EXPECT_TRUE(events.has(1, "KS-Server"));

    // The name taken by another server (identical records would be one
    // service): the daemon's alternative is taken and reported.
    TSENV second = TSCreateEnvironment(nullptr);
    ASSERT_NE(second, nullptr);
    TSLinkServer* other = TSCreateLinkServerWithPortAndInterface(second, 31416, "127.0.0.1", nullptr, &error);
    ASSERT_NE(other, nullptr) << error;
    TSSERVICEREF again = nullptr;
    ASSERT_EQ(TSRegisterLinkServerService(second, "DRAVServer", "KS-Server", other, &Events::record, nullptr,
                                          &events, &again, &error),
              0);
    EXPECT_TRUE(watcher.waitFor('+', "KS-Server #2"));
    // The browser may see the service before the callback has run in this process, so the event
    // gets up to 5 s of its own (100 rounds of 50 ms).
    for (int i = 0; i < 100 && !events.has(1, "KS-Server #2"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(events.has(1, "KS-Server #2"));
    TSStopServiceRegistration(second, again);
    EXPECT_TRUE(watcher.waitFor('-', "KS-Server #2"));
    TSDestroyLinkServer(other);
    TSDestroyEnvironment(second);

    TSStopServiceRegistration(env, ref);
    // Checked without waiting: event 2 must have been delivered by the time
    // TSStopServiceRegistration returns. Only the browser's view may lag behind.
    EXPECT_TRUE(events.has(2, "KS-Server"));
    EXPECT_TRUE(watcher.waitFor('-', "KS-Server"));

    // Destroying a published server withdraws its service too.
    ASSERT_EQ(TSRegisterLinkServerService(env, "DRAVServer", "KS-Server-B", server, &Events::record, nullptr,
                                          &events, &ref, &error),
              0);
    ASSERT_TRUE(watcher.waitFor('+', "KS-Server-B"));
    TSDestroyLinkServer(server);
    EXPECT_TRUE(watcher.waitFor('-', "KS-Server-B"));
    EXPECT_TRUE(events.has(2, "KS-Server-B"));
    TSDestroyEnvironment(env);
}

TEST(ServicePublishingDaemon, ClosingAPublishedLinkWithdrawsItsService) {
    if (!inDaemonSandbox()) GTEST_SKIP() << "needs the avahi sandbox";
    BrowseWatcher watcher("_DRAVServer._tcp");
    TSENV env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    Events events;
    TSSERVICEREF ref = nullptr;
    int error = -99;
    TSLINK link = TSCreateTCPIPServiceLinkOnPort(env, "DRAVServer", "KS-Link", 31416, "127.0.0.1", &Events::record,
                                                 nullptr, &events, &ref, &error);
    ASSERT_NE(link, nullptr) << error;
    // A '+' line is enough, as this test does not look at the resolved record.
    ASSERT_TRUE(watcher.waitFor('+', "KS-Link"));
    TSCloseLink(link);
    EXPECT_TRUE(watcher.waitFor('-', "KS-Link"));
    EXPECT_TRUE(events.has(2, "KS-Link"));
    // The reference went with the link: stopping it now does nothing.
    TSStopServiceRegistration(env, ref);
    TSDestroyEnvironment(env);
}

// The port and host the daemon publishes are those of the link actually
// made, read back from its name ("port@host"); the record names the link.
TEST(ServicePublishingDaemon, CreatedLinksArePublishedWithThePortAndHostOfTheirName) {
    if (!inDaemonSandbox()) GTEST_SKIP() << "needs the avahi sandbox";
    BrowseWatcher watcher("_DRAVServer._tcp");
    TSENV env = TSCreateEnvironment(nullptr);
    ASSERT_NE(env, nullptr);
    struct Case {
        const char* service;
        const char* host;  // null: TSCreateTCPIPServiceLink, the system picks
    };
    for (const Case& c : {Case{"KS-OnHost", "127.0.0.1"}, Case{"KS-Picked", nullptr}}) {
        // Fresh for each case, so an event from the first link cannot satisfy the checks of the
        // second. The link is closed before this goes out of scope.
        Events events;
        TSSERVICEREF ref = nullptr;
        int error = -99;
        TSLINK link = c.host != nullptr ? TSCreateTCPIPServiceLinkOnHost(env, "DRAVServer", c.service, c.host,
                                                                         &Events::record, nullptr, &events, &ref,
                                                                         &error)
                                        : TSCreateTCPIPServiceLink(env, "DRAVServer", c.service, &Events::record,
                                                                   nullptr, &events, &ref, &error);
        ASSERT_NE(link, nullptr) << c.service << " error " << error;
        EXPECT_EQ(error, 0);
        const std::string name = TSGetLinkName(link);
        const std::size_t at = name.find('@');
        // Must stop here when there is no '@': at + 1 would wrap to 0 and the whole name would
        // pass as the host.
        ASSERT_NE(at, std::string::npos) << name;
        const std::string host = name.substr(at + 1);
        // strtol gives 0 for text that is not a number, which the lower bound rejects. The upper
        // bound keeps the port within the two bytes exchanged below.
        const long port = std::strtol(name.substr(0, at).c_str(), nullptr, 10);
        ASSERT_GT(port, 0) << name;
        ASSERT_LT(port, 65536) << name;
        if (c.host != nullptr) {
            EXPECT_EQ(host, c.host);
        }
        EXPECT_FALSE(host.empty()) << name;

        ASSERT_TRUE(watcher.waitFor('=', c.service)) << c.service;
        const BrowseWatcher::Fields record = watcher.lines('=', c.service).front();
        ASSERT_GE(record.size(), 10u);
        // The SRV port carries the port's two bytes exchanged, as for link servers.
        EXPECT_EQ(record[8], std::to_string(((port & 0xFF) << 8) | (port >> 8))) << name;
        for (const std::string& item : {std::string("\"options=1048832\""), std::string("\"protocol=TCPIP\""),
                                       "\"interface=" + host + "\"", "\"linkname=" + name + "\""})
            EXPECT_NE(record[9].find(item), std::string::npos) << item << " in " << record[9];
        for (int i = 0; i < 100 && !events.has(1, c.service); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(events.has(1, c.service));
        // No TSStopServiceRegistration first: closing the link alone has to withdraw the service.
        TSCloseLink(link);
        EXPECT_TRUE(watcher.waitFor('-', c.service)) << c.service;
    }
    // A missing service name publishes nothing and leaves no link.
    int error = -99;
    TSSERVICEREF ref = nullptr;
    EXPECT_EQ(TSCreateTCPIPServiceLink(env, "DRAVServer", nullptr, &Events::record, nullptr, nullptr, &ref, &error),
              nullptr);
    EXPECT_EQ(error, 58);
    TSLINK* links = nullptr;
    // Starts at -1 so that a count never written cannot pass for the expected 0. The links of the
    // loop are closed by now, so any link found would come from the failed call.
    long count = -1;
    ASSERT_EQ(TSGetLinksInEnvironment(env, &links, &count), 1);
    TSReleaseLinksInEnvironment(env, links);
    EXPECT_EQ(count, 0);
    TSDestroyEnvironment(env);
}

}  // namespace
