#pragma once
// TSDeviceWorldInstance: the device manager's grip on one device world — the
// world handle made by request 0 and the world's interface function. It asks
// the world its name and signal handlers, makes devices and wraps each in a
// TSDeviceInstance sharing the interface function, and destroys the world on
// request (never by its own destructor).

#include <cstdint>
#include <ostream>

#include "TSDeviceInstance.h"
#include "TSDeviceParameters.h"
#include "TSDeviceRequest.h"
#include "TSObject.h"
#include "TSResult.h"
#include "TSSmartPointer.h"
#include "TSString.h"

class TSSignalHandlerManager;

using TSDeviceResult = TSResult<TSSmartPointer<TSDeviceInstance>>;

class TSDeviceWorldInstance : public TSObject {
public:
    // Makes the world (request 0); a non-zero answer throws "Unable to
    // initialize world" (code 1), a null function "worldInit method has a
    // NULL interface function" (code 14).
    explicit TSDeviceWorldInstance(TSDeviceInterfaceFunction function);
    TSDeviceWorldInstance(const TSDeviceWorldInstance&) = delete;
    TSDeviceWorldInstance& operator=(const TSDeviceWorldInstance&) = delete;
    ~TSDeviceWorldInstance() override = default;

    // In a new thread-safe holder that owns it.
    // Example: auto world = TSDeviceWorldInstance::create(TSIntraProcessDeviceInterface);
    static TSSmartPointer<TSDeviceWorldInstance> create(TSDeviceInterfaceFunction function);

    std::int64_t worldInit();
    // Request 1; the handle is kept (stale) afterwards.
    void destroyWorld();
    // Request 6 with a 512-byte buffer; a name of 512 bytes or more gives the
    // empty text and error 7, any failure the empty text.
    TSString protocolName(std::int64_t* error = nullptr) const;
    std::int64_t worldNumber(std::int64_t* error = nullptr) const;
    std::int64_t bufferSize(std::int64_t* error = nullptr) const;
    // Adds the world's handlers (request 4) to the manager and gives the
    // list back (request 5).
    void loadSignalHandlers(TSSignalHandlerManager& manager, std::int64_t* error = nullptr) const;
    // A device, or the world's refusal as the error; a world that answers 0
    // without a device throws "Unexpected NULL device object with TSEOK error
    // code" (code 1).
    TSDeviceResult createDeviceFromString(const char* packedParameters) const;
    TSDeviceResult createDevice(const TSDeviceParameters& parameters) const;

    void* worldHandle() const { return theWorld; }
    TSDeviceInterfaceFunction function() const { return interfaceFunction; }
    std::ostream& print(std::ostream& out) const;

private:
    std::int64_t send(TSDeviceRequest request, void* first, void* second, std::int64_t* error) const;
    TSDeviceResult made(std::int64_t result, void* device) const;

    void* theWorld = nullptr;
    TSDeviceInterfaceFunction interfaceFunction = nullptr;
};

std::ostream& operator<<(std::ostream& out, const TSDeviceWorldInstance& instance);
