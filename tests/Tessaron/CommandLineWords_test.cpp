// Splitting and joining command-line words, checked against a POSIX shell
// and Python's shlex.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "TSCommandLineWords.h"
#include "tessaron.h"

namespace {

// Tests the splitter and the joiner on fixed tables, on random words sent through both, and
// against outside readers. The splitter returns how many words the text holds, which may exceed
// the 64 slots given, so split cuts the count to 64 before it copies the words into strings that
// outlive the buffer.
std::vector<std::string> split(const std::string& text) {
    std::vector<char> buffer(text.size() + 1);
    std::vector<char*> words(64);
    long n = TSSplitCommandLine(text.c_str(), buffer.data(), words.data(), 64);
    return std::vector<std::string>(words.begin(), words.begin() + std::min(n, 64L));
}

std::string join(const std::vector<std::string>& words) {
    std::vector<const char*> pointers;
    for (auto& w : words)
        pointers.push_back(w.c_str());
    std::string line(words.size() * 8 + 64 + [&] {
        std::size_t n = 0;
        for (auto& w : words)
            n += w.size() * 2;
        return n;
    }(), '\0');
    EXPECT_EQ(TSJoinCommandLine(line.data(), static_cast<long>(line.size()),
                                static_cast<long>(words.size()), pointers.data()),
              0);
    line.resize(std::strlen(line.c_str()));
    return line;
}

std::vector<std::string> randomWords(std::mt19937& rng, bool withSplitterOnly) {
    std::vector<std::string> words(1 + rng() % 6);
    for (auto& w : words) {
        int length = static_cast<int>(rng() % 8);
        for (int i = 0; i < length; ++i) {
            unsigned char c;
            do {
                // Zero is left out because words are C strings. The byte 0xB6 groups text for the
                // splitter but not for a shell, so it is drawn only when the words go back through
                // the splitter.
                c = static_cast<unsigned char>(withSplitterOnly ? 1 + rng() % 255 : 32 + rng() % 224);
            } while (c == 0x7F || (!withSplitterOnly && (c == 0xB6 || (c >= 9 && c <= 13))));
            w.push_back(static_cast<char>(c));
        }
    }
    return words;
}

TEST(CommandLineWords, SplitTable) {
    // A pair of 0xB6 keeps blanks as quotes do, but its end also ends the word, giving " x" and
    // "y", whereas ab'cd'ef stays one word.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"a  b\tc", {"a", "b", "c"}},
        {"'Loopback link' x", {"Loopback link", "x"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"a\\ b \\'q", {"a b", "'q"}},
        {"'no \\escape'", {"no \\escape"}},
        {"\xB6 x \xB6y", {" x", "y"}},
        {"'' \"\"", {"", ""}},
        {"ab'cd'ef", {"abcdef"}},
        {"'open quote", {"open quote"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.text), c.words) << c.text;
}

TEST(CommandLineWords, CountsWordsBeyondTheVector) {
    char buffer[64];
    char* words[2];
    EXPECT_EQ(TSSplitCommandLine("a b c d", buffer, words, 2), 4);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "b");
}

TEST(CommandLineWords, JoinTooSmallGivesTheWordsLeft) {
    const char* words[] = {"alpha", "beta", "gamma"};
    char buffer[12];
    // "alpha beta" and its ending zero take 11 of the 12 bytes; gamma does not fit, so 1 word is
    // left over and none is cut.
    EXPECT_EQ(TSJoinCommandLine(buffer, sizeof buffer, 3, words), 1);
    EXPECT_STREQ(buffer, "alpha beta");
}

TEST(CommandLineWords, JoinQuotingForms) {
    EXPECT_EQ(join({"plain", "two words", "it's here", "it's\\", "$HOME", ""}),
              "plain 'two words' \"it's here\" it\\'s\\\\ '$HOME' ''");
}

TEST(CommandLineWords, SplitOfJoinGivesTheWordsBack) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        auto words = randomWords(rng, true);
        ASSERT_EQ(split(join(words)), words) << join(words);
    }
}

TEST(CommandLineWords, AShellReadsJoinedWordsAlike) {
    std::mt19937 rng(99);
    for (int round = 0; round < 40; ++round) {
        auto words = randomWords(rng, false);
        // printf repeats its format for each argument, so the brackets show where the shell split:
        // the words "a b" and "c" print as [a b][c].
        std::string out = runCapture({"/bin/sh", "-c", "printf '[%s]' " + join(words)});
        std::string expected;
        for (auto& w : words)
            expected += "[" + w + "]";
        ASSERT_EQ(out, expected) << join(words);
    }
}

TEST(CommandLineWords, SplittingAgreesWithShlex) {
    std::string cases = runCapture(
        {"python3", KS_SOURCE_DIR "/tests/Tessaron/shlex_cases.py", "17", "800"});
    auto unhex = [](const std::string& hex) {
        std::string out;
        // An empty string comes as "-", since >> skips blanks and an empty field would shift the
        // ones after it.
        if (hex == "-")
            return out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    std::istringstream lines(cases);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string textHex;
        std::size_t count = 0;
        fields >> textHex >> count;
        std::vector<std::string> expected(count);
        for (auto& w : expected) {
            std::string hex;
            fields >> hex;
            w = unhex(hex);
        }
        std::string text = unhex(textHex);
        ASSERT_EQ(split(text), expected) << text;
        ++checked;
    }
    // Without this count, a script that failed and printed nothing would pass with no case
    // checked.
    EXPECT_EQ(checked, 800);
}

TEST(CommandLineWords, StripSingleQuotes) {
    char out[32];
    EXPECT_EQ(ts_strip_single_quotes("'two words'", out), 1);
    EXPECT_STREQ(out, "two words");
    // A lone quote does not count as both the opening and the closing one, so nothing is stripped.
    EXPECT_EQ(ts_strip_single_quotes("'", out), 0);
    EXPECT_EQ(ts_strip_single_quotes("plain", out), 0);
}

}  // namespace
