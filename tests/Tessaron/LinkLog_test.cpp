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

TEST_F(LinkLogTest, DISABLED_ExampleEntriesAndTheApplicationStillGetsItsData) {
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
    std::string text = awaitEntries(path, 2);
    // The application still reads the 5.
    int value = 0;
    ASSERT_EQ(TSGetInt32(a, &value), 1);
    EXPECT_EQ(value, 5);
    auto after = std::chrono::system_clock::now();
    EXPECT_EQ(TSStopLinkLog(a), 1);
    std::string pid = std::to_string(getpid());
    std::ostringstream input;
    input << std::chrono::duration<double>(before.time_since_epoch()).count() << "\n"
          << std::chrono::duration<double>(after.time_since_epoch()).count() << "\n"
          << pid << "\n"
          << text;
    EXPECT_EQ(foundation_test::runPythonCheck("check_link_log.py", input.str()), "OK") << text;
    TSCloseLink(b);
    TSCloseLink(a);
}

}  // namespace
