#include "TSFileLockingMutexHandle.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "TSException.h"
#include "TSSyncObjectNameRecord.h"
#include "TSThreadModule.h"
#include "TSUnixSyncObject.h"

namespace {

const char filler[] = "FillerBytes\n";

// Whether the open file is still the one the path names. Lock files are
// only ever removed (never renamed or linked elsewhere), so a file that still
// has a name has this one: one fstat instead of comparing with an lstat of
// the path, on every lock.
bool holdsCurrentFile(int descriptor, struct stat& open) {
    return ::fstat(descriptor, &open) == 0 && open.st_nlink > 0;
}

// Removes the name while it still stands for the open file (a name
// another user took after ours went stays theirs); whether nothing of ours
// is left there.
bool removeIfStillHeldFile(const TSString& path, int descriptor) {
    struct stat open {};
    if (::fstat(descriptor, &open) != 0 || open.st_nlink == 0)
        return true;
    return TSRemoveSyncObjectIfStill(path.c_str(), open.st_uid, open);
}

// This process's id, asked at every lock and unlock. A system call there
// would add a third to the lock's own (getpid took 0.43 us on the test
// machine, a lock's flock, fstat and unlock 2.4 us), so the id is kept, and
// set anew in the child of every fork by a fork handler. A child made
// without the fork handlers (vfork, clone) only execs or exits.
std::atomic<pid_t> lockHandleProcess{0};

void noteLockHandleChild() { lockHandleProcess.store(::getpid(), std::memory_order_relaxed); }

pid_t lockHandleProcessId() {
    static const bool kept = [] {
        lockHandleProcess.store(::getpid(), std::memory_order_relaxed);
        return ::pthread_atfork(nullptr, nullptr, &noteLockHandleChild) == 0;
    }();
    return kept ? lockHandleProcess.load(std::memory_order_relaxed) : ::getpid();
}

}  // namespace

bool TSFileLockingMutexHandle::sharedWithParent() const { return descriptorOwner != lockHandleProcessId(); }

TSFileLockingMutexHandle::TSFileLockingMutexHandle(const TSString& name)
    : TSFileLockingMutexHandle(name, ::geteuid()) {}

TSFileLockingMutexHandle::TSFileLockingMutexHandle(const TSString& name, uid_t owner)
    : fileOwner(owner), objectName(name) {
    TSCheckSyncObjectDirectory();
    lockFilePath = TSSyncObjectPath(name);
    // Recorded before the file is made, so a process killed right after
    // leaves a record by which the file is found and removed.
    TSRecordSyncObjectName(name, TSSyncObjectFileMutex);
    bool created = false;
    try {
        // A file found at the name is used only when its descriptor shows a
        // plain file of the owner's with this one name.
        lockFileDescriptor = TSMakeSyncObjectFile(lockFilePath, O_RDWR, fileOwner, created);
    } catch (const TSException&) {
        TSDropSyncObjectName(name, TSSyncObjectFileMutex);
        throw;
    }
    // Always at offset 0, so the file stays 12 bytes however often it is opened.
    errno = 0;  // a short write sets none
    if (::pwrite(lockFileDescriptor, filler, sizeof filler - 1, 0) != ssize_t(sizeof filler - 1)) {
        int error = errno != 0 ? errno : EIO;
        ::close(lockFileDescriptor);
        // A file of our own that never became a lock file (a full disk) goes
        // again, or every name tried would stay behind.
        if (created)
            ::unlink(lockFilePath.c_str());
        TSDropSyncObjectName(name, TSSyncObjectFileMutex);
        TS_THROW("Write error.", 4, error);
    }
    struct stat made {};
    (void)::fstat(lockFileDescriptor, &made);
    TSSyncObjectNameMade(name, TSSyncObjectFileMutex, made);
}

TSFileLockingMutexHandle::~TSFileLockingMutexHandle() {
    // A forked child that never locked: the open file is its parent's too,
    // whose lock a flock here would take over or release, and the name is
    // the parent's, in its record. Closing the copy changes neither.
    if (sharedWithParent()) {
        ::close(lockFileDescriptor);
        return;
    }
    // The file goes only when no other holder has it locked; one that opened
    // it before the unlink finds out at its next Lock and moves to a new file.
    const bool unheld = ::flock(lockFileDescriptor, LOCK_EX | LOCK_NB) == 0;
    if (unheld)
        (void)removeIfStillHeldFile(lockFilePath, lockFileDescriptor);
    TSCloseUnlocked(lockFileDescriptor);
    // A file left to its holder stays recorded until it is gone: the holder
    // may in turn find it held (the other end closing at the same moment)
    // and leave it too, and its record would then be the only one.
    if (unheld)
        TSQueueSyncObjectNameRemoval(objectName, TSSyncObjectFileMutex);
    else
        TSQueueSyncObjectNameRemovalOnceGone(objectName, TSSyncObjectFileMutex);
}

bool TSFileLockingMutexHandle::Lock() { return take(true); }

bool TSFileLockingMutexHandle::TryLock() { return take(false); }

int TSFileLockingMutexHandle::openFileAtName() {
    // Either way the name is marked as being made before anything is made,
    // and a process already ending makes nothing (the thread waits for the
    // end): the file may be made afresh here, and a signal that ends the
    // process before the handle has taken it up must keep the record that
    // lets a sweep find it.
    const pid_t self = ::getpid();
    if (recordedBy != self) {
        TSRecordSyncObjectName(objectName, TSSyncObjectFileMutex);
        recordedBy = self;
    } else {
        TSSyncObjectNameRemaking(objectName, TSSyncObjectFileMutex);
    }
    bool created = false;
    return TSMakeSyncObjectFile(lockFilePath, O_RDWR, fileOwner, created);
}

void TSFileLockingMutexHandle::openOwnFile() {
    const int own = openFileAtName();
    // The copy of the parent's open file goes with the dup, never unlocked.
    const int moved = ::dup3(own, lockFileDescriptor, O_CLOEXEC);
    const int error = errno;
    ::close(own);
    if (moved < 0)
        TS_THROW("Fcntl error during lock.", 4, error);
    descriptorOwner = ::getpid();
    locked.store(false, std::memory_order_relaxed);
    struct stat now {};
    if (::fstat(lockFileDescriptor, &now) == 0)
        TSSyncObjectNameMade(objectName, TSSyncObjectFileMutex, now);
}

bool TSFileLockingMutexHandle::take(bool wait) {
    if (sharedWithParent())
        openOwnFile();
    for (;;) {
        int result;
        do {
            result = ::flock(lockFileDescriptor, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0 && !wait && errno == EWOULDBLOCK)
            return false;
        if (result != 0)
            TS_THROW("Fcntl error during lock.", 4, errno);
        struct stat held {};
        if (holdsCurrentFile(lockFileDescriptor, held))
            break;
        // Another holder removed the file while this one had it open: a lock
        // on the old file would exclude nobody, so take the one now named.
        int fresh;
        try {
            fresh = openFileAtName();
        } catch (const TSException&) {
            // Nothing was made: the handle still holds the old file.
            TSSyncObjectNameMade(objectName, TSSyncObjectFileMutex, held);
            throw;
        }
        // The dup closes the old file, which this handle has locked.
        (void)::flock(lockFileDescriptor, LOCK_UN);
        int moved = ::dup3(fresh, lockFileDescriptor, O_CLOEXEC);
        int error = errno;
        ::close(fresh);
        // What a fatal signal removes is the file held now (the old one if
        // the dup failed, which the name no longer stands for).
        struct stat now {};
        if (::fstat(lockFileDescriptor, &now) == 0)
            TSSyncObjectNameMade(objectName, TSSyncObjectFileMutex, now);
        if (moved < 0)
            TS_THROW("Fcntl error during lock.", 4, error);
    }
    locked.store(true, std::memory_order_relaxed);
    return true;
}

bool TSFileLockingMutexHandle::LockUnless(const std::function<bool()>& giveUp) {
    auto pause = std::chrono::microseconds(200);
    while (!TryLock()) {
        if (giveUp())
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
    }
    return true;
}

bool TSFileLockingMutexHandle::Unlock() {
    bool was = locked.exchange(false, std::memory_order_relaxed);
    // A forked child holds nothing through its parent's open file (a lock
    // it seems to hold is the parent's): nothing of it is released.
    if (sharedWithParent())
        return true;
    if (::flock(lockFileDescriptor, LOCK_UN) != 0) {
        int error = errno;
        locked.store(was, std::memory_order_relaxed);
        TS_THROW("Fcntl error during unlock.", 4, error);
    }
    return true;
}

bool TSRemoveLockFileOnceUnheld(const TSString& path, uid_t owner) noexcept {
    int descriptor;
    try {
        descriptor = TSOpenSyncObjectFile(path, O_RDONLY, S_IFREG, owner);
    } catch (const TSException& failure) {
        // Another user's object at the name: ours has gone, and theirs stays.
        return TSIsSyncObjectRefusal(failure);
    } catch (...) {
        return false;
    }
    if (descriptor < 0)
        return errno == ENOENT;
    bool gone = false;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        // Removed meanwhile by the holder that let go last: what may stand at
        // the name now is a fresh file of a holder that goes on, recorded as
        // that holder's.
        gone = removeIfStillHeldFile(path, descriptor);
    }
    TSCloseUnlocked(descriptor);
    return gone;
}

void TSCloseUnlocked(int descriptor) noexcept {
    if (descriptor < 0)
        return;
    // Unlocked first: the lock belongs to the open file, which a process
    // forked meanwhile (and not yet exec'ed) shares, so a close alone would
    // leave the lock with that process for as long as it runs.
    (void)::flock(descriptor, LOCK_UN);
    ::close(descriptor);
}
