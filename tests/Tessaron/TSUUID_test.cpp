/*
 * Generates and parses UUIDs with TSUUID and lets Python's uuid module act as the independent
 * judge in both directions. Text produced here is piped to a Python script, and text printed by
 * Python is parsed here and written back. The last part feeds malformed text and checks both the
 * exception and that the target keeps its value.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "FileTestSupport.h"
#include "TSException.h"
#include "TSUUID.h"

namespace ts_uuid_test {
using namespace found_test;

TEST(TSUUID, GeneratedOnesAreUniqueLowerCaseRfc4122)
{
    std::unordered_set<std::string> seen;
    std::string sample;
    for (int i = 0; i < 100000; ++i) {
        std::string text = TSUUID().toString().c_str();
        ASSERT_EQ(text.size(), 36u);
        // insert reports false in second when the text was already in the set, which is how a
        // repeat shows up.
        ASSERT_TRUE(seen.insert(text).second) << "repeated: " << text;
        // Every hundredth value is kept, so a single Python process checks 1000 lines.
        if (i % 100 == 0)
            sample += text + "\n";
    }
    // Python's uuid parses each, finds the RFC 4122 variant, and writes it
    // back exactly as we did (its canonical form is lower case).
    const char* check = R"PY(
import sys, uuid
bad = 0
for line in sys.stdin:
    text = line.strip()
    u = uuid.UUID(text)
    if u.variant != uuid.RFC_4122 or str(u) != text:
        bad += 1
        print("bad", text)
print("checked", bad)
)PY";
    RunResult r = run({kPython, "-c", check}, {}, sample);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "checked 0\n");
}

TEST(TSUUID, ParsesWhatPythonWritesAndRefusesBadText)
{
    // The nil and all-ones values do not carry the RFC 4122 variant, so parsing must accept any
    // 128 bits.
    RunResult r = run({kPython, "-c",
                       "import uuid\n"
                       "for u in (uuid.uuid4(), uuid.uuid1(), uuid.UUID(int=0), uuid.UUID(int=(1<<128)-1)):\n"
                       "    print(u, str(u).upper())\n"});
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.output);
    int count = 0;
    for (std::string lower, upper; lines >> lower >> upper; ++count) {
        TSUUID fromLower(TSString(lower.c_str()));
        TSUUID fromUpper(TSString(upper.c_str()));
        EXPECT_EQ(fromLower, fromUpper);
        EXPECT_EQ(std::string(fromUpper.toString().c_str()), lower);
        std::ostringstream printed;
        printed << fromUpper;
        EXPECT_EQ(printed.str(), lower);
        TSUUID copy(fromLower);
        EXPECT_EQ(std::memcmp(copy.bytes(), fromLower.bytes(), 16), 0);
    }
    // Without this count, missing output from Python would let the loop pass with nothing
    // compared.
    EXPECT_EQ(count, 4);

    std::string good = TSUUID().toString().c_str();
    // The replaced hyphen and the embedded null keep the length at 36, so a length check alone
    // would not refuse them.
    std::string bad[] = {
        good.substr(0, 35),
        good + "0",
        "",
        "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
        good.substr(0, 8) + "0" + good.substr(9), // hyphen replaced
        std::string(good).replace(20, 1, std::string(1, '\0')),
    };
    for (const std::string& text : bad) {
        TSUUID target;
        TSUUID before(target);
        try {
            // The size is passed along because the text may hold a null character in the middle.
            target = TSString(text.data(), text.size());
            ADD_FAILURE() << "accepted " << text;
        } catch (const TSException& e) {
            EXPECT_EQ(std::string(e.message().c_str()), "Unable to convert string to UUID.");
            EXPECT_EQ(e.code(), 4);
            EXPECT_EQ(e.errnoValue(), 0);
        }
        EXPECT_EQ(target, before) << "a failed assignment changed the UUID";
    }
}
}  // namespace ts_uuid_test
