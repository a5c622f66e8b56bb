// Typed value lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "TSValueList.h"
#include "tessaron.h"

namespace {

// Takes value lists through their whole life: push under a numeric kind, walk, remove, pop,
// dispose. A push goes to the head, and the list keeps its own reading position, so each new walk
// starts with a rewind. Results come back twice, as a return value and in an error word, and the
// tests check how the two relate. The caller supplies the allocation functions, which also lets a
// test make a push fail.
TEST(ValueList, KindsStoreAndGiveBackTheirValues) {
    TSValueList* list = TSNewValueList(std::malloc, std::free);
    int error = -1;
    std::int16_t s16 = -7;
    std::int32_t s32 = 123456;
    std::int64_t s64 = -1234567890123;
    unsigned char byte = 0xAB;
    // Sixteen different bytes, 0, 3, 6 up to 45, so a short or shifted copy shows in the
    // comparison.
    unsigned char wide[16];
    for (int i = 0; i < 16; ++i)
        wide[i] = static_cast<unsigned char>(i * 3);
    int borrowed = 5;
    // A successful push returns the new count, hence 1 to 9 below. The number kinds, the single
    // byte and the 16 bytes have their size from the kind and are pushed with length 0.
    EXPECT_EQ(TSValueListPush(list, 0, &s16, 0, &error), 1);
    EXPECT_EQ(TSValueListPush(list, 10, &s32, 0, &error), 2);
    EXPECT_EQ(TSValueListPush(list, 19, &s64, 0, &error), 3);
    EXPECT_EQ(TSValueListPush(list, 13, &byte, 0, &error), 4);
    EXPECT_EQ(TSValueListPush(list, 12, wide, 0, &error), 5);
    EXPECT_EQ(TSValueListPush(list, 15, "abc", 3, &error), 6);
    EXPECT_EQ(TSValueListPush(list, 17, "hello", 5, &error), 7);
    // Kind 18 stores the pointer itself; the walk must give back this very address.
    EXPECT_EQ(TSValueListPush(list, 18, &borrowed, 4, &error), 8);
    EXPECT_EQ(TSValueListPush(list, 8, nullptr, 0, &error), 9);
    EXPECT_EQ(error, 0);

    TSValueListRewind(list);
    short kind;
    long length;
    // Last pushed first.
    EXPECT_EQ(TSValueListNext(list, &kind, &length, &error), nullptr);
    // The value of kind 8 is null, so a null return alone does not mean the end of the list.
    EXPECT_EQ(kind, 8);
    EXPECT_EQ(TSValueListNext(list, &kind, &length, &error), &borrowed);
    const char* text = static_cast<const char*>(TSValueListNext(list, &kind, &length, &error));
    EXPECT_EQ(length, 5);
    // Six bytes for a length of 5: kind 17 keeps a terminating zero that the length leaves out.
    EXPECT_EQ(std::memcmp(text, "hello", 6), 0);
    EXPECT_EQ(std::memcmp(TSValueListNext(list, &kind, &length, &error), "abc", 3), 0);
    EXPECT_EQ(std::memcmp(TSValueListNext(list, &kind, &length, &error), wide, 16), 0);
    EXPECT_EQ(*static_cast<unsigned char*>(TSValueListNext(list, &kind, &length, &error)), byte);
    EXPECT_EQ(*static_cast<std::int64_t*>(TSValueListNext(list, &kind, &length, &error)), s64);
    EXPECT_EQ(*static_cast<std::int32_t*>(TSValueListNext(list, &kind, &length, &error)), s32);
    EXPECT_EQ(*static_cast<std::int16_t*>(TSValueListNext(list, &kind, &length, &error)), s16);
    EXPECT_EQ(TSValueListNext(list, &kind, &length, &error), nullptr);
    // Stepping past the oldest value gives null and error 3, which tells it from the null value
    // above.
    EXPECT_EQ(error, 3);
    TSValueListRewind(list);
    EXPECT_EQ(TSValueListNextNode(list, &error) != nullptr, true);
    TSDisposeValueList(list);  // LeakSanitizer checks the blocks went; the borrowed one stays
    EXPECT_EQ(borrowed, 5);
}

TEST(ValueList, RemovingKeepsOrderAndHead) {
    TSValueList* list = TSNewValueList(std::malloc, std::free);
    int error;
    for (const char* t : {"A", "B", "C"})
        TSValueListPush(list, 17, t, 1, &error);
    // The list is C, B, A; find B's value address and remove it.
    TSValueListRewind(list);
    short kind;
    long length;
    void* c = TSValueListNext(list, &kind, &length, &error);
    void* b = TSValueListNext(list, &kind, &length, &error);
    // Removal finds the entry by its kind and the address that the walk returned, and gives the
    // count left.
    EXPECT_EQ(TSValueListRemove(list, 17, b), 2);
    TSValueListRewind(list);
    EXPECT_STREQ(static_cast<char*>(TSValueListNext(list, &kind, &length, &error)), "C");
    EXPECT_STREQ(static_cast<char*>(TSValueListNext(list, &kind, &length, &error)), "A");
    // C is the first entry, so the list must now begin at A.
    EXPECT_EQ(TSValueListRemove(list, 17, c), 1);
    TSValueListRewind(list);
    EXPECT_STREQ(static_cast<char*>(TSValueListNext(list, &kind, &length, &error)), "A");
    // Popping the last gives the count left, not a pointer into freed storage.
    EXPECT_EQ(TSValueListPopLast(list, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(TSValueListCount(list), 0);
    TSDisposeValueList(list);
}

TEST(ValueList, ErrorWordsAndAKeptRecord) {
    int error = 0;
    // Given an error word, a push on a null list returns the error code 1, which looks just like a
    // count of 1; only the error word tells them apart.
    EXPECT_EQ(TSValueListPush(nullptr, 17, "x", 1, &error), 1);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(TSValueListPush(nullptr, 17, "x", 1, nullptr), 0);
    EXPECT_EQ(TSValueListPopLast(nullptr, &error), 0);
    EXPECT_EQ(error, 1);
    TSValueListNext(nullptr, nullptr, nullptr, &error);
    EXPECT_EQ(error, 1);
    TSValueListNextNode(nullptr, &error);
    EXPECT_EQ(error, 1);

    auto failing = [](size_t) -> void* { return nullptr; };
    TSValueList* list = TSNewValueList(std::malloc, std::free);
    // Swapped in after creation, so the list itself exists and only the push runs out of memory.
    list->allocate = failing;
    EXPECT_EQ(TSValueListPush(list, 17, "x", 1, &error), 2);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(TSValueListCount(list), 0);
    list->allocate = std::malloc;
    // An empty list has its own code, 100, not the 3 of a finished walk.
    TSValueListNextNode(list, &error);
    EXPECT_EQ(error, 100);
    TSDisposeValueList(list);

    // The record's storage belongs to the vector, which is why its count can still be read after
    // the dispose.
    std::vector<unsigned char> record(TSValueListRecordSize());
    auto* kept = reinterpret_cast<TSValueList*>(record.data());
    TSInitValueList(kept, std::malloc, std::free);
    TSValueListPush(kept, 17, "kept", 4, &error);
    TSDisposeValueList(kept);  // frees the value, not the caller's record
    EXPECT_EQ(TSValueListCount(kept), 0);
    short kind;
    long length;
    EXPECT_EQ(TSValueNodeGet(nullptr, &kind, &length), nullptr);
    // Even for a null node both outputs are written.
    EXPECT_EQ(kind, -1);
    EXPECT_EQ(length, 0);
}

}  // namespace
