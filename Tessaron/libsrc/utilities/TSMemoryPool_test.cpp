/*
 * Exercises the token pool and then, in a separate test, the allocator pair. The pool tests build
 * a fresh pool through create(), take and release tokens, and check which tokens come back, how
 * many objects exist and which blocks the tokens reach. Tokens are numbered process-wide, so these
 * tests compare tokens with one another and never with fixed numbers. The allocator test replaces
 * malloc with a function that fails on demand, steered by a counter the test sets before the calls
 * that should fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "TSAllocatorPair.h"
#include "TSMemoryPool.h"

TEST(TSMemoryPool, TokensAreHandedOutLastInFirstOutAndThePoolDoubles) {
    auto pool = TSMemoryPool::create();
    pool->setBytesInEachObject(24);
    EXPECT_EQ(pool->objectsInUse(), 0u);
    std::uint64_t first = pool->acquireToken();
    EXPECT_EQ(pool->numberOfObjects(), 4u);
    // Four consecutive tokens; the highest comes first, then the rest downwards.
    for (std::uint64_t step = 1; step <= 3; ++step)
        EXPECT_EQ(pool->acquireToken(), first - step);
    EXPECT_EQ(pool->objectsInUse(), 4u);
    std::uint64_t fifth = pool->acquireToken();
    EXPECT_EQ(pool->numberOfObjects(), 8u);
    // The doubling makes new objects with later tokens, so the fifth token lies above all of the
    // first four.
    EXPECT_GT(fifth, first);
    pool->releaseToken(fifth);
    EXPECT_EQ(pool->acquireToken(), fifth);
    EXPECT_EQ(pool->objectsInUse(), 5u);
    EXPECT_NE(pool->bytesForToken(fifth), nullptr);
    EXPECT_EQ(pool->bytesForToken(fifth + 1000), nullptr);
}

TEST(TSMemoryPool, BlockSizeChangesOnlyWhileEveryTokenIsFree) {
    auto pool = TSMemoryPool::create();
    pool->setBytesInEachObject(8);
    std::uint64_t token = pool->acquireToken();
    // Caught by hand because both message and code are checked. FAIL() leaves the test at once if
    // nothing is thrown.
    try {
        pool->setBytesInEachObject(64);
        FAIL() << "resized while a token is in use";
    } catch (const TSException& failure) {
        EXPECT_EQ(failure.message(), "Cannot change size of pool object memory while objects are still in use.");
        EXPECT_EQ(failure.code(), 1);
    }
    EXPECT_EQ(pool->getBytesInEachObject(), 8u);
    pool->releaseToken(token);
    pool->setBytesInEachObject(64);
    EXPECT_EQ(pool->numberOfObjects(), 4u);
    EXPECT_EQ(pool->objectsInUse(), 0u);
    // Every object is new: the old token is gone, and the new blocks are 64 bytes.
    EXPECT_EQ(pool->bytesForToken(token), nullptr);
    std::uint64_t fresh = pool->acquireToken();
    // The rebuild draws new process-wide numbers, so an old token cannot come to name a new block.
    EXPECT_GT(fresh, token);
    std::memset(pool->bytesForToken(fresh), 0xab, 64);  // ASan checks the size
}

TEST(TSMemoryPool, RandomOperationsMatchAPlainModel) {
    auto pool = TSMemoryPool::create();
    pool->setBytesInEachObject(16);
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::map<std::uint64_t, unsigned char> held;  // token -> byte written into its block
    for (int i = 0; i < 20000; ++i) {
        // An empty model forces an acquisition, which also keeps the modulo below from dividing by
        // zero. Otherwise about two steps in three acquire, so roughly 20000 / 3, some 6,700
        // tokens, are held at the end and the pool doubles many times while blocks carry marks.
        if (held.empty() || random() % 3 != 0) {
            std::uint64_t token = pool->acquireToken();
            // This must come before the mark is stored, since held[token] would silently overwrite
            // an earlier entry and hide the duplicate.
            ASSERT_EQ(held.count(token), 0u) << "token handed out twice";
            unsigned char mark = static_cast<unsigned char>(random());
            std::memset(pool->bytesForToken(token), mark, 16);
            held[token] = mark;
        } else {
            auto victim = std::next(held.begin(), random() % held.size());
            unsigned char* bytes = pool->bytesForToken(victim->first);
            // Checking the first and last of the 16 bytes shows whether growth or a neighbouring
            // block has disturbed the contents.
            ASSERT_EQ(bytes[0], victim->second);
            ASSERT_EQ(bytes[15], victim->second);
            pool->releaseToken(victim->first);
            held.erase(victim);
        }
        ASSERT_EQ(pool->objectsInUse(), held.size());
    }
}

TEST(TSMemoryPool, ResizeDropsTheSmallestTokensFirst) {
    auto pool = TSMemoryPool::create();
    pool->rebuildWithCount(6);
    std::set<std::uint64_t> tokens;
    for (int i = 0; i < 6; ++i)
        tokens.insert(pool->acquireToken());
    // Every token has to be free before the shrink, because resize removes the smallest ones.
    for (auto token : tokens)
        pool->releaseToken(token);
    pool->resize(4);
    EXPECT_EQ(pool->numberOfObjects(), 4u);
    EXPECT_EQ(pool->objectsInUse(), 0u);
    std::set<std::uint64_t> left;
    for (int i = 0; i < 4; ++i)
        left.insert(pool->acquireToken());
    // With tokens 11 to 16, for example, shrinking to four drops 11 and 12 and leaves 13 to 16.
    EXPECT_EQ(left, std::set<std::uint64_t>(std::next(tokens.begin(), 2), tokens.end()));
}

namespace {
// Number of coming flakyMalloc calls that return null; each failure counts it down, and at 0
// malloc works normally.
int failuresLeft = 0;
void* flakyMalloc(std::size_t bytes) {
    if (failuresLeft > 0) {
        --failuresLeft;
        return nullptr;
    }
    return std::malloc(bytes);
}
}  // namespace

TEST(TSAllocatorPair, SizedBlocksAndRetries) {
    TSAllocatorPair* pair = TSAllocatorPair::create(flakyMalloc, std::free);
    ASSERT_NE(pair, nullptr);
    // Starts at a value other than 0, so the check below proves that the call wrote the size.
    std::uint64_t size = 99;
    void* empty = pair->allocateWithSize(0, &size);
    EXPECT_EQ(size, 0u);
    pair->deallocateWithSize(empty);
    // A request for 13 bytes reports 16, and the copy below fills all 16 to show that the reported
    // size is usable.
    void* block = pair->allocateWithSize(13, &size);
    EXPECT_EQ(size, 16u);
    std::memcpy(block, "0123456789abcdef", 16);

    // Smaller: the same block, reporting its size.
    EXPECT_EQ(pair->reallocateWithSize(block, 5, &size), block);
    EXPECT_EQ(size, 16u);
    // The same size moves the contents to a new block.
    void* moved = pair->reallocateWithSize(block, 16, &size);
    EXPECT_NE(moved, nullptr);
    EXPECT_EQ(std::memcmp(moved, "0123456789abcdef", 16), 0);

    // One failure is retried; two give null and leave the old block alone.
    failuresLeft = 1;
    void* retried = pair->allocate(0);
    EXPECT_NE(retried, nullptr);
    pair->deallocate(retried);
    failuresLeft = 2;
    EXPECT_EQ(pair->reallocateWithSize(moved, 100), nullptr);
    EXPECT_EQ(std::memcmp(moved, "0123456789abcdef", 16), 0);
    pair->deallocateWithSize(moved);
    pair->deallocateWithSize(nullptr);

    struct Record : TSObject {
        explicit Record(int v) : value(v) {}
        int value;
    };
    Record* record = pair->construct<Record>(41);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->value, 41);
    pair->destroyObject(record);
    // Both attempts fail, so there is no memory to construct in and the caller gets null instead
    // of an exception.
    failuresLeft = 2;
    EXPECT_EQ(pair->construct<Record>(1), nullptr);

    EXPECT_EQ(TSAllocatorPair::getAllocateFunction(nullptr), nullptr);
    EXPECT_EQ(TSAllocatorPair::getFreeFunction(pair), &std::free);
    TSAllocatorPair::destroy(pair);
}
