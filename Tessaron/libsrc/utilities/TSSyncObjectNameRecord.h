#pragma once
// Sync-object name records: every process writes the names of the named lock
// files and FIFOs it holds into its own record file in the library's
// temporary directory ("ts<pid>-<20 random characters>.rec"), so that any
// other process can remove what a crashed one left behind.
//
// Record file: the process id on the first line, then one "name:code" line
// per object. An empty list is an empty file.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ostream>

#include "TSData.h"
#include "TSFileManager.h"
#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"
#include "TSThreadSync.h"

// Object types and their codes in a record file.
enum : std::int32_t {
    TSSyncObjectUnknown = 0,            // a code not listed here; never written
    TSSyncObjectSemaphoreMutex = 1,     // "SM"
    TSSyncObjectSemaphoreCondition = 2, // "SC"
    TSSyncObjectFileMutex = 3,          // "FM": a lock file
    TSSyncObjectFifoCondition = 4,      // "FC": a FIFO
    TSSyncObjectPipeCondition = 5,      // "PC"
    TSSyncObjectThreadMutex = 6,        // "PTM"
    TSSyncObjectThreadCondition = 7,    // "PTC"
    TSSyncObjectWM = 8,                 // "WM"
    TSSyncObjectWCM = 9,                // "WCM"
    TSSyncObjectWC = 10,                // "WC"
};

class TSSyncObjectNameRecord : public TSObject {
public:
    TSSyncObjectNameRecord() = default;
    TSSyncObjectNameRecord(const TSString& recordFilePath, const TSString& objectName,
                           std::int32_t objectType, std::int32_t processId)
        : recordFilePath(recordFilePath), objectName(objectName), objectType(objectType),
          processId(processId) {}
    TSSyncObjectNameRecord(const TSSyncObjectNameRecord&) = default;
    TSSyncObjectNameRecord& operator=(const TSSyncObjectNameRecord&) = default;
    ~TSSyncObjectNameRecord() override = default;

    // Name, type and process; the record file's path is not compared.
    bool operator==(const TSSyncObjectNameRecord& other) const {
        return objectName == other.objectName && objectType == other.objectType &&
               processId == other.processId;
    }
    bool operator!=(const TSSyncObjectNameRecord& other) const { return !(*this == other); }

    TSString recordFilePath;
    TSString objectName;
    std::int32_t objectType = TSSyncObjectUnknown;
    std::int32_t processId = 0;
};

std::ostream& operator<<(std::ostream& out, const TSSyncObjectNameRecord& record);

using TSSyncObjectNameRecordList = TSList<TSSyncObjectNameRecord>;

class TSSyncObjectNameRecordFileFormat : public TSObject {
public:
    TSSyncObjectNameRecordFileFormat() = default;
    ~TSSyncObjectNameRecordFileFormat() override = default;

    // Every line is read up to "\n" or the end; lines without ":" are
    // skipped; unknown codes give type 0. A line of 512 characters or more
    // throws "Sync object name record exceeds buffer size" (code 70).
    // Example: "4711\nabc:FM\n" gives {abc, 3, 4711}.
    static TSSyncObjectNameRecordList readRecords(TSData& bytes);
    // Records of type 0 are left out. Every record must carry the first
    // record's process id, else "Process ids do not match." (code 15).
    static TSSmartPointer<TSData> writeRecords(const TSSyncObjectNameRecordList& records);

    // "FM" for 3 and so on; empty for 0 and unknown types.
    static const char* codeForType(std::int32_t type);
    static std::int32_t typeForCode(const TSString& code);
};

inline std::ostream& operator<<(std::ostream& out, const TSSyncObjectNameRecordFileFormat&) {
    return out << "</TSSyncObjectNameRecordFileFormat>";
}

// True for a name that stays inside the sync-object folder when joined to
// it: not empty, no "/", no "..", no NUL. Names read back from record files
// are checked with it before anything is removed.
bool TSIsSafeSyncObjectName(const TSString& name);

// How long the background thread's stop waits for the lock files this
// process left to another holder to come free (the other end of a link,
// closing at the same time, holds one for moments).
inline constexpr std::chrono::milliseconds TSLeftLockFileWait{1000};

class TSSyncObjectNameRecordManager : public TSObject {
public:
    // Records in the library's temporary directory / in the given one.
    TSSyncObjectNameRecordManager();
    explicit TSSyncObjectNameRecordManager(const TSString& directory);
    ~TSSyncObjectNameRecordManager() override;
    TSSyncObjectNameRecordManager(const TSSyncObjectNameRecordManager&) = delete;
    TSSyncObjectNameRecordManager& operator=(const TSSyncObjectNameRecordManager&) = delete;

    // The process-wide manager, made and its background thread started on
    // first use; empty when it cannot be made.
    static TSSmartPointer<TSSyncObjectNameRecordManager> sharedManager();
    // Ends the shared manager's background thread; the next sharedManager
    // call makes a new manager.
    static void stopBackgroundThread();
    // Whether the shared manager's background thread runs now.
    static bool backgroundThreadRunning();

    // Makes the background thread remove the queued records now.
    void signalBackgroundThread();
    // Queues {name, type, this process} for removal by the background thread.
    void queueRemoval(const TSString& name, std::int32_t type);
    // The same, for an object whose removal was left to another holder: the
    // record goes only once nothing is left at the name in the directory. A
    // lock file is removed by the background thread as soon as nobody holds
    // it locked; at the thread's stop it waits for that at most
    // TSLeftLockFileWait. Past that the record keeps the name, beyond this
    // process's end too, so that the sweep after every holder has gone
    // removes what is still there.
    void queueRemovalOnceGone(const TSString& name, std::int32_t type);

    // Adds the record to its process's record file (created owner-only).
    // Record files are only ever opened through TSSyncObjectFile: a plain
    // file of this user's with one name, or refused.
    // Errors: "File handle or file manager exception." (code 70, errno of
    // the failure), "Unable to set file permissions" (code 4); the refusal
    // of another user's object at the name (TSIsSyncObjectRefusal), also
    // from removeRecord.
    void addRecord(TSSyncObjectNameRecord record);
    void addRecordForName(const TSString& name, std::int32_t type);
    // Removes every equal record; the file goes with its last record.
    // Errors: "File handle or file manager error." (code 70).
    void removeRecord(TSSyncObjectNameRecord record);
    void removeRecordForName(const TSString& name, std::int32_t type);
    // The records of every record file of the directory that belongs to this
    // user, each with its file's path. Empty or unreadable files of processes
    // that no longer exist are deleted; other users' files are left alone.
    TSSyncObjectNameRecordList readAllRecords();
    // Errors: "File manager error." (code 70).
    void deleteRecordFile(const TSString& path);
    void deleteRecordFileForProcess(std::int32_t processId);
    TSString recordFileNameForProcess(std::int32_t processId);
    static bool isRecordFileName(const TSString& name);

    const TSString& directory() const { return recordFileDirectory; }
    // Removal requests not yet carried out.
    std::size_t pendingRemovals() const;
    // Whether a record still waits for an object left to another holder to go.
    bool waitingForGone() const;
    // The removal requests not yet carried out: this process's objects that
    // have been given up, whatever its record file still says.
    TSSyncObjectNameRecordList queuedRemovals() const;

    std::ostream& Dump(std::ostream& out) const;

private:
    static void* backgroundThreadBody(void* argument);
    TSString recordFileNameLocked(std::int32_t processId);
    TSString pathFor(TSSyncObjectNameRecord& record);

    TSString recordFileDirectory;
    TSFileManager fileManager;
    TSMutexHandle* mutexHandle = nullptr;
    TSMap<std::int32_t, TSString> recordFileNames;
    TSList<TSSyncObjectNameRecord> removalQueue;  // under backgroundThreadSync's lock
    TSList<TSSyncObjectNameRecord> removalsOnceGone;  // likewise
    TSThreadSync backgroundThreadSync;
};

std::ostream& operator<<(std::ostream& out, const TSSyncObjectNameRecordManager& manager);

// What the named locks and FIFOs do with their name records: add one for
// this process before the object is made, queue its removal when it goes,
// and drop it at once when making the object failed (the record file goes
// with its last record).
// An object is made only once its record stands: when the record cannot be
// written (a full folder, no record manager), TSRecordSyncObjectName throws
// that failure and the object is not made, since nothing would remove it
// after a kill. `mayMake` false is for an object only opened (its maker
// recorded it): its record's failure is swallowed. Another user's file at
// the process's record file name is refused either way (its refusal,
// TSIsSyncObjectRefusal). The removals pass nothing on at all, since they
// run in destructors and on failure paths.
// Example: TSRecordSyncObjectName("k7x2qa", TSSyncObjectFifoCondition);
void TSRecordSyncObjectName(const TSString& name, std::int32_t type, bool mayMake = true);
// Called once the object recorded above has been made (or opened), with
// what its descriptor showed: until then a signal that ends the process
// keeps the record file (the object may appear after the handler looked),
// and from then on the handler removes the name only while it still stands
// for this object (its owner, device and inode).
void TSSyncObjectNameMade(const TSString& name, std::int32_t type, const struct stat& made) noexcept;
// Before a lock file is made afresh at its name, its old one removed under
// its handle (by the other end of a link, closing): from here until
// TSSyncObjectNameMade with the file the handle then holds, a signal that
// ends the process keeps the record file, as for an object being made, and
// leaves the name alone: the file made meanwhile is one the handler cannot
// know, and nothing but the record lets a sweep find it. Marked before the
// look at the process's end, which the calling thread waits for when the
// handler has run already (nothing is made then).
// Example: TSSyncObjectNameRemaking(name, TSSyncObjectFileMutex); make it;
// TSSyncObjectNameMade(name, TSSyncObjectFileMutex, statusOfWhatIsHeld);
void TSSyncObjectNameRemaking(const TSString& name, std::int32_t type) noexcept;
void TSQueueSyncObjectNameRemoval(const TSString& name, std::int32_t type) noexcept;
// For an object this process gave up without removing it, because another
// holder still had it: its record stays until the name is gone (and the
// fatal-signal clean-up below still tries it).
void TSQueueSyncObjectNameRemovalOnceGone(const TSString& name, std::int32_t type) noexcept;
void TSDropSyncObjectName(const TSString& name, std::int32_t type) noexcept;

// For a signal that ends the process (a hang-up, a crash): removes the
// FIFOs and lock files this process recorded and have not gone yet, then
// its own record file, from a fixed table that the four calls above keep,
// so a process killed this way leaves nothing for a sweep to find. A lock
// file that someone holds locked stays (as when its handle goes), and the
// record file then stays with it, so the sweep after this process finds it.
// Async-signal-safe: no lock, no allocation; only lstat, open, fstat,
// flock, unlink and close. Only the process that recorded a name removes it
// (not a forked child that has not yet run exec), and only while the name
// stands for the object recorded (owner, device, inode): what another user
// made at a name ours left is neither opened, locked nor removed.
void TSRemoveSyncObjectNamesAtFatalSignal() noexcept;
