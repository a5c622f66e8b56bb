#pragma once
// TSFileLockingMutexHandle: lock kind 0, an exclusive flock on a lock file in
// the sync-object directory, so it excludes other processes (and other
// handles on the same name in this process, since flock belongs to the open
// file). The lock file is owner-only and never opened through a link; a file
// found at the name is used only when it is the link's own user's and has
// no other name and is a plain file (TSMakeSyncObjectFile), never locked or
// written otherwise.

#include <sys/types.h>
#include <unistd.h>

#include <functional>

#include "TSMutexHandle.h"
#include "TSStdAllocator.h"
#include "TSUnixSyncObject.h"

class TSFileLockingMutexHandle : public TSMutexHandle, public TSUnixSyncObject {
public:
    // Opens (creating when missing) TSSyncObjectPath(name) and records the
    // name in this process's record file. A file found there must belong to
    // `owner` (the process's effective user in the first form). Errors: "Sync
    // object directory not initialized." (code 1); "Open error." / "Write
    // error." (code 4, errno); the refusal (TSIsSyncObjectRefusal) (code 4).
    // Example: TSFileLockingMutexHandle lock("queue-k7x2q"); lock.Lock(); ... lock.Unlock();
    explicit TSFileLockingMutexHandle(const TSString& name);
    TSFileLockingMutexHandle(const TSString& name, uid_t owner);
    // Closes and unlinks the lock file and queues the removal of its record.
    // A file that another holder has locked at that moment stays (for that
    // holder), and so does its record until the file is gone. Whatever this
    // handle held is released before its descriptor is closed: a process
    // forked meanwhile shares the open file, and would keep the lock. In such
    // a forked child that never locked through the handle, the end only
    // closes the descriptor: see sharedWithParent.
    ~TSFileLockingMutexHandle() override;

    // Waits without limit. Errors: "Fcntl error during lock." (code 4); when
    // the file was removed meanwhile, those of opening the one now named.
    bool Lock() override;
    // Takes the lock only when no other holder has it; false at once when
    // one has. Errors as Lock.
    bool TryLock();
    // Waits for the lock until `giveUp` answers true (false then, unlocked).
    // flock cannot be woken from another thread, so the wait tries again
    // and again, briefly at first, as most holders let go within moments;
    // `giveUp` is asked between tries. Errors as Lock.
    // Example: if (!lock.LockUnless([&] { return pastDeadline(); })) backOut();
    bool LockUnless(const std::function<bool()>& giveUp);
    // Errors: "Fcntl error during unlock." (code 4).
    bool Unlock() override;

    const TSString& name() const { return objectName; }
    const TSString& path() const { return lockFilePath; }
    int descriptor() const { return lockFileDescriptor; }

private:
    bool take(bool wait);
    // A process forked without exec shares the parent's open file, and a
    // flock belongs to the open file, not to a process: a try in the child
    // would be granted while the parent holds the lock, and the child's
    // unlock (its end's too) would release the parent's lock. So in a
    // process other than the one that opened the descriptor, no flock is
    // ever made on it: such a child that locks first opens the file at the
    // name for itself (openOwnFile), and one that never locks only closes
    // its copy at its end.
    bool sharedWithParent() const;
    void openOwnFile();
    // The file at the name, opened or made afresh there; recorded first for
    // this process when its record does not hold the name yet (a forked
    // child's), so that nothing it makes is unknown to a sweep.
    int openFileAtName();

    int lockFileDescriptor = -1;
    // The process that opened lockFileDescriptor, and the one whose record
    // file holds the name.
    pid_t descriptorOwner = ::getpid();
    pid_t recordedBy = ::getpid();
    uid_t fileOwner;
    TSString lockFilePath;
    TSString objectName;
};

// For a lock file that a handle's end left to another holder: removes it as
// soon as nobody holds it locked, as that end would have done. A holder that
// still has it open moves to a fresh file at its next Lock, which its own
// record covers. True when no lock file of `owner`'s stands at `path` any
// more (gone, removed now, or another user's object in its place, which is
// not ours to touch); false while someone holds it locked or it cannot be
// looked at. Never waits.
// Example: if (TSRemoveLockFileOnceUnheld(TSSyncObjectPath(name), geteuid())) ...
bool TSRemoveLockFileOnceUnheld(const TSString& path, uid_t owner) noexcept;

// Releases the flock a descriptor holds, if any, then closes it. Every lock
// file the library has locked is closed this way. Async-signal-safe.
void TSCloseUnlocked(int descriptor) noexcept;
