// A second process for the tests of named locks and FIFOs.
//
//   ts_sync_helper hold LOCKNAME FIFONAME
//     makes the lock file and the FIFO (both recorded in its record file),
//     takes the lock, prints "ready"; after one line on standard input it
//     unlocks and prints "unlocked"; at end of input it exits normally.
//
// It ends itself after 30 seconds whatever happens, so a failed test never
// leaves it behind.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "TSException.h"
#include "TSThreadsFactory.h"

int main(int argc, char** argv) {
    alarm(30);
    if (argc != 4 || std::strcmp(argv[1], "hold") != 0) {
        std::cerr << "usage: ts_sync_helper hold LOCKNAME FIFONAME" << std::endl;
        return 2;
    }
    try {
        TSThreadsFactory factory;
        std::unique_ptr<TSMutexHandle> lock(factory.createMutexHandleWithName(argv[2], 0, false));
        std::unique_ptr<TSCondition> fifo(factory.createConditionWithName(argv[3], 0));
        lock->Lock();
        std::cout << "ready" << std::endl;
        std::string line;
        if (std::getline(std::cin, line)) {
            lock->Unlock();
            std::cout << "unlocked" << std::endl;
            while (std::getline(std::cin, line)) {
            }
        }
    } catch (const TSException& failure) {
        std::cerr << failure;
        return 1;
    }
    return 0;
}
