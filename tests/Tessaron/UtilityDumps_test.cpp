// Debug dumps of the file and utility classes, read back by Python's XML
// parser (check_dumps.py): well-formed, one element per field, in order.

#include <gtest/gtest.h>

#include <sstream>

#include "FailureSupport.h"
#include "FoundationPython.h"
#include "TSCallbackHandlers.h"
#include "TSData.h"
#include "TSFileHandle.h"
#include "TSFilePermissions.h"
#include "TSRandomString.h"

using found_test::dumpOf;

// Builds one object per class, writes for each a line of class name, expected field names and
// dump, and has the Python script judge the whole batch in one run. The field names stand in the
// order the dump must follow. Only "OK" passes, and a failure prints the lines that were sent.
TEST(UtilityDumps, ParseAsXmlWithEveryField)
{
    // 0750 gives the owner all three rights, the group read and execute, and others none, so true
    // and false both occur among the flags.
    TSFilePermissions permissions = TSFilePermissions::fromMode(0750);
    TSData data("chunk one", 9);
    data.appendBytes("two", 3);
    TSSmartPointer<TSFileHandle> null = TSFileHandle::openNullDevice();
    TSCallbackHandlers handlers;
    std::ostringstream lines;
    lines << "TSFilePermissions userWrite,groupWrite,allWrite,userRead,groupRead,allRead,userExecute,groupExecute,"
             "allExecute - "
          << dumpOf(permissions) << '\n'
          << "TSData totalLength,theDataList - " << dumpOf(data) << '\n'
          << "TSFileHandle theHandle,closeOnDestroy,type - " << dumpOf(*null) << '\n'
          << "TSFileHandle theHandle,closeOnDestroy,type - " << dumpOf(TSFileHandle()) << '\n'
          << "TSCallbackHandlers YieldCookie,YieldFunction,MessageCookie,MessageHandler - " << dumpOf(handlers) << '\n'
          << "TSRandomString text - " << dumpOf(TSRandomString(8)) << '\n';
    EXPECT_EQ(foundation_test::runPythonCheck("check_dumps.py", lines.str()), "OK") << lines.str();
}
