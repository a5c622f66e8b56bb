#pragma once
// TSDevice and TSDeviceWorld: the two abstract classes the class-based
// transports are written against. A world stands for one transport kind and
// makes devices; a device is one end of one connection. Nothing outside the
// device layer calls them directly: requests reach them through the world's
// interface function (TSDeviceInterface.h), which turns every TSException an
// operation throws into a request result by its code.
//
// Data moves through windows lent by the device, never through caller
// buffers: WriteWindow lends free space, Write commits what was placed there;
// Read lends received bytes, ReadComplete gives them back with the count
// consumed. HasDataQ, HasMessageQ and ConnectReadyQ never wait; Connect, Read
// and WriteWindow wait, calling the yield function between waits.

#include <cstdint>
#include <ostream>

#include "TSCallbackHandlers.h"
#include "TSDeviceParameters.h"
#include "TSObject.h"
#include "TSSignalHandler.h"
#include "TSString.h"

// Codes of the TSExceptions devices and worlds throw; the interface function
// maps the ones it knows per request, every other code gives -1.
enum : int {
    kTSDeviceCodeBadArgument = 3,
    kTSDeviceCodeOutOfMemory = 5,
    kTSDeviceCodeNotListening = 6,     // no link of that name is listening
    kTSDeviceCodeNoWorld = 7,
    kTSDeviceCodeBackOut = 9,          // a yield function or a back-out request stopped the wait
    kTSDeviceCodeMissingState = 14,    // the device lost its core or stream
    kTSDeviceCodeDead = 35,
    kTSDeviceCodePeerClosed = 44,
    kTSDeviceCodeYieldAbort = 51,      // a yield function stopped a socket or segment wait
    kTSDeviceCodeWrongProtocol = 54,
    kTSDeviceCodeWrongMode = 55,
    kTSDeviceCodeNameInUse = 59,
    kTSDeviceCodeBadName = 61,
    kTSDeviceCodeBadLocation = 62,
    kTSDeviceCodeNoProtocol = 69,
};

// Internal device types (request 26) and the public ones callers see.
enum : std::int64_t {
    kTSDeviceTypeSharedMemory = 2,
    kTSDeviceTypeTCPIP = 4,
    kTSDeviceTypeIntraProcess = 6,
    kTSDeviceTypePipes = 7,
    kTSDeviceTypeTCP = 9,
};
enum : std::int64_t {
    kTSPublicDeviceTypePipes = 1,
    kTSPublicDeviceTypeTCP = 2,
    kTSPublicDeviceTypeLoopback = 5,
    kTSPublicDeviceTypeTCPIP = 12,
    kTSPublicDeviceTypeSharedMemory = 14,
    kTSPublicDeviceTypeIntraProcess = 15,
};

class TSDeviceWorld;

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
    // Runs after a fatal error and before destruction; may run more than once.
    virtual void MarkDead() = 0;
    virtual std::ostream& Dump(std::ostream& out) = 0;

    // The yield function said "back out" in the window step of a Write that
    // had already taken its bytes: that answer is the next WriteWindow's.
    bool backOutOwed = false;
};

// The list a world hands out for its signal handlers (request 4) and takes
// back (request 5).
using TSSignalHandlerList = TSList<TSSignalHandler>;

class TSDeviceWorld : public TSObject {
public:
    TSDeviceWorld() = default;
    TSDeviceWorld(const TSDeviceWorld&) = delete;
    TSDeviceWorld& operator=(const TSDeviceWorld&) = delete;
    ~TSDeviceWorld() override = default;

    // Parses the packed text and makes the device from the parameters.
    virtual TSDevice* CreateDevice(const char* packedParameters) = 0;
    // A new unconnected device, never null; a world that does not serve the
    // parameters throws code 54 (protocol) or 55 (mode).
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
