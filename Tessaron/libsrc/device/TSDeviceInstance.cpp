/*
 * Each typed call here becomes one numbered request to the interface function of the world that
 * made the device, with arguments and answers passed through two untyped pointers. Nearly
 * everything goes through send, which handles the empty instance and the error word; the
 * destructor and Information call the interface function directly. Outgoing bytes are placed in a
 * window from WriteWindow and committed by Write, which also brings the next window. Incoming
 * bytes are lent by Read and handed back through ReadComplete. The instance keeps no transfer
 * state of its own, so the order of these calls is up to the caller.
 */
#include "TSDeviceInstance.h"

#include <cstring>

#include "TSDevice.h"
#include "TSMemoryHooks.h"

// The result is dropped, since a destructor has nobody to report it to. Instances cannot be
// copied, so two of them never send this request for one handle by copying.
TSDeviceInstance::~TSDeviceInstance() {
    if (!emptyQ())
        (void)interfaceFunction(theDevice, TSDeviceRequestDestroyDevice, nullptr, nullptr);
}

TSSmartPointer<TSDeviceInstance> TSDeviceInstance::create() {
    return TSSmartPointer<TSDeviceInstance>(new TSDeviceInstance, true);
}

TSSmartPointer<TSDeviceInstance> TSDeviceInstance::create(void* device, TSDeviceInterfaceFunction function) {
    return TSSmartPointer<TSDeviceInstance>(new TSDeviceInstance(device, function), true);
}

// The error word is written on success too, so callers need not preset it. What first and second
// mean depends on the request: a value itself, or the address of a cell to read or fill.
std::int64_t TSDeviceInstance::send(TSDeviceRequest request, void* first, void* second, std::int64_t* error) const {
    std::int64_t result = emptyQ() ? kTSDeviceFailed : interfaceFunction(theDevice, request, first, second);
    if (error != nullptr)
        *error = result;
    return result;
}

// False means either not ready or failed; only the error word tells the two apart.
bool TSDeviceInstance::ConnectReadyQ(std::int64_t* error) const {
    std::uint64_t ready = 0;
    return send(TSDeviceRequestConnectReadyQ, nullptr, &ready, error) == kTSDeviceOK && ready == 1;
}

void TSDeviceInstance::Connect(std::int64_t* error) const { send(TSDeviceRequestConnect, nullptr, nullptr, error); }

TSDeviceRegion TSDeviceInstance::WriteWindow(std::int64_t* error) const {
    TSDeviceRegion window;
    // On failure an empty region is returned, whatever the cells hold by then.
    if (send(TSDeviceRequestWriteWindow, &window.start, &window.length, error) != kTSDeviceOK)
        return {};
    return window;
}

TSDeviceRegion TSDeviceInstance::Write(char* start, std::uint64_t count, std::int64_t* error) const {
    // The two cells work in both directions: they carry in the start and count to commit, and come
    // back holding the next window. In the class-based worlds a success may bring a null start and
    // length 0: the bytes were taken but no window could be had. Callers must therefore judge by
    // the error word, not by the region, or they would send the same bytes twice.
    TSDeviceRegion window{start, count};
    if (send(TSDeviceRequestWrite, &window.start, &window.length, error) != kTSDeviceOK)
        return {};
    return window;
}

TSDeviceRegion TSDeviceInstance::Write(const TSDeviceRegion& placed, std::int64_t* error) const {
    // Only this overload stops an empty region; the one taking start and count sends its request
    // even for a count of 0.
    if (placed.start == nullptr || placed.length == 0) {
        if (error != nullptr)
            *error = kTSDeviceFailed;
        return {};
    }
    return Write(placed.start, placed.length, error);
}

// The region is the device's own memory, on loan until ReadComplete reports how much was consumed.
TSDeviceRegion TSDeviceInstance::Read(std::int64_t* error) const {
    TSDeviceRegion data;
    if (send(TSDeviceRequestRead, &data.start, &data.length, error) != kTSDeviceOK)
        return {};
    return data;
}

bool TSDeviceInstance::HasDataQ(std::int64_t* error) const {
    std::uint64_t has = 0;
    return send(TSDeviceRequestHasDataQ, nullptr, &has, error) == kTSDeviceOK && has == 1;
}

std::int64_t TSDeviceInstance::ReadComplete(char* start, std::uint64_t consumed, std::int64_t* error) const {
    // The start travels as the pointer itself but the count by address; as consumed is a by-value
    // copy, nothing written there reaches the caller.
    return send(TSDeviceRequestReadComplete, start, &consumed, error);
}

void TSDeviceInstance::ReadComplete(const TSDeviceRegion& consumed, std::int64_t* error) const {
    (void)ReadComplete(consumed.start, consumed.length, error);
}

// Nothing is sent, so even an empty instance stores 0 here instead of -1.
void TSDeviceInstance::CheckPendingWrite(std::int64_t* error) const {
    if (error != nullptr)
        *error = kTSDeviceOK;
}

void TSDeviceInstance::SetYieldFunction(TSYieldFunction function, void* cookie, std::int64_t* error) const {
    // The function pointer itself travels as the first argument, whereas GetYieldFunction passes
    // the address of a cell to be filled. The message handler pair works the same way.
    send(TSDeviceRequestSetYieldFunction, reinterpret_cast<void*>(function), cookie, error);
}

TSYieldFunction TSDeviceInstance::GetYieldFunction(std::int64_t* error) const {
    TSYieldFunction function = nullptr;
    if (send(TSDeviceRequestGetYieldFunction, &function, nullptr, error) != kTSDeviceOK)
        return nullptr;
    return function;
}

void TSDeviceInstance::WriteMessage(std::int64_t code, std::int64_t argument, std::int64_t* error) const {
    send(TSDeviceRequestWriteMessage, &code, &argument, error);
}

bool TSDeviceInstance::HasMessageQ(std::int64_t* error) const {
    // The request fills both cells with the same answer, and the class-based worlds refuse it if
    // either is null.
    std::uint64_t has = 0, same = 0;
    return send(TSDeviceRequestHasMessageQ, &has, &same, error) == kTSDeviceOK && has == 1;
}

TSDeviceMessage TSDeviceInstance::ReadMessage(std::int64_t* error) const {
    TSDeviceMessage message;
    if (send(TSDeviceRequestReadMessage, &message.code, &message.argument, error) != kTSDeviceOK)
        return {};
    return message;
}

void TSDeviceInstance::SetMessageHandler(TSMessageHandler handler, void* cookie, std::int64_t* error) const {
    send(TSDeviceRequestSetMessageHandler, reinterpret_cast<void*>(handler), cookie, error);
}

TSMessageHandler TSDeviceInstance::GetMessageHandler(std::int64_t* error) const {
    TSMessageHandler handler = nullptr;
    if (send(TSDeviceRequestGetMessageHandler, &handler, nullptr, error) != kTSDeviceOK)
        return nullptr;
    return handler;
}

// This is the internal number; Information gives the public one. The failure value 0 matches none
// of the declared device types.
std::int64_t TSDeviceInstance::DeviceType(std::int64_t* error) const {
    std::int64_t type = 0;
    return send(TSDeviceRequestGetDeviceType, &type, nullptr, error) == kTSDeviceOK ? type : 0;
}

std::uint64_t TSDeviceInstance::DeviceNameSize(std::int64_t* error) const {
    std::uint64_t size = 0;
    return send(TSDeviceRequestGetDeviceNameSize, &size, nullptr, error) == kTSDeviceOK ? size : 0;
}

// Asks for the size first, then fetches the name into a buffer of that size. In the class-based
// worlds the size already counts a terminating zero: a 4-letter name gives size 5, a buffer of 6
// bytes, and a final zero at index 5.
TSString TSDeviceInstance::DeviceName(std::int64_t* error) const {
    std::int64_t result = kTSDeviceOK;
    std::uint64_t size = DeviceNameSize(&result);
    if (result != kTSDeviceOK) {
        if (error != nullptr)
            *error = result;
        return TSString();
    }
    // A size past what memory can hold is a broken answer, not a name.
    if (size >= (std::uint64_t(1) << 32)) {
        if (error != nullptr)
            *error = kTSDeviceFailed;
        return TSString();
    }
    char* buffer = static_cast<char*>(TSHookMalloc(size + 1));
    if (buffer == nullptr) {
        if (error != nullptr)
            *error = kTSDeviceOutOfMemory;
        return TSString();
    }
    // One less than was allocated, so the last byte stays free for the terminator set below.
    std::uint64_t capacity = size;
    result = send(TSDeviceRequestGetDeviceName, buffer, &capacity, error);
    TSString name;
    if (result == kTSDeviceOK) {
        buffer[size] = '\0';
        name.assign(buffer);
    }
    // Reached whether or not the name arrived, so the buffer is released on both paths.
    TSHookFree(buffer);
    return name;
}

std::int32_t TSDeviceInstance::Descriptor(std::int64_t* error) const {
    // Starts at -1 because 0 is a valid descriptor.
    std::int32_t descriptor = -1;
    return send(TSDeviceRequestGetDescriptor, &descriptor, nullptr, error) == kTSDeviceOK ? descriptor : -1;
}

// A null request pointer merely asks whether the selector is supported; for an unknown selector
// the cell is left untouched.
bool TSDeviceInstance::requestForSelector(std::uint32_t selector, TSDeviceRequest* request) {
    struct Entry {
        std::uint32_t selector;
        TSDeviceRequest request;
    };
    // Selector 0x80000005 asks the build date through the device (as
    // 0xC0000005): the world request it once named reads a world handle and,
    // in the plain worlds, takes the caller's buffer for a pointer.
    static constexpr Entry table[] = {
        {kTSSelectorDeviceType, TSDeviceRequestGetDeviceType},
        {kTSSelectorDeviceName, TSDeviceRequestGetDeviceName},
        {kTSSelectorDeviceNameSize, TSDeviceRequestGetDeviceNameSize},
        {kTSSelectorBuildDate, TSDeviceRequestGetDeviceBuildDate},
        {kTSSelectorLinkMode, TSDeviceRequestGetLinkMode},
        {kTSSelectorLinkOptions, TSDeviceRequestGetLinkOptions},
        {kTSSelectorPipesDescriptor, TSDeviceRequestGetDescriptor},
        {kTSSelectorPipesSecondDescriptor, TSDeviceRequestGetSecondDescriptor},
        {kTSSelectorTCPDescriptor, TSDeviceRequestGetDescriptor},
        {kTSSelectorTCPPeerAddress, TSDeviceRequestGetPeerAddress},
        {kTSSelectorTCPPeerPort, TSDeviceRequestGetPeerPort},
        {kTSSelectorLoopbackDescriptor, TSDeviceRequestGetDescriptor},
        {kTSSelectorReserved91A, TSDeviceRequestReserved32},
        {kTSSelectorReserved91B, TSDeviceRequestReserved33},
        {kTSSelectorReserved91C, TSDeviceRequestReserved31},
        {kTSSelectorSharedMemoryDescriptor, TSDeviceRequestGetDescriptor},
        {kTSSelectorIntraProcessDescriptor, TSDeviceRequestGetDescriptor},
        {kTSSelectorHostName, TSDeviceRequestGetHostName},
        {kTSSelectorWorldNumber, TSDeviceRequestGetDeviceWorldNumber},
        {kTSSelectorProtocolName, TSDeviceRequestGetDeviceProtocolName},
        {kTSSelectorBufferSize, TSDeviceRequestGetDeviceBufferSize},
        {kTSSelectorDeviceBuildDate, TSDeviceRequestGetDeviceBuildDate},
    };
    // Five selectors lead to the same descriptor request, and the transport in a selector's name
    // is not compared with the device: the TCP one sent to a pipe device asks for that device's
    // descriptor.
    for (const Entry& e : table) {
        if (e.selector == selector) {
            if (request != nullptr)
                *request = e.request;
            return true;
        }
    }
    return false;
}

// For example, internal type 6 becomes public 15 and 4 becomes 12. No internal type maps to the
// public loopback type.
std::int64_t TSDeviceInstance::publicDeviceType(std::int64_t internalType) {
    switch (internalType) {
    case kTSDeviceTypeSharedMemory: return kTSPublicDeviceTypeSharedMemory;
    case kTSDeviceTypeTCPIP: return kTSPublicDeviceTypeTCPIP;
    case kTSDeviceTypeIntraProcess: return kTSPublicDeviceTypeIntraProcess;
    case kTSDeviceTypePipes: return kTSPublicDeviceTypePipes;
    case kTSDeviceTypeTCP: return kTSPublicDeviceTypeTCP;
    default: return -1;
    }
}

namespace {

// Bytes a request writes into the caller's buffer whatever the capacity;
// 0 for requests that check a capacity themselves.
std::uint64_t fixedAnswerSize(TSDeviceRequest request) {
    // These requests write through the pointer without looking at the capacity, so the check in
    // Information is what prevents an overrun. A new table entry whose request behaves this way
    // needs its size here.
    switch (request) {
    case TSDeviceRequestGetDeviceType:
    case TSDeviceRequestGetDeviceNameSize:
    case TSDeviceRequestGetDeviceWorldNumber:
    case TSDeviceRequestGetDeviceBufferSize:
    case TSDeviceRequestGetLinkMode:
    case TSDeviceRequestGetLinkOptions: return 8;
    case TSDeviceRequestGetDescriptor: return 4;
    default: return 0;
    }
}

} // namespace

std::int64_t TSDeviceInstance::Information(std::uint32_t selector, void* buffer, std::uint64_t length) const {
    if (emptyQ())
        return kTSDeviceFailed;
    TSDeviceRequest request = 0;
    if (!requestForSelector(selector, &request))
        return kTSDeviceFailed;
    // A 4-byte buffer is enough for the descriptor but is refused for the device type, which
    // writes 8 bytes. Text requests pass with any length and judge the capacity themselves.
    if (buffer == nullptr || length < fixedAnswerSize(request))
        return kTSDeviceFailed;
    // A local copy: some requests write a length back into this cell, and the caller does not see
    // it.
    std::uint64_t capacity = length;
    std::int64_t result = interfaceFunction(theDevice, request, buffer, &capacity);
    // The device answers with its internal type, which is replaced in place by the public one. If
    // it has no public counterpart the result is -1, and the buffer still holds the internal
    // number, so it counts only when the result is 0.
    if (request == TSDeviceRequestGetDeviceType && result == kTSDeviceOK) {
        std::int64_t type = 0;
        std::memcpy(&type, buffer, sizeof type);
        type = publicDeviceType(type);
        if (type < 0)
            return kTSDeviceFailed;
        std::memcpy(buffer, &type, sizeof type);
    }
    return result;
}

std::ostream& TSDeviceInstance::print(std::ostream& out) const {
    // The handle is printed as an address, the function only as 1 or 0 for set or null.
    out << "<TSDeviceInstance><theDevice>" << theDevice << "</theDevice><interfaceFunction>"
        << (interfaceFunction ? 1 : 0) << "</interfaceFunction></TSDeviceInstance>";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSDeviceInstance& instance) { return instance.print(out); }
