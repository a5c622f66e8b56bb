// Debug dumps of the foundation classes, read back by Python's XML parser:
// each must be well-formed and carry one element (or attribute) per field.

#include <gtest/gtest.h>

#include <sstream>

#include "FailureSupport.h"
#include "FoundationPython.h"
#include "TSDate.h"
#include "TSMemoryPool.h"
#include "TSSmartPointer.h"
#include "TSThreadSync.h"

using found_test::dumpOf;

TEST(FoundationDumps, ParseAsXmlWithEveryField) {
    auto pool = TSMemoryPool::create();
    pool->setBytesInEachObject(32);
    // This token stays held until the end of the test, so the pool dump has an entry to list.
    std::uint64_t token = pool->acquireToken();
    TSMemoryPoolObject object(16);
    TSMemoryPoolObject empty(0);
    TSThreadSync sync;
    // Built from a bare new rather than create(), this holder is expected to dump without the lock
    // attribute that the pool from create() shows.
    TSSmartPointer<TSMemoryPool> plain(new TSMemoryPool);
    TSSmartPointer<TSMemoryPool> none;

    std::ostringstream lines;
    // Each record gives the element name, its child elements, its attributes and then the dump,
    // with - for an empty list; the null pointer must therefore carry no fields.
    lines << "TSSmartPointer - object,refCount,ownObject,lock " << dumpOf(pool) << '\n'
          << "TSSmartPointer - object,refCount,ownObject " << dumpOf(plain) << '\n'
          << "TSSmartPointer - - " << dumpOf(none) << '\n'
          << "TSMemoryPool memoryPool,bytesInEachObject,theMutexHandle - " << dumpOf(*pool) << '\n'
          << "TSMemoryPoolObject theBytes,theLength,theToken - " << dumpOf(object) << '\n'
          << "TSMemoryPoolObject theBytes,theLength,theToken - " << dumpOf(empty) << '\n'
          << "TSThreadSync lockHandle,conditionHandle,threadHandle,shutdownThread,state - "
          << dumpOf(sync) << '\n'
          << "TSDate - - " << dumpOf(TSDate(-12.5)) << '\n'
          << "TSDateComponents Year,Month,DayOfMonth,DayOfYear,Hour,Minute,Second,SubSecond - "
          << dumpOf(TSDateComponents(2001, 99705600.25)) << '\n';
    // The trailing newline is stripped from the script's output, so an exact OK matches; a failure
    // also prints the records sent.
    EXPECT_EQ(foundation_test::runPythonCheck("check_dumps.py", lines.str()), "OK") << lines.str();

    // The pool lists each object as a token and pointer pair.
    std::string poolDump = dumpOf(*pool);
    // Only the 0x prefix is matched because the block's address differs between runs.
    EXPECT_NE(poolDump.find("<first>" + std::to_string(token) + "</first><second>0x"), std::string::npos);
    // A zero-length object shows its bytes pointer as plain 0, without the prefix.
    EXPECT_NE(dumpOf(empty).find("<theBytes>0</theBytes>"), std::string::npos);
    pool->releaseToken(token);
}
