/*
 * Runs 2000 stress rounds, 16000 baton passes, reporting the first failure's text.
 */
#include <gtest/gtest.h>

#include "FoundationStress.h"

TEST(FoundationStress, EightThreadsShareAPoolAStateAndARingOfConditions) {
    EXPECT_EQ(foundation_test::runFoundationStress(2000), "");
}
