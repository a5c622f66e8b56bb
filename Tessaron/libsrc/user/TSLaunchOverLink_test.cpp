// Launch-mode links over other protocols: the program is started with the
// connect words, connects back, and its packet arrives on the link named by
// the command line; its arguments arrive as written on both launch paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tessaron.h"

namespace {

// KS_BINARY_DIR must be defined by the build as a string; the helper program has to be built there
// before this test runs.
const std::string kConnectBack = std::string(KS_BINARY_DIR) + "/testing/pipespeer/connectback";

// A file that does not exist yet reads as an empty string, which the polling loop below relies on.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Scratch {
    std::string path;
    Scratch() {
        // mkdtemp replaces the X's in place, so the name has to be a writable array and not a
        // literal.
        char name[] = "/tmp/launchtestXXXXXX";
        path = ::mkdtemp(name);
    }
    ~Scratch() { std::filesystem::remove_all(path); }
};

TSLINK openLaunch(TSENV environment, const std::string& command, const std::string& options, int* error) {
    // argv points into these strings, so they must stay alive until the opener returns. The whole
    // command line travels as the link name.
    std::string words[] = {"-linklaunch", "-linkprotocol", "SharedMemory", "-linkname", command,
                           "-linkoptions", options};
    char* argv[7];
    for (int i = 0; i < 7; ++i)
        argv[i] = words[i].data();
    return TSOpenArgcArgv(environment, 7, argv, error);
}

long linksIn(TSENV environment) {
    TSLINK* links = nullptr;
    long count = 0;
    // Minus one keeps a failed listing from passing as "no links" in the checks for 0.
    if (TSGetLinksInEnvironment(environment, &links, &count) != 1)
        return -1;
    TSReleaseLinksInEnvironment(environment, links);
    return count;
}

}  // namespace

TEST(LaunchOverLink, ProgramConnectsBackAndItsArgumentsArriveAsWritten) {
    // Options 0 and 3 through the opener, then the public entry (options 0).
    for (const std::string options : {"0", "3", "public"}) {
        Scratch scratch;
        const std::string out = scratch.path + "/out";
        // The shell takes the helper as $0 and everything after it as "$@", including the words
        // the launcher appends, then replaces itself with the helper, whose output goes to the
        // file. The argument 'a;b $HOME' would be split or expanded if any layer lost its quoting.
        const std::string command =
            "/bin/sh -c 'exec \"$0\" \"$@\" >" + out + "' " + kConnectBack + " 'a;b $HOME'";
        TSENV environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        // A value the library is not expected to give, so the later check for 0 proves that
        // success was stored.
        int error = -5;
        TSLINK link = options == "public" ? TSLaunchOverLink(environment, "SharedMemory", command.c_str(), &error)
                                          : openLaunch(environment, command, options, &error);
        ASSERT_NE(link, nullptr) << error;
        EXPECT_EQ(error, 0);
        EXPECT_EQ(std::string(TSGetLinkName(link)), command);
        EXPECT_EQ(TSNextPacket(link), 3) << TSGetErrorCode(link);
        int value = 0;
        EXPECT_EQ(TSGetInt(link, &value), 1);
        EXPECT_EQ(value, 42);

        std::string printed;
        // The value can arrive on the link before the helper's output is in the file, so the file
        // is read again every 10 ms, up to 500 times or about 5 seconds, until the helper has
        // printed SENT.
        for (int i = 0; i < 500 && printed.find("SENT") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            printed = slurp(out);
        }
        std::istringstream lines(printed);
        std::vector<std::string> arguments;
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("ARG ", 0) == 0)
                arguments.push_back(line.substr(4));
        // Two words from the command itself, the five fixed words and the link name: 2 + 5 + 1 =
        // 8.
        ASSERT_EQ(arguments.size(), 8u) << printed;
        EXPECT_EQ(arguments[1], "a;b $HOME") << options;
        EXPECT_EQ(std::vector<std::string>(arguments.begin() + 2, arguments.begin() + 7),
                  (std::vector<std::string>{"-tessaron", "-linkprotocol", "SharedMemory", "-linkconnect", "-linkname"}));
        EXPECT_FALSE(arguments[7].empty());
        // The child must get the listener's own name; the command line becomes the link's name
        // only after the launch.
        EXPECT_NE(arguments[7], command);
        TSCloseLink(link);
        TSDestroyEnvironment(environment);
    }
}

TEST(LaunchOverLink, RefusedProgramsLeaveNoLink) {
    Scratch scratch;
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    struct Case {
        std::string command;
        int error;
    };
    // The first path does not exist, giving 46. The second is the scratch folder itself, which
    // exists but cannot be executed, giving 50.
    for (const Case& c : {Case{scratch.path + "/missing -x", 46}, Case{scratch.path + " -x", 50}}) {
        int error = 0;
        EXPECT_EQ(openLaunch(environment, c.command, "0", &error), nullptr);
        EXPECT_EQ(error, c.error) << c.command;
        EXPECT_EQ(linksIn(environment), 0);
        // The public entry gives the same numbers instead of throwing.
        error = 0;
        EXPECT_EQ(TSLaunchOverLink(environment, "SharedMemory", c.command.c_str(), &error), nullptr);
        EXPECT_EQ(error, c.error) << c.command;
        EXPECT_EQ(linksIn(environment), 0);
    }
    TSDestroyEnvironment(environment);
}
