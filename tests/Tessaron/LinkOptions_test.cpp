// The link-option parser: one table of argument vectors and what they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TSLinkOptions.h"

namespace {

// What one parse gives. The texts in values point into storage owned by parse, so they last only
// until its next call.
struct Parsed {
    int result;
    TSLinkOptionValues values;
    TSConsumedSet consumed;
};

// Keeps the words in a static vector because the returned values point into them. Each call
// replaces that vector, so read one result fully before parsing again.
Parsed parse(std::vector<std::string> words) {
    static std::vector<std::string> keep;  // the values point into the words
    keep = std::move(words);
    std::vector<char*> argv;
    for (auto& w : keep)
        argv.push_back(w.data());
    // Ends the vector with a null as main's argv does; the count passed below leaves it out.
    argv.push_back(nullptr);
    Parsed p{};
    p.result = ts_read_link_options(static_cast<long>(keep.size()), argv.data(), &p.values, &p.consumed);
    return p;
}

// Bit i of consumedBits stands for argument i. For "-linkmode sideways -linkname a" the value 0xD
// sets bits 0, 2 and 3, leaving "sideways" to the caller. Option words add up: TSBlocking alone
// gives 0x20, and TSForceYield after it makes 0x220, with 0x1F marking all five arguments
// consumed.
TEST(LinkOptions, TableOfArgumentVectors) {
    struct Case {
        std::vector<std::string> argv;
        int result;
        std::uint64_t mode;
        std::uint64_t optionWord;
        std::string protocol, name;
        std::uint64_t consumedBits;
    } cases[] = {
        {{"-LINKNAME", "x", "-LinkMode", "LISTEN"}, 1, 2, 0, "", "x", 0xF},
        {{"-linkmode", "loopback"}, 1, 1, 0, "", "", 0x3},
        {{"-linkoptions", "0x100|0xFF"}, 0, 0, 0x100, "", "", 0x3},
        {{"-linkoptions", "7", "-linkoptions", "0x100|FF"}, 0, 0, 0x107, "", "", 0xF},
        {{"-linkoptions", "0x300", "-linkoptions", "5"}, 0, 0, 5, "", "", 0xF},
        {{"-linkoptions", "0b101|0b10"}, 0, 0, 5, "", "", 0x3},
        {{"-linkoptions", "DVDontInteract"}, 0, 0, 0x100, "", "", 0x3},
        {{"-linkoptions", "tsdontinteract,TSBlocking TSUseIPV4"}, 0, 0, 0x20120, "", "", 0x3},
        {{"-linkoptions", "TSBlocking", "TSForceYield", "-linkname", "n"}, 1, 0, 0x220, "", "n", 0x1F},
        // A word that is none of the forms passes the argument through and
        // leaves the word as it was.
        {{"-linkoptions", "TSBlocking", "nonsense"}, 0, 0, 0x20, "", "", 0x3},
        {{"-linkoptions", "0x1g"}, 0, 0, 0, "", "", 0x1},
        {{"-linkoptions", "99999999999999999999999"}, 0, 0, 0, "", "", 0x1},
        // A bad mode is passed through, not consumed.
        {{"-linkmode", "sideways", "-linkname", "a"}, 1, 0, 0, "", "a", 0xD},
        {{"-linkprotocol", "DEBUG:SharedMemory"}, 1, 0, 0, "SharedMemory", "", 0x3},
        {{"-linkprotocol", "debug:"}, 1, 0, 0, "", "", 0x3},
        {{"-linkcreate", "-linkconnect", "-linkmode", "read"}, 1, 2, 0, "", "", 0xF},
        {{"-linkconnect", "-linkmode", "read"}, 1, 4, 0, "", "", 0x7},
        {{"-linklaunch", "-linkcreate", "-linkconnect"}, 1, 8, 0, "", "", 0x7},
        {{"-tessaron"}, 1, 0, 0, "", "", 0x1},
        {{"unrelated", "-linkname"}, 0, 0, 0, "", "", 0x2},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (auto& w : c.argv)
            shown += w + " ";
        Parsed p = parse(c.argv);
        EXPECT_EQ(p.result, c.result) << shown;
        EXPECT_EQ(p.values.mode, c.mode) << shown;
        EXPECT_EQ(p.values.optionWord, c.optionWord) << shown;
        EXPECT_EQ(p.values.protocol, c.protocol) << shown;
        EXPECT_EQ(p.values.name, c.name) << shown;
        // One word covers arguments 0 to 63, more than any vector in the table has, so the second
        // word must stay zero.
        EXPECT_EQ(p.consumed.words[0], c.consumedBits) << shown;
        EXPECT_EQ(p.consumed.words[1], 0u) << shown;
    }
}

// Of seven arguments, "-linkname n" and "-linkmode" are taken out. "odd" is no mode, so it stays,
// and the four left keep their order.
TEST(LinkOptions, PassThroughMovesOtherArgumentsToTheFront) {
    std::vector<std::string> words = {"a", "-linkname", "n", "b", "-linkmode", "odd", "c"};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // The parser works on a copy of the rows, so the shared table stays as it was for other tests.
    TSOptionRow rows[kTSLinkOptionCount];
    std::copy(TSLinkOptionTable, TSLinkOptionTable + kTSLinkOptionCount, rows);
    long passed = 0;
    ts_parse_options(static_cast<long>(argv.size()), argv.data(), rows, kTSLinkOptionCount, &passed,
                     nullptr);
    // Must stop the test on failure, since the entries below are only meaningful when four were
    // passed.
    ASSERT_EQ(passed, 4);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b");
    EXPECT_STREQ(argv[2], "odd");
    EXPECT_STREQ(argv[3], "c");
}

TEST(LinkOptions, ManyArgumentsNeverWritePastTheConsumedSet) {
    // 200 arguments, all options: only the first 128 are recorded, and
    // AddressSanitizer would catch a write past the set.
    std::vector<std::string> words;
    // Each round adds an option and its value, so arguments 198 and 199 are the last "-linkname"
    // and "n99".
    for (int i = 0; i < 100; ++i) {
        words.push_back("-linkname");
        words.push_back("n" + std::to_string(i));
    }
    // Allocated by itself on the heap, so that a write just past its end lands outside the
    // allocation, where AddressSanitizer can see it.
    auto* set = new TSConsumedSet;
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    TSLinkOptionValues values;
    EXPECT_EQ(ts_read_link_options(200, argv.data(), &values, set), 1);
    EXPECT_EQ(set->words[0], ~0ull);
    EXPECT_EQ(set->words[1], ~0ull);
    // Argument 199 lies beyond the recorded 128, yet its value wins: parsing goes on after the set
    // is full, and a later name replaces an earlier one.
    EXPECT_STREQ(values.name, "n99");
    delete set;
}

}  // namespace
