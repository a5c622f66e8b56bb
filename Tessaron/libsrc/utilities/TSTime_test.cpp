/*
 * Tests TSTime's arithmetic, comparisons, stream output, clock reading and sleep. Values are built
 * from a seconds and microseconds pair, and results are checked through both parts, so a wrong
 * carry shows up. Operations that would go below zero run inside a helper that turns the exception
 * into its code.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <functional>

#include <sstream>

#include "TSException.h"
#include "TSTime.h"

namespace {

TSTime at(std::uint64_t seconds, std::uint64_t micro) { return TSTime(seconds * 1000000 + micro); }

void expectTime(const TSTime& t, std::uint64_t seconds, std::uint64_t micro) {
    EXPECT_EQ(t.seconds(), seconds);
    EXPECT_EQ(t.microseconds(), micro);
}

// Gives 0 when nothing is thrown, so a missing refusal fails the comparison with 22; exceptions of
// other types pass through and fail the test.
int negativeCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const TSException& failure) {
        EXPECT_EQ(failure.message(), "Negative time values not allowed.");
        return failure.code();
    }
    return 0;
}

}  // namespace

TEST(TSTime, ArithmeticCarriesAndBorrows) {
    expectTime(TSTime(1000000ul), 1, 0);
    expectTime(TSTime(999999ul), 0, 999999);

    TSTime difference = at(2, 300000);
    difference -= at(1, 800000);
    expectTime(difference, 0, 500000);
    EXPECT_EQ(difference.inMicroseconds(), 500000u);

    TSTime sum = at(0, 999999);
    sum += at(0, 1);
    expectTime(sum, 1, 0);
    --sum;
    expectTime(sum, 0, 999999);
    ++sum;
    expectTime(sum, 1, 0);

    TSTime product = at(1, 500000);
    // Both operands count as seconds: 1.5 times 2 gives 3 s, not the raw product of the
    // microsecond counts.
    product *= at(2, 0);
    expectTime(product, 3, 0);
    TSTime quotient = at(1, 500000);
    // The plain number is microseconds, so this is 1.5 s / 4 s = 0.375.
    quotient /= 4000000;
    expectTime(quotient, 0, 375000);

    TSTime equal = at(5, 5);
    equal -= at(5, 5);
    expectTime(equal, 0, 0);
}

TEST(TSTime, NegativeResultsAreRefusedAndChangeNothing) {
    TSTime early = at(1, 0);
    EXPECT_EQ(negativeCode([&] { early -= at(1, 1); }), 22);
    expectTime(early, 1, 0);
    EXPECT_EQ(negativeCode([&] { early -= 2000000; }), 22);
    TSTime zero(0ul);
    EXPECT_EQ(negativeCode([&] { --zero; }), 22);
    expectTime(zero, 0, 0);
}

TEST(TSTime, ComparesWithTimesAndCounts) {
    TSTime t = at(2, 500000);
    EXPECT_TRUE(t == 2500000);
    EXPECT_FALSE(at(2, 499999) == 2500000);
    EXPECT_TRUE(at(2, 499999) < 2500000);
    EXPECT_TRUE(t <= t);
    EXPECT_TRUE(at(3, 0) > t);
    EXPECT_TRUE(at(3, 0) >= 2500000);
    std::ostringstream out;
    out << at(3, 50);
    // Microseconds print without zero padding, and a space follows.
    EXPECT_EQ(out.str(), "3:50 ");
}

TEST(TSTime, ClockAndSleep) {
    timeval before{};
    gettimeofday(&before, nullptr);
    TSTime now;
    EXPECT_GE(now.seconds(), std::uint64_t(before.tv_sec));
    // The second may turn between the two clock readings.
    EXPECT_LE(now.seconds(), std::uint64_t(before.tv_sec) + 1);
    EXPECT_EQ(TSTime::sleepMicroseconds(0), 0);
    TSTime start;
    EXPECT_EQ(TSTime::sleepMicroseconds(20000), 0);
    TSTime later;
    later -= start;
    // Leaves 1 ms of slack below the 20 ms asked for.
    EXPECT_GE(later.inMicroseconds(), 19000u);
}
