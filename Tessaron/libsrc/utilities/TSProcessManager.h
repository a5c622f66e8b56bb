#pragma once
// Child processes: launching a program for a link, testing whether a child
// has ended, and TSProcessManager, the process-wide table of launched children
// whose watch thread reaps them as they end, so none stays a zombie.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ostream>

#include "TSCondition.h"
#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"
#include "TSThread.h"

// True when the process is gone or has been reaped by this call: an id of 0
// or below, no such process, a child of ours that has exited or was killed
// (reaped here), or a process that is not our child (waitpid fails with
// ECHILD). False while a child of ours still runs.
bool TSProcessHasEnded(pid_t processId);

// Starts the command line in a new process ("/bin/sh -c 'exec <command>'", so
// the returned id is the program's own) and checks right away that it did not
// die at birth. The child gets no descriptor above 2, and the caller's signal
// mask and SIGPIPE disposition, in the child as in the caller, stay as they were.
// Errors: "fork error" (code 4, errno); "Unable to find executable program."
// (code 19) when the shell has already exited; "Child process did not launch
// correctly" (code 70) when it died of a signal.
// Example: pid_t kernel = TSLaunchProcess("/opt/kernel/bin/kernel -linkmode connect");
pid_t TSLaunchProcess(const TSString& commandLine);
// The same without a shell: the file is executed with the words as its
// argument vector (the first word is the program's name), so nothing in the
// words is ever read as shell syntax. Same errors.
// Example: pid_t p = TSLaunchProgram("/usr/bin/env", {"env", "a;b $HOME"});
pid_t TSLaunchProgram(const TSString& file, const TSVector<TSString>& words);

class TSProcessManager : public TSObject {
public:
    // Empty table, its lock and the watch thread's condition; no thread yet.
    TSProcessManager();
    ~TSProcessManager() override;
    TSProcessManager(const TSProcessManager&) = delete;
    TSProcessManager& operator=(const TSProcessManager&) = delete;

    // Adds the child to the table and makes sure one watch thread runs.
    void watchProcess(pid_t processId);
    // Makes the watch thread reap at once.
    void wakeProcessWatchThread();
    // Ends the watch thread and empties the table.
    void stopWatchingProcesses();
    // Starts the watch thread. Errors: "Error spawning TSThread" (code 4).
    void launchProcessWatchThread();

    // The library's SIGCHLD handler: wakes whichever watch thread runs, by one
    // byte into a pipe (async-signal-safe; nothing here can block).
    static void childSignalHandler(int signal);

    // The watched children, ascending.
    TSList<pid_t> watchedProcesses() const;
    bool watchThreadRunning() const { return processWatchThreadRunning.load(); }

    std::ostream& Dump(std::ostream& out) const;

private:
    void watchThreadBody();
    void reap();

    TSSmartPointer<TSSet<std::int32_t>> processTable;
    TSMutexHandle* processTableLock = nullptr;
    // A pipe condition, so the watch thread sleeps in one poll on it together
    // with the pipe the SIGCHLD handler writes to.
    TSCondition* processTableWatchThreadCondition = nullptr;
    std::atomic<TSThread*> processWatchThread{nullptr};
    std::atomic<bool> processWatchThreadRunning{false};
    std::atomic<bool> stopProcessWatchThread{false};
};

std::ostream& operator<<(std::ostream& out, const TSProcessManager& manager);
