// Debug dumps of the signal, process and record classes, read back by
// Python's XML parser: each is well-formed with one element per field.
#include <gtest/gtest.h>

#include <sstream>

#include "FailureSupport.h"
#include "FoundationPython.h"
#include "TSProcessManager.h"
#include "TSSignalHandlerManager.h"
#include "TSSyncObjectNameRecord.h"

using found_test::dumpOf;

namespace {

// Its body is empty because the test never raises SIGUSR1; the handler only needs a function to
// point to.
void onUser1(int) {}

}  // namespace

TEST(SyncDumps, ParseAsXmlWithEveryField) {
    TSSignalHandler handler(SIGUSR1, onUser1, false, false, true);
    TSSignalHandlerManager signals;
    signals.addHandler(handler);
    TSProcessManager processes;
    TSSyncObjectNameRecordManager records("/tmp");
    std::ostringstream lines;
    // One line per class: its name, its field names joined by commas ("-" for the set, which lists
    // none), another column, then the dump. The names are written by hand, so a change to a
    // class's dumped fields must be repeated here.
    lines << "TSSignalHandler number,osHandlerInfo,previouslyExists,external,valid - "
          << dumpOf(handler) << '\n'
          << "TSSignalHandlerDispositionSet - - " << dumpOf(TSSignalHandlerDispositionSet()) << '\n'
          << "TSSignalHandlerManager numberOfManagers,currentlyHandlingSignals,table - "
          << dumpOf(signals) << '\n'
          << "TSProcessManager processTable,processTableLock,processTableWatchThreadCondition,"
             "processWatchThread,processWatchThreadRunning,stopProcessWatchThread - "
          << dumpOf(processes) << '\n'
          << "TSSyncObjectNameRecordManager recordFileDirectory,mutexHandle - " << dumpOf(records) << '\n'
          << "TSSyncObjectNameRecord recordFilePath,objectName,objectType,processId - "
          << dumpOf(TSSyncObjectNameRecord("/tmp/ts1-x.rec", "lock", 3, 1)) << '\n';
    EXPECT_EQ(foundation_test::runPythonCheck("check_dumps.py", lines.str()), "OK") << lines.str();
    // Pins a value as well as names: the function pointer shows as 1, not as an address.
    EXPECT_NE(dumpOf(handler).find("<osHandlerInfo><handler>1</handler><flags>"), std::string::npos);
    // Undoes addHandler while both objects still exist; the EXPECT checks above let a failing test
    // get here too.
    signals.removeHandler(handler);
}
