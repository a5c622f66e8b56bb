// The yield record through its selector calls, the call helpers and the
// callback "objects".
#include <gtest/gtest.h>

#include <cstdint>

#include "tessaron.h"

namespace {

// Checks the yield record through its numbered selectors, 1 for the timeout, 2 for the count and 3
// for the kind, then the helpers that call a yield function or message handler. The record is
// prepared and initialised before use, and its state carries over from one table row to the next.
// Sizes travel both ways: the caller states one and may get a corrected one back.
TEST(YieldParameters, SetAndGetBySelector) {
    TSYieldRecord record{};
    TSYieldRecordPrepare(&record);
    EXPECT_EQ(record.header, 1);
    // The 4 is the kind, which selector 3 gives back below.
    TSYieldRecordInit(&record, 4);

    // Rows run in order on one record, so a refused call must leave the earlier values: the 30
    // with size 4 is rejected and the timeout stays 12. A set needs exactly 8 bytes; 16 is refused
    // too.
    struct Set {
        int selector;
        std::uint64_t value;
        long size;
        int result;
        long sizeAfter;
        std::uint64_t timeout, count;  // the record afterwards
    } sets[] = {
        {1, 1000, 8, 1, 8, 600, 0},  // capped
        {1, 12, 8, 1, 8, 12, 0},
        {2, 5, 8, 1, 8, 12, 5},
        {1, 30, 4, 0, 8, 12, 5},    // wrong size: told the right one
        {2, 9, 16, 0, 8, 12, 5},
        {3, 7, 8, 0, 8, 12, 5},     // the kind is read-only
        {0, 7, 8, 0, 8, 12, 5},
    };
    for (const Set& c : sets) {
        long size = c.size;
        EXPECT_EQ(TSSetYieldParameter(&record, c.selector, &c.value, &size), c.result) << c.selector << "/" << c.size;
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(TSYieldRecordGetTimeout(&record), c.timeout);
        EXPECT_EQ(TSYieldRecordGetCount(&record), c.count);
    }

    // A get is more lenient than a set: a size of 16 is accepted and corrected to 8, while 4 is
    // refused and the value left alone.
    struct Get {
        int selector;
        long size;
        int result;
        std::uint64_t value;
    } gets[] = {
        {1, 8, 1, 12}, {2, 8, 1, 5}, {3, 16, 1, 4}, {3, 4, 0, 0xdead}, {4, 8, 0, 0xdead},
    };
    for (const Get& c : gets) {
        // The second word is a guard that shows any write beyond the first 8 bytes.
        std::uint64_t value[2] = {0xdead, 0xdead};
        long size = c.size;
        EXPECT_EQ(TSGetYieldParameter(&record, c.selector, value, &size), c.result) << c.selector;
        EXPECT_EQ(value[0], c.value) << c.selector;
        EXPECT_EQ(value[1], 0xdeadu);  // never more than 8 bytes
        // Selector 4 does not exist, so no correct size is expected for it.
        if (c.selector <= 3) {
            EXPECT_EQ(size, 8);
        }
    }
    std::uint64_t value = 1;
    long size = 8;
    // A null record, value or size makes the call return 0.
    EXPECT_EQ(TSSetYieldParameter(nullptr, 1, &value, &size), 0);
    EXPECT_EQ(TSSetYieldParameter(&record, 1, nullptr, &size), 0);
    EXPECT_EQ(TSGetYieldParameter(&record, 1, &value, nullptr), 0);
    EXPECT_EQ(TSYieldRecordGetTimeout(nullptr), 0u);
    TSYieldRecordDone(&record);
}

// Lambdas passed as plain function pointers cannot capture, so they leave what they received here.
int lastCode = 0, lastArgument = 0;
void* lastCookie = nullptr;

TEST(YieldParameters, CallHelpersAndCallbackObjects) {
    TSYieldFunction backOut = TSCreateYieldFunction([](void* cookie, TSYieldRecord*) -> int {
        lastCookie = cookie;
        return 0x10002;  // only the low 16 bits count
    });
    TSYieldRecord record{};
    TSYieldRecordInit(&record, 2);
    int cookie = 0;
    EXPECT_EQ(TSCallYieldFunction(backOut, &cookie, &record), 2);
    EXPECT_EQ(TSCallYieldFunction(nullptr, &cookie, &record), 0);
    EXPECT_EQ(TSYieldRecordGetCount(&record), 2u);  // both calls counted
    EXPECT_EQ(lastCookie, &cookie);
    TSDestroyYieldFunction(backOut);

    TSMessageHandler handler = TSCreateMessageHandler([](void*, int code, int argument) {
        lastCode = code;
        lastArgument = argument;
    });
    // The argument has bit 32 set as well; the handler takes an int and must see only the low
    // part, 100.
    TSCallMessageHandler(handler, nullptr, 8, (std::int64_t(1) << 32) | 100);
    EXPECT_EQ(lastCode, 8);
    EXPECT_EQ(lastArgument, 100);
    TSDestroyMessageHandler(handler);

    TSAlertFunction alert = [](TSENV, const char*) { return 1; };
    // Creating one of these callbacks returns the pointer passed in, and null stays null.
    EXPECT_EQ(TSCreateAlertFunction(alert), alert);
    TSInteractFunction interact = [](TSENV, int) { return 0; };
    EXPECT_EQ(TSCreateInteractFunction(interact), interact);
    EXPECT_EQ(TSCreateRequestFunction(nullptr), nullptr);
    EXPECT_EQ(TSCreateConfirmFunction(nullptr), nullptr);
    EXPECT_EQ(TSCreateRequestArgvFunction(nullptr), nullptr);
}

}  // namespace
