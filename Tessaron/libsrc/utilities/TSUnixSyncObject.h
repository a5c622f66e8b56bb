#pragma once
// TSUnixSyncObject: mixin of every lock and of the pipe and FIFO conditions.
//
// Its constructor asks the thread module whether the sync-object directory is
// usable and throws "Sync object directory not initialized." (code 1) when it
// is not. The thread module installs its check with
// TSSetSyncObjectDirectoryCheck; until one is installed every object may be made.

#include <sys/stat.h>
#include <sys/types.h>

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
// sync-object folder, so a lock file or FIFO that is already there when we
// come to a name may be another user's, put there to be locked, waited on
// or written by us. Only objects of the user whose objects these are (the
// link's own user; the process's effective user when none is given) with
// this one name are used: the folder is sticky, so nobody else can remove
// or replace such an object, and one name rules out a hard link to a file
// elsewhere. Anything else is refused before it is opened for writing,
// locked or waited on.

// Looks at what stands at `path` without following a link. False when
// nothing does; `found` then is untouched. Throws the refusal below for an
// object that is not `owner`'s or has more than one name, and "Open error."
// (code 4, errno) when the name cannot be looked at.
// Example: struct stat found; if (TSExamineFoundSyncObject(path, geteuid(), found)) ...
bool TSExamineFoundSyncObject(const TSString& path, uid_t owner, struct stat& found);

// True when the open descriptor is the object `found` described.
bool TSSameSyncObject(int descriptor, const struct stat& found);

// The refusal: a TSException with code 4 and errno EPERM whose message is the
// one line to show, such as "Tessaron: cannot use the file
// /tmp/Tessaron/k7x2q_shmwrlck: it belongs to user 65534, not to user 1000."
// (code 4, like other failed system calls, so that a generated name is
// simply tried again). The reason is "it belongs to user N, not to user M"
// or "it has N names".
[[noreturn]] void TSRefuseFoundSyncObject(const TSString& path, const TSString& reason);
bool TSIsSyncObjectRefusal(const TSException& failure);
// Writes the refusal's line to standard error, once per process and line,
// for a failure that ends the run; other failures are left to the caller.
void TSReportSyncObjectRefusal(const TSException& failure);
