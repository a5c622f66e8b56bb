// A program's arguments as link options: grouping them ahead of the rest,
// and a link opened in an environment of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TSEnvironment.h"
#include "TSTextCodec.h"
#include "tessaron.h"

namespace {

std::vector<std::string> grouped(TSENV environment, std::vector<std::string> words, long* split) {
    std::vector<char*> vector;
    for (std::string& word : words)
        vector.push_back(word.data());
    const std::size_t count = vector.size();
    vector.push_back(nullptr);  // as in argv, so even no words have a place
    char** first = vector.data();
    char** rest = TSGroupLinkArguments(environment, first, first + count);
    *split = rest != nullptr ? static_cast<long>(rest - first) : -1;
    return std::vector<std::string>(vector.begin(), vector.begin() + count);
}

TEST(LinkArguments, LinkOptionsComeFirstInTheirOrder) {
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
        long split;
    } cases[] = {
        {{"prog", "-linkname", "x", "file", "-LINKMODE", "Listen", "-v"},
         {"-linkname", "x", "-LINKMODE", "Listen", "prog", "file", "-v"}, 4},
        // A mode that is not one stays with the other words.
        {{"-linkmode", "sideways", "-linkcreate"}, {"-linkmode", "-linkcreate", "sideways"}, 2},
        // Keyword values go on until one is not understood.
        {{"-linkoptions", "TSDontInteract", "0x10|0xF", "file", "-tessaron"},
         {"-linkoptions", "TSDontInteract", "0x10|0xF", "-tessaron", "file"}, 4},
        {{"a", "b"}, {"a", "b"}, 0},
        {{"-linkconnect"}, {"-linkconnect"}, 1},
        {{}, {}, 0},
    };
    for (const Case& c : cases) {
        long split = -2;
        EXPECT_EQ(grouped(environment, c.words, &split), c.expected) << c.words.size();
        EXPECT_EQ(split, c.split);
    }

    // Far past the 128 arguments the consumed set of the parser records.
    std::vector<std::string> many, expected;
    for (int i = 0; i < 200; ++i)
        many.push_back("w" + std::to_string(i));
    many.insert(many.begin() + 150, {"-linkhost", "h"});
    many.push_back("-linkprotocol");
    many.push_back("TCPIP");
    expected = {"-linkhost", "h", "-linkprotocol", "TCPIP"};
    for (int i = 0; i < 200; ++i)
        expected.push_back("w" + std::to_string(i));
    long split = -2;
    EXPECT_EQ(grouped(environment, many, &split), expected);
    EXPECT_EQ(split, 4);

    char* words[] = {const_cast<char*>("x")};
    EXPECT_EQ(TSGroupLinkArguments(nullptr, words, words + 1), nullptr);
    EXPECT_EQ(TSGroupLinkArguments(environment, words + 1, words), nullptr);
    TSDestroyEnvironment(environment);
}

TEST(LinkArguments, OpenInANewEnvironment) {
    const int before = TSEnvironmentCount();
    char* loopback[] = {const_cast<char*>("-linkmode"), const_cast<char*>("loopback"), nullptr};
    TSLINK link = TSOpenLinkInNewEnvironment(2, loopback);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(TSEnvironmentCount(), before + 1);
    EXPECT_EQ(TSGetErrorCode(link), 0);
    TSENV environment = TSLinkEnvironment(link);
    ASSERT_NE(environment, nullptr);
    EXPECT_NE(TSProcessManagerOf(), nullptr);
    TSDestroyEnvironment(environment);  // closes the link too
    EXPECT_EQ(TSEnvironmentCount(), before);

    // A failed open leaves no environment running.
    char* nowhere[] = {const_cast<char*>("-linkprotocol"), const_cast<char*>("NoSuchProtocol"),
                       const_cast<char*>("-linkmode"), const_cast<char*>("listen"), nullptr};
    EXPECT_EQ(TSOpenLinkInNewEnvironment(4, nowhere), nullptr);
    // No words at all would open the parent connection on this process's own
    // standard input and output (the pipes world takes it), so it is not a
    // failure case here.
    EXPECT_EQ(TSEnvironmentCount(), before);
    if (before == 0) {
        EXPECT_EQ(TSProcessManagerOf(), nullptr);
    }
}

TEST(LinkArguments, IdentityCalls) {
    std::int64_t interfaceNumber = 0, revision = 0;
    TSGetVersionNumbers64(nullptr, &interfaceNumber, &revision);
    EXPECT_EQ(interfaceNumber, -1);
    EXPECT_EQ(revision, -1);
    TSENV environment = TSCreateEnvironment(nullptr);
    TSGetVersionNumbers64(environment, &interfaceNumber, &revision);
    EXPECT_EQ(interfaceNumber, 4);
    EXPECT_EQ(revision, 49);
    TSDestroyEnvironment(environment);

    // The routine turns flag bits into encodings: 0x20 is UTF-16 (32).
    TSEncodingFlagsConverter convert = TSEncodingFlagsFunction();
    ASSERT_NE(convert, nullptr);
    const std::uint8_t flags = 0x20;
    TSTextEncodingSet set{};
    ASSERT_EQ(convert(&flags, &set), 1);
    TSTextEncodingSet direct{};
    ASSERT_EQ(TSTextEncodingFlagsToSet(&flags, &direct), 1);
    EXPECT_EQ(set.words[0], direct.words[0]);
    EXPECT_EQ(set.words[1], direct.words[1]);
    EXPECT_NE(set.words[0] | set.words[1], 0u);
}

}  // namespace
