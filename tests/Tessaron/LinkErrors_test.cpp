// Error numbers, their messages in every text form, and error recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "LinkTestSupport.h"
#include "TSLinkErrors.h"
#include "tessaron.h"

namespace {

// Fixture that gives a test its own environment. TearDown destroys the environment but closes no
// links, so a test closes what it opened before it returns.
class LinkErrors : public ::testing::Test {
protected:
    void SetUp() override { environment = TSCreateEnvironment(nullptr); ASSERT_NE(environment, nullptr); }
    void TearDown() override { TSDestroyEnvironment(environment); }
    // Two connected in-process links.
    void pair(TSLINK* link, TSLINK* peer) { ASSERT_TRUE(openInProcessPair(environment, link, peer)); }
    TSENV environment = nullptr;
};

// Numbers with a row give that row's text, -1 has a text of its own, and a number without one,
// such as 28 or 999, is composed as "Error N". The smallest int is spelled -2147483647 - 1 because
// 2147483648 does not fit an int literal.
TEST_F(LinkErrors, MessagesAreTheExactTexts) {
    struct Case {
        int number;
        const char* text;
    } cases[] = {
        {0, "No Tessaron problem encountered."},
        {1, "Tessaron connection was lost."},
        {10, "Deferred Tessaron connection is still unconnected."},
        {11, "Connected Tessaron program has closed the link, but there might still be data underway."},
        {36, "Tessaron executable launch unsupported."},
        {37, "Cannot launch Tessaron program again from the same file"},
        {47, "Tessaron encountered invalid character data in given character encoding."},
        {58, "Function received NULL or incorrect argument"},
        {65, "DNS Service discovery mechanism not connected"},
        {-1, "Unknown Tessaron problem encountered."},
        {999, "Error 999"},
        {28, "Error 28"},
        {-2147483647 - 1, "Error -2147483648"},
        {2147483647, "Error 2147483647"},
    };
    for (const Case& c : cases) {
        TSLINK link = bareLink(environment, c.number);
        EXPECT_STREQ(TSErrorMessage(link), c.text) << c.number;
        int length = -1;
        EXPECT_STREQ(TSErrorMessageUTF8(link, &length), c.text);
        EXPECT_EQ(length, static_cast<int>(std::strlen(c.text)));
        TSCloseLink(link);
    }
    // Every row has a distinct number and ends the table with an empty row.
    int rows = 0;
    // EXPECT_EQ on two char pointers compares addresses, so the lookup must return this very row's
    // message. Two rows sharing a number but holding different texts could not both pass.
    for (const TSLinkErrorRow* row = TSLinkErrorRows; row->message != nullptr; ++row, ++rows)
        EXPECT_EQ(TSLinkErrorRowText(row->number), row->message);
    // Pins the table's size, so adding or dropping a row means changing this count too.
    EXPECT_EQ(rows, 52);
}

TEST_F(LinkErrors, WideFormsMatchPythonsEncoder) {
    TSLINK link = bareLink(environment, 0);
    const char* text = TSErrorMessage(link);
    std::string python = runCapture(
        {"python3", "-c",
         "import sys; s=sys.argv[1]; print(len(s.encode('utf-16'))//2, len(s.encode('utf-16-le'))//2,"
         " len(s.encode('utf-32'))//4)",
         text});
    int utf16 = 0, ucs2 = 0, utf32 = 0;
    ASSERT_EQ(std::sscanf(python.c_str(), "%d %d %d", &utf16, &ucs2, &utf32), 3) << python;

    int count = 0;
    const unsigned short* units = TSErrorMessageUTF16(link, &count);
    ASSERT_NE(units, nullptr);
    // The message has 32 characters and the byte-order mark makes 33. UTF-32 counts the mark as
    // well, while UCS-2 has none and starts at the N.
    EXPECT_EQ(count, 33);
    EXPECT_EQ(count, utf16);
    EXPECT_EQ(units[0], 0xFEFF);
    EXPECT_EQ(units[1], 'N');
    TSReleaseErrorMessageUTF16(link, units);

    units = TSErrorMessageUCS2(link, &count);
    EXPECT_EQ(count, ucs2);
    EXPECT_EQ(units[0], 'N');
    TSReleaseErrorMessageUCS2(link, units);

    const unsigned int* wide = TSErrorMessageUTF32(link, &count);
    EXPECT_EQ(count, utf32);
    EXPECT_EQ(wide[0], 0xFEFFu);
    TSReleaseErrorMessageUTF32(link, wide);
    TSCloseLink(link);
}

TEST_F(LinkErrors, RecoveryKeepsLostConnectionsAndClearsTheRest) {
    struct Case {
        int before;
        int result;
        int after;
    } cases[] = {
        {0, 1, 0}, {3, 1, 0}, {11, 1, 0}, {999, 1, 0},
        {1, 0, 1}, {9, 0, 9},
        {10, 0, 10},  // a deferred link is completed, never forgotten
    };
    for (const Case& c : cases) {
        TSLINK link = bareLink(environment, c.before);
        EXPECT_EQ(TSRecoverFromError(link), c.result) << c.before;
        EXPECT_EQ(TSGetErrorCode(link), c.after) << c.before;
        TSCloseLink(link);
    }
}

// A put that fails once some of its bytes are on the link leaves a stream
// that no later put can continue: its error stays. One that fails before
// placing anything is cleared as before.
TEST_F(LinkErrors, APutThatFailedPartWayLeavesALinkThatCannotBeRecovered) {
    TSLINK link = nullptr, peer = nullptr;
    pair(&link, &peer);
    ASSERT_FALSE(HasFatalFailure());
    const unsigned char x = 'x';
    EXPECT_EQ(TSPutTokenBytes(link, &x, 1), 0) << "bytes of no token";
    EXPECT_EQ(TSGetErrorCode(link), 5);
    // Error 5 came before a byte was placed, so the stream is still whole and recovery succeeds.
    EXPECT_EQ(TSRecoverFromError(link), 1);

    // With the reader gone, a 1 MiB string cannot be delivered whole, which leaves the token cut
    // short on the link. The exact error number is not fixed here, just that recovery returns 0
    // and keeps it.
    TSCloseLink(peer);
    const std::string text(1u << 20, 'p');
    EXPECT_EQ(TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()), int(text.size())), 0);
    const int error = TSGetErrorCode(link);
    EXPECT_NE(error, 0);
    EXPECT_EQ(TSRecoverFromError(link), 0);
    EXPECT_EQ(TSGetErrorCode(link), error);
    EXPECT_EQ(TSPutInteger32(link, 7), 0);
    TSCloseLink(link);
}

// The first error is the one kept: 22 is refused while 11 stands, and a link at 0 accepts 23.
TEST_F(LinkErrors, SetErrorCodeOnlyIntoAHealthyLink) {
    TSLINK link = bareLink(environment, 11);
    EXPECT_EQ(TSSetErrorCode(link, 22), 0);
    EXPECT_EQ(TSGetErrorCode(link), 11);
    TSCloseLink(link);
    link = bareLink(environment, 0);
    EXPECT_EQ(TSSetErrorCode(link, 23), 1);
    EXPECT_EQ(TSGetErrorCode(link), 23);
    TSCloseLink(link);
}

TEST(LinkErrorText, ComposedTextsBelongToTheirThread) {
    // Two threads composing "Error N" at once each read back their own number.
    auto compose = [](int base, bool* ok) {
        // The ranges 100000 to 119999 and -900000 to -880001 do not overlap, so a text composed by
        // the other thread can't match by chance.
        for (int i = 0; i < 20000; ++i) {
            int number = base + i;
            std::string expected = "Error " + std::to_string(number);
            if (expected != TSErrorText(number))
                *ok = false;
        }
    };
    // Each flag is written by one thread and read after both joins, so it needs no atomic.
    bool first = true, second = true;
    std::thread a(compose, 100000, &first);
    std::thread b(compose, -900000, &second);
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

}  // namespace
