#pragma once
// TSSharedMemorySegment: a named block of memory that two processes map.
// Two kinds do the work, POSIX shared-memory objects and System V segments
// keyed by ftok of a key file "/tmp/<name>"; the plain base kind is used when
// neither works in this process and fails every Create and Open. The key
// file is used only when it is a plain file of this user's with one name:
// Create and Open throw the refusal (TSIsSyncObjectRefusal) for anything
// else at its name.
//
// Segments are owner-only (0600): the traffic of a link is nobody else's.
// Any local user may make a segment at a name (or a System V key) before
// we do, so a segment found there is used only when it is this process's
// own user's: Open looks at the open object before it maps anything and
// answers TSSegmentNotOurs for another user's, and for a POSIX object with
// a second name (another user may give one of ours a name of theirs where
// fs.protected_hardlinks is off). Unlink and Destroy remove only this
// user's segments (POSIX: with one name).
// Make them with makeSegment, which picks the kind that works.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>

#include "TSException.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"

enum TSSegmentResult : int {
    TSSegmentExists = 1,        // Create: the name is taken
    TSSegmentAccessDenied = 2,  // Open: permissions refuse access
    TSSegmentNotFound = 3,      // Open: no such segment
    TSSegmentOK = 4,            // created or opened, mapped at bytes
    TSSegmentFailed = 5,        // anything else
    // Open: the object exists but is shorter than asked for (its creator has
    // not sized it yet, or it is not ours); nothing is mapped, so touching
    // it can never raise SIGBUS.
    TSSegmentShort = 6,
    // Open: the segment belongs to (or, System V, was made by) another
    // user, or (POSIX) has more than one name; nothing is mapped, read or
    // written. RefuseAsNotOurs says so.
    TSSegmentNotOurs = 8,
};

class TSSharedMemorySegment : public TSObject {
public:
    TSSharedMemorySegment() = default;
    TSSharedMemorySegment(const TSSharedMemorySegment&) = default;
    TSSharedMemorySegment(const TSString& name, std::uint64_t length) : name(name), length(length) {}
    explicit TSSharedMemorySegment(const TSString& name) : name(name) {}
    ~TSSharedMemorySegment() override = default;

    // The kind that works here (1 POSIX, 2 System V, 99 none), probed on every
    // call without making anything, then a new segment of it.
    // Example: auto segment = TSSharedMemorySegment::makeSegment("k7x2q_shm", 200120);
    static TSSmartPointer<TSSharedMemorySegment> makeSegment(const TSString& name, std::uint64_t length);
    static TSSmartPointer<TSSharedMemorySegment> makeSegment(const TSString& name);
    static int availableKind();

    virtual void Assign(const TSSharedMemorySegment& other);
    virtual bool Equals(const TSSharedMemorySegment& other) const;
    virtual bool NotEquals(const TSSharedMemorySegment& other) const { return !Equals(other); }
    // Exclusive creation of a zero-filled segment of `length` bytes, mapped.
    virtual TSSegmentResult Create() { return TSSegmentFailed; }
    // Maps an existing segment's first `length` bytes.
    virtual TSSegmentResult Open() { return TSSegmentFailed; }
    // Unmaps and removes the name. The fields go back to unmapped.
    virtual void Destroy() {}
    // Unmaps; the segment stays.
    virtual void Detach() {}
    // Removes the name (and, for System V, a segment nobody has attached).
    virtual void Unlink() {}
    // Whether something stands at the segment's name (POSIX) or key file
    // name (System V): a drawn name where it does is not free.
    virtual bool NameTaken() const { return false; }
    // What stands for the segment's name in the file system: the POSIX
    // object's file in /dev/shm, the System V key file; empty for the
    // plain kind.
    virtual TSString entryPath() const { return TSString(); }
    // Throws the refusal naming the segment and the user it belongs to (or
    // its names, or its creator), after Open answered TSSegmentNotOurs.
    [[noreturn]] void RefuseAsNotOurs() const;
    // The refusal's facts that name this segment: its kind, path and key.
    virtual TSRefusal refusalFacts() const;
    virtual std::ostream& Dump(std::ostream& out) const;

    TSString name;
    TSString shmName;
    void* bytes = nullptr;
    std::uint64_t length = 0;
    // The size the system reports for the object found by the last Open or
    // Create; what the peer's layout header may claim at most.
    std::uint64_t objectSize = 0;
    // The owner, creator and number of names of a segment Open answered
    // TSSegmentNotOurs for.
    uid_t foundOwner = 0;
    uid_t foundCreator = 0;
    std::uint64_t foundNames = 1;
    // Why the last Create or Open failed (TSSegmentFailed) when the system
    // said why, for a line: the object and the system's reason, as in "the
    // System V segment 0x0801ab12 keyed by /tmp/k7x2q_shm: No space left on
    // device"; empty when it did not.
    TSString failureReason;
    // The system's errno for that failure (0 when it gave none): what the
    // line says comes from this, not from the text.
    int failureErrno = 0;
    // The POSIX object as the last Create or Open found it (its owner,
    // device and inode), when known: its name is removed only while it
    // still stands for that object.
    struct stat identity {};
    bool identityKnown = false;

protected:
    void dumpFields(std::ostream& out) const;
    // Notes why Create or Open fails: `object` with the system's reason for
    // `error`.
    TSSegmentResult failedFor(const TSString& object, int error);
};

class TSPosixSharedMemorySegment : public TSSharedMemorySegment {
public:
    TSPosixSharedMemorySegment() = default;
    TSPosixSharedMemorySegment(const TSPosixSharedMemorySegment&) = default;
    TSPosixSharedMemorySegment(const TSString& name, std::uint64_t length)
        : TSSharedMemorySegment(name, length) {}
    explicit TSPosixSharedMemorySegment(const TSString& name);
    ~TSPosixSharedMemorySegment() override = default;

    TSSegmentResult Create() override;
    TSSegmentResult Open() override;
    void Destroy() override;
    void Detach() override;
    void Unlink() override;
    bool NameTaken() const override;
    TSString entryPath() const override;
    std::ostream& Dump(std::ostream& out) const override;

    int handle = -1;

    TSRefusal refusalFacts() const override;

private:
    TSSegmentResult map(bool created);
};

class TSSYSVSharedMemorySegment : public TSSharedMemorySegment {
public:
    TSSYSVSharedMemorySegment() = default;
    TSSYSVSharedMemorySegment(const TSSYSVSharedMemorySegment&) = default;
    TSSYSVSharedMemorySegment(const TSString& name, std::uint64_t length)
        : TSSharedMemorySegment(name, length) {}
    explicit TSSYSVSharedMemorySegment(const TSString& name);
    ~TSSYSVSharedMemorySegment() override = default;

    TSSegmentResult Create() override;
    TSSegmentResult Open() override;
    void Destroy() override;
    void Detach() override;
    void Unlink() override;
    bool NameTaken() const override;
    TSString entryPath() const override;
    std::ostream& Dump(std::ostream& out) const override;

    int shmKey = -1;
    int handle = -1;

    TSRefusal refusalFacts() const override;

private:
    // Which key file makeKey may use: one it makes when missing, or only
    // one that is there; either way only this user's.
    enum class KeyFile { make, own };
    // False (errno set) when there is no usable key file. Errors: the
    // refusal (TSIsSyncObjectRefusal), for an object at the key file's
    // name that is not a plain file of the expected user's with one name.
    bool makeKey(KeyFile use);
    void removeKeyFile();
    TSSegmentResult attachSegment(bool created);

    // The key file that was keyed (its inode 0 when none).
    dev_t keyFileDevice = 0;
    ino_t keyFileInode = 0;
};

std::ostream& operator<<(std::ostream& out, const TSSharedMemorySegment& segment);
