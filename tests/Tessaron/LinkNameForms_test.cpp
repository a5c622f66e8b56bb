// A link's name and the compiler text in the 16- and 32-bit forms, checked
// against python3's own encoders.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "tessaron.h"

namespace {

// The units python3 makes of each UTF-8 text in an encoding ("utf-16" and
// "utf-32" put the mark first, in machine order; "utf-16-NATIVE" is UTF-16
// in machine order without it), one line "n n n" per (text, encoding,
// width), all in one run of python3.
struct Encoding {
    // Travels to python3 as a process argument, so it must hold no zero byte, which would end it
    // early.
    std::string text;
    const char* encoding;
    // Bytes python3 gathers into one number: 2 for UTF-16, 4 for UTF-32. "loop" in utf-16 gives
    // five units, the mark (65279) and four letters.
    int width;
};
std::vector<std::string> pythonUnits(const std::vector<Encoding>& asked) {
    // The arguments come in threes, picked apart by the strides of 3. NATIVE becomes "le" or "be",
    // the first letter of the machine's byte order plus an e.
    std::string program = "import sys\n"
                          "a = sys.argv[1:]\n"
                          "for t, e, w in zip(a[0::3], a[1::3], map(int, a[2::3])):\n"
                          "    e = e.replace('NATIVE', sys.byteorder[0] + 'e')\n"
                          "    b = t.encode('utf-8', 'surrogateescape').decode('utf-8').encode(e)\n"
                          "    print(' '.join(str(int.from_bytes(b[i:i + w], sys.byteorder)) for i in range(0, len(b), w)))";
    std::vector<std::string> argv = {"python3", "-c", program};
    for (const Encoding& e : asked) {
        argv.push_back(e.text);
        argv.push_back(e.encoding);
        argv.push_back(std::to_string(e.width));
    }
    std::vector<std::string> lines;
    std::istringstream out(runCapture(argv));
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    // When python3 fails or prints too little, the missing lines become empty strings, so callers
    // can index one line per request and see a failed comparison instead of reading out of bounds.
    lines.resize(asked.size());
    return lines;
}

// Writes the units as decimals with single spaces between them, the form the python3 program
// prints, so the two compare as text. A count of 0 or less gives an empty string.
template <class Unit>
std::string joined(const Unit* units, int count) {
    std::ostringstream out;
    for (int i = 0; i < count; ++i)
        out << (i != 0 ? " " : "") << static_cast<unsigned long>(units[i]);
    return out.str();
}

// Gives each test its own environment and loopback link, so a name set in one test is not seen in
// another.
class LinkNameForms : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        int error = -1;
        link = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(link, nullptr);
    }
    // GoogleTest runs this even after a failed assertion in SetUp, so environment may still be
    // null here.
    void TearDown() override { TSDestroyEnvironment(environment); }
    TSENV environment = nullptr;
    TSLINK link = nullptr;
};

TEST_F(LinkNameForms, EachFormAgreesWithPython) {
    // ASCII, two-byte, three-byte and (outside UCS-2) four-byte characters.
    const std::vector<std::string> names = {"loop", "\xce\x9b-\xe2\x82\xac", "a\xf0\x9f\x98\x80z"};
    std::vector<Encoding> asked;
    for (const std::string& name : names) {
        // The order of these three requests fixes the indexes used below: name n has its lines at
        // 3n, 3n + 1 and 3n + 2, so the second name uses 3, 4 and 5.
        asked.push_back({name, "utf-16", 2});
        asked.push_back({name, "utf-32", 4});
        asked.push_back({name, "utf-16-NATIVE", 2});
    }
    const std::vector<std::string> expected = pythonUnits(asked);
    for (std::size_t n = 0; n < names.size(); ++n) {
        const std::string& name = names[n];
        SCOPED_TRACE(name);
        ASSERT_NE(TSSetLinkName(link, name.c_str()), nullptr);
        long length = -1;
        EXPECT_EQ(TSGetLinkNameWithLength(link, &length), name);
        // The length counts bytes, not characters: the second name has three characters in 6
        // bytes.
        EXPECT_EQ(length, static_cast<long>(name.size()));

        int count = -1;
        const unsigned short* utf16 = TSGetLinkNameUTF16(link, &count);
        ASSERT_NE(utf16, nullptr);
        // The count includes the mark. The emoji takes two units, so the third name gives five:
        // mark, a, two surrogates, z.
        EXPECT_EQ(joined(utf16, count), expected[3 * n]);
        TSReleaseLinkNameUTF16(link, utf16);

        const unsigned int* utf32 = TSGetLinkNameUTF32(link, &count);
        ASSERT_NE(utf32, nullptr);
        // Here the emoji is one unit, so the same name gives four with the mark.
        EXPECT_EQ(joined(utf32, count), expected[3 * n + 1]);
        TSReleaseLinkNameUTF32(link, utf32);

        // Reset so that the 0 expected for a refused name must have been written by the call.
        count = -1;
        const unsigned short* ucs2 = TSGetLinkNameUCS2(link, &count);
        // 0xF0 starts a four-byte UTF-8 character, and only the emoji name contains it.
        if (name.find('\xf0') != std::string::npos) {
            EXPECT_EQ(ucs2, nullptr);  // UCS-2 cannot hold the emoji
            EXPECT_EQ(count, 0);
        } else {
            ASSERT_NE(ucs2, nullptr);
            // UCS-2 carries no mark, hence the NATIVE line: the second name is just 923 45 8364.
            EXPECT_EQ(joined(ucs2, count), expected[3 * n + 2]);
        }
        // Also reached with a null pointer, after the refused name.
        TSReleaseLinkNameUCS2(link, ucs2);
    }
}

TEST_F(LinkNameForms, NoNameOrABadOneGivesNothing) {
    struct Case {
        const char* name;
        int utf16Units;  // -1: no copy
    } cases[] = {
        {nullptr, -1},     // no name at all
        {"", 1},           // the mark alone
        {"\xff\xfe", -1},  // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        TSSetLinkName(link, c.name);
        int count = 7;
        const unsigned short* utf16 = TSGetLinkNameUTF16(link, &count);
        // Folds pointer and count into one number, so an empty name must give a real copy holding
        // one unit, while a missing or malformed name must give null.
        EXPECT_EQ(utf16 != nullptr ? count : -1, c.utf16Units);
        TSReleaseLinkNameUTF16(link, utf16);
        count = 7;
        const unsigned short* ucs2 = TSGetLinkNameUCS2(link, &count);
        // Zero in all three cases: without a mark, even the empty name has no units.
        EXPECT_EQ(count, 0);
        TSReleaseLinkNameUCS2(link, ucs2);
        long length = 9;
        // Only an unset name gives null. The bytes that are not UTF-8 still come back here, with
        // length 2, although the converted forms refuse them.
        EXPECT_EQ(TSGetLinkNameWithLength(link, &length) == nullptr, c.name == nullptr);
        EXPECT_EQ(length, c.name != nullptr ? static_cast<long>(std::string(c.name).size()) : 0);
    }
    TSReleaseLinkName(link, TSGetLinkName(link));  // nothing to free
    EXPECT_EQ(TSGetLinkSerialNumber(link), TSLinkSerialNumber(link));
    EXPECT_GT(TSGetLinkSerialNumber(link), 0);
}

TEST(CompilerID, EveryFormHoldsTheSameText) {
    const std::string id = TSCompilerID(nullptr);
    const unsigned char* utf8 = nullptr;
    int length = -1;
    ASSERT_EQ(TSCompilerIDUTF8(nullptr, &utf8, &length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(utf8), length), id);
    EXPECT_EQ(utf8[length], 0);
    TSReleaseCompilerIDUTF8(nullptr, utf8);

    const unsigned short* ucs2 = nullptr;
    ASSERT_EQ(TSCompilerIDUCS2(nullptr, &ucs2, &length), 1);
    // One unit per UTF-8 byte holds only while the text is pure ASCII.
    EXPECT_EQ(length, static_cast<int>(id.size()));
    EXPECT_EQ(ucs2[0], id[0]);
    TSReleaseCompilerIDUCS2(nullptr, ucs2);

    const std::vector<std::string> expected = pythonUnits({{id, "utf-16", 2}, {id, "utf-32", 4}});
    const unsigned short* utf16 = nullptr;
    ASSERT_EQ(TSCompilerIDUTF16(nullptr, &utf16, &length), 1);
    EXPECT_EQ(joined(utf16, length), expected[0]);
    TSReleaseCompilerIDUTF16(nullptr, utf16);

    const unsigned int* utf32 = nullptr;
    ASSERT_EQ(TSCompilerIDUTF32(nullptr, &utf32, &length), 1);
    EXPECT_EQ(joined(utf32, length), expected[1]);
    TSReleaseCompilerIDUTF32(nullptr, utf32);

    // Leaving out either output pointer makes the call give 0.
    EXPECT_EQ(TSCompilerIDUTF8(nullptr, nullptr, &length), 0);
    EXPECT_EQ(TSCompilerIDUTF16(nullptr, &utf16, nullptr), 0);
    TSReleaseCompilerIDUTF32(nullptr, nullptr);
}

}  // namespace
