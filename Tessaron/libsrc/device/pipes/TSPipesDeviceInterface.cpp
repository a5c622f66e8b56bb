/*
 * Serves the numbered requests of the device layer for Pipes through one entry function. The
 * request number alone decides what the object pointer is cast to: the place for a new world, an
 * existing world, or a device. The two untyped arguments change meaning with the request: often an
 * answer's place and a 64-bit size that carries capacity in and the count out, elsewhere
 * callbacks, cookies or message values. A world has to be created before its devices, and it has
 * to outlive them, because destroying a device frees its memory through the world's release
 * function.
 */
#include "TSPipesDeviceInterface.h"

#include <signal.h>

#include <cstring>
#include <new>

#include "TSDevice.h"
#include "TSPipesDevice.h"
#include "TSSignalHandler.h"

namespace {

constexpr const char* kProtocol = "Pipes";
constexpr const char* kBuildDate = "Jul 19 2023, 05:03:43";
constexpr std::int64_t kWorldNumber = 24;
constexpr std::int64_t kBufferSize = 4096;
constexpr std::int64_t kMessageNotSent = 17;
constexpr std::int64_t kLaunchMode = 8;
constexpr std::int64_t kParentConnectMode = 16;

// Does no null check, so callers test the pointer before they dereference the result.
std::uint64_t* sizeOf(void* second) { return static_cast<std::uint64_t*>(second); }

template <class T>
void store(void* where, T value) {
    // Copied as bytes because nothing is known about the alignment of the caller's place. The type
    // of the value sets the width written.
    std::memcpy(where, &value, sizeof value);
}

// A fixed-width answer into the caller's buffer after checking its size.
template <class T>
std::int64_t fixedAnswer(void* first, void* second, T value) {
    // Refused before anything is written, so the caller's size stays as it was. A capacity of 4 is
    // enough for the 32-bit descriptor but fails for the 64-bit device type.
    if (first == nullptr || second == nullptr || *sizeOf(second) < sizeof(T))
        return kTSDeviceFailed;
    store(first, value);
    *sizeOf(second) = sizeof(T);
    return kTSDeviceOK;
}

// A short buffer truncates and still answers OK: with capacity 3 "Pipes" gives "Pip" and size 3,
// with capacity 5 all five letters but no zero byte. The caller has to go by the returned size.
std::int64_t textAnswer(void* first, void* second, const char* text) {
    if (first == nullptr || second == nullptr)
        return kTSDeviceFailed;
    (void)ts_copy_bounded(text, static_cast<char*>(first), sizeOf(second));
    return kTSDeviceOK;
}

// Here the object is the address that receives the world, and the other two arguments are the
// allocate and free functions. The address is written only after world and registry both exist, so
// a failure leaves it unchanged.
std::int64_t createWorld(void* object, void* first, void* second) {
    if (object == nullptr)
        return kTSDeviceFailed;
    auto allocate = reinterpret_cast<TSPipesAllocate>(first);
    auto release = reinterpret_cast<TSPipesFree>(second);
    if (allocate == nullptr || release == nullptr)
        return kTSPipesNoWorld;
    auto* world = static_cast<ts_pipes_world*>(allocate(sizeof(ts_pipes_world)));
    if (world == nullptr)
        return kTSDeviceOutOfMemory;
    // Kept in the world because devices created in it later take and return their memory through
    // the same pair.
    world->allocate = allocate;
    world->release = release;
    world->registry = ts_pipes_registry_create(allocate, release);
    if (world->registry == nullptr) {
        release(world);
        return kTSPipesNoWorld;
    }
    *static_cast<ts_pipes_world**>(object) = world;
    return kTSDeviceOK;
}

std::int64_t signalHandlers(void* first) {
    if (first == nullptr)
        return kTSDeviceFailed;
    auto** out = static_cast<TSSignalHandlerList**>(first);
    *out = nullptr;
    // Declared outside the try so that the catch can tell whether a finished list has to be
    // destroyed.
    TSSignalHandlerList* list = nullptr;
    try {
        // The block comes from TSObject, not from the world's allocator, so it has to go back
        // through TSObject::releaseBlock after an explicit destructor call.
        void* block = TSObject::allocateBlock(sizeof(TSSignalHandlerList));
        list = ::new (block) TSSignalHandlerList();
        for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGABRT})
            list->push_back(TSSignalHandler(number, &ts_pipes_signal_function, false, false, true));
    } catch (const std::bad_alloc&) {
        if (list != nullptr) {
            list->~TSSignalHandlerList();
            TSObject::releaseBlock(list);
        }
        return kTSDeviceOutOfMemory;
    }
    *out = list;
    // The list now belongs to the caller, who hands it back with
    // TSDeviceRequestReleaseSignalHandlers.
    return kTSDeviceOK;
}

std::int64_t worldRequest(ts_pipes_world* world, TSDeviceRequest request, void* first, void* second) {
    switch (request) {
    case TSDeviceRequestDestroyWorld: {
        // Copied out first, since the function pointer lives in the block it is about to free. The
        // registry goes before the world for the same reason.
        TSPipesFree release = world->release;
        ts_pipes_registry_release(world->registry);
        release(world);
        return kTSDeviceOK;
    }
    case TSDeviceRequestCreateDeviceFromString:
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        return TSPipesCreateDevice(world, static_cast<ts_pipes_device**>(first), static_cast<const char*>(second));
    case TSDeviceRequestGetSignalHandlers: return signalHandlers(first);
    case TSDeviceRequestReleaseSignalHandlers:
        if (auto* list = static_cast<TSSignalHandlerList*>(first)) {
            list->~TSSignalHandlerList();
            TSObject::releaseBlock(list);
        }
        return kTSDeviceOK;
    case TSDeviceRequestGetProtocolName:
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        // Unlike the device's text answers this one does not truncate: "Pipes" needs a capacity of
        // 6 for its zero byte, and the size returned is 5.
        if (*sizeOf(second) < std::strlen(kProtocol) + 1)
            return kTSDeviceOutOfMemory;
        std::memcpy(first, kProtocol, std::strlen(kProtocol) + 1);
        *sizeOf(second) = std::strlen(kProtocol);
        return kTSDeviceOK;
    case TSDeviceRequestGetWorldNumber:
        if (first == nullptr)
            return kTSDeviceFailed;
        store(first, kWorldNumber);
        return kTSDeviceOK;
    case TSDeviceRequestGetBufferSize:
        if (first == nullptr)
            return kTSDeviceFailed;
        // The size argument is optional and its incoming value is not checked, so the caller has
        // to provide 8 bytes.
        store(first, kBufferSize);
        if (second != nullptr)
            store(second, std::uint64_t(8));
        return kTSDeviceOK;
    case TSDeviceRequestGetBuildDate: {
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        // One more indirection than for the protocol name: the argument is the address of the
        // caller's buffer pointer.
        char* buffer = *static_cast<char**>(first);
        if (buffer == nullptr || *sizeOf(second) < std::strlen(kBuildDate) + 1)
            return kTSDeviceOutOfMemory;
        std::memcpy(buffer, kBuildDate, std::strlen(kBuildDate) + 1);
        *sizeOf(second) = std::strlen(kBuildDate);
        return kTSDeviceOK;
    }
    default: return kTSDeviceFailed;
    }
}

std::int64_t deviceRequest(ts_pipes_device* device, TSDeviceRequest request, void* first, void* second) {
    ts_pipes_link* link = device->link;
    switch (request) {
    case TSDeviceRequestConnectReadyQ:
    case TSDeviceRequestHasDataQ:
        if (second == nullptr)
            return kTSDeviceFailed;
        // Both questions share one answer, which also says ready when unread bytes are buffered or
        // the peer has closed.
        return TSPipesHasData(device, sizeOf(second));
    case TSDeviceRequestConnect: return TSPipesConnect(device);
    case TSDeviceRequestWrite: {
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        // The size means two things: on entry the payload bytes placed in the window handed out
        // before, on return the room in the next one. The count is stored first because
        // TSPipesWriteWindow flushes by it. A count above 1022 is refused with nothing sent. A
        // null window of length 0 means the stored count is still waiting.
        std::int64_t stored = TSPipesStoreCount(device, *sizeOf(second));
        if (stored != kTSDeviceOK)
            return stored;
        return TSPipesWriteWindow(device, static_cast<void**>(first), sizeOf(second));
    }
    case TSDeviceRequestWriteWindow:
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        // Stores no new count, so a window left unflushed by an earlier write is tried again with
        // the count it has.
        return TSPipesWriteWindow(device, static_cast<void**>(first), sizeOf(second));
    case TSDeviceRequestRead:
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        // The answer points into the device's read buffer, so it has to be used before a later
        // read refills that buffer.
        return TSPipesRead(device, static_cast<const void**>(first), sizeOf(second));
    case TSDeviceRequestReadComplete: return TSPipesReadComplete(device);
    case TSDeviceRequestCheckPendingWrite: return TSPipesPendingWrite(device);
    case TSDeviceRequestDestroyDevice: TSPipesDestroyDevice(device); return kTSDeviceOK;
    case TSDeviceRequestSetYieldFunction:
        if (link != nullptr) {
            link->yieldFunction = reinterpret_cast<TSYieldFunction>(first);
            link->yieldCookie = second;
        }
        return kTSDeviceOK;
    case TSDeviceRequestGetYieldFunction:
        if (link != nullptr) {
            if (first != nullptr)
                store(first, link->yieldFunction);
            if (second != nullptr)
                store(second, link->yieldCookie);
        }
        return kTSDeviceOK;
    case TSDeviceRequestSetMessageHandler:
        ts_pipes_link_set_message_handler(link, reinterpret_cast<TSMessageHandler>(first), second);
        return kTSDeviceOK;
    case TSDeviceRequestGetMessageHandler: {
        TSMessageHandler handler = nullptr;
        void* cookie = nullptr;
        // Filled through locals so that the caller may leave out either answer.
        ts_pipes_link_message_handler(link, &handler, &cookie);
        if (first != nullptr)
            store(first, handler);
        if (second != nullptr)
            store(second, cookie);
        return kTSDeviceOK;
    }
    case TSDeviceRequestWriteMessage:
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        // Both arguments are inputs here, each pointing to a 64-bit value.
        return ts_pipes_link_write_message(link, *sizeOf(first), *sizeOf(second)) == 1 ? kTSDeviceOK
                                                                                       : kMessageNotSent;
    case TSDeviceRequestHasMessageQ: {
        // The answer goes to the second argument if there is one, else to the first; when both are
        // given, both receive it. A negative result stores 0 and is reported as a lost connection.
        void* out = second != nullptr ? second : first;
        if (out == nullptr)
            return kTSDeviceFailed;
        const int has = ts_pipes_link_has_message(link);
        store(out, std::uint64_t(has > 0 ? 1 : 0));
        if (first != nullptr && first != out)
            store(first, std::uint64_t(has > 0 ? 1 : 0));
        return has < 0 ? kTSDeviceConnectionLost : kTSDeviceOK;
    }
    case TSDeviceRequestReadMessage: {
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        return ts_pipes_link_read_message(link, sizeOf(first), sizeOf(second)) == 1 ? kTSDeviceOK
                                                                                    : kTSDeviceNoMessage;
    }
    case TSDeviceRequestGetDeviceType: return fixedAnswer(first, second, std::int64_t(kTSDeviceTypePipes));
    case TSDeviceRequestGetDeviceName: return textAnswer(first, second, link->name);
    case TSDeviceRequestGetDeviceNameSize:
        if (first == nullptr)
            return kTSDeviceFailed;
        // Counts no zero byte: a caller who wants the name terminated has to offer one byte more
        // than this.
        store(first, std::uint64_t(std::strlen(link->name)));
        return kTSDeviceOK;
    case TSDeviceRequestGetDescriptor: return fixedAnswer(first, second, std::int32_t(link->readDescriptor));
    case TSDeviceRequestGetSecondDescriptor:
        // For a launched link this is the child's process id, not a descriptor; otherwise it is 0.
        return fixedAnswer(first, second, std::int32_t(link->launched ? link->childProcessId : 0));
    case TSDeviceRequestGetDeviceWorldNumber: return fixedAnswer(first, second, kWorldNumber);
    case TSDeviceRequestGetDeviceProtocolName: return textAnswer(first, second, kProtocol);
    case TSDeviceRequestGetDeviceBufferSize: return fixedAnswer(first, second, kBufferSize);
    case TSDeviceRequestGetDeviceBuildDate: return textAnswer(first, second, kBuildDate);
    case TSDeviceRequestGetHostName:
        if (first == nullptr || second == nullptr)
            return kTSDeviceFailed;
        // The host name is empty, and its zero byte is written only if there is room for it.
        if (*sizeOf(second) > 0)
            static_cast<char*>(first)[0] = '\0';
        *sizeOf(second) = 0;
        return kTSDeviceOK;
    case TSDeviceRequestGetLinkMode:
        if (first == nullptr)
            return kTSDeviceFailed;
        // Derived from the launched flag alone, so a link that was not launched answers 16.
        store(first, link->launched ? kLaunchMode : kParentConnectMode);
        if (second != nullptr)
            store(second, std::uint64_t(8));
        return kTSDeviceOK;
    case TSDeviceRequestGetLinkOptions:
        if (first == nullptr)
            return kTSDeviceFailed;
        // The parts add up: both flags set give 515, direct exec alone gives 3.
        store(first, std::int64_t((link->forceYield ? 512 : 0) + (link->directExec ? 3 : 0)));
        if (second != nullptr)
            store(second, std::uint64_t(8));
        return kTSDeviceOK;
    default: return kTSDeviceFailed;
    }
}

}  // namespace

std::int64_t TSPipesDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second) {
    if (request > TSDeviceRequestLast)
        return kTSDeviceFailed;
    // Handled before the casts below, because the object does not point to a world yet.
    if (request == TSDeviceRequestCreateWorld)
        return createWorld(object, first, second);
    // Without a device no write can be pending, so this has to come before the general null check.
    if (request == TSDeviceRequestCheckPendingWrite && object == nullptr)
        return kTSDeviceOK;
    if (object == nullptr)
        return kTSDeviceFailed;
    // Relies on the numbering: requests up to this one take a world, higher ones a device. A world
    // request numbered above it would have its object cast to the wrong type.
    if (request <= TSDeviceRequestGetBuildDate)
        return worldRequest(static_cast<ts_pipes_world*>(object), request, first, second);
    return deviceRequest(static_cast<ts_pipes_device*>(object), request, first, second);
}
