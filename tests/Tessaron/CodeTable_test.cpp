// Code tables: the packet heads and error messages by number and by text,
// the lookups over rows of other sizes, and the environment's two tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "TSCodeTable.h"
#include "TSEnvironment.h"
#include "tessaron.h"

namespace {

// Runs one lookup at three levels: on a created table, over a bare row array whose row size the
// caller gives, and through an environment's error messages. A miss gives null from the text and
// row lookups and 0 from the number lookup, while the environment's lookup makes up a text such as
// "Error 999". orNull turns a null text into "(null)", so that two C strings are compared by
// content and a missing one still prints.
std::string orNull(const char* text) { return text != nullptr ? text : "(null)"; }

TEST(CodeTable, LookupsBothWays) {
    ts_code_table* heads = ts_code_table_create(kTSCodeTablePacketHeads, std::malloc, std::free);
    ts_code_table* errors = ts_code_table_create(kTSCodeTableErrors, std::malloc, std::free);
    ASSERT_NE(heads, nullptr);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(heads->kind, 131);
    EXPECT_EQ(errors->kind, 130);
    EXPECT_EQ(sizeof(ts_code_table), 32u);
    EXPECT_EQ(sizeof(ts_code_row), 16u);

    struct ByName {
        const char* name;
        std::int64_t number;
    } names[] = {
        {"ReturnPacket", 3}, {"TextPacket", 2},  {"Enter", 14},      {"EnterTextPacket", 14},
        {"ErrorPacket", 10}, {"SyntaxPacket", 10}, {"EndDialogPacket", 20},
        {"ReturnPacketX", 0}, {"returnpacket", 0}, {"", 0},  // exact and case-sensitive
    };
    for (const ByName& c : names) {
        EXPECT_EQ(ts_code_table_number(heads, c.name), c.number) << c.name;
        const ts_code_row* row = ts_code_table_row(heads, c.name);
        // The number lookup returns 0 for a miss and the row lookup returns null, so null is
        // mapped to 0 here. The errors table has a row numbered 0, so there only the row lookup
        // tells a miss from a match.
        EXPECT_EQ(row != nullptr ? row->number : 0, c.number) << c.name;
    }
    // Numbers may repeat within a table: ErrorPacket and SyntaxPacket both have 10, and looking 10
    // up gives SyntaxPacket, so reordering those rows would change the answer.
    struct ByNumber {
        const ts_code_table* table;
        std::int64_t number;
        const char* text;  // the first row with the number
    } numbers[] = {
        {heads, 14, "Enter"},
        {heads, 10, "SyntaxPacket"},
        {heads, 0, nullptr},
        {errors, 0, "No Tessaron problem encountered."},
        {errors, 11, "Connected Tessaron program has closed the link, but there might still be data underway."},
        {errors, -1, "Unknown Tessaron problem encountered."},
        {errors, 999, nullptr},
        {errors, 12, nullptr},
    };
    for (const ByNumber& c : numbers)
        EXPECT_EQ(orNull(ts_code_table_text(c.table, c.number)), orNull(c.text)) << c.number;
    EXPECT_EQ(ts_code_table_number(errors, "TSPut out of sequence."), 5);
    EXPECT_EQ(ts_code_table_number(heads, nullptr), 0);

    ts_code_table_release(heads);
    ts_code_table_release(errors);
    ts_code_table_release(nullptr);
    EXPECT_EQ(ts_code_table_text(nullptr, 3), nullptr);
    EXPECT_EQ(ts_code_table_number(nullptr, "ReturnPacket"), 0);
}

TEST(CodeTable, OnlyTheTwoKindsAndNothingWithoutMemory) {
    // 129 and 132 lie just outside the accepted kinds 130 and 131, so both edges of the range are
    // tested.
    EXPECT_EQ(ts_code_table_create(129, std::malloc, std::free), nullptr);
    EXPECT_EQ(ts_code_table_create(132, std::malloc, std::free), nullptr);
    EXPECT_EQ(ts_code_table_create(131, nullptr, std::free), nullptr);
    EXPECT_EQ(ts_code_table_create(131, [](std::size_t) -> void* { return nullptr; }, std::free), nullptr);

    // The table goes back through the free function it was made with.
    static std::atomic<int> freed{0};
    // A lambda that captures nothing converts to a plain function pointer; it can still reach the
    // counter because that is static.
    ts_code_table* table = ts_code_table_create(130, std::malloc, [](void* block) {
        ++freed;
        std::free(block);
    });
    ts_code_table_release(table);
    EXPECT_EQ(freed.load(), 1);
}

TEST(CodeTable, RowsOfAnotherSize) {
    struct Wide {
        const char* text;
        std::int64_t number;
        double extra;
    };
    // Wide begins with the fields of a row, text then number, and its extra field makes the step
    // between rows larger. The search gets no row count, so the row with the null text ends it.
    const Wide rows[] = {{"one", 1, 0.5}, {"two", 2, 1.5}, {"deux", 2, 2.5}, {nullptr, 0, 0}};
    EXPECT_EQ(orNull(ts_code_rows_text(rows, sizeof(Wide), 2)), "two");
    EXPECT_EQ(ts_code_rows_number(rows, sizeof(Wide), "deux"), 2);
    EXPECT_EQ(ts_code_rows_number(rows, sizeof(Wide), "three"), 0);
    EXPECT_EQ(ts_code_rows_row(rows, sizeof(Wide), "two"), &rows[1]);
    EXPECT_EQ(ts_code_rows_row(rows, 4, "two"), nullptr);  // too small to hold a row
}

TEST(CodeTable, TheEnvironmentLooksMessagesUpInItsTable) {
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    ASSERT_NE(environment->errorTable, nullptr);
    EXPECT_EQ(environment->packetHeadTable->kind, 131);
    EXPECT_EQ(orNull(ts_lookup_error_message(environment, 23)), "TSNextPacket read in an unknown packet head.");
    EXPECT_EQ(orNull(ts_lookup_error_message(environment, 999)), "Error 999");
    EXPECT_EQ(orNull(ts_lookup_error_message(environment, -7)), "Error -7");
    EXPECT_EQ(ts_lookup_error_message(nullptr, 0), nullptr);
    TSDestroyEnvironment(environment);
}

}  // namespace
