/*
 * Checks how "#!" lines become options and how a script's own command line is kept apart. The
 * tests write small scripts through TestWorld, run prepareScriptArguments on a vector and compare
 * the rewritten arguments and the command line, in places the "#!" setting too. That setting lives
 * in a process-wide map, so it is cleared between runs.
 */
#include "ScriptArguments.h"

#include "Settings.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using Strings = std::vector<std::string>;

// root is declared after world because members are initialised in declaration order and it reads
// world.
class ScriptArgumentsTest : public ::testing::Test {
protected:
    TestWorld world{"ks-script"};
    const std::string root = world.root();
    void SetUp() override { SettingsMap.clear(); }
    std::string file(const std::string& name, const std::string& content) { return world.write(name, content); }
};
}  // namespace

TEST_F(ScriptArgumentsTest, HashBangLineBecomesOptions) {
    std::string s = file("s", "#!/usr/bin/korvanescript -print all\nPrint[1]\n");
    // The option text is one word, as the system passes it; it names no file, so the scan moves on
    // to s.
    Strings args{"/usr/bin/korvanescript", "-print all", s, "x", "y"}, command;
    prepareScriptArguments(args, command);
    EXPECT_EQ(args, (Strings{"/usr/bin/korvanescript", "-print", "all", "-file", s}));
    EXPECT_EQ(command, (Strings{s, "x", "y"}));
    EXPECT_EQ(settingValue("#!"), s);
}

TEST_F(ScriptArgumentsTest, Cases) {
    std::string plain = file("plain", "Print[1]\n");
    std::string quoted = file("q", "#!/k -code \"1 + 1\"\n");
    std::string script = file("sc", "#!/k -script\n");
    std::string fun = file("fn", "#!/k -function f\n");
    std::string opts = file("o", "#!/k -print\n");
    std::string fifo = root + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // After "-file" the line's words behind the first are appended, so "-print" lands after "a";
    // otherwise the line's words replace the vector. A "-function" among them adds the closing
    // "-args".
    struct Case {
        Strings in, out, command;
    } cases[] = {
        // A readable file without "#!" is passed over; a later script is still found.
        {{"ks", plain, quoted}, {"/k", "-code", "1 + 1", "-file", quoted}, {quoted}},
        {{"ks", script, "a"}, {"/k", "-script", script}, {script, "a"}},
        {{"ks", fun, "3"}, {"/k", "-function", "f", "-file", fun, "-args"}, {fun, "3"}},
        {{"ks", "-file", opts, "a"}, {"ks", "-file", opts, "a", "-print"}, {opts, "a"}},
        // A file named right after -script is never read; the rest is split off.
        {{"ks", "-script", quoted, "a", "b"}, {"ks", "-script", quoted}, {quoted, "a", "b"}},
        {{"ks", "-c", "1", "-script"}, {"ks", "-c", "1", "-script"}, {}},
        // A FIFO is never opened (opening it would block).
        {{"ks", fifo, "-c", "1"}, {"ks", fifo, "-c", "1"}, {}},
    };
    for (auto& c : cases) {
        // A "#!" entry left by one row would make the next return before splitting at "-script".
        SettingsMap.clear();
        Strings args = c.in, command;
        prepareScriptArguments(args, command);
        EXPECT_EQ(args, c.out) << c.in[1];
        EXPECT_EQ(command, c.command) << c.in[1];
    }
}

TEST_F(ScriptArgumentsTest, FirstLineIsBounded) {
    // With no line end in its 100002 bytes, the line is whatever the limit lets through.
    std::string big = file("big", "#!" + std::string(100000, 'x'));
    std::string line;
    ASSERT_TRUE(readScriptFirstLine(big, line, 4096));
    EXPECT_EQ(line.size(), 4096u);
    EXPECT_FALSE(readScriptFirstLine("/dev/null", line));
    EXPECT_FALSE(readScriptFirstLine(root, line));
}

// A "#!" line the word splitter refuses makes the file no script: no
// exception leaves, nothing is recorded for it, and the scan goes on.
TEST_F(ScriptArgumentsTest, UnsplittableLineIsPassedOver) {
    // The first line ends in a single backslash with nothing left to escape.
    std::string trailing = file("t", "#!/x -script \\\nPrint[1]\n");
    std::string unknown = file("u", "#!/x -code a\\qb\n");
    std::string good = file("g", "#!/k -print\n");
    // In the fourth row the rewrite drops the refused script with the old vector; in the last the
    // scan stops at "-script" before reading good, so "#!" stays empty.
    struct Case {
        Strings in, out, command;
        std::string hashBang;
    } cases[] = {
        {{"ks", trailing}, {"ks", trailing}, {}, ""},
        {{"ks", unknown, "a"}, {"ks", unknown, "a"}, {}, ""},
        {{"ks", "-file", trailing, "a"}, {"ks", "-file", trailing, "a"}, {}, ""},
        {{"ks", trailing, good, "a"}, {"/k", "-print", "-file", good}, {good, "a"}, good},
        {{"ks", trailing, "-script", good, "a"}, {"ks", trailing, "-script", good}, {good, "a"}, ""},
    };
    for (auto& c : cases) {
        SettingsMap.clear();
        Strings args = c.in, command;
        ASSERT_NO_THROW(prepareScriptArguments(args, command)) << c.in[1];
        EXPECT_EQ(args, c.out) << c.in[1];
        EXPECT_EQ(command, c.command) << c.in[1];
        EXPECT_EQ(settingValue("#!"), c.hashBang) << c.in[1];
    }
}
