// Environment variables, the library's temporary directory, random strings,
// process queries and the callback record.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "TSCallbackHandlers.h"
#include "TSException.h"
#include "TSFileManager.h"
#include "TSProcessInfo.h"
#include "TSRandomString.h"
#include "TSSystemEnvironment.h"

namespace ts_process_environment_test {
using namespace found_test;

namespace {

// Restores one environment variable when the scope ends.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name)
    {
        const char* v = std::getenv(name);
        if (v)
            value_ = v;
    }
    ~SavedVariable()
    {
        if (value_)
            ::setenv(name_.c_str(), value_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> value_;
};

} // namespace

TEST(TSSystemEnvironment, SetsAppendsAndRemovesWhatChildrenSee)
{
    SavedVariable saved("TS_FOUND_VARIABLE");
    TSSystemEnvironment env;
    env.removeNameFromEnvironment("TS_FOUND_VARIABLE");
    EXPECT_EQ(env.valueForName("TS_FOUND_VARIABLE"), "");
    env.appendValueForName("TS_FOUND_VARIABLE", "/opt/a");
    EXPECT_EQ(env.valueForName("TS_FOUND_VARIABLE"), ":/opt/a");
    env.setValueForName("TS_FOUND_VARIABLE", "one two");
    env.appendValueForName("TS_FOUND_VARIABLE", "three");
    // A child started now inherits it (the C library's environment, not a
    // copy of our own).
    Child child({"/usr/bin/printenv", "TS_FOUND_VARIABLE"}, childEnvironment({}));
    EXPECT_EQ(child.readAll(std::chrono::seconds(10)), "one two:three\n");

    struct Bad {
        const char* name;
    } bad[] = {{""}, {"A=B"}};
    for (const Bad& b : bad) {
        for (int op = 0; op < 3; ++op) {
            try {
                if (op == 0)
                    env.setValueForName(b.name, "x");
                else if (op == 1)
                    env.appendValueForName(b.name, "x");
                else
                    env.removeNameFromEnvironment(b.name);
                ADD_FAILURE() << "accepted \"" << b.name << "\"";
            } catch (const TSException& e) {
                static const char* messages[] = {
                    "setenv returned an error in TSSystemEnvironment::setValueForName",
                    "setenv returned an error in TSSystemEnvironment::appendValueForName",
                    "unsetenv returned an error in TSSystemEnvironment::removeNameFromEnvironment",
                };
                EXPECT_EQ(std::string(e.message().c_str()), messages[op]);
                EXPECT_EQ(e.code(), 4);
                EXPECT_EQ(e.errnoValue(), EINVAL);
            }
        }
    }
}

TEST(TSTemporaryDirectory, FollowsTessaronTmpdirOnceUntilReset)
{
    SavedVariable saved("TESSARON_TMPDIR");
    struct Case {
        std::optional<std::string> variable;
        std::string directory;
    } cases[] = {
        {std::nullopt, "/tmp/Tessaron"},
        {"", "/tmp/Tessaron"},
        {"/run/user/1000", "/run/user/1000/com.korvane.tessaron"},
        {"/a dir/with spaces", "/a dir/with spaces/com.korvane.tessaron"},
    };
    for (const Case& c : cases) {
        if (c.variable)
            ::setenv("TESSARON_TMPDIR", c.variable->c_str(), 1);
        else
            ::unsetenv("TESSARON_TMPDIR");
        TSResetTemporaryDirectory();
        EXPECT_EQ(std::string(TSTemporaryDirectory().c_str()), c.directory);
        // Kept: a later change of the variable changes nothing...
        ::setenv("TESSARON_TMPDIR", "/elsewhere", 1);
        EXPECT_EQ(std::string(TSTemporaryDirectory().c_str()), c.directory);
    }
    // ...until the reset.
    TSResetTemporaryDirectory();
    EXPECT_EQ(std::string(TSTemporaryDirectory().c_str()), "/elsewhere/com.korvane.tessaron");
    ::unsetenv("TESSARON_TMPDIR");
    TSResetTemporaryDirectory();
    EXPECT_EQ(std::string(TSTemporaryDirectory().c_str()), "/tmp/Tessaron");
    EXPECT_EQ(TSPathSeparator(), "/");
}

TEST(TSRandomString, UsesTheNameAlphabetOnly)
{
    const std::string alphabet = "23456789abcdefghijkmnpqrstuvwxyz";
    EXPECT_EQ(alphabet, TSRandomString::alphabet());
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        TSRandomString s(20);
        ASSERT_EQ(s.string().size(), 20u);
        ASSERT_EQ(std::strlen(s.characters()), 20u);
        for (char c : s.string()) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), alphabet.size()) << "every character turns up";
    TSRandomString none(0);
    ASSERT_NE(none.characters(), nullptr);
    EXPECT_EQ(std::string(none.characters()), "");

    std::set<std::int64_t> values;
    for (int i = 0; i < 20000; ++i) {
        std::int64_t v = TSRandomObject::randomIntegerInRange(10, 20);
        ASSERT_GE(v, 10);
        ASSERT_LE(v, 20);
        values.insert(v);
    }
    EXPECT_GE(values.size(), 10u);
    // The full 64-bit span neither overflows nor leaves the range.
    for (int i = 0; i < 1000; ++i) {
        std::int64_t v = TSRandomObject::randomIntegerInRange(INT64_MIN, INT64_MAX);
        (void)v;
    }
    EXPECT_GE(TSRandomObject::randomInteger(), 0);
}

TEST(TSProcessInfo, CurrentIdAndExistence)
{
    // /proc/self names our own id, independently of getpid().
    char link[64] = {};
    ASSERT_GT(::readlink("/proc/self", link, sizeof link - 1), 0);
    EXPECT_EQ(TSCurrentProcessId(), std::atoi(link));
    EXPECT_TRUE(TSProcessExists(TSCurrentProcessId()));
    EXPECT_TRUE(TSProcessExists(1));
    EXPECT_FALSE(TSProcessExists(0));
    EXPECT_FALSE(TSProcessExists(-1));

    pid_t gone;
    {
        Child child({"/bin/true"});
        gone = child.pid();
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
    }
    // Reaped, and pids are not reused this fast.
    EXPECT_FALSE(TSProcessExists(gone));
}

// A child that has ended and that this process has not reaped yet (a
// zombie), or -1.
pid_t endedChild()
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    siginfo_t info{};
    if (child < 0 || ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0)
        return -1;
    return child;
}

TEST(TSProcessInfo, AZombieHasEnded)
{
    // A child that ended and that its parent (this test) has not reaped yet
    // still answers kill(id, 0); it must not count as a live peer.
    pid_t child = endedChild();
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, 0), 0);  // still there as a zombie
    EXPECT_FALSE(TSProcessExists(child));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(TSProcessExists(child));
}

TEST(TSProcessInfo, AZombieReapedWhileItIsLookedAtHasEnded)
{
    // The parent may reap a zombie at any moment, also while another thread
    // asks about it (a link's survivor closing while the program that
    // started the dead peer waits for it): no answer from the moment the
    // child ended may say it lives.
    int saidAlive = 0;
    for (int round = 0; round < 200 && saidAlive == 0; ++round) {
        pid_t child = endedChild();
        ASSERT_GT(child, 0);
        std::atomic<bool> reaped{false};
        std::thread reaper([&] {
            (void)::waitpid(child, nullptr, 0);
            reaped.store(true);
        });
        while (!reaped.load())
            if (TSProcessExists(child))
                ++saidAlive;
        reaper.join();
        if (TSProcessExists(child))
            ++saidAlive;
    }
    EXPECT_EQ(saidAlive, 0);
}

TEST(TSCallbackHandlers, StartsClearAndDumpsItsHandlers)
{
    TSCallbackHandlers h;
    EXPECT_EQ(h.YieldFunction, nullptr);
    EXPECT_EQ(h.MessageHandler, nullptr);
    EXPECT_EQ(h.messagePending, 0);
    EXPECT_EQ(h.messageCode, 0);
    EXPECT_EQ(h.messageArgument, 0);
    std::ostringstream clear;
    clear << h;
    EXPECT_EQ(clear.str(), "<TSCallbackHandlers><YieldCookie>0</YieldCookie><YieldFunction>0</YieldFunction>"
                           "<MessageCookie>0</MessageCookie><MessageHandler>0</MessageHandler></TSCallbackHandlers>");
    h.YieldFunction = [](void*, TSYieldRecord*) { return 0; };
    h.MessageCookie = &h;
    TSCallbackHandlers copy(h);
    std::ostringstream set, expected;
    set << copy;
    expected << "<MessageCookie>" << static_cast<void*>(&h) << "</MessageCookie>";
    EXPECT_NE(set.str().find("<YieldFunction>1</YieldFunction>"), std::string::npos);
    EXPECT_NE(set.str().find(expected.str()), std::string::npos);
}
}  // namespace ts_process_environment_test
