#pragma once
// TSDeviceInstance: a link's grip on its device — the device handle paired
// with the interface function of the world that made it. Every operation
// sends one device request and hands the answer back in plain values; a
// failure never throws, it travels as the request's result through the
// optional error word (null: the caller does not want it). An empty instance
// (either field null) stores -1 there, sends nothing and returns the neutral
// value. The last holder's release destroys the device (request 18).

#include <cstdint>
#include <ostream>
#include <utility>

#include "TSCallbackHandlers.h"
#include "TSDeviceRequest.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSString.h"

// A window or region: start and length, two 64-bit fields.
struct TSDeviceRegion {
    char* start = nullptr;
    std::uint64_t length = 0;
};

struct TSDeviceMessage {
    std::int64_t code = 0;
    std::int64_t argument = 0;
};

// Public device-information selectors.
enum : std::uint32_t {
    kTSSelectorDeviceType = 0x80000000u,
    kTSSelectorDeviceName = 0x80000001u,
    kTSSelectorDeviceNameSize = 0x80000002u,
    kTSSelectorBuildDate = 0x80000005u,
    kTSSelectorLinkMode = 0x80000006u,
    kTSSelectorLinkOptions = 0x80000007u,
    kTSSelectorPipesDescriptor = 0x80000100u,
    kTSSelectorPipesSecondDescriptor = 0x80000101u,
    kTSSelectorTCPDescriptor = 0x80000200u,
    kTSSelectorTCPPeerAddress = 0x80000201u,
    kTSSelectorTCPPeerPort = 0x80000202u,
    kTSSelectorLoopbackDescriptor = 0x80000500u,
    kTSSelectorReserved91A = 0x8000091Au,
    kTSSelectorReserved91B = 0x8000091Bu,
    kTSSelectorReserved91C = 0x8000091Cu,
    kTSSelectorSharedMemoryDescriptor = 0x80000E00u,
    kTSSelectorIntraProcessDescriptor = 0x80000F00u,
    kTSSelectorHostName = 0xC0000001u,
    kTSSelectorWorldNumber = 0xC0000002u,
    kTSSelectorProtocolName = 0xC0000003u,
    kTSSelectorBufferSize = 0xC0000004u,
    kTSSelectorDeviceBuildDate = 0xC0000005u,
};

class TSDeviceInstance : public TSObject {
public:
    TSDeviceInstance() = default;
    TSDeviceInstance(void* device, TSDeviceInterfaceFunction function)
        : theDevice(device), interfaceFunction(function) {}
    TSDeviceInstance(const TSDeviceInstance&) = delete;
    TSDeviceInstance& operator=(const TSDeviceInstance&) = delete;
    // Destroys the device (request 18) when both fields are set.
    ~TSDeviceInstance() override;

    // In a new thread-safe holder that owns the instance.
    static TSSmartPointer<TSDeviceInstance> create();
    static TSSmartPointer<TSDeviceInstance> create(void* device, TSDeviceInterfaceFunction function);

    std::pair<void*, TSDeviceInterfaceFunction> handles() const { return {theDevice, interfaceFunction}; }
    bool emptyQ() const { return theDevice == nullptr || interfaceFunction == nullptr; }

    bool ConnectReadyQ(std::int64_t* error = nullptr) const;
    void Connect(std::int64_t* error = nullptr) const;
    TSDeviceRegion WriteWindow(std::int64_t* error = nullptr) const;
    // Commits count bytes of the window that starts at `start` and answers
    // the next window.
    TSDeviceRegion Write(char* start, std::uint64_t count, std::int64_t* error = nullptr) const;
    // The same from one record; an empty region stores -1 and sends nothing.
    TSDeviceRegion Write(const TSDeviceRegion& placed, std::int64_t* error = nullptr) const;
    TSDeviceRegion Read(std::int64_t* error = nullptr) const;
    bool HasDataQ(std::int64_t* error = nullptr) const;
    std::int64_t ReadComplete(char* start, std::uint64_t consumed, std::int64_t* error = nullptr) const;
    void ReadComplete(const TSDeviceRegion& consumed, std::int64_t* error = nullptr) const;
    // Stores 0 at once.
    void CheckPendingWrite(std::int64_t* error = nullptr) const;
    void SetYieldFunction(TSYieldFunction function, void* cookie, std::int64_t* error = nullptr) const;
    TSYieldFunction GetYieldFunction(std::int64_t* error = nullptr) const;
    void WriteMessage(std::int64_t code, std::int64_t argument, std::int64_t* error = nullptr) const;
    bool HasMessageQ(std::int64_t* error = nullptr) const;
    // Error word 18 when no message is waiting.
    TSDeviceMessage ReadMessage(std::int64_t* error = nullptr) const;
    void SetMessageHandler(TSMessageHandler handler, void* cookie, std::int64_t* error = nullptr) const;
    TSMessageHandler GetMessageHandler(std::int64_t* error = nullptr) const;
    std::int64_t DeviceType(std::int64_t* error = nullptr) const;
    std::uint64_t DeviceNameSize(std::int64_t* error = nullptr) const;
    TSString DeviceName(std::int64_t* error = nullptr) const;
    std::int32_t Descriptor(std::int64_t* error = nullptr) const;

    // The information query behind the public device-information function:
    // only the public selectors (0x8..., 0xC...) are served; a buffer shorter
    // than what the request writes, or any other selector, answers -1 with
    // nothing sent. Selector 0x80000000 leaves the public type in the buffer.
    // Example: int64_t type; inst->Information(0x80000000, &type, sizeof type) == 0 && type == 15
    std::int64_t Information(std::uint32_t selector, void* buffer, std::uint64_t length) const;

    // The request a public selector becomes; false when unsupported.
    static bool requestForSelector(std::uint32_t selector, TSDeviceRequest* request);
    // The public type of an internal device type; -1 when it has none.
    static std::int64_t publicDeviceType(std::int64_t internalType);

    std::ostream& print(std::ostream& out) const;

private:
    std::int64_t send(TSDeviceRequest request, void* first, void* second, std::int64_t* error) const;

    void* theDevice = nullptr;
    TSDeviceInterfaceFunction interfaceFunction = nullptr;
};

std::ostream& operator<<(std::ostream& out, const TSDeviceInstance& instance);
