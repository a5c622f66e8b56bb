#pragma once
// TSUnixSyncObject: mixin of every lock and of the pipe and FIFO conditions.
//
// Its constructor asks the thread module whether the sync-object directory is
// usable and throws "Sync object directory not initialized." (code 1) when it
// is not. The thread module installs its check with
// TSSetSyncObjectDirectoryCheck; until one is installed every object may be made.

#include <sys/stat.h>
#include <sys/types.h>

#include "TSData.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"

class TSException;

class TSUnixSyncObject {
public:
    TSUnixSyncObject();
    TSUnixSyncObject(const TSUnixSyncObject&) = default;
    TSUnixSyncObject& operator=(const TSUnixSyncObject&) = default;
    ~TSUnixSyncObject() = default;
};

// true: the sync-object directory can hold lock files and FIFOs.
using TSSyncObjectDirectoryCheck = bool (*)();

// Installs (or, with null, removes) the directory check run by every new sync object.
void TSSetSyncObjectDirectoryCheck(TSSyncObjectDirectoryCheck check);

// Objects found at our names. Every user may make names in the shared
// sync-object folder (and in /tmp, where the System V key files are), so a
// lock file, FIFO, record or key file that is already there when we come to
// a name may be another user's, put there to be locked, waited on, read or
// written by us, or to have its mode changed. Only objects of the user whose
// objects these are (the link's own user; the process's effective user when
// none is given) with this one name are used: the folder is sticky, so
// nobody else can remove or replace such an object, and one name rules out
// a hard link to a file elsewhere. Anything else is refused before it is
// opened at all; what is opened is checked again on its descriptor.

// Looks at what stands at `path` without following a link. False when
// nothing does; `found` then is untouched. Throws the refusal below for an
// object that is not `owner`'s or has more than one name, and "Open error."
// (code 4, errno) when the name cannot be looked at.
// Example: struct stat found; if (TSExamineFoundSyncObject(path, geteuid(), found)) ...
bool TSExamineFoundSyncObject(const TSString& path, uid_t owner, struct stat& found);

// True when the open descriptor is the object `found` described.
bool TSSameSyncObject(int descriptor, const struct stat& found);

// The one way the library opens what stands at one of its names there:
// looked at first (TSExamineFoundSyncObject, and the kind), then opened for
// `access` (O_RDONLY, O_WRONLY or O_RDWR) without following a link and
// without waiting (a FIFO opens at once), and used only when the descriptor
// shows an object of `kind` (S_IFREG or S_IFIFO) that is `owner`'s and has
// this one name. -1 with errno ENOENT when nothing stands there (or what
// does keeps going before it is open). Errors: the refusal below; "Open
// error." (code 4, errno: ELOOP for the owner's own symbolic link, EINVAL
// for the owner's object of another kind).
// Example: int fd = TSOpenSyncObjectFile(path, O_RDONLY, S_IFIFO, owner);
int TSOpenSyncObjectFile(const TSString& path, int access, mode_t kind, uid_t owner);

// As TSOpenSyncObjectFile for a plain file, made afresh owner-only (0600,
// set on the descriptor) when nothing stands there; `created` says whether
// it was. Never -1.
int TSMakeSyncObjectFile(const TSString& path, int access, uid_t owner, bool& created);

// Removes the name `path` when it stands for an object of `owner`'s with
// this one name (a sweep never removes another user's object, nor a second
// name another user gave one of ours); whether nothing is there now.
// Async-signal-safe in this form, for the handlers of fatal signals.
bool TSRemoveOwnSyncObject(const char* path, uid_t owner) noexcept;
inline bool TSRemoveOwnSyncObject(const TSString& path, uid_t owner) {
    return TSRemoveOwnSyncObject(path.c_str(), owner);
}

// Removes the name `path` only while it stands for the very object this
// process made there: `owner`'s, with the device and inode `made` recorded
// when it was made (or opened), looked at with lstat right before the
// unlink. Another object at the name (another user's, made after ours went;
// root may remove it in a sticky folder, so this look is what protects it)
// stays. Whether nothing of ours is left there. Async-signal-safe.
// Example: TSRemoveSyncObjectIfStill(path.c_str(), geteuid(), madeStatus);
bool TSRemoveSyncObjectIfStill(const char* path, uid_t owner, const struct stat& made) noexcept;
// Whether `path` still stands for that object (lstat, no link followed).
bool TSSyncObjectStillAt(const char* path, uid_t owner, const struct stat& made) noexcept;

// The same for the POSIX objects, which stand in /dev/shm as plain files: a
// shared-memory segment named "/" + name (`posixName`, as shm_open takes
// it) and a semaphore named so (sem_open's name; its file is "sem." +
// name). Each is looked at on a descriptor opened without following a link
// or waiting, and removed only when that shows a plain file of `owner`'s
// with one name; /dev/shm is sticky, so it stays so until it is removed.
// Whether nothing is there now. Async-signal-safe.
// Example: TSRemoveOwnPosixSegment("/k7x2q_shm", geteuid());
bool TSRemoveOwnPosixSegment(const char* posixName, uid_t owner) noexcept;
bool TSRemoveOwnPosixSemaphore(const char* posixName, uid_t owner) noexcept;
// A segment made or opened by this process: removed only while its name
// still stands for the object `made` describes (TSRemoveSyncObjectIfStill).
// Async-signal-safe.
bool TSRemovePosixSegmentIfStill(const char* posixName, const struct stat& made) noexcept;

// A record file of the folder, open on a descriptor checked as above and
// held under its whole-file lock for one read-modify-write. The lock is only
// ever waited for on a file of the link's own user, whose processes hold it
// for one read or write of a few bytes, and for 5 seconds at most; it is
// released before the descriptor is closed. A file removed or replaced by its
// owner while this side waited for the lock is let go and the name opened
// again.
// Example:
//   TSSyncObjectFile record(path, geteuid(), true);
//   TSSmartPointer<TSData> old = record.read();
//   record.write(*TSData::createWithBytes("1:\n", 3));
class TSSyncObjectFile {
public:
    // Opens (with `create`, makes when missing) and locks the file at
    // `path`; isOpen() is false when there is none (or it keeps going as
    // soon as it is locked). Errors: those of TSMakeSyncObjectFile; "Lock
    // error." (code 4, errno; ETIMEDOUT when another holder kept the lock
    // for the whole wait).
    TSSyncObjectFile(const TSString& path, uid_t owner, bool create);
    ~TSSyncObjectFile();
    TSSyncObjectFile(const TSSyncObjectFile&) = delete;
    TSSyncObjectFile& operator=(const TSSyncObjectFile&) = delete;

    bool isOpen() const { return descriptor >= 0; }
    // Whether this object made the file.
    bool created() const { return made; }
    // The locked file's size and times, as its descriptor shows them.
    struct stat status() const;
    // The whole file (at most 1 MiB). Errors: "Read error." (code 4, errno;
    // EFBIG past the limit).
    TSSmartPointer<TSData> read();
    // Replaces the content in place (written over, then cut to its length:
    // never emptied first, so a reader without the lock never sees an empty
    // record). Errors: "Write error." (code 4, errno).
    void write(TSData& bytes);
    // The same, for a record: one this object made and could not write (a
    // full folder) is removed again before the failure goes on, since left
    // empty it would stand until a later sweep.
    void writeRecord(TSData& bytes);
    // Owner-only, set on the descriptor; whether it could be set.
    bool restrictToOwner();
    // Removes the file's name (it is the locked file, since its owner alone
    // may change it). Errors: "Unlink error." (code 4, errno).
    void remove();

private:
    void close();

    TSString path;
    int descriptor = -1;
    bool made = false;
};

// The refusal: a TSException with code 4 and errno EPERM that carries the
// refused object's facts (TSException::refusal()), its message the one line
// to show, such as "Tessaron: cannot use the file
// /tmp/Tessaron/k7x2q_shmwrlck: it belongs to user 65534, not to user 1000."
// (code 4, like other failed system calls, so that a generated name is
// simply tried again). The reason is another owner or a second name.
bool TSIsSyncObjectRefusal(const TSException& failure);
// Writes the refusal's line to standard error, once per process and line
// (TSReportLineOnce), for a failure that ends the run; other failures are
// left to the caller.
void TSReportSyncObjectRefusal(const TSException& failure);
