/*
 * Checks the reference counting of TSSmartPointer with an object that reports its own deletion.
 * Holders are copied, assigned, released and destroyed in varying order, and after each stage the
 * count and the number of deletions must agree. The remaining tests cover objects that are not
 * owned, the text dump, the refused deep copy and an allocation that fails halfway.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "TSSmartPointer.h"

namespace {

// The counter belongs to the test, so it can be read after the object has gone. It has to be
// declared before the holders, since their destructors may still write to it at the end of the
// scope.
struct Tracked : TSObject {
    explicit Tracked(int* deletions) : deletions(deletions) {}
    ~Tracked() override { ++*deletions; }
    int* deletions;
};

std::string dump(const TSSmartPointer<Tracked>& holder) {
    std::ostringstream out;
    out << holder;
    return out.str();
}

// Goes through a stream because the text form of a pointer is up to the standard library, and the
// dump is compared character by character.
std::string address(const void* pointer) {
    std::ostringstream out;
    out << pointer;
    return out.str();
}

}  // namespace

TEST(TSSmartPointer, LastOfThreeHoldersDeletesTheObjectOnce) {
    int deletions = 0;
    for (bool threadSafe : {false, true}) {
        deletions = 0;
        // On the heap so that the original holder can go first: the count runs 3, 2, 1, and only
        // the release of the third holder deletes the object. Both thread-safety modes must behave
        // alike.
        auto* first = new TSSmartPointer<Tracked>(new Tracked(&deletions), threadSafe);
        TSSmartPointer<Tracked> second(*first);
        TSSmartPointer<Tracked> third;
        third = second;
        EXPECT_EQ(third.referenceCount(), 3u);
        delete first;
        EXPECT_EQ(second.referenceCount(), 2u);
        EXPECT_EQ(deletions, 0);
        second.release();
        EXPECT_EQ(third.referenceCount(), 1u);
        third.release();
        EXPECT_EQ(deletions, 1);
        EXPECT_TRUE(third.isEmpty());
    }
}

TEST(TSSmartPointer, ReleaseThenDestructionDropsOneReference) {
    int deletions = 0;
    TSSmartPointer<Tracked> keeper(new Tracked(&deletions), true);
    {
        TSSmartPointer<Tracked> other(keeper);
        other.release();
        EXPECT_EQ(dump(other), "<TSSmartPointer></TSSmartPointer>");
        other.release();  // a second release has nothing left to drop
    }                     // nor has the destructor
    // The count went from 2 to 1 at the first release. Another drop would have taken it to 0 and
    // deleted the object while keeper still held it.
    EXPECT_EQ(keeper.referenceCount(), 1u);
    EXPECT_EQ(deletions, 0);
}

TEST(TSSmartPointer, AssignmentToItselfOrASharerChangesNothing) {
    int deletions = 0;
    TSSmartPointer<Tracked> a(new Tracked(&deletions), true);
    TSSmartPointer<Tracked> b(a);
    auto& alias = a;
    a = alias;
    a = b;
    b = a;
    EXPECT_EQ(a.referenceCount(), 2u);
    // An empty holder assigned over a holder drops its reference.
    b = TSSmartPointer<Tracked>();
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(a.referenceCount(), 1u);
    EXPECT_EQ(deletions, 0);
}

TEST(TSSmartPointer, NotOwnedObjectsSurviveTheLastHolder) {
    int deletions = 0;
    {
        TSSmartPointer<Tracked> holder(new Tracked(&deletions));
        holder.setOwnObject(false);
        // Fetched before the release, which empties the holder; the test must delete the object
        // itself because the holder does not own it.
        Tracked* raw = holder.get();
        holder.release();
        EXPECT_EQ(deletions, 0);
        delete raw;
    }
    EXPECT_EQ(deletions, 1);
}

TEST(TSSmartPointer, DumpShowsOnlyTheFieldsThatAreSet) {
    int deletions = 0;
    TSSmartPointer<Tracked> safe(new Tracked(&deletions), true);
    TSSmartPointer<Tracked> plain(new Tracked(&deletions), false);
    // With no object there is nothing to count or guard, so the dump shows no lock even though
    // thread safety was asked for.
    TSSmartPointer<Tracked> nothing(nullptr, true);
    EXPECT_EQ(dump(safe), "<TSSmartPointer object=\"" + address(safe.get()) +
                              "\" refCount=\"1\" ownObject=\"1\" lock=\"\"></TSSmartPointer>");
    EXPECT_EQ(dump(plain), "<TSSmartPointer object=\"" + address(plain.get()) +
                               "\" refCount=\"1\" ownObject=\"1\"></TSSmartPointer>");
    EXPECT_EQ(dump(nothing), "<TSSmartPointer></TSSmartPointer>");
}

TEST(TSSmartPointer, DeepCopyIsRefused) {
    int deletions = 0;
    TSSmartPointer<Tracked> holder(new Tracked(&deletions));
    try {
        (void)holder.deepCopy();
        FAIL() << "deepCopy returned";
    } catch (const TSException& failure) {
        EXPECT_EQ(failure.message(), "Unimplemented TSSmartPointer::deepCopy() method");
        EXPECT_EQ(failure.code(), 1);
        EXPECT_EQ(failure.errnoValue(), 0);
    }
}

namespace {
// The number of allocations still granted; at 0 the hook returns null, as an exhausted heap would.
int allocationsAllowed = 0;
void* rationedMalloc(std::size_t bytes) {
    if (allocationsAllowed <= 0)
        return nullptr;
    --allocationsAllowed;
    return std::malloc(bytes);
}
}  // namespace

TEST(TSSmartPointer, AHolderThatCannotBeMadeDeletesTheObjectItWasGiven) {
    int deletions = 0;
    TSSetMallocHook(rationedMalloc);
    allocationsAllowed = 1;  // the object, but not its count cell
    // The caller never gets a holder and has kept no pointer, so the constructor has to delete the
    // object before the exception leaves, or it would leak.
    EXPECT_THROW(TSSmartPointer<Tracked>(new Tracked(&deletions), true), std::bad_alloc);
    TSResetMemoryHooks();
    EXPECT_EQ(deletions, 1);
}
