#pragma once
// Segment record files: "tsshm-<segment name>.rec" in the library's
// temporary directory names the (at most two) processes attached to a
// segment, as the line "A:B\n" (an empty slot is written as nothing). A
// segment whose record names no live process was left behind and may be
// removed by anyone who finds it.
//
// Records are owner-only, like every file of the shared 01777 folder: both
// ends of a link run as the same user anyway. Every user may make names in
// that folder, so a record is opened without following a link and without
// waiting, and used (locked, read, written, its mode set, removed) only when
// its descriptor shows a plain file of the link's own user with this one
// name (TSSyncObjectFile). Anything else at a record's name is refused with
// the refusal (TSIsSyncObjectRefusal), which the operations pass on
// unchanged so that the link fails with it.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>

#include "TSData.h"
#include "TSFileManager.h"
#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"

using TSSHMRecord = std::pair<std::int32_t, std::int32_t>;

class TSSHMRecordFileFormat : public TSObject {
public:
    // Text up to the first NUL; slot A before the first ":", slot B after it
    // up to the first line feed. Errors: "Record file has invalid format."
    // (code 15) without ":".
    // Example: parse of "1234:5678\n" gives (1234, 5678); ":5678\n" gives (0, 5678).
    static TSSHMRecord parse(TSData& bytes);
    static TSSmartPointer<TSData> format(const TSSHMRecord& record);
};

std::ostream& operator<<(std::ostream& out, const TSSHMRecordFileFormat&);

class TSSHMRecordManager : public TSObject {
public:
    TSSHMRecordManager();
    explicit TSSHMRecordManager(const TSString& directory);
    ~TSSHMRecordManager() override;
    TSSHMRecordManager(const TSSHMRecordManager&) = delete;
    TSSHMRecordManager& operator=(const TSSHMRecordManager&) = delete;

    // `owner` is the user whose record found at the name alone is used:
    // the link's, which is this process's user.
    // Errors of every operation: code 70 with the failing call's errno;
    // "Unable to set file permissions" (code 4); the refusal of another
    // user's object at the record's name (TSIsSyncObjectRefusal).
    void createRecord(const TSString& identifier, pid_t processId, uid_t owner = ::geteuid());
    // A new id fills an empty slot first; a third process replaces slot A.
    void addProcessToRecord(const TSString& identifier, pid_t processId, uid_t owner = ::geteuid());
    // The same for a record that stands; a missing one is left missing
    // (whether the record stood). For a process joining a segment another
    // one made: that one's record goes only when its segment goes (its
    // close, a signal ending a process of the link, a sweep), and a record
    // made again then would name a segment that no longer exists, left for
    // good by a process that ends before it removes it.
    bool addProcessToStandingRecord(const TSString& identifier, pid_t processId, uid_t owner = ::geteuid());
    // Clears the id's slots, and those of processes that no longer exist;
    // the file goes when no live process is left in it.
    void removeProcessFromRecord(const TSString& identifier, pid_t processId, uid_t owner = ::geteuid());
    void deleteRecord(const TSString& identifier, uid_t owner = ::geteuid());
    // False for a missing or malformed record. Only this user's records are
    // looked at, here and by the two below.
    bool recordHasLiveProcess(const TSString& identifier);
    // Removes a record left behind (it names no live process, is
    // malformed, or was made and left empty for a minute), calling
    // `alongWith` first to remove what the record kept, all under the
    // record's lock; whether it did. A missing record is nobody's to remove.
    bool removeStaleRecord(const TSString& identifier, const std::function<void()>& alongWith);
    // The identifiers of this user's record files (others' are not ours to
    // judge or remove).
    TSVector<TSString> recordIdentifiers();

    static TSString recordFileName(const TSString& identifier);
    static bool isRecordFileName(const TSString& name);
    static TSString identifierFromRecordFileName(const TSString& name);

    const TSString& directory() const { return recordFileDirectory; }
    TSString pathFor(const TSString& identifier) const;

private:
    TSString recordFileDirectory;
    TSFileManager fileManager;
    TSMutexHandle* managerLock = nullptr;

    bool addProcess(const TSString& identifier, pid_t processId, uid_t owner, bool makeIfMissing);

    friend std::ostream& operator<<(std::ostream& out, const TSSHMRecordManager& manager);
};
