/*
 * Checks that objects, strings and containers take memory through the installed hooks, and that an
 * object's block returns through the release hook current when it was made. The fixture installs
 * counting hooks around each of its tests and records live blocks in a set, so balanced counts and
 * an empty set together show that nothing leaked or went to the wrong hook. The plain tests cover
 * a failing allocator and alignment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>

#include "TSMemoryHooks.h"
#include "TSStdAllocator.h"

namespace {

// Counting hooks that remember every live block, so a test can tell that each
// block went back through the hook that made it.
std::atomic<int> allocations{0};
std::atomic<int> releases{0};
// Points at the running fixture's set and is null outside it, which is why both hooks test it
// before use.
std::set<void*>* liveBlocks = nullptr;

void* countingMalloc(std::size_t bytes) {
    ++allocations;
    void* block = std::malloc(bytes);
    if (liveBlocks != nullptr)
        liveBlocks->insert(block);
    return block;
}
void countingFree(void* block) {
    ++releases;
    if (liveBlocks != nullptr)
        liveBlocks->erase(block);
    std::free(block);
}
void* failingMalloc(std::size_t) { return nullptr; }

class CountingHooks : public ::testing::Test {
protected:
    // The counters and the set are ready before the hooks go in, so the first hooked allocation is
    // already recorded.
    void SetUp() override {
        allocations = 0;
        releases = 0;
        liveBlocks = &blocks;
        TSSetMemoryHooks(countingMalloc, countingFree);
    }
    void TearDown() override {
        TSResetMemoryHooks();
        liveBlocks = nullptr;
    }
    std::set<void*> blocks;
};

struct Probe : TSObject {
    int value = 7;
};

}  // namespace

TEST_F(CountingHooks, StringsAndContainersAllocateThroughTheHooks) {
    {
        TSString text(100, 'x');  // beyond the short-string buffer
        TSVector<int> numbers(50, 1);
        TSList<int> list{1, 2, 3};
        TSMap<int, TSString> map;
        map[1] = TSString(64, 'y');
        TSStringStream stream;
        stream << TSString(200, 'z');
        EXPECT_EQ(stream.str().size(), 200u);
        // Eight is the least expected: one for the text, one for the vector, three list nodes, a
        // map node with its string, and one for the stream. It is a lower bound because libraries
        // may allocate more.
        EXPECT_GE(allocations.load(), 1 + 1 + 3 + 2 + 1);
        EXPECT_FALSE(blocks.empty());
    }
    EXPECT_EQ(allocations.load(), releases.load());
    EXPECT_TRUE(blocks.empty());
}

TEST_F(CountingHooks, ObjectsGoBackThroughTheHookThatMadeThem) {
    Probe* early = new Probe;  // made under the counting hooks
    EXPECT_EQ(allocations.load(), 1);
    TSResetMemoryHooks();
    Probe* late = new Probe;  // plain malloc
    // Still 1, since the second object came from the restored default hook.
    EXPECT_EQ(allocations.load(), 1);
    delete early;             // still freed by countingFree
    EXPECT_EQ(releases.load(), 1);
    EXPECT_TRUE(blocks.empty());
    delete late;
    EXPECT_EQ(releases.load(), 1);
}

TEST_F(CountingHooks, ResetRestoresMallocAndFree) {
    TSResetMemoryHooks();
    TSString text(300, 'q');
    void* raw = TSHookMalloc(32);
    TSHookFree(raw);
    TSHookFree(nullptr);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(releases.load(), 0);
}

TEST(MemoryHooks, FailingHookThrowsBadAllocForObjectsAndNullForRawBlocks) {
    // Only the allocating hook is replaced. It must be reset before the last object is made, or
    // that allocation would throw too.
    TSSetMallocHook(failingMalloc);
    EXPECT_THROW((void)new Probe, std::bad_alloc);
    EXPECT_THROW(TSString(1000, 'x'), std::bad_alloc);
    EXPECT_EQ(TSHookMalloc(16), nullptr);
    TSResetMemoryHooks();
    Probe* ok = new Probe;
    EXPECT_EQ(ok->value, 7);
    delete ok;
}

TEST(MemoryHooks, OverAlignedObjectsAreAligned) {
    struct alignas(64) Wide : TSObject {
        char bytes[64];
    };
    Wide* wide = new Wide;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
    delete wide;
    // 16-byte types come through the plain class allocation.
    struct Real : TSObject {
        __float128 value = 2;
    };
    Real* real = new Real;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(real) % 16, 0u);
    real->value *= real->value;
    delete real;
    // A vector's elements do not pass through the class allocation, so their alignment is checked
    // separately.
    TSVector<__float128> reals(3, 1.0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reals.data()) % alignof(__float128), 0u);
}
