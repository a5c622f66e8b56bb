/*
 * Wraps a device library that is reached through one interface function taking a handle, a request
 * code and two arguments. The constructor asks it for a world, whose handle send then passes with
 * later requests. Simple queries return a value and copy the result code to the caller's error.
 * The create methods pass the new device handle to made, which wraps it in an instance that uses
 * the same interface function.
 */
#include "TSDeviceWorldInstance.h"

#include <cstring>

#include "TSDevice.h"
#include "TSException.h"
#include "TSMemoryHooks.h"
#include "TSSignalHandlerManager.h"

TSDeviceWorldInstance::TSDeviceWorldInstance(TSDeviceInterfaceFunction function) : interfaceFunction(function) {
    if (worldInit() != kTSDeviceOK)
        TS_THROW("Unable to initialize world", 1, 0);
}

TSSmartPointer<TSDeviceWorldInstance> TSDeviceWorldInstance::create(TSDeviceInterfaceFunction function) {
    TSDeviceWorldInstance* made = new TSDeviceWorldInstance(function);
    // Kept apart because the instance is already gone when the catch block runs, and the handle
    // could no longer be read from it.
    void* world = made->theWorld;
    try {
        return TSSmartPointer<TSDeviceWorldInstance>(made, true);
    } catch (...) {
        // The holder took the instance with it; the world it made (and any
        // thread the world started) goes too.
        if (world != nullptr)
            (void)function(world, TSDeviceRequestDestroyWorld, nullptr, nullptr);
        throw;
    }
}

std::int64_t TSDeviceWorldInstance::worldInit() {
    if (interfaceFunction == nullptr)
        TS_THROW("worldInit method has a NULL interface function", 14, 0);
    // Passes the address of theWorld, where later requests pass its value, because this request
    // fills the handle in. The hooks give the library the memory functions it is to use.
    return interfaceFunction(&theWorld, TSDeviceRequestCreateWorld, reinterpret_cast<void*>(TSGetMallocHook()),
                             reinterpret_cast<void*>(TSGetFreeHook()));
}

std::int64_t TSDeviceWorldInstance::send(TSDeviceRequest request, void* first, void* second,
                                         std::int64_t* error) const {
    // Without a world the function is not called at all and the caller gets kTSDeviceFailed,
    // through both the result and *error.
    std::int64_t result = (theWorld == nullptr || interfaceFunction == nullptr)
                              ? kTSDeviceFailed
                              : interfaceFunction(theWorld, request, first, second);
    if (error != nullptr)
        *error = result;
    return result;
}

void TSDeviceWorldInstance::destroyWorld() {
    if (theWorld != nullptr && interfaceFunction != nullptr)
        (void)interfaceFunction(theWorld, TSDeviceRequestDestroyWorld, nullptr, nullptr);
}

TSString TSDeviceWorldInstance::protocolName(std::int64_t* error) const {
    constexpr std::uint64_t kCapacity = 512;
    char buffer[kCapacity];
    std::uint64_t length = kCapacity;
    if (send(TSDeviceRequestGetProtocolName, buffer, &length, error) != kTSDeviceOK)
        return TSString();
    // length goes in as the capacity and comes back as the text's length, so 511 is the longest
    // accepted; 512 or more is reported as too long.
    if (length >= kCapacity) {
        if (error != nullptr)
            *error = kTSDeviceTextTooLong;
        return TSString();
    }
    // The text ends at the first zero byte within length. Example: a length of 5 with a zero in
    // the fifth byte gives 4 characters.
    return TSString(buffer, strnlen(buffer, length));
}

std::int64_t TSDeviceWorldInstance::worldNumber(std::int64_t* error) const {
    std::int64_t number = 0;
    // A failure also yields 0, so only *error tells it from a real 0; bufferSize works the same
    // way.
    return send(TSDeviceRequestGetWorldNumber, &number, nullptr, error) == kTSDeviceOK ? number : 0;
}

std::int64_t TSDeviceWorldInstance::bufferSize(std::int64_t* error) const {
    std::int64_t size = 0;
    return send(TSDeviceRequestGetBufferSize, &size, nullptr, error) == kTSDeviceOK ? size : 0;
}

void TSDeviceWorldInstance::loadSignalHandlers(TSSignalHandlerManager& manager, std::int64_t* error) const {
    TSSignalHandlerList* list = nullptr;
    std::int64_t result = send(TSDeviceRequestGetSignalHandlers, &list, nullptr, error);
    if (result != kTSDeviceOK || list == nullptr)
        return;
    try {
        // The list belongs to the device library and is released on both paths. On success the
        // release comes last, so *error then holds its result, not that of the first request.
        manager.addHandlers(*list);
    } catch (...) {
        (void)send(TSDeviceRequestReleaseSignalHandlers, list, nullptr, nullptr);
        throw;
    }
    (void)send(TSDeviceRequestReleaseSignalHandlers, list, nullptr, error);
}

TSDeviceResult TSDeviceWorldInstance::made(std::int64_t result, void* device) const {
    if (result != kTSDeviceOK)
        return TSDeviceResult::err(result);
    // Success without a device breaks the library's contract, so it is thrown rather than returned
    // as an ordinary error result.
    if (device == nullptr)
        TS_THROW("Unexpected NULL device object with TSEOK error code", 1, 0);
    // From here the device belongs to its instance: when the instance cannot
    // be made, the device is destroyed rather than left behind.
    TSDeviceInstance* instance = nullptr;
    try {
        instance = new TSDeviceInstance(device, interfaceFunction);
    } catch (...) {
        (void)interfaceFunction(device, TSDeviceRequestDestroyDevice, nullptr, nullptr);
        throw;
    }
    return TSDeviceResult::ok(TSSmartPointer<TSDeviceInstance>(instance, true));
}

TSDeviceResult TSDeviceWorldInstance::createDeviceFromString(const char* packedParameters) const {
    void* device = nullptr;
    std::int64_t result = send(TSDeviceRequestCreateDeviceFromString, &device,
                               const_cast<char*>(packedParameters), nullptr);
    return made(result, device);
}

TSDeviceResult TSDeviceWorldInstance::createDevice(const TSDeviceParameters& parameters) const {
    // The request takes a pointer it could write through, so it gets a local copy and not the
    // caller's const object.
    TSDeviceParameters copy(parameters);
    void* device = nullptr;
    std::int64_t result = send(TSDeviceRequestCreateDevice, &device, &copy, nullptr);
    return made(result, device);
}

std::ostream& TSDeviceWorldInstance::print(std::ostream& out) const {
    out << "<TSDeviceWorldInstance><theWorld>" << theWorld << "</theWorld><interfaceFunction>"
        << (interfaceFunction ? 1 : 0) << "</interfaceFunction></TSDeviceWorldInstance>";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSDeviceWorldInstance& instance) { return instance.print(out); }
