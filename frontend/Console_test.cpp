/*
 * Checks the console's text functions on their own, with no kernel link. Control bytes and Latin-1
 * letters are compared with what `cat -v` and `iconv` print for the same bytes, so both programs
 * must be found by the shell. The other tests walk tables of inputs and hand-written results, and
 * print the input with a failure where it is readable text.
 */
#include "Console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs a command with `input` on its standard input (through a scratch
// file) and gives its standard output.
std::string filter(const std::string& command, const std::string& input) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array; the shell
    // command and the unlink below then use that name.
    char path[] = "/tmp/ks-console-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string out;
    if (FILE* p = popen((command + " < " + path).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", while an empty line is
// kept as an empty string.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Control bytes show as `cat -v` shows them; Latin-1 letters become the
// UTF-8 that iconv makes of them.
TEST(ConsoleText, ControlsInCaretFormAndLatin1AsUtf8MatchCatAndIconv) {
    std::vector<int> controls;
    // Tab and newline stay out because `cat -v` passes them unchanged. That leaves 30 bytes below
    // 0x20 and 33 from 0x7F to 0x9F, 63 in all.
    for (int b = 0; b < 0xA0; ++b)
        if ((b < 0x20 && b != '\t' && b != '\n') || b >= 0x7F) controls.push_back(b);
    std::string input;
    // One control byte to a line, so that line i of the output belongs to controls[i].
    for (int b : controls) input += std::string(1, static_cast<char>(b)) + "\n";
    const std::vector<std::string> shown = splitLines(filter("cat -v", input));
    ASSERT_EQ(shown.size(), controls.size());
    for (size_t i = 0; i < controls.size(); ++i)
        EXPECT_EQ(kernelTextForTerminal(std::string(1, static_cast<char>(controls[i]))), shown[i]) << controls[i];

    std::string latin1;
    for (int b = 0xA0; b <= 0xFF; ++b) latin1 += static_cast<char>(b);
    EXPECT_EQ(kernelTextForTerminal(latin1), filter("iconv -f LATIN1 -t UTF-8", latin1));
    std::string printable;
    for (int b = 0x20; b < 0x7F; ++b) printable += static_cast<char>(b);
    EXPECT_EQ(kernelTextForTerminal(printable + "\t"), printable + "\t");
}

TEST(ConsoleText, ColoursPassWithAResetOtherSequencesAreShown) {
    // A reset is added even when the text ends with its own. "\x1b[31" has no final "m", so it is
    // shown, not passed on. The literal "\x9b" "31m" is split because the hex escape would
    // otherwise take in the digits, and the length 5 keeps the NUL inside the string.
    const struct {
        std::string in, out;
    } cases[] = {
        {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m\x1b[0m"},
        {"\x1b[1;38;5;208mx", "\x1b[1;38;5;208mx\x1b[0m"},
        {"\x1b[2Jcleared", "^[[2Jcleared"},
        {"\x1b]0;title\x07", "^[]0;title^G"},
        {"\x1b[?1049h", "^[[?1049h"},
        {"a\x1b", "a^["},
        {"\x1b[31", "^[[31"},
        {"\x9b" "31m", "M-^[31m"},
        {"caf\xe9\r", "caf\xc3\xa9^M"},
        {std::string("nul\0x", 5), "nul^@x"},
    };
    for (const auto& c : cases) EXPECT_EQ(kernelTextForTerminal(c.in), c.out) << c.in;
}

TEST(ConsoleText, SurrogatePairsJoinLoneOnesBecomeReplacement) {
    // For example 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. After two high
    // surrogates only the second can pair, so the first is replaced.
    const struct {
        std::vector<wchar_t> in;
        std::vector<uint32_t> out;
    } cases[] = {
        {{L'a', 0xD83D, 0xDE00, L'b'}, {'a', 0x1F600, 'b'}},
        {{0xDBFF, 0xDFFF}, {0x10FFFF}},
        {{0xD800, 0xDC00}, {0x10000}},
        {{0xD83D}, {0xFFFD}},
        {{0xDE00, L'x'}, {0xFFFD, 'x'}},
        {{0xD83D, L'x'}, {0xFFFD, 'x'}},
        {{0xD83D, 0xD83D, 0xDE00}, {0xFFFD, 0x1F600}},
        {{0xE9, 0x4E2D}, {0xE9, 0x4E2D}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinSurrogates(c.in.data(), static_cast<int>(c.in.size())), c.out);
}

ConsoleOutput p(const std::string& s) { return {false, s}; }
const ConsoleOutput br{true, {}};

TEST(ConsoleText, ReturnTextTabBeforeEveryFollowingLineNotStartingWithPrompt) {
    // In "a\n" the empty second line does not begin with ">", so it still gets its tab, but no
    // entry for its empty text.
    const struct {
        std::string in;
        std::vector<ConsoleOutput> out;
    } cases[] = {
        {"2", {p("2"), br, br}},
        {"a\nb\n>c", {p("a"), br, p("\t"), p("b"), br, p(">c"), br, br}},
        {"a\n>b\nc", {p("a"), br, p(">b"), br, p("\t"), p("c"), br, br}},
        {"a\n", {p("a"), br, p("\t"), br, br}},
        {"", {br, br}},
    };
    for (const auto& c : cases) EXPECT_EQ(returnTextPacketOutput(c.in), c.out) << c.in;
}

TEST(ConsoleText, TextLinesEachEndedAndAnExtraBreakUnlessAMenuWaits) {
    EXPECT_EQ(textPacketOutput("one\ntwo", false), (std::vector<ConsoleOutput>{p("one"), br, p("two"), br, br}));
    EXPECT_EQ(textPacketOutput("one\ntwo", true), (std::vector<ConsoleOutput>{p("one"), br, p("two"), br}));
    EXPECT_EQ(textPacketOutput("caf\xe9", true), (std::vector<ConsoleOutput>{p("caf\xc3\xa9"), br}));
}

}  // namespace
