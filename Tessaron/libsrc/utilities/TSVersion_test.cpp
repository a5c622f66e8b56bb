/*
 * Checks the printed form and equality of versions, then the ordering of TSString and its refusal
 * of null.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "TSStdAllocator.h"
#include "TSVersion.h"

TEST(TSVersion, PrintsItsThreeNumbers) {
    std::ostringstream out;
    // 4294967295 is the largest 32-bit unsigned value; a conversion to signed int while printing
    // would show -1.
    out << TSIntraProcessVersion() << ' ' << TSTCPIPVersion() << ' ' << TSVersion(4294967295u, 0, 12);
    EXPECT_EQ(out.str(), "1.0.0 3.0.0 4294967295.0.12");
    EXPECT_EQ(TSVersion(3, 0, 0), TSTCPIPVersion());
}

TEST(TSString, ComparesBytewiseAndRefusesANullText) {
    EXPECT_LT(TSString("ab"), TSString("abc"));
    EXPECT_LT(TSString("abc"), TSString("abd"));
    EXPECT_LT(TSString("\x7f"), TSString("\x80"));  // bytes compare unsigned
    const char* none = nullptr;
    EXPECT_THROW(TSString{none}, std::logic_error);
}
