#pragma once
// The interface function of the class-based worlds: one template, one
// instantiation per world (TSClassBasedDeviceInterface<World, Device>), driven
// by one table that says, for every request code, which arguments must be
// present, which operations run, and how the codes of the TSExceptions they
// throw become request results. Out-arguments are written only once every
// operation of the request succeeded.
//
// World handles are the world objects themselves, device handles the device
// objects (as the world's own device class). Exceptions other than
// TSException pass through to the caller, except in request 18, which always
// destroys the device.

#include <cstdint>
#include <cstring>

#include "TSDevice.h"
#include "TSDeviceRequest.h"
#include "TSException.h"

namespace TSDeviceDispatch {

// Arguments a request needs; a missing one answers -1 with no side effect.
enum : std::uint8_t { kNone = 0, kObject = 1, kFirst = 2, kSecond = 4 };

// One exception code and what it becomes; `dead` calls MarkDead first.
struct Failure {
    int code;
    std::int64_t result;
    bool dead;
};
struct FailureMap {
    const Failure* rows;
    std::size_t count;
};

inline constexpr Failure kMakeFailures[] = {{kTSDeviceCodeOutOfMemory, kTSDeviceOutOfMemory, false}};
inline constexpr Failure kCreateFailures[] = {
    {kTSDeviceCodeOutOfMemory, kTSDeviceOutOfMemory, false},
    {kTSDeviceCodeNotListening, kTSDeviceNameNotListening, false},
    {kTSDeviceCodeWrongProtocol, kTSDeviceProtocolUnavailable, false},
    {kTSDeviceCodeWrongMode, kTSDeviceModeUnavailable, false},
    {kTSDeviceCodeNameInUse, kTSDeviceNameInUse, false},
    {kTSDeviceCodeBadName, kTSDeviceNameMalformed, false},
    {kTSDeviceCodeBadLocation, kTSDeviceLocationUnreachable, false},
    {kTSDeviceCodeNoProtocol, kTSDeviceProtocolUnavailable, false},
};
// A wait that a yield function ended is an abort, never a lost connection,
// whichever transport reported it (9 from the class-based waits, 51 from
// socket and segment waits). A peer that closed before the connection
// completed is a closed link, as on every data request.
inline constexpr Failure kConnectFailures[] = {
    {kTSDeviceCodeBackOut, kTSDeviceYieldAborted, false},
    {kTSDeviceCodeYieldAbort, kTSDeviceYieldAborted, false},
    {kTSDeviceCodeDead, kTSDeviceConnectionLost, true},
    {kTSDeviceCodePeerClosed, kTSDevicePeerClosed, true},
};
// Data requests that wait: Write, WriteWindow, Read and the message calls.
inline constexpr Failure kWaitingDataFailures[] = {
    {kTSDeviceCodeBackOut, kTSDeviceYieldAborted, false},
    {kTSDeviceCodeYieldAbort, kTSDeviceYieldAborted, false},
    {kTSDeviceCodeDead, kTSDeviceConnectionLost, true},
    {kTSDeviceCodePeerClosed, kTSDevicePeerClosed, true},
};
// Data requests that never wait: HasDataQ, ReadComplete.
inline constexpr Failure kDataFailures[] = {
    {kTSDeviceCodeDead, kTSDeviceConnectionLost, true},
    {kTSDeviceCodePeerClosed, kTSDevicePeerClosed, true},
};
inline constexpr Failure kHasMessageFailures[] = {
    {kTSDeviceCodeOutOfMemory, kTSDeviceOutOfMemory, false},
    {kTSDeviceCodeDead, kTSDeviceConnectionLost, true},
    {kTSDeviceCodePeerClosed, kTSDevicePeerClosed, true},
};

template <std::size_t N>
constexpr FailureMap mapOf(const Failure (&rows)[N]) {
    return FailureMap{rows, N};
}
inline constexpr FailureMap kNoFailures{nullptr, 0};

// The result for a caught code; marks the device dead when the row says so.
inline std::int64_t mapFailure(const FailureMap& map, int code, TSDevice* device) {
    for (std::size_t i = 0; i < map.count; ++i) {
        if (map.rows[i].code != code)
            continue;
        if (map.rows[i].dead && device != nullptr) {
            try {
                device->MarkDead();
            } catch (const TSException&) {
            }
        }
        return map.rows[i].result;
    }
    return kTSDeviceFailed;
}

// Copies a text into a caller buffer of the capacity held in *capacityCell
// (its low 32 bits): 8 when the text is longer, else the whole buffer is
// zeroed and the text copied without a terminating zero of its own.
inline std::int64_t copyText(const TSString& text, void* buffer, void* capacityCell, bool storeLength) {
    std::uint32_t capacity = static_cast<std::uint32_t>(*static_cast<std::uint64_t*>(capacityCell));
    if (text.size() > capacity)
        return kTSDeviceOutOfMemory;
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, text.data(), text.size());
    if (storeLength)
        *static_cast<std::uint64_t*>(capacityCell) = text.size();
    return kTSDeviceOK;
}

inline void put64(void* cell, std::uint64_t value) { *static_cast<std::uint64_t*>(cell) = value; }

using Operation = std::int64_t (*)(void* object, void* first, void* second);

struct Row {
    std::uint8_t required;
    FailureMap failures;
    Operation run;  // null: the request is not served (-1)
};

template <class World, class Device>
struct Requests {
    static World* world(void* object) { return static_cast<World*>(object); }
    static TSDevice* device(void* object) { return static_cast<Device*>(object); }
    static void* handleOf(TSDevice* made) { return static_cast<void*>(static_cast<Device*>(made)); }

    static std::int64_t createWorld(void* object, void*, void*) {
        *static_cast<void**>(object) = static_cast<void*>(new World());
        return kTSDeviceOK;
    }
    static std::int64_t destroyWorld(void* object, void*, void*) {
        delete world(object);
        return kTSDeviceOK;
    }
    // A world that made no device stores a null handle and answers 0; the
    // world instance reports that as an internal error.
    static std::int64_t createFromString(void* object, void* first, void* second) {
        TSDevice* made = world(object)->CreateDevice(static_cast<const char*>(second));
        *static_cast<void**>(first) = made ? handleOf(made) : nullptr;
        return kTSDeviceOK;
    }
    static std::int64_t createFromParameters(void* object, void* first, void* second) {
        TSDevice* made = world(object)->CreateDeviceWithParameters(*static_cast<const TSDeviceParameters*>(second));
        *static_cast<void**>(first) = made ? handleOf(made) : nullptr;
        return kTSDeviceOK;
    }
    static std::int64_t signalHandlers(void* object, void* first, void*) {
        *static_cast<TSSignalHandlerList**>(first) = world(object)->SignalHandlers();
        return kTSDeviceOK;
    }
    static std::int64_t freeSignalHandlers(void* object, void* first, void*) {
        world(object)->FreeSignalHandlers(static_cast<TSSignalHandlerList*>(first));
        return kTSDeviceOK;
    }
    static std::int64_t protocolName(void* object, void* first, void* second) {
        return copyText(world(object)->ProtocolName(), first, second, true);
    }
    static std::int64_t worldNumber(void* object, void* first, void*) {
        put64(first, std::uint64_t(world(object)->WorldNumber()));
        return kTSDeviceOK;
    }
    static std::int64_t bufferSize(void* object, void* first, void* second) {
        std::int64_t size = world(object)->BufferSize();
        put64(first, std::uint64_t(size));
        if (second != nullptr)
            put64(second, 8);
        return kTSDeviceOK;
    }
    static std::int64_t buildDate(void* object, void* first, void* second) {
        return copyText(world(object)->BuildDate(), first, second, false);
    }

    static std::int64_t connectReadyQ(void* object, void*, void* second) {
        bool ready = device(object)->ConnectReadyQ();
        put64(second, ready ? 1 : 0);
        return kTSDeviceOK;
    }
    static std::int64_t connect(void* object, void*, void*) {
        device(object)->Connect();
        return kTSDeviceOK;
    }
    // Write, then at once the next window. Once Write has taken the bytes,
    // a window that cannot be had (the peer answered and closed meanwhile,
    // or a wait backed out) is answered as no window: the stream asks for
    // one again and meets the failure there, instead of taking bytes that
    // went out for unsent and sending them twice. A back-out is kept for
    // that next ask (the yield function need not say it twice).
    static std::int64_t write(void* object, void* first, void* second) {
        TSDevice* d = device(object);
        d->backOutOwed = false;
        try {
            d->Write(*static_cast<char**>(first), *static_cast<std::uint64_t*>(second));
        } catch (const TSException& failure) {
            return mapFailure(mapOf(kWaitingDataFailures), failure.code(), d);
        }
        try {
            return writeWindow(object, first, second);
        } catch (const TSException& failure) {
            d->backOutOwed =
                mapFailure(mapOf(kWaitingDataFailures), failure.code(), nullptr) == kTSDeviceYieldAborted;
            *static_cast<char**>(first) = nullptr;
            put64(second, 0);
            return kTSDeviceOK;
        }
    }
    static std::int64_t writeWindow(void* object, void* first, void* second) {
        TSDevice* d = device(object);
        if (d->backOutOwed) {
            d->backOutOwed = false;
            return kTSDeviceYieldAborted;
        }
        char* window = nullptr;
        std::uint64_t length = 0;
        d->WriteWindow(&window, &length);
        *static_cast<char**>(first) = window;
        put64(second, length);
        return kTSDeviceOK;
    }
    static std::int64_t hasDataQ(void* object, void*, void* second) {
        bool has = device(object)->HasDataQ();
        put64(second, has ? 1 : 0);
        return kTSDeviceOK;
    }
    static std::int64_t read(void* object, void* first, void* second) {
        char* data = nullptr;
        std::uint64_t length = 0;
        device(object)->Read(&data, &length);
        *static_cast<char**>(first) = data;
        put64(second, length);
        return kTSDeviceOK;
    }
    static std::int64_t readComplete(void* object, void* first, void* second) {
        device(object)->ReadComplete(static_cast<char*>(first), *static_cast<std::uint64_t*>(second));
        return kTSDeviceOK;
    }
    static std::int64_t checkPendingWrite(void*, void*, void*) { return kTSDeviceOK; }
    static std::int64_t destroyDevice(void* object, void*, void*) {
        TSDevice* d = device(object);
        try {
            d->MarkDead();
        } catch (...) {
            // the device goes whatever its hook does
        }
        delete static_cast<Device*>(d);
        return kTSDeviceOK;
    }
    static std::int64_t setYieldFunction(void* object, void* first, void* second) {
        device(object)->SetYieldFunction(reinterpret_cast<TSYieldFunction>(first), second);
        return kTSDeviceOK;
    }
    static std::int64_t getYieldFunction(void* object, void* first, void*) {
        TSYieldFunction function = nullptr;
        void* cookie = nullptr;
        device(object)->GetYieldFunction(&function, &cookie);
        *static_cast<TSYieldFunction*>(first) = function;
        return kTSDeviceOK;
    }
    static std::int64_t setMessageHandler(void* object, void* first, void* second) {
        device(object)->SetMessageHandler(reinterpret_cast<TSMessageHandler>(first), second);
        return kTSDeviceOK;
    }
    static std::int64_t getMessageHandler(void* object, void* first, void*) {
        TSMessageHandler handler = nullptr;
        void* cookie = nullptr;
        device(object)->GetMessageHandler(&handler, &cookie);
        *static_cast<TSMessageHandler*>(first) = handler;
        return kTSDeviceOK;
    }
    static std::int64_t writeMessage(void* object, void* first, void* second) {
        device(object)->WriteMessage(*static_cast<std::uint64_t*>(first), *static_cast<std::uint64_t*>(second));
        return kTSDeviceOK;
    }
    static std::int64_t hasMessageQ(void* object, void* first, void* second) {
        std::uint64_t has = device(object)->HasMessageQ() ? 1 : 0;
        put64(first, has);
        put64(second, has);
        return kTSDeviceOK;
    }
    // With nothing waiting the answer is "none" (18), as the plain worlds give.
    static std::int64_t readMessage(void* object, void* first, void* second) {
        TSDevice* d = device(object);
        if (!d->HasMessageQ())
            return kTSDeviceNoMessage;
        std::uint64_t code = 0, argument = 0;
        d->ReadMessage(&code, &argument);
        put64(first, code);
        put64(second, argument);
        return kTSDeviceOK;
    }
    static std::int64_t deviceType(void* object, void* first, void*) {
        put64(first, std::uint64_t(device(object)->DeviceType()));
        return kTSDeviceOK;
    }
    static std::int64_t deviceName(void* object, void* first, void* second) {
        return copyText(device(object)->DeviceName(), first, second, false);
    }
    static std::int64_t deviceNameSize(void* object, void* first, void*) {
        put64(first, device(object)->DeviceNameLength() + 1);
        return kTSDeviceOK;
    }
    static std::int64_t descriptor(void* object, void* first, void*) {
        *static_cast<std::int32_t*>(first) = device(object)->Descriptor();
        return kTSDeviceOK;
    }
    static std::int64_t deviceWorldNumber(void* object, void* first, void*) {
        put64(first, std::uint64_t(device(object)->WorldNumber()));
        return kTSDeviceOK;
    }
    static std::int64_t deviceProtocolName(void* object, void* first, void* second) {
        return copyText(device(object)->ProtocolName(), first, second, false);
    }
    static std::int64_t deviceBufferSize(void* object, void* first, void* second) {
        std::int64_t size = device(object)->BufferSize();
        put64(first, std::uint64_t(size));
        if (second != nullptr)
            put64(second, 8);
        return kTSDeviceOK;
    }
    static std::int64_t deviceBuildDate(void* object, void* first, void* second) {
        return copyText(device(object)->BuildDate(), first, second, false);
    }
    static std::int64_t linkMode(void* object, void* first, void* second) {
        bool listening = device(object)->ListeningQ();
        put64(first, 0);
        put64(second, 8);
        put64(first, listening ? kTSLinkModeListen : kTSLinkModeConnect);
        return kTSDeviceOK;
    }
    static std::int64_t linkOptions(void* object, void* first, void* second) {
        std::uint64_t options = device(object)->LinkOptions();
        put64(first, 0);
        put64(second, 8);
        put64(first, options);
        return kTSDeviceOK;
    }

    // The one table: request code -> required arguments, failure mapping,
    // operation. Requests 30 to 35 and 40 belong to the plain worlds.
    static constexpr Row rows[TSDeviceRequestLast + 1] = {
        /* 0 */ {kObject, mapOf(kMakeFailures), &createWorld},
        /* 1 */ {kObject, kNoFailures, &destroyWorld},
        /* 2 */ {kObject | kFirst | kSecond, mapOf(kCreateFailures), &createFromString},
        /* 3 */ {kObject | kFirst | kSecond, mapOf(kCreateFailures), &createFromParameters},
        /* 4 */ {kObject | kFirst, mapOf(kMakeFailures), &signalHandlers},
        /* 5 */ {kObject | kFirst, kNoFailures, &freeSignalHandlers},
        /* 6 */ {kObject | kFirst | kSecond, kNoFailures, &protocolName},
        /* 7 */ {kObject | kFirst, kNoFailures, &worldNumber},
        /* 8 */ {kObject | kFirst, kNoFailures, &bufferSize},
        /* 9 */ {kObject | kFirst | kSecond, kNoFailures, &buildDate},
        /* 10 */ {kObject | kSecond, kNoFailures, &connectReadyQ},
        /* 11 */ {kObject, mapOf(kConnectFailures), &connect},
        /* 12 */ {kObject | kFirst | kSecond, mapOf(kWaitingDataFailures), &write},
        /* 13 */ {kObject | kFirst | kSecond, mapOf(kWaitingDataFailures), &writeWindow},
        /* 14 */ {kObject | kSecond, mapOf(kDataFailures), &hasDataQ},
        /* 15 */ {kObject | kFirst | kSecond, mapOf(kWaitingDataFailures), &read},
        /* 16 */ {kObject | kSecond, mapOf(kDataFailures), &readComplete},
        /* 17 */ {kNone, kNoFailures, &checkPendingWrite},
        /* 18 */ {kObject, kNoFailures, &destroyDevice},
        /* 19 */ {kObject, kNoFailures, &setYieldFunction},
        /* 20 */ {kObject | kFirst, kNoFailures, &getYieldFunction},
        /* 21 */ {kObject, kNoFailures, &setMessageHandler},
        /* 22 */ {kObject | kFirst, kNoFailures, &getMessageHandler},
        /* 23 */ {kObject | kFirst | kSecond, mapOf(kWaitingDataFailures), &writeMessage},
        /* 24 */ {kObject | kFirst | kSecond, mapOf(kHasMessageFailures), &hasMessageQ},
        /* 25 */ {kObject | kFirst | kSecond, mapOf(kWaitingDataFailures), &readMessage},
        /* 26 */ {kObject | kFirst, kNoFailures, &deviceType},
        /* 27 */ {kObject | kFirst | kSecond, kNoFailures, &deviceName},
        /* 28 */ {kObject | kFirst, kNoFailures, &deviceNameSize},
        /* 29 */ {kObject | kFirst, kNoFailures, &descriptor},
        /* 30 */ {kNone, kNoFailures, nullptr},
        /* 31 */ {kNone, kNoFailures, nullptr},
        /* 32 */ {kNone, kNoFailures, nullptr},
        /* 33 */ {kNone, kNoFailures, nullptr},
        /* 34 */ {kNone, kNoFailures, nullptr},
        /* 35 */ {kNone, kNoFailures, nullptr},
        /* 36 */ {kObject | kFirst, kNoFailures, &deviceWorldNumber},
        /* 37 */ {kObject | kFirst | kSecond, kNoFailures, &deviceProtocolName},
        /* 38 */ {kObject | kFirst, kNoFailures, &deviceBufferSize},
        /* 39 */ {kObject | kFirst | kSecond, kNoFailures, &deviceBuildDate},
        /* 40 */ {kNone, kNoFailures, nullptr},
        /* 41 */ {kObject | kFirst | kSecond, kNoFailures, &linkMode},
        /* 42 */ {kObject | kFirst | kSecond, kNoFailures, &linkOptions},
    };
};

} // namespace TSDeviceDispatch

// The interface function of a class-based world.
// Example: int64_t TSIntraProcessDeviceInterface(void* o, TSDeviceRequest r, void* a, void* b) {
//              return TSClassBasedDeviceInterface<TSIntraProcessWorld, TSIntraProcessDevice>(o, r, a, b); }
template <class World, class Device>
std::int64_t TSClassBasedDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second) {
    using namespace TSDeviceDispatch;
    if (request > TSDeviceRequestLast)
        return kTSDeviceFailed;
    const Row& row = Requests<World, Device>::rows[request];
    if (row.run == nullptr)
        return kTSDeviceFailed;
    if (((row.required & kObject) && object == nullptr) || ((row.required & kFirst) && first == nullptr) ||
        ((row.required & kSecond) && second == nullptr))
        return kTSDeviceFailed;
    try {
        return row.run(object, first, second);
    } catch (const TSException& failure) {
        TSDevice* device = request >= TSDeviceRequestConnectReadyQ ? Requests<World, Device>::device(object) : nullptr;
        return mapFailure(row.failures, failure.code(), device);
    }
}
