#pragma once
// TSFifoCondition: condition kind 0, a named FIFO in the sync-object
// directory, so another process can signal it by name (or simply by writing
// a byte into it). A pending signal is a byte in the FIFO; the read end
// (non-blocking) is the descriptor to poll. The FIFO is owner-only and never
// opened through a link; an existing FIFO is opened only when it is the
// link's own user's and has no other name (TSOpenSyncObjectFile).

#include <sys/types.h>

#include "TSCondition.h"
#include "TSStdAllocator.h"
#include "TSUnixSyncObject.h"

class TSFifoCondition : public TSCondition, public TSUnixSyncObject {
public:
    // openExisting false: creates the FIFO at TSSyncObjectPath(name); true:
    // opens the one that is there, which must belong to `owner` (the
    // process's effective user in the first form). Both record the name in
    // this process's record file. Errors: "Sync object directory not
    // initialized." (code 1); "Mkfifo error." / "Open error." / "Fcntl
    // error." (code 4, errno); the refusal (TSIsSyncObjectRefusal) (code
    // 4) for an object of another user at the name, also one that keeps
    // the name from being created.
    // Example: TSFifoCondition wake("mq-k7x2q", false); wake.WaitWithTimeout(1000000);
    TSFifoCondition(const TSString& name, bool openExisting);
    TSFifoCondition(const TSString& name, bool openExisting, uid_t owner);
    // Closes both ends; unlinks the FIFO only when this object created it
    // and the name still stands for that FIFO (its owner and inode as made:
    // the other end's release may have removed it, and another user made
    // something at the name since).
    ~TSFifoCondition() override;

    void Signal() override;
    bool WaitWithTimeout(std::int64_t microseconds) override;
    // Takes up to 256 pending signals.
    void Reset() override;
    int Descriptor() override { return readEnd; }
    int ConditionType() const override { return TSFifoConditionKind; }
    bool SignaledQ() override;

    const TSString& name() const { return objectName; }
    const TSString& path() const { return fifoPath; }
    bool opened() const { return openedExisting; }

private:
    int readEnd = -1;
    int writeEnd = -1;
    TSString fifoPath;
    TSString objectName;
    bool openedExisting = false;
    // The FIFO as its read end showed it once opened.
    struct stat identity {};
};
