#pragma once
// TSPipeCondition: condition kind 1, an anonymous pipe. A pending signal is a
// byte in the pipe; the read end (non-blocking) is the descriptor to poll.

#include "TSCondition.h"
#include "TSUnixSyncObject.h"

class TSPipeCondition : public TSCondition, public TSUnixSyncObject {
public:
    // Throws "Pipe error." / "Fcntl error." (code 4, errno).
    TSPipeCondition();
    ~TSPipeCondition() override;

    // Writes one byte; a full pipe is already signalled and is left as it is.
    void Signal() override;
    // Takes up to 256 pending signals. A wake-up whose byte another waiter
    // took first goes on waiting for the time that is left.
    bool WaitWithTimeout(std::int64_t microseconds) override;
    // Drains the pipe.
    void Reset() override;
    int Descriptor() override { return readEnd; }
    int ConditionType() const override { return TSPipeConditionKind; }
    // Readable now; nothing is taken.
    bool SignaledQ() override;

private:
    int readEnd = -1;
    int writeEnd = -1;
};
