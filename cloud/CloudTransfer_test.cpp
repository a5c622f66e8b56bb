/*
 * Exercises the parts of a transfer that need no network: the error lines, the answer buffer, the
 * progress line and the status classes. The buffer's write callback is called directly, with size
 * and count as libcurl would pass them, so the limit can be set to a few bytes. The expected texts
 * are exact, because users see them as they stand.
 */
#include "CloudTransfer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(TransferError, LinePerCodeGroup) {
    // The number in front tells codes with the same wording apart: 6 and 1 point to the address,
    // 60 and 77 to the certificates, and 7 and 63 get the general text.
    const struct { int code; const char* line; } cases[] = {
        {6, "(6) Unable to connect with provided URL."},
        {1, "(1) Unable to connect with provided URL."},
        {60, "(60) Unable to connect using found SSL certificates."},
        {77, "(77) Unable to connect using found SSL certificates."},
        {7, "(7) Unable to connect."},
        {63, "(63) Unable to connect."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transferErrorLine(c.code), c.line);
    }
}

TEST(TransferError, StoppedByTheClientWasAlreadyReported) {
    EXPECT_EQ(transferErrorLine(kTransferStoppedByClient), "");
}

TEST(AnswerBuffer, StopsAtItsLimit) {
    CloudAnswerBuffer buffer;
    buffer.limit = 10;
    char data[] = "0123456789ab";
    EXPECT_EQ(collectResponseBytes(data, 1, 6, &buffer), 6u);
    EXPECT_EQ(collectResponseBytes(data, 1, 4, &buffer), 4u);  // exactly the limit
    EXPECT_FALSE(buffer.overflowed);
    EXPECT_EQ(collectResponseBytes(data, 1, 1, &buffer), 0u);  // one byte past it
    EXPECT_TRUE(buffer.overflowed);
    // Each call starts again at the first character of data, so the six and four stored bytes read
    // 012345 and 0123; the refused byte left no trace.
    EXPECT_EQ(buffer.text, "0123450123");
    CloudAnswerBuffer huge;
    // The array holds 13 bytes, so the refusal must come before anything is read from it.
    EXPECT_EQ(collectResponseBytes(data, SIZE_MAX / 2, 3, &huge), 0u);  // a product past SIZE_MAX
    EXPECT_TRUE(huge.overflowed);
    EXPECT_EQ(huge.text, "");
}

TEST(DownloadProgress, Line) {
    // Half of the total fills 15 of the 30 marks. The percentage is padded to three places, so the
    // bar starts in the same column from 0% to 100%.
    EXPECT_EQ(formatDownloadProgress(1024, 512), " 50% [" + std::string(15, '=') + std::string(15, ' ') + "] 512/1024");
    EXPECT_EQ(formatDownloadProgress(1024, 1024), "100% [" + std::string(30, '=') + "] 1024/1024");
    EXPECT_EQ(formatDownloadProgress(1024, 0), "  0% [" + std::string(30, ' ') + "] 0/1024");
    EXPECT_EQ(formatDownloadProgress(0, 10), "");
    EXPECT_EQ(formatDownloadProgress(-1, 10), "");
    // More than announced: the bar stays 30 marks wide.
    EXPECT_EQ(formatDownloadProgress(100, 150), "150% [" + std::string(30, '=') + "] 150/100");
    // Halves round away from zero: 1/60 of 30 marks is half a mark.
    EXPECT_EQ(formatDownloadProgress(60, 1).substr(0, 7), "  2% [=");
}

TEST(Transfer, StatusClasses) {
    EXPECT_TRUE(isSuccessStatus(200));
    EXPECT_TRUE(isSuccessStatus(204));
    // transferHttpStatus gives 0 when there is no status, which must not pass for success.
    EXPECT_FALSE(isSuccessStatus(0));
    EXPECT_FALSE(isSuccessStatus(302));
    EXPECT_FALSE(isSuccessStatus(404));
    EXPECT_FALSE(isSuccessStatus(500));
}

} // namespace
