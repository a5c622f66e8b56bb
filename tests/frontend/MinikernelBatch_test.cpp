// Evaluation programs made by the front end's own builder, evaluated by the
// stand-in kernel's batch mode; its JSON answer is read with PropertyTree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "EvaluationProgram.h"
#include "TestWorld.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// Checks that evaluation programs keep printed output, messages, result and exit code apart when a
// separate kernel process runs them. Each test picks settings and run values, and the fixture
// builds the program, feeds it to the kernel through a shell and parses the single JSON answer.
// Expectations then compare the parsed fields. The tests share no kernel state, since each
// evaluation starts a new process.
const std::string kMinikernel = std::string(KS_BINARY_DIR) + "/testing/minikernel/minikernel";

struct Answer {
    std::string result, output, messages;
    int exitCode = -1;
    bool success = false;
};

class MinikernelBatchTest : public ::testing::Test {
protected:
    TestWorld world{"ks-batch"};
    // Must stay declared after world: members are initialised in declaration order and this one
    // reads from it.
    const std::string root = world.root();

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a build without the kernel
        // reports skips, not failures.
        if (::access(kMinikernel.c_str(), X_OK) != 0) GTEST_SKIP() << "the minikernel is not built";
    }

    // The settings option parsing leaves for a plain request.
    static EvaluationSettings settings(EvaluationSettings extra) {
        EvaluationSettings s = {{"timedout", "$TimedOut"}, {"print", "False"}, {"linewise", "False"},
                                {"source", "code"}, {"charset", "UTF-8"}};
        // Assignment lets the caller's entries win: {"source", "file"} replaces "code", while a
        // key such as "cloud" is added.
        for (auto& [k, v] : extra) s[k] = v;
        return s;
    }

    Answer evaluate(std::string code, std::vector<std::string> args, const EvaluationSettings& s,
                    const EvaluationRunValues& run) {
        std::string program = buildEvaluationProgram(code, args, s, run);
        std::string in = root + "/program";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the shell opens it.
        std::ofstream(in, std::ios::binary) << program;
        // A kernel that hangs is ended after 60 seconds, which shows up as a non-zero status at
        // pclose.
        std::string cmd = "timeout 60 '" + kMinikernel + "' -batch < '" + in + "'";
        FILE* p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // The process itself must end with 0 even when the evaluated code calls Exit[9]; that 9
        // travels in the JSON instead.
        EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
        pt::ptree tree;
        std::istringstream json(out);
        // Throws on malformed or empty text, which ends the test as a failure.
        pt::read_json(json, tree);
        Answer a;
        a.result = tree.get<std::string>("Result");
        a.output = tree.get<std::string>("OutputLog");
        a.messages = tree.get<std::string>("MessagesText");
        // Read as text: PropertyTree keeps every JSON value as text anyway.
        a.exitCode = std::stoi(tree.get<std::string>("ExitCode"));
        a.success = tree.get<std::string>("Success") == "true";
        return a;
    }
};

// A file that cannot be opened yields an empty string, so the caller's comparison fails.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST_F(MinikernelBatchTest, CloudProgramResultOutputMessagesAndArguments) {
    EvaluationRunValues run;
    // With "cloud" set, this field holds the input text itself; the local test below puts a file
    // path in it.
    run.standardInput = "piped \"input\"\n";
    Answer a = evaluate("Print[\"out\"]; Message[f::x]; Print[$ScriptInputString];\n"
                        "ToString[$ScriptCommandLine, InputForm]",
                        {"a", "b c", "$(x)"}, settings({{"cloud", "-"}}), run);
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.result, "{\"a\", \"b c\", \"$(x)\"}\n");
    // The input ends in a newline and Print adds another, hence the blank line.
    EXPECT_EQ(a.output, "out\npiped \"input\"\n\n");
    EXPECT_EQ(a.messages, "f::x: -- Message text not found --\n");
    EXPECT_EQ(a.exitCode, 0);
}

TEST_F(MinikernelBatchTest, ExitCodeAndNullResult) {
    // Exit[9] stops before Print[2], yet the earlier "1" is still reported.
    struct Case {
        const char* code;
        const char* result;
        const char* output;
        int exitCode;
    } cases[] = {
        {"Print[1]; Exit[9]; Print[2]", "", "1\n", 9},
        {"x = 2;", "", "", 0},
        {"Quit[]", "", "", 0},
        {"1 +", "$Failed\n", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Answer a = evaluate(c.code, {}, settings({{"cloud", "-"}}), {});
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.output, c.output);
        EXPECT_EQ(a.exitCode, c.exitCode);
    }
}

TEST_F(MinikernelBatchTest, LocalProgramReadsInputFileAndWritesBuffer) {
    EvaluationRunValues run;
    run.standardInput = root + "/stdin";
    run.stdoutBuffer = root + "/buffer";
    std::ofstream(run.standardInput) << "line one\nline two\n";
    Answer a = evaluate("Print[$ScriptInputString]; Print[\"second\"]; 40 + 2", {}, settings({}), run);
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.result, "42\n");
    EXPECT_EQ(a.output, "");  // printed output went to the buffer file
    EXPECT_EQ(slurp(run.stdoutBuffer), "line one\nline two\n\nsecond\n");
}

TEST_F(MinikernelBatchTest, FileRequestPrintModes) {
    // Of the values 2, Null and 6, "True" shows the last and "All" each one that isn't Null.
    struct Case {
        const char* print;
        const char* result;
    } cases[] = {{"False", ""}, {"True", "6\n"}, {"All", "2\n6\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.print);
        Answer a = evaluate("1 + 1\nx = 3;\n2 * x", {"f.k"}, settings({{"cloud", "-"}, {"source", "file"},
                                                                         {"print", c.print}}), {});
        EXPECT_EQ(a.result, c.result);
    }
}

TEST_F(MinikernelBatchTest, TimeConstraintGivesTheTimedOutValue) {
    auto start = std::chrono::steady_clock::now();
    Answer a = evaluate("Print[\"began\"]; Pause[30]; 1", {},
                        settings({{"cloud", "-"}, {"timeout", "1"}, {"timedout", "Failed"}}), {});
    // Twenty seconds leaves room for a slow machine yet stays under the 30-second pause, so
    // passing proves the pause was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(a.result, "Failed\n");
    EXPECT_EQ(a.output, "began\n");
}
