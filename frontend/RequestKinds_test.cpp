/*
 * Checks the steps that turn input into code text, without evaluating anything. Pure text
 * functions are compared with exact strings; the file tests write their inputs into a `TestWorld`
 * folder and read them back through `readCodeFile` or the argument functions. The names that fail
 * to open are not downloadable ones, so these tests make no network request. Expected failures
 * capture stderr, where the reader prints its message.
 */
#include "RequestKinds.h"
#include "TestWorld.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// `world` must stay declared before `dir`: members are initialised in that order, and `dir` is
// taken from `world`.
class RequestKindsFiles : public ::testing::Test {
protected:
    TestWorld world{"ks-requestkinds"};
    const std::string dir = world.root();
    std::string write(const std::string& name, const std::string& content) { return world.write(name, content); }
};

TEST(RequestKinds, ScriptFileRules) {
    struct Case {
        std::string in, out;
    };
    // The cases cover both sides of each rule: a "#!" line with and without a line break, a first
    // line that is kept, trailing blanks of every trimmed kind, and leading blanks, which stay.
    const Case cases[] = {
        {"#!/usr/bin/korvanescript\nPrint[1]\n", "Print[1]"},
        {"x=1\nPrint[x]", "x=1\nPrint[x]"},
        {"Print[1]\n\n \t", "Print[1]"},
        {"Print[1]\r\n", "Print[1]"},
        {"", "\n"},           // the empty first line comes back with its break
        {" \n\t\n", " \n\t\n"},  // nothing but blanks: not trimmed
        {"#!only a shebang", ""},
        {"1+1", "1+1"},
        {"  lead", "  lead"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        applyScriptFileRules(text);
        EXPECT_EQ(text, c.out) << "input: " << c.in;
    }
}

TEST_F(RequestKindsFiles, ReadsWholeFileInEachMode) {
    // The length is given because the text holds a NUL, at which a plain literal would be cut. The
    // 9 bytes are the 4 of "#!x\n", then A, NUL, B and two line breaks.
    const std::string path = write("a.kl", std::string("#!x\nA\0B\n\n", 9));
    std::string out;
    ASSERT_TRUE(readCodeFile(path, out, kCodeFilePlain));
    EXPECT_EQ(out, std::string("#!x\nA\0B\n\n", 9));
    ASSERT_TRUE(readCodeFile(path, out, kCodeFileScript));
    // Script mode drops the first 4 bytes and the 2 line breaks at the end; the 3 left show that a
    // NUL does not end the text.
    EXPECT_EQ(out, std::string("A\0B", 3));
    ASSERT_TRUE(readCodeFile(path, out, kCodeFileArgument));
    EXPECT_EQ(out.size(), 9u);
}

TEST_F(RequestKindsFiles, FailuresPrintOneLineAndEmptyTheText) {
    const std::string missing = dir + "/missing.txt";
    const std::string cases[] = {
        dir,                   // a folder is not a code file
        missing,               // missing, and not a name to download
        "/proc/self/mem",      // opens, but reading at offset 0 fails
    };
    for (const std::string& path : cases) {
        // Script and argument mode may download, plain mode may not; for names that are no
        // address, all three must fail in the same way.
        for (int mode : {kCodeFilePlain, kCodeFileScript, kCodeFileArgument}) {
            // Starts filled, so that the check for "" proves the text was emptied and not merely
            // left alone.
            std::string out = "stale";
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(readCodeFile(path, out, mode)) << path;
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "Failed to open file at path: " + path + "\n");
            EXPECT_EQ(out, "");
        }
    }
}

TEST(RequestKinds, OnlyAddressesAndObjectIdsAreDownloadable) {
    EXPECT_TRUE(isDownloadableName("https://example.org/x"));
    EXPECT_TRUE(isDownloadableName("HTTP://example.org/x"));
    // A bare file name and a host without a scheme are both refused, so a mistyped local path does
    // not become a request.
    EXPECT_FALSE(isDownloadableName("data.txt"));
    EXPECT_FALSE(isDownloadableName("example.org/x"));
    EXPECT_FALSE(isDownloadableName("ftp://example.org/x"));
    EXPECT_FALSE(isDownloadableName("file:///etc/passwd"));
}

TEST_F(RequestKindsFiles, FileAndUrlArgumentsAreReplacedByContents) {
    const std::string path = write("data.txt", "contents");
    struct Case {
        std::string in, out;
    };
    // "files=" fails as a key because the match is on the whole word, and "x=file=" because the
    // split is at the first "=", which makes the key "x". Both count as success with the text
    // unchanged.
    const Case cases[] = {
        {"file=" + path, "contents"},
        {"url=" + path, "contents"},
        {"file=", ""},
        {"files=" + path, "files=" + path},
        {"x=file=" + path, "x=file=" + path},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        EXPECT_TRUE(expandFileArgument(text));
        EXPECT_EQ(text, c.out);
    }
    std::string gone = "file=" + dir + "/gone";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(expandFileArgument(gone));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to open file at path: " + dir + "/gone\n");
}

TEST_F(RequestKindsFiles, NamedValuesSkipWordsWithoutEqualsAndKeepOrder) {
    const std::string path = write("v.txt", "from file");
    std::vector<std::pair<std::string, std::string>> pairs;
    // "b" and "" have no "=" and are skipped. "d=x=y" splits at its first "=" only, "e" has its
    // value replaced by the file's contents, and "=z" is kept under an empty key.
    ASSERT_TRUE(collectNamedValues({"a=1", "b", "c=2", "d=x=y", "e=file=" + path, "=z", ""}, pairs));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1"}, {"c", "2"}, {"d", "x=y"}, {"e", "from file"}, {"", "z"}};
    EXPECT_EQ(pairs, expected);

    // The function appends to `pairs`, so the earlier results are cleared first. The captured
    // message is dropped; only the false result matters here.
    pairs.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(collectNamedValues({"a=url=" + dir + "/none"}, pairs));
    ::testing::internal::GetCapturedStderr();
}

TEST(RequestKinds, FunctionCode) {
    std::vector<std::string> args = {"1", "2"};
    // One type for two arguments: the second argument falls back to "String", which travels packed
    // just like a given type.
    EXPECT_EQ(functionRequestCode("f", args, {"Integer"}),
              "f[Interpreter[Developer`DecodeBase64[\"SW50ZWdlcg==\"]][Developer`DecodeBase64[\"MQ==\"]],"
              "Interpreter[Developer`DecodeBase64[\"U3RyaW5n\"]][Developer`DecodeBase64[\"Mg==\"]]]");
    std::vector<std::string> none;
    // Types alone produce no calls: without arguments the brackets stay empty.
    EXPECT_EQ(functionRequestCode("g", none, {"Integer", "Real"}), "g[]");
    std::vector<std::string> one = {""};
    // An empty argument still gets its Interpreter call, but is expected as a plain "" with no
    // decoding around it. The second type is left over and unused.
    EXPECT_EQ(functionRequestCode("h", one, {"Integer", "Real"}),
              "h[Interpreter[Developer`DecodeBase64[\"SW50ZWdlcg==\"]][\"\"]]");
}

TEST(RequestKinds, NotebookGenerationCode) {
    // The pairs keep their order, with a comma between them and none after the last.
    EXPECT_EQ(notebookGenerationCode("T", {{"a", "1"}, {"c", "2"}}),
              "KorvaneScript`Private`generateNotebook[Developer`DecodeBase64[\"VA==\"],<|"
              "Developer`DecodeBase64[\"YQ==\"]->Developer`DecodeBase64[\"MQ==\"],"
              "Developer`DecodeBase64[\"Yw==\"]->Developer`DecodeBase64[\"Mg==\"]|>];");
    // An empty template name and no pairs still give a complete call, with "" and an empty
    // association.
    EXPECT_EQ(notebookGenerationCode("", {}), "KorvaneScript`Private`generateNotebook[\"\",<||>];");
}

}  // namespace
