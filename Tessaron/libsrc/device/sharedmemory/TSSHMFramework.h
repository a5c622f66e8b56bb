/*
 * Picks at compile time between two sources of the same declarations. If TSDevice.h can be found,
 * it and its three companions are included and everything after the #else is skipped; otherwise
 * the error codes, the parameter record, the abstract world and device classes and two callback
 * helpers come from here. A world turns parameters into a device, and the device then carries
 * data, messages and the two callbacks. TS_SHM_FRAMEWORK_STANDIN is defined only in the second
 * case, so other code can test which source it got.
 */
#pragma once
// The device framework the shared-memory transport plugs into. Until the
// framework's own headers are in this tree, the few declarations the
// transport needs stand here, with the framework's exact signatures.

#if __has_include("TSDevice.h")
#include "TSDevice.h"
#include "TSDeviceInterface.h"
#include "TSDeviceParameters.h"
#include "TSYieldRecord.h"
#else
#include <cstdint>
#include <ostream>

#include "TSCallbackHandlers.h"
#include "TSObject.h"
#include "TSSignalHandler.h"
#include "TSStdAllocator.h"
#include "TSString.h"

// TSSHMLayout.cpp throws 3 for a count beyond a window and 35 for a queue copy that fails its
// check, both as bare numbers, so a change here has to be made there too.
enum : int {
    kTSDeviceCodeBadArgument = 3,
    kTSDeviceCodeDead = 35,
    kTSDeviceCodePeerClosed = 44,
    kTSDeviceCodeYieldAbort = 51,
    kTSDeviceCodeWrongProtocol = 54,
    kTSDeviceCodeWrongMode = 55,
    kTSDeviceCodeNameInUse = 59,
    kTSDeviceCodeNotListeningName = 60,
    kTSDeviceCodeBadName = 61,
};
// The 64-bit underlying type matches the Mode field below, so the values go in and out of it
// without a change of width or sign.
enum : std::uint64_t { kTSLinkModeListen = 2, kTSLinkModeConnect = 4 };

// A copyable value, unlike the world and device classes below, whose copying is deleted.
class TSDeviceParameters : public TSObject {
public:
    TSDeviceParameters() = default;
    TSDeviceParameters(const TSDeviceParameters&) = default;
    TSDeviceParameters& operator=(const TSDeviceParameters&) = default;
    ~TSDeviceParameters() override = default;
    TSString Protocol, Name, Location, Authentication;
    std::uint64_t Mode = 0;
    std::uint64_t Options = 0;
};
// Location, Authentication, Options and the closing detail of the link are not printed; two
// parameter sets that differ only there give the same dump.
inline std::ostream& operator<<(std::ostream& out, const TSDeviceParameters& p) {
    return out << "<TSDeviceParameters><Protocol>" << p.Protocol << "</Protocol><Name>" << p.Name << "</Name>"
               << "<Mode>" << p.Mode << "</Mode></TSDeviceParameters>";
}

class TSDevice : public TSObject {
public:
    TSDevice() = default;
    TSDevice(const TSDevice&) = delete;
    TSDevice& operator=(const TSDevice&) = delete;
    ~TSDevice() override = default;
    virtual bool ConnectReadyQ() = 0;
    virtual void Connect() = 0;
    virtual void Write(char* windowStart, std::uint64_t count) = 0;
    virtual void WriteWindow(char** window, std::uint64_t* length) = 0;
    virtual void Read(char** data, std::uint64_t* length) = 0;
    virtual void ReadComplete(char* data, std::uint64_t count) = 0;
    virtual bool HasDataQ() = 0;
    virtual void WriteMessage(std::uint64_t code, std::uint64_t argument) = 0;
    virtual void ReadMessage(std::uint64_t* code, std::uint64_t* argument) = 0;
    virtual bool HasMessageQ() = 0;
    virtual void SetMessageHandler(TSMessageHandler handler, void* cookie) = 0;
    virtual void GetMessageHandler(TSMessageHandler* handler, void** cookie) = 0;
    virtual void SetYieldFunction(TSYieldFunction function, void* cookie) = 0;
    virtual void GetYieldFunction(TSYieldFunction* function, void** cookie) = 0;
    virtual std::int64_t DeviceType() = 0;
    virtual const TSString& DeviceName() = 0;
    virtual std::uint64_t DeviceNameLength() = 0;
    virtual std::int32_t Descriptor() = 0;
    virtual bool AliveQ() = 0;
    virtual bool ListeningQ() = 0;
    virtual std::uint64_t LinkOptions() = 0;
    virtual std::int64_t WorldNumber() = 0;
    virtual TSString ProtocolName() = 0;
    virtual std::int64_t BufferSize() = 0;
    virtual TSString BuildDate() = 0;
    virtual TSString BuildTime() = 0;
    virtual void MarkDead() = 0;
    virtual std::ostream& Dump(std::ostream& out) = 0;
};

using TSSignalHandlerList = TSList<TSSignalHandler>;

class TSDeviceWorld : public TSObject {
public:
    TSDeviceWorld() = default;
    TSDeviceWorld(const TSDeviceWorld&) = delete;
    TSDeviceWorld& operator=(const TSDeviceWorld&) = delete;
    ~TSDeviceWorld() override = default;
    virtual TSDevice* CreateDevice(const char* packedParameters) = 0;
    virtual TSDevice* CreateDeviceWithParameters(const TSDeviceParameters& parameters) = 0;
    virtual TSSignalHandlerList* SignalHandlers() = 0;
    virtual void FreeSignalHandlers(TSSignalHandlerList* list) = 0;
    virtual std::int64_t WorldNumber() = 0;
    virtual TSString ProtocolName() = 0;
    virtual std::int64_t BufferSize() = 0;
    virtual TSString BuildDate() = 0;
    virtual TSString BuildTime() = 0;
    virtual std::ostream& Dump(std::ostream& out) = 0;
};

// Without a function the answer is 0. Otherwise only the low 16 bits of the result count: 0x10001
// comes back as 1 and 0x10000 as 0.
inline int TSCallYieldFunction(TSYieldFunction function, void* cookie, TSYieldRecord* record) {
    return function == nullptr ? 0 : (function(cookie, record) & 0xFFFF);
}
// Does nothing without a handler. Both values are narrowed to int, so with a 32-bit int a code of
// 0x100000001 reaches the handler as 1.
inline void TSCallMessageHandler(TSMessageHandler handler, void* cookie, std::int64_t code, std::int64_t argument) {
    if (handler != nullptr)
        handler(cookie, int(code), int(argument));
}
#define TS_SHM_FRAMEWORK_STANDIN 1
#endif
