#pragma once
// TSUnixSyncObject: mixin of every lock and of the pipe and FIFO conditions.
//
// Its constructor asks the thread module whether the sync-object directory is
// usable and throws "Sync object directory not initialized." (code 1) when it
// is not. The thread module installs its check with
// TSSetSyncObjectDirectoryCheck; until one is installed every object may be made.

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
