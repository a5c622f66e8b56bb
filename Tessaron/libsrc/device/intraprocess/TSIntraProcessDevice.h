#pragma once
// TSIntraProcessDevice: one end of an in-process connection. A listening
// device makes a core under a fresh queue name; a connecting device attaches
// to the core its parameters name. Bytes go through the core's two object
// streams in place; out-of-band messages are handed straight to the peer's
// message handler on the sending thread, so none ever waits.
//
// When a device goes away its peer is told: once every byte committed before
// was read, the peer's reads and its data test fail with code 44 (the peer
// closed the link), and so do its writes.

#include <cstdint>
#include <ostream>

#include "TSDevice.h"
#include "TSDeviceParameters.h"

class TSIntraProcessWorld;
class TSIntraProcessCore;
class TSIntraStream;
class TSIntraProcessCallbackHandler;

class TSIntraProcessDevice : public TSDevice {
public:
    // Refuses another protocol (code 54) and modes other than Listen and
    // Connect (code 55); Mode 0 listens when a name is given, else connects.
    // A connect to a queue that does not exist fails with code 6, to one that
    // already has its connecting side with code 59.
    TSIntraProcessDevice(const TSDeviceParameters& parameters, TSIntraProcessWorld* world);
    ~TSIntraProcessDevice() override;

    bool ConnectReadyQ() override;
    void Connect() override;
    void Write(char* windowStart, std::uint64_t count) override;
    void WriteWindow(char** window, std::uint64_t* length) override;
    void Read(char** data, std::uint64_t* length) override;
    void ReadComplete(char* data, std::uint64_t count) override;
    bool HasDataQ() override;
    void WriteMessage(std::uint64_t code, std::uint64_t argument) override;
    void ReadMessage(std::uint64_t* code, std::uint64_t* argument) override;
    bool HasMessageQ() override;
    void SetMessageHandler(TSMessageHandler handler, void* cookie) override;
    void GetMessageHandler(TSMessageHandler* handler, void** cookie) override;
    void SetYieldFunction(TSYieldFunction function, void* cookie) override;
    void GetYieldFunction(TSYieldFunction* function, void** cookie) override;
    std::int64_t DeviceType() override { return kTSDeviceTypeIntraProcess; }
    const TSString& DeviceName() override;
    std::uint64_t DeviceNameLength() override;
    std::int32_t Descriptor() override;
    bool AliveQ() override;
    bool ListeningQ() override { return Side == 1; }
    std::uint64_t LinkOptions() override { return 0; }
    std::int64_t WorldNumber() override;
    TSString ProtocolName() override;
    std::int64_t BufferSize() override;
    TSString BuildDate() override;
    TSString BuildTime() override;
    void MarkDead() override {}
    std::ostream& Dump(std::ostream& out) override;

    const TSDeviceParameters& parameters() const { return theParameters; }
    std::int32_t side() const { return Side; }
    std::uint64_t bytesRead() const { return BytesRead; }
    std::uint64_t bytesWrote() const { return BytesWrote; }

    // How long a reader with a yield function waits between its calls.
    static constexpr std::int64_t kReadSliceMicroseconds = 100000;
    static constexpr std::int64_t kConnectSliceMicroseconds = 1000;

private:
    TSIntraProcessCore& core();
    TSIntraProcessWorld& world();
    int peerSide() const { return Side == 1 ? 0 : 1; }
    // The peer went away; its committed bytes may still be unread.
    bool peerClosedQ();

    TSIntraProcessWorld* theWorld;
    TSDeviceParameters theParameters;
    std::int32_t Side = 0;
    std::uint64_t BytesRead = 0;
    std::uint64_t BytesWrote = 0;
    TSIntraProcessCore* theCore = nullptr;
    TSIntraStream* writeStream = nullptr;
    TSIntraStream* readStream = nullptr;
    TSIntraProcessCallbackHandler* peerRecord = nullptr;
};
