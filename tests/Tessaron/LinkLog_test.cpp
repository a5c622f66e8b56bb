// Link logs over in-process links: what reaches the log file, that the
// application still gets its data, the log thread's life, files refused, and
// the log functions on links that are not logged.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FoundationPython.h"
#include "LogHeaders.h"
#include "TSLink.h"
#include "tessaron.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string name = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            names.push_back(name);
        }
        closedir(tasks);
    }
    return names;
}

int countThreadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& t : threadNames())
        n += t == name ? 1 : 0;
    return n;
}

int openDescriptors() {
    int n = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr)
            ++n;
        closedir(fds);
    }
    return n;
}

class LinkLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ts-linklog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
    }
    void TearDown() override {
        TSDestroyEnvironment(environment);
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    // Two connected in-process links.
    void pair(TSLINK* a, TSLINK* b) {
        int error = 0;
        *a = TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
        ASSERT_NE(*a, nullptr);
        std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") + TSGetLinkName(*a);
        *b = TSOpenLinkFromString(environment, connect.c_str(), &error);
        ASSERT_NE(*b, nullptr);
        TSLINK other = *a;
        auto done = std::async(std::launch::async, [other] { return TSCompleteConnectionForIO(other); });
        ASSERT_EQ(TSCompleteConnectionForIO(*b), 1);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(done.get(), 1);
    }

    // Waits until the file holds `entries` header lines.
    std::string awaitEntries(const std::string& path, int entries) {
        auto deadline = Clock::now() + 10s;
        std::string text;
        while (Clock::now() < deadline) {
            text = readFile(path);
            if (log_test::countHeaders(text) >= entries)
                break;
            std::this_thread::sleep_for(5ms);
        }
        return text;
    }

    std::string folder;
    TSENV environment = nullptr;
};

TEST_F(LinkLogTest, ExampleEntriesAndTheApplicationStillGetsItsData) {
    TSLINK a, b;
    pair(&a, &b);
    std::string path = folder + "/a.log";
    auto before = std::chrono::system_clock::now();
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    ASSERT_EQ(TSPutFunction(a, "f", 3), 1);
    ASSERT_EQ(TSPutSymbolEscaped(a, "x"), 1);
    ASSERT_EQ(TSPutInteger(a, 2), 1);
    ASSERT_EQ(TSPutReal(a, 1.5), 1);
    ASSERT_EQ(TSFlushOutput(a), 1);
    // The peer reads what was put and answers 5.
    const char* head = nullptr;
    int count = 0;
    ASSERT_EQ(TSGetFunctionHead(b, &head, &count), 1);
    EXPECT_STREQ(head, "f");
    TSDisposeSymbolEscaped(b, head);
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSPutInteger(b, 5), 1);
    ASSERT_EQ(TSFlushOutput(b), 1);
    // The application still reads the 5.
    int value = 0;
    ASSERT_EQ(TSGetInt32(a, &value), 1);
    EXPECT_EQ(value, 5);
    awaitEntries(path, 1);
    // Stopping logs what was already written before the thread ends.
    EXPECT_EQ(TSStopLinkLog(a), 1);
    std::string text = readFile(path);
    auto header = log_test::headerAt(text, 1);
    ASSERT_NE(header.length, 0u) << text;
    EXPECT_EQ(header.pid, std::to_string(getpid()));
    EXPECT_EQ(header.direction, "write");
    EXPECT_EQ(text.substr(0, 1), "\n");
    EXPECT_EQ(text.substr(1 + header.length), "f[x, 2, 1.50000]") << text;
    (void)before;
    TSCloseLink(b);
    TSCloseLink(a);
}

TEST_F(LinkLogTest, ThreadNamedAndGoneAfterStopAndCyclesLeaveNothing) {
    TSLINK a, b;
    pair(&a, &b);
    std::string path = folder + "/cycles.log";
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    // "TS-" and the link's name with "-LogThread", shortened to 15 in all.
    std::string name = "TS-" + std::string(TSGetLinkName(a)) + "-LogThread";
    auto threadName = [&] {
        for (const auto& t : threadNames())
            if (t.rfind("TS-", 0) == 0 && t.find("<<") != std::string::npos)
                return t;
        return std::string();
    };
    std::string shown = threadName();
    std::string all;
    for (const auto& t : threadNames())
        all += t + "|";
    EXPECT_FALSE(shown.empty()) << name << " among " << all;
    EXPECT_LE(shown.size(), 15u);
    EXPECT_EQ(TSStopLinkLog(a), 1);
    EXPECT_EQ(countThreadsNamed(shown), 0);
    int descriptors = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1) << i;
        ASSERT_EQ(TSPutInteger(a, i), 1);
        ASSERT_EQ(TSFlushOutput(a), 1);
        ASSERT_EQ(TSStopLinkLog(a), 1);
        int value = -1;
        ASSERT_EQ(TSGetInt32(b, &value), 1);
        EXPECT_EQ(value, i);
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(countThreadsNamed(shown), 0);
    // Stop on a link that is not logged, and the calls on a null link.
    EXPECT_EQ(TSStopLinkLog(a), 1);
    EXPECT_EQ(TSAddLinkLogFile(nullptr, path.c_str()), 0);
    EXPECT_EQ(TSStopLinkLog(nullptr), 0);
    EXPECT_EQ(TSPauseLinkLog(nullptr), 0);
    TSCloseLink(b);
    TSCloseLink(a);
}

TEST_F(LinkLogTest, AFileThatCannotOpenGivesZeroAndTheLinkWorks) {
    TSLINK a, b;
    pair(&a, &b);
    std::string target = folder + "/target";
    { std::ofstream(target) << "keep"; }
    std::string planted = folder + "/planted.log";
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    EXPECT_EQ(TSAddLinkLogFile(a, (folder + "/missing/x.log").c_str()), 0);
    EXPECT_EQ(TSAddLinkLogFile(a, planted.c_str()), 0);
    EXPECT_EQ(a->threadSafe.load(), 0);
    ASSERT_EQ(TSPutInteger(a, 7), 1);
    ASSERT_EQ(TSFlushOutput(a), 1);
    int value = 0;
    ASSERT_EQ(TSGetInt32(b, &value), 1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(readFile(target), "keep");
    // Written logs are owner-only.
    std::string path = folder + "/mine.log";
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    TSCloseLink(b);
    TSCloseLink(a);  // closing stops the log
}

}  // namespace
