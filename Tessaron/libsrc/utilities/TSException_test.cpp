/*
 * Checks the exception classes through their public behaviour: the exact streamed text, the fields
 * after copying, and what the throw macro records. The expected strings fix the order of the
 * fields and the final newline, so a change to the output format shows up here first.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "TSException.h"

TEST(TSException, TextPutsErrnoBeforeCodeAndEndsWithANewline) {
    struct Case {
        TSException exception;
        const char* text;
    };
    const Case cases[] = {
        {TSException("", "", 0, 1, 0), "Tessaron Exception(:0,0,1): \n"},
        {TSException("Fwrite error.", "utilities/TSFileHandle.cpp", 42, 4, 5),
         "Tessaron Exception(utilities/TSFileHandle.cpp:42,5,4): Fwrite error.\n"},
        // A negative line shows as its unsigned 32-bit value.
        {TSException(TSString("m"), TSString("p"), -1, 3, 0), "Tessaron Exception(p:4294967295,0,3): m\n"},
    };
    for (const auto& one : cases) {
        // A fresh stream for each case, so that every comparison sees one exception's text alone.
        std::ostringstream out;
        out << one.exception;
        EXPECT_EQ(out.str(), one.text);
    }
}

TEST(TSException, CarriesItsFieldsAndCopiesOutliveTheOriginal) {
    TSException* original = new TSException(TSString(40, 'm'), "src.cpp", 9, 22, 11);
    TSException copy(*original);
    // Deleted before the copy is read, so the checks below cannot lean on the original's storage.
    delete original;
    EXPECT_EQ(copy.message(), TSString(40, 'm'));
    EXPECT_EQ(copy.sourcePath(), "src.cpp");
    EXPECT_EQ(copy.line(), 9);
    EXPECT_EQ(copy.code(), 22);
    EXPECT_EQ(copy.errnoValue(), 11);
    TSExceptionMessage empty;
    EXPECT_EQ(empty.code(), 1);
    EXPECT_EQ(empty.line(), 0);
}

TEST(TSException, ThrowMacroRecordsTheThrowSite) {
    try {
        TS_THROW("Negative time values not allowed.", 22, 0);
    } catch (const TSException& caught) {
        EXPECT_EQ(caught.code(), 22);
        EXPECT_EQ(caught.sourcePath(), "utilities/TSException_test.cpp");
        // Only the sign is checked, so adding lines above does not break the test.
        EXPECT_GT(caught.line(), 0);
        // Rethrown as a new exception with the same content.
        TSException again(caught.content());
        EXPECT_EQ(again.message(), "Negative time values not allowed.");
        // Leaves before the FAIL below, which is reached only when nothing was thrown.
        return;
    }
    FAIL() << "nothing thrown";
}
