/*
 * Pins the exact program text that a request turns into, with no kernel running. Plain settings go
 * through `build`, and the result is compared either whole or one assignment at a time with
 * `assigned`. Further tests feed the time-out reader, the code wrapper and the cloud answer
 * printer directly with small tables of cases. Two tests touch state that outlives a call, the
 * "verbose" setting and the interceptor, and put it back themselves.
 */
#include "EvaluationProgram.h"

#include "Settings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The base that the cases build on. "timedout", "print" and "linewise" appear unquoted in the
// program, so their values here are kernel symbols.
EvaluationSettings plainCodeSettings() {
    return {{"source", "code"}, {"timedout", "$TimedOut"}, {"print", "False"}, {"linewise", "False"}};
}

// Takes code and arguments by value because the builder consumes both in place; this lets the
// tests pass literals.
std::string build(std::string code, std::vector<std::string> args, const EvaluationSettings& s,
                  const EvaluationRunValues& run = {}) {
    return buildEvaluationProgram(code, args, s, run);
}

// The text between "KorvaneScript`Private`NAME=" and the next ";".
std::string assigned(const std::string& program, const std::string& name) {
    // The "=" belongs to the search text: without it, looking for "print" could stop at
    // "printnumeric".
    const std::string head = "KorvaneScript`Private`" + name + "=";
    auto at = program.find(head);
    // A marker rather than "", so that a missing assignment can't pass for an empty one.
    if (at == std::string::npos)
        return "<absent>";
    at += head.size();
    // The value ends at the first ";", so this suits values that hold none themselves. With no ";"
    // left, substr stops at the end of the program.
    return program.substr(at, program.find(';', at) - at);
}

// The whole local program, written out by hand from the table of
// assignments: any change of order, quoting or packing shows up here.
TEST(EvaluationProgram, LocalProgramIsExactlyTheTableText) {
    // Fields go in order: piped-input path, code file, output buffer. The code file is left empty
    // to show that it gives plain "" and not a packed empty text, while "/t/in" appears packed as
    // "L3QvaW4=".
    EvaluationRunValues run{"/t/in", "", "/t/buf"};
    const std::string program = build("1+1", {"x y"}, plainCodeSettings(), run);
    const std::string expected =
        "If[$VersionNumber < 11.0, KorvaneScript::Version = \"Requires version 11.0 or above\"; "
        "Message[KorvaneScript::Version];\"\", "
        "KorvaneScript`Private`code=Developer`DecodeBase64[\"MSsx\"]"
        ";KorvaneScript`Private`scriptargs={Developer`DecodeBase64[\"eCB5\"]}"
        ";System`$ScriptInputString;Unprotect[System`$ScriptInputString];"
        "System`$ScriptInputString=Developer`DecodeBase64[\"L3QvaW4=\"]"
        ";Protect[System`$ScriptInputString];KorvaneScript`Private`source=\"code\""
        ";KorvaneScript`Private`cloudevaluation=False"
        ";KorvaneScript`Private`verbose=False"
        ";KorvaneScript`Private`version=\"1.10.0\";KorvaneScript`Private`timeout=0"
        ";KorvaneScript`Private`timedout=$TimedOut"
        ";KorvaneScript`Private`charset=\"\""
        ";KorvaneScript`Private`format=\"\""
        ";KorvaneScript`Private`formatoptions=\"\""
        ";KorvaneScript`Private`print=False"
        ";KorvaneScript`Private`line=False"
        ";KorvaneScript`Private`inputfilename=\"\""
        ";KorvaneScript`Private`setuptype=1"
        ";KorvaneScript`Private`evaltype=1"
        ";KorvaneScript`Private`printnumeric=0"
        ";KorvaneScript`Private`stdoutbuffer=Developer`DecodeBase64[\"L3QvYnVm\"];"
        "Needs[\"KorvaneScript`\"];" +
        std::string(kScriptExecuteCall) + "]";
    EXPECT_EQ(program, expected);
    // The expected text is built from this same constant, so the comparison above can't notice a
    // change in it. The length check does.
    EXPECT_EQ(std::string(kScriptExecuteCall).size(), 805u);
}

// The run values include a buffer path on purpose, to prove that a cloud run drops it.
TEST(EvaluationProgram, CloudBodyStartsWithTheFirstAssignmentAndHasNoBuffer) {
    auto s = plainCodeSettings();
    s["cloud"] = "-";
    EvaluationRunValues run{"piped text", "", "/never/used"};
    const std::string body = build("1+1", {}, s, run);
    // rfind with position 0 tests for a prefix: it can match at the very start or nowhere.
    EXPECT_EQ(body.rfind("evaluations=KorvaneScript`Private`code=Developer`DecodeBase64[\"MSsx\"];", 0), 0u);
    EXPECT_EQ(body.find("stdoutbuffer="), std::string::npos);
    EXPECT_EQ(body.find("If[$VersionNumber < 11.0"), std::string::npos);
    EXPECT_EQ(assigned(body, "scriptargs"), "{}");
    EXPECT_EQ(assigned(body, "cloudevaluation"), "True");
    // The piped text itself travels in a cloud run, not a file name.
    EXPECT_NE(body.find("System`$ScriptInputString=Developer`DecodeBase64[\"cGlwZWQgdGV4dA==\"]"),
              std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 3), "]]]");
}

TEST(EvaluationProgram, DerivedNumbersFollowTheSettings) {
    struct Case {
        EvaluationSettings extra;
        const char* name;
        const char* value;
    };
    // "setuptype" follows 1, plus 1 for verbose, plus 2 for cloud, so both together give 4. The
    // time-out rows sit on both sides of the 32-bit limit: 2147483647 is kept, and one more falls
    // to 0. The last rows show that a charset is packed while a source is merely quoted.
    const Case cases[] = {
        {{}, "setuptype", "1"},
        {{{"verbose", "-"}}, "setuptype", "2"},
        {{{"cloud", "-"}}, "setuptype", "3"},
        {{{"cloud", "https://c.example/"}, {"verbose", "-"}}, "setuptype", "4"},
        {{{"verbose", "-"}}, "verbose", "True"},
        {{{"source", "file"}}, "evaltype", "2"},
        {{{"source", "function"}}, "evaltype", "3"},
        {{{"source", "deployedapi"}}, "evaltype", "1"},
        {{{"print", "All"}}, "printnumeric", "2"},
        {{{"print", "All"}}, "print", "All"},
        {{{"print", "True"}}, "printnumeric", "1"},
        {{{"print", "False"}}, "printnumeric", "0"},
        {{{"timeout", "10"}}, "timeout", "10"},
        {{{"timeout", "  +7s"}}, "timeout", "7"},
        {{{"timeout", "abc"}}, "timeout", "0"},
        {{{"timeout", "-5"}}, "timeout", "0"},
        {{{"timeout", "2147483647"}}, "timeout", "2147483647"},
        {{{"timeout", "2147483648"}}, "timeout", "0"},
        {{{"timedout", "Failed"}}, "timedout", "Failed"},
        {{{"linewise", "True"}}, "line", "True"},
        {{{"charset", "UTF-8"}}, "charset", "Developer`DecodeBase64[\"VVRGLTg=\"]"},
        {{{"source", "notebook"}}, "source", "\"notebook\""},
    };
    for (const Case& c : cases) {
        auto s = plainCodeSettings();
        // Extras overwrite the base, so a row with "print" set to "All" replaces the "False" from
        // plainCodeSettings.
        for (auto& [k, v] : c.extra)
            s[k] = v;
        EXPECT_EQ(assigned(build("x", {}, s), c.name), c.value) << c.name << " with " << c.extra.begin()->second;
    }
}

TEST(EvaluationProgram, TimeoutReading) {
    EXPECT_EQ(readEvaluationTimeout(""), 0);
    EXPECT_EQ(readEvaluationTimeout("30"), 30);
    EXPECT_EQ(readEvaluationTimeout(" 30 seconds"), 30);
    // One sign is accepted, so the "-" after "+" is where a digit should be and nothing is read.
    EXPECT_EQ(readEvaluationTimeout("+-3"), 0);
    // Twenty nines overflow even 64 bits, so this covers a failed conversion and not just the
    // 32-bit range check.
    EXPECT_EQ(readEvaluationTimeout("99999999999999999999"), 0);
}

TEST(EvaluationProgram, CodeWrappings) {
    // Ends in ";" so that the request's code can follow directly. On an older kernel Quit[] ends
    // the session before that code is reached.
    const std::string prefix =
        "If[$VersionNumber<12.0, Print[\"Minimum version 12.0 required to support -ui and -nb "
        "functionality.\"];Quit[]];";
    struct Case {
        EvaluationSettings settings;
        std::string wrapped;
    };
    // Window and theme values bring their own leading comma, so they can be appended to an
    // argument list, and absent ones add nothing. With both "ui" and "notebook" the open form
    // wins, and there the code is packed: "C" becomes "Qw==". "nbargs" or the source "template"
    // stops the wrapping but not the version check, and "function" without "ui" changes nothing.
    const Case cases[] = {
        {{}, "C"},
        {{{"ui", "-"}, {"notebook", "N"}, {"window", ",W"}, {"menutheme", ",T"}},
         prefix + "KorvaneScript`Private`openNotebook[Developer`DecodeBase64[\"Qw==\"],W,T]"},
        {{{"ui", "-"}, {"function", "f"}, {"menutheme", ",T"}},
         prefix + "KorvaneScript`Private`makeFunctionUI[C,T]"},
        {{{"ui", "-"}}, prefix + "KorvaneScript`Private`buildNotebook[C]"},
        {{{"notebook", "N"}, {"window", ",W"}}, prefix + "KorvaneScript`Private`evalNotebook[C,W]"},
        {{{"ui", "-"}, {"function", "f"}, {"nbargs", "a=1"}}, prefix + "C"},
        {{{"notebook", "N"}, {"source", "template"}}, prefix + "C"},
        {{{"function", "f"}}, "C"},
    };
    for (const Case& c : cases) {
        std::string code = "C";
        wrapRequestCode(code, c.settings);
        EXPECT_EQ(code, c.wrapped);
    }
}

// A code text of 15,000,001 bytes is one byte past what one base64 piece
// holds: it must travel as two pieces, the second of 4 characters.
TEST(EvaluationProgram, LargeCodeTravelsInTwoPieces) {
    std::string code(15000001, 'a');
    std::vector<std::string> args;
    const std::string program = buildEvaluationProgram(code, args, plainCodeSettings(), {});
    const std::string head = "KorvaneScript`Private`code=StringJoin[Map[Developer`DecodeBase64,{\"";
    const auto at = program.find(head);
    ASSERT_NE(at, std::string::npos);
    const auto first = at + head.size();
    const auto firstEnd = program.find('"', first);
    // Base64 turns 3 bytes into 4 characters, so 15,000,000 bytes fill exactly 20,000,000
    // characters without padding.
    EXPECT_EQ(firstEnd - first, 20000000u);
    // Compares from the closing quote of the first piece: the one byte left over, "a", packs to
    // "YQ==", and the list and both calls close after it.
    EXPECT_EQ(program.compare(firstEnd, 12, "\",\"YQ==\"}]];"), 0);
    EXPECT_TRUE(code.empty());  // consumed, not kept beside the program
}

TEST(EvaluationProgram, CloudAnswersArePrintedByTheirSuccess) {
    struct Case {
        std::string answer;
        bool verbose;
        std::string out, err;
        int code;
    };
    const std::string ok =
        "<|\"Success\" -> True, \"Result\" -> \"SGVsbG8=\", \"MessagesText\" -> \"\", "
        "\"OutputLog\" -> \"{ExitCode=3}\"|>";
    const std::string failed =
        "<|\"Success\" -> False, \"Result\" -> $Failed, \"MessagesText\" -> \"f::x: bad\", "
        "\"OutputLog\" -> \"{ExitCode=x}\"|>";
    // The result entry arrives in base64: "SGVsbG8=" prints as Hello. An answer that isn't an
    // association is printed raw with a line break, and once even when verbose. The last row has
    // no "OutputLog", which gives exit code 0.
    const Case cases[] = {
        {ok, false, "Hello", "", 3},  // no line break added to the result
        {failed, false, "", "Unable to evaluate expression.\nMessagesText:\"f::x: bad\"\n", -1},
        {"$TimedOut", false, "$TimedOut\n", "", 0},
        {"$TimedOut", true, "$TimedOut\n", "", 0},
        {"<|\"Success\" -> True, \"Result\" -> \"QQ==\"|>", false, "A", "", 0},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(reportCloudAnswer(c.answer, c.verbose, out, err), c.code) << c.answer;
        EXPECT_EQ(out.str(), c.out) << c.answer;
        EXPECT_EQ(err.str(), c.err) << c.answer;
    }
    // Verbose: the raw answer first, then the result as the parser left it.
    settingValue("verbose") = "-";
    std::ostringstream out, err;
    EXPECT_EQ(reportCloudAnswer(ok, true, out, err), 3);
    // Cleared before the text is checked, since tests that run later in this process share the
    // setting.
    settingValue("verbose") = "";
    EXPECT_EQ(out.str(), ok + "\n\"SGVsbG8=\"");
}

TEST(EvaluationProgram, InterceptorReceivesTheProgram) {
    std::string seen;
    int seenMode = -1;
    // The lambda holds references to `seen` and `seenMode`, so it must be removed before this test
    // returns; otherwise a later run would call it with dead locals.
    setProgramInterceptor([&](const std::string& p, int mode, int) {
        seen = p;
        seenMode = mode;
        return 7;
    });
    std::string program = "P";
    EXPECT_EQ(runProgramInKernel(program, 1, 0), 7);
    setProgramInterceptor(nullptr);
    EXPECT_EQ(seen, "P");
    EXPECT_EQ(seenMode, 1);
}

}  // namespace
