#pragma once
// The loopback TCP connection a SharedMemory link keeps beside its segment:
// the listener listens on 127.0.0.1 at a port the system picks and writes
// the port into the segment; the connector connects to it. Nothing travels
// on it: it only ties the two ends together the way other tools expect. Both
// joins give up after a bounded time, and the link goes on without it.

#include <cstdint>

#include "TSCallbackHandlers.h"
#include "TSObject.h"

class TSSHMConnectionPoint : public TSObject {
public:
    TSSHMConnectionPoint() = default;
    ~TSSHMConnectionPoint() override { Close(); }
    TSSHMConnectionPoint(const TSSHMConnectionPoint&) = delete;
    TSSHMConnectionPoint& operator=(const TSSHMConnectionPoint&) = delete;

    // Listens on 127.0.0.1 at a system-chosen port. Errors: "Unable to listen
    // on the loopback connection point." (code 4, errno).
    void Listen();
    std::uint16_t LocalPort() const { return port; }
    // Accepts one connection, waiting at most `microseconds` and asking the
    // yield function between 10 ms slices; false when none came.
    bool AcceptWithYield(TSYieldFunction yield, void* cookie, std::int64_t microseconds);
    // Connects to 127.0.0.1:port within the time; false when it did not.
    bool ConnectWithYield(std::uint16_t port, TSYieldFunction yield, void* cookie, std::int64_t microseconds);
    void SetKeepAlive();
    // Safe on a closed point; async-signal-safe.
    void Close();
    int connectedDescriptor() const { return connected; }

private:
    int listening = -1;
    int connected = -1;
    std::uint16_t port = 0;
};
