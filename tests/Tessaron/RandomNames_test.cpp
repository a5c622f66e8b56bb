// Generated names (links, segments, sync objects, record files) cannot be
// worked out from what every local user can see: the process id and the
// time that seed the C generator.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TSRandomString.h"

namespace {

// What a name of n characters was when it was drawn with rand() after
// srand(seed): the name another user could compute in advance.
std::string nameFromTheSeed(unsigned seed, std::size_t n) {
    std::srand(seed);
    std::string name;
    for (std::size_t i = 0; i < n; ++i)
        name += TSRandomString::alphabet()[std::rand() & 31];
    return name;
}

}  // namespace

TEST(TSRandomString, NamesDoNotFollowFromTheSeed) {
    // The front end's seed: the process id times the time in seconds.
    const unsigned seed = 4242u * 1765000000u;
    for (std::size_t length : {5u, 6u, 20u}) {
        SCOPED_TRACE(length);
        const std::string predicted = nameFromTheSeed(seed, length);
        std::srand(seed);
        const std::string first = TSRandomString(length).characters();
        std::srand(seed);
        const std::string second = TSRandomString(length).characters();
        // Two processes that start with the same seed draw different names,
        // and neither is the one the seed gives.
        EXPECT_NE(first, second);
        EXPECT_NE(first, predicted);
        EXPECT_NE(second, predicted);
    }
}

// Everything else that draws from rand() (temporary files, nonces, the
// random integers) sees the same sequence for a seed as before: drawing a
// name takes nothing from it.
TEST(TSRandomString, DrawingANameLeavesTheCGeneratorsSequence) {
    std::srand(7);
    const int expected[3] = {std::rand(), std::rand(), std::rand()};
    std::srand(7);
    (void)TSRandomString(20);
    EXPECT_EQ(TSRandomObject::randomInteger(), expected[0]);
    (void)TSRandomString(5);
    EXPECT_EQ(std::rand(), expected[1]);
    EXPECT_EQ(std::rand(), expected[2]);
}
