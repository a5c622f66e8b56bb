#include "TSFifoCondition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TSDescriptorSignal.h"
#include "TSException.h"
#include "TSSyncObjectNameRecord.h"
#include "TSThreadModule.h"
#include "TSUnixSyncObject.h"

TSFifoCondition::TSFifoCondition(const TSString& name, bool openExisting)
    : TSFifoCondition(name, openExisting, ::geteuid()) {}

TSFifoCondition::TSFifoCondition(const TSString& name, bool openExisting, uid_t owner)
    : objectName(name), openedExisting(openExisting) {
    TSCheckSyncObjectDirectory();
    fifoPath = TSSyncObjectPath(name);
    const bool created = !openExisting;
    // The name is recorded before the FIFO exists: a process killed at any
    // point after the mkfifo leaves a record, and whoever sweeps up after it
    // finds the FIFO by it. The other order leaves a FIFO no one knows of.
    TSRecordSyncObjectName(name, TSSyncObjectFifoCondition, created);
    bool made = false;
    auto undo = [&] {
        if (readEnd >= 0)
            ::close(readEnd);
        if (writeEnd >= 0)
            ::close(writeEnd);
        if (made)
            ::unlink(fifoPath.c_str());
        TSDropSyncObjectName(name, TSSyncObjectFifoCondition);
    };
    auto fail = [&](const char* message, int error) {
        undo();
        TS_THROW(message, 4, error);
    };
    if (created) {
        if (::mkfifo(fifoPath.c_str(), 0600) != 0) {
            const int error = errno;
            // Another user's object in the way is named as such; a stale
            // FIFO of our own stays the plain failure it always was.
            if (error == EEXIST) {
                struct stat found {};
                try {
                    (void)TSExamineFoundSyncObject(fifoPath, owner, found);
                } catch (const TSException&) {
                    undo();
                    throw;
                }
            }
            fail("Mkfifo error.", error);
        }
        made = true;
    }
    // The read end, on the FIFO checked on its descriptor: the link's own
    // user's (ours, when we made it), a FIFO, one name. Opening "an
    // existing FIFO" that is a plain file would give a condition that is
    // always signalled.
    try {
        readEnd = TSOpenSyncObjectFile(fifoPath, O_RDONLY, S_IFIFO, made ? ::geteuid() : owner);
    } catch (const TSException&) {
        undo();
        throw;
    }
    if (readEnd < 0)
        fail("Open error.", ENOENT);
    struct stat found {};
    if (::fstat(readEnd, &found) != 0)
        fail("Open error.", errno);
    // Our own read end is open, so this neither blocks nor fails with ENXIO;
    // non-blocking, so a signaller never sleeps on a full FIFO. It must be
    // the same FIFO: the name cannot have been given to another object in
    // between unless its own user removed it.
    writeEnd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (writeEnd < 0)
        fail("Open error.", errno);
    if (!TSSameSyncObject(writeEnd, found))
        fail("Open error.", ENOENT);
    if (created)
        (void)::fchmod(readEnd, 0600);  // whatever the umask let through
    identity = found;
    TSSyncObjectNameMade(name, TSSyncObjectFifoCondition, identity);
}

TSFifoCondition::~TSFifoCondition() {
    ::close(readEnd);
    ::close(writeEnd);
    if (!openedExisting)
        (void)TSRemoveSyncObjectIfStill(fifoPath.c_str(), identity.st_uid, identity);
    TSQueueSyncObjectNameRemoval(objectName, TSSyncObjectFifoCondition);
}

void TSFifoCondition::Signal() { TSWriteSignalByte(writeEnd); }

bool TSFifoCondition::WaitWithTimeout(std::int64_t microseconds) {
    return TSTakeSignalBytes(readEnd, microseconds);
}

void TSFifoCondition::Reset() {
    if (!TSDescriptorReadable(readEnd, 0))
        return;
    char bytes[256];
    (void)!::read(readEnd, bytes, sizeof bytes);
}

bool TSFifoCondition::SignaledQ() { return TSDescriptorReadable(readEnd, 0); }
