#pragma once
// The thread module: the sync-object directory (the library's temporary
// directory, where lock files, FIFOs and name record files live) and the
// record-manager thread, which removes what processes that died left there.
//
// Link environments switch the module on (TSInitializeThreadModule) and the
// last one switches it off (TSDeinitializeThreadModule).

#include <cstdint>

#include "TSObject.h"
#include "TSStdAllocator.h"

// Access to the module's process-wide state (it has no fields of its own).
class TSUnixThreadModuleGlobals : public TSObject {
public:
    TSUnixThreadModuleGlobals() = default;
    ~TSUnixThreadModuleGlobals() override = default;

    bool recordManagerThreadStarted() const;
    // The remembered result of the directory set-up; runs it on first use.
    bool syncObjectDirectoryUsable() const;
};

// Makes sure the sync-object directory exists (and starts the record-manager
// thread when it does). False when the directory cannot be made or used.
// From then on every new lock and pipe or FIFO condition first checks the
// directory and throws "Sync object directory not initialized." (code 1)
// when it is unusable.
// Example: if (!TSInitializeThreadModule()) { TSDeinitializeThreadModule(); return 51; }
bool TSInitializeThreadModule();
// Stops the record-manager thread (returns once it has been joined, even
// from its hour-long sleep) and the name records' background thread.
void TSDeinitializeThreadModule();

void TSStartRecordManagerThread();
void TSStopRecordManagerThread();
// Asks the record-manager thread to end without waiting for it; the stop
// above (or TSDeinitializeThreadModule) still joins it. Its only work is the
// sweep of records that dead processes left, which nothing else waits for.
void TSRequestRecordManagerStop();
bool TSRecordManagerStopRequested();
// Sleeps until the time is up or a stop request wakes the sleeper.
void TSRecordManagerWaitMicroseconds(std::int64_t microseconds);

// Creates the sync-object directory when it is missing (and missing
// folders above it, 0755). The folder that holds it and every folder above
// must belong to root or this user and be writable by no one else unless
// sticky; any other TESSARON_TMPDIR (or /tmp) is refused. The folder is
// made 01777, like /tmp, so every user can keep objects in it and none can
// remove another's, and it gets that mode before it stands at its name (it
// is made under a drawn name and renamed into place). A folder that stands
// there already is used as it is, never given a mode: it must be a real
// folder, not a link, open to this user, and either not writable by others
// or sticky.
// A shared folder that belongs to another user than root or this one is not
// used (its owner could rename anyone's files): the user's own folder beside
// it, its name followed by "-" and the user id, made 0700, takes its place
// in TSTemporaryDirectory. When that one is not a folder of this user's with
// mode 0700, the set-up fails.
// Every refusal is one line on standard error, once per process, such as
// "Tessaron: cannot use the folder /tmp/Tessaron-1000: its mode is 0755, not 0700."
bool TSSetUpSyncObjectDirectory();
// The check every sync object runs: the set-up once per process, then its
// remembered result. Throws "Sync object directory not initialized." (code 1).
void TSCheckSyncObjectDirectory();
// Whether the set-up has run in this process and found the folder usable.
bool TSSyncObjectDirectoryIsSetUp();
// Forgets the remembered result, so the next check runs the set-up again
// (for a changed TESSARON_TMPDIR).
void TSForgetSyncObjectDirectorySetUp();

// TSTemporaryDirectory() + "/" + name: where a lock file or FIFO lives.
TSString TSSyncObjectPath(const TSString& name);
// "/" + name: the form of POSIX semaphore and shared-memory names.
TSString TSPosixObjectName(const TSString& name);
// True when the temporary directory has an entry of exactly that name.
bool TSTemporaryDirectoryHasEntry(const TSString& name);

// One pass of the record-manager thread: removes the named objects of
// processes that no longer exist, and their records (a record file goes with
// its last record). An object that a live process also holds stays, and so
// does the dead process's record of it, for a sweep after that holder has
// gone. Names that would leave the directory are never removed.
void TSRemoveStaleSyncObjects();
