// A second process for the tests of named locks and FIFOs.
//
//   ts_sync_helper hold LOCKNAME FIFONAME
//     makes the lock file and the FIFO (both recorded in its record file),
//     takes the lock, prints "ready"; after one line on standard input it
//     unlocks and prints "unlocked"; at end of input it exits normally.
//   ts_sync_helper join LOCKNAME FIFONAME
//     opens the lock file and the FIFO that are there, as the other end of a
//     link does (both recorded), prints "ready" and exits normally at end of
//     input.
//   ts_sync_helper release LOCKNAME FIFONAME
//     makes the lock file and the FIFO and prints "ready"; then one line:
//     "signal" releases them as a signal that ends the process does
//     (TSRemoveSyncObjectNamesAtFatalSignal) and ends at once, "close" lets
//     them go as their owner does; either prints "released" first.
//   ts_sync_helper sweep
//     removes what processes that ended left in the folder, once, as a
//     process starting up does, and exits.
//   ts_sync_helper folder
//     at the end of standard input (so that many can be let go at once),
//     sets the sync-object folder up as a first environment does; exits 0
//     when it is usable and is the shared one, 1 otherwise.
//
// A normal exit carries out the removals of the records of the objects it
// gave up, as a program's last environment does when it goes.
// It ends itself after 30 seconds whatever happens, so a failed test never
// leaves it behind.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "TSException.h"
#include "TSFifoCondition.h"
#include "TSSyncObjectNameRecord.h"
#include "TSSystemEnvironment.h"
#include "TSThreadModule.h"
#include "TSThreadsFactory.h"

namespace {

void waitForEndOfInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int hold(const char* lockName, const char* fifoName) {
    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> lock(factory.createMutexHandleWithName(lockName, 0, false));
    std::unique_ptr<TSCondition> fifo(factory.createConditionWithName(fifoName, 0));
    lock->Lock();
    std::cout << "ready" << std::endl;
    std::string line;
    if (std::getline(std::cin, line)) {
        lock->Unlock();
        std::cout << "unlocked" << std::endl;
        waitForEndOfInput();
    }
    return 0;
}

int join(const char* lockName, const char* fifoName) {
    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> lock(factory.createMutexHandleWithName(lockName, 0, false));
    TSFifoCondition fifo(fifoName, true);
    std::cout << "ready" << std::endl;
    waitForEndOfInput();
    return 0;
}

int release(const char* lockName, const char* fifoName) {
    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> lock(factory.createMutexHandleWithName(lockName, 0, false));
    std::unique_ptr<TSFifoCondition> fifo(new TSFifoCondition(fifoName, false));
    std::cout << "ready" << std::endl;
    std::string how;
    std::getline(std::cin, how);
    if (how == "signal") {
        TSRemoveSyncObjectNamesAtFatalSignal();
        std::cout << "released" << std::endl;
        _exit(0);
    }
    lock.reset();
    fifo.reset();
    std::cout << "released" << std::endl;
    waitForEndOfInput();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    alarm(30);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "hold" || mode == "join" || mode == "release") && argc == 4) &&
        !((mode == "sweep" || mode == "folder") && argc == 2)) {
        std::cerr << "usage: ts_sync_helper hold|join|release LOCKNAME FIFONAME | sweep | folder" << std::endl;
        return 2;
    }
    if (mode == "folder") {
        waitForEndOfInput();
        bool usable = TSSetUpSyncObjectDirectory() && TSTemporaryDirectory() == TSSharedTemporaryDirectory();
        return usable ? 0 : 1;
    }
    int status;
    try {
        if (mode == "sweep")
            TSRemoveStaleSyncObjects();
        status = mode == "hold"      ? hold(argv[2], argv[3])
                 : mode == "join"    ? join(argv[2], argv[3])
                 : mode == "release" ? release(argv[2], argv[3])
                                     : 0;
    } catch (const TSException& failure) {
        std::cerr << failure;
        status = 1;
    }
    TSSyncObjectNameRecordManager::stopBackgroundThread();
    return status;
}
