/*
 * Checks the three helpers of the -api request that work on text alone, without a kernel or a
 * cloud: word cutting, timeout reading and the local program. The program is compared as a whole,
 * so any change to its wording must be made here too.
 */
#include "ApiRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ApiRequests, StandardInputWords) {
    using W = std::vector<std::string>;
    // The comma and the blank after it each end a word, which leaves an empty one between them.
    EXPECT_EQ(standardInputWords("a=1, b=2"), (W{"a=1", "", "b=2"}));
    EXPECT_EQ(standardInputWords("a=1\n"), (W{"a=1"}));
    EXPECT_EQ(standardInputWords("x\ty\n\nz"), (W{"x", "y", "", "z"}));
    EXPECT_EQ(standardInputWords(""), W{});
    EXPECT_EQ(standardInputWords(",,"), (W{"", ""}));
    // A carriage return is no separator and stays in the word.
    EXPECT_EQ(standardInputWords("a\r\n"), (W{"a\r"}));
}

TEST(ApiRequests, TimeoutReading) {
    EXPECT_EQ(readApiTimeout(""), 0u);
    EXPECT_EQ(readApiTimeout("30"), 30u);
    EXPECT_EQ(readApiTimeout(" 30x"), 30u);
    EXPECT_EQ(readApiTimeout("-1"), 0u);
    EXPECT_EQ(readApiTimeout("abc"), 0u);
    // The full 64-bit range is read as it is; runApiRequest does the capping. One more overflows
    // and gives 0.
    EXPECT_EQ(readApiTimeout("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(readApiTimeout("18446744073709551616"), 0u);
}

TEST(ApiRequests, LocalProgramUsesOneSymbolAndPacksEveryText) {
    // The location stands in the program twice, for LocalObject and for CloudGet, and must be
    // packed in both places.
    const std::string expected =
        "KorvaneScript`Private`api = Quiet[Get[LocalObject[Developer`DecodeBase64[\"YQ==\"]]]];"
        "If[KorvaneScript`Private`api === $Failed, KorvaneScript`Private`api = "
        "CloudGet[Developer`DecodeBase64[\"YQ==\"]]];"
        "If[FailureQ[KorvaneScript`Private`api], $Failed,"
        "If[Head[KorvaneScript`Private`api] =!= APIFunction, \"File is not an APIFunction.\", "
        "KorvaneScript`Private`api[<|Developer`DecodeBase64[\"Yw==\"]->Developer`DecodeBase64[\"Mg==\"]|>]]]";
    EXPECT_EQ(localApiProgram("a", {{"c", "2"}}), expected);

    const std::string empty = localApiProgram("a", {});
    // Without pairs the function is still called, with an empty association.
    EXPECT_NE(empty.find("api[<||>]]]"), std::string::npos);
    // A quote in the location or a key cannot end a string literal early.
    const std::string hostile = localApiProgram("x\"];Quit[];(\"", {{"k\"]", "v"}});
    EXPECT_EQ(hostile.find("Quit"), std::string::npos);
}

}  // namespace
