/*
 * Answers every request made of a TCP link through one entry point that takes a request number and
 * three untyped pointers. Requests numbered below the first device request go to the world, which
 * supplies the allocation functions, and create devices; the rest act on one device and mostly
 * hand over to the connection and chunk code below. Results are link error numbers, with 0 for
 * success and -1 for unusable arguments. Answers go out through the pointers, often with a 64-bit
 * cell that holds a capacity on entry and a length on return. A world must exist before its
 * devices, and a destroyed device takes no further request.
 */
#include "TSTCPDeviceInterface.h"

#include <signal.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "TSDescriptorHelpers.h"
#include "TSDevice.h"
#include "TSDeviceParameters.h"
#include "TSTCPDevice.h"

namespace {

// Only the numbers this level chooses itself; opening, connecting, reading and writing pass on
// others unchanged, such as 11, 25 or 40.
enum : std::int64_t {
    kOK = 0,
    kFailed = -1,
    kConnectionLost = 1,
    kNoMemory = 8,
    kWritePending = 15,
    kMessageNotSent = 17,
    kNoMessage = 18,
    kNoWorld = 32,
    kWrongProtocol = 34,
};

constexpr std::int64_t kWorldNumber = 6;
// Only reported to callers. A single write is bounded by kTSTCPWriteWindow (972) instead.
constexpr std::int64_t kBufferSize = 3896;
constexpr std::int64_t kDeviceNameSize = 500;
constexpr char kProtocolName[] = "TCP";
// The compile date and time: "Mmm dd yyyy, hh:mm:ss".
constexpr char kBuildDate[] = __DATE__ ", " __TIME__;

// Nothing of this world needs releasing when the process is about to end.
void fatalSignal(int) {}

ts_tcp_device* deviceOf(void* object) { return static_cast<ts_tcp_device*>(object); }

// The argument must point to 64 bits; callers test it for null first.
std::uint64_t& cell(void* argument) { return *static_cast<std::uint64_t*>(argument); }

// A fixed-size answer: -1 when the caller's capacity (when given) is short.
std::int64_t putFixed(void* buffer, void* capacity, const void* value, std::size_t size) {
    // A short capacity leaves both the buffer and the capacity as they were; a null capacity means
    // the caller vouches for the room.
    if (buffer == nullptr || (capacity != nullptr && cell(capacity) < size))
        return kFailed;
    std::memcpy(buffer, value, size);
    if (capacity != nullptr)
        cell(capacity) = size;
    return kOK;
}

// The answer is 8 bytes wide whatever the number, so a capacity of 4 gives -1.
std::int64_t putNumber(void* buffer, void* capacity, std::int64_t value) {
    return putFixed(buffer, capacity, &value, sizeof value);
}

// A text answer: at most the capacity is copied, the rest of the buffer is
// zeroed (which also ends the text when room remains), and the capacity
// becomes the number of characters copied.
std::int64_t putText(void* buffer, void* capacity, const char* text) {
    if (buffer == nullptr || capacity == nullptr)
        return kFailed;
    const std::uint64_t room = cell(capacity);
    const std::size_t length = std::strlen(text);
    // With "TCP" and a capacity of 8, 3 bytes are copied, 5 zeroed and the capacity becomes 3.
    // With a capacity of 3 the text has no terminator, and a longer text is cut without an error.
    const std::size_t copied = length < room ? length : std::size_t(room);
    std::memcpy(buffer, text, copied);
    std::memset(static_cast<char*>(buffer) + copied, 0, std::size_t(room - copied));
    cell(capacity) = copied;
    return kOK;
}

// An absent protocol counts as TCP. The size test is needed because the comparison stops after
// three characters and would accept "TCPX".
bool protocolIsTCP(const TSString& protocol) {
    return protocol.empty() || (protocol.size() == 3 && ::strncasecmp(protocol.c_str(), kProtocolName, 3) == 0);
}

// Here object is the address that receives the new world record, while first and second are the
// allocation and release functions.
std::int64_t createWorld(void* object, void* first, void* second) {
    if (object == nullptr)
        return kFailed;
    if (first == nullptr || second == nullptr)
        return kNoWorld;
    ts_tcp_world_record* record = ts_tcp_world_create(reinterpret_cast<TSMallocFunction>(first),
                                                      reinterpret_cast<TSFreeFunction>(second));
    if (record == nullptr)
        return kNoMemory;
    *static_cast<void**>(object) = record;
    return kOK;
}

// object is the world, first receives the device and second is the parameter text. The result
// pointer is cleared early, so a failure after that leaves it null.
std::int64_t createDevice(void* object, void* first, void* second) {
    auto* world = static_cast<ts_tcp_world_record*>(object);
    if (world == nullptr || first == nullptr || second == nullptr)
        return kFailed;
    *static_cast<void**>(first) = nullptr;
    std::uint64_t mode = 0, options = 0;
    TSString name, location;
    // The parameters object ends with this block, so what is needed later is copied out of it. A
    // wrong protocol returns before any socket is opened.
    try {
        TSDeviceParameters parameters(static_cast<const char*>(second));
        if (!protocolIsTCP(parameters.Protocol))
            return kWrongProtocol;
        mode = parameters.Mode;
        options = parameters.Options;
        name = parameters.Name;
        location = parameters.Location;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    ts_tcp_connection* connection = nullptr;
    int opened = ts_tcp_open(world->world, mode, name.c_str(), location.c_str(), options, &connection);
    if (opened != 0)
        return opened;
    ts_tcp_device* device = ts_tcp_device_create(world, connection, mode);
    // The device takes over the connection only when its creation succeeds; until then it has to
    // be closed here.
    if (device == nullptr) {
        ts_tcp_close(connection);
        return kNoMemory;
    }
    *static_cast<void**>(first) = device;
    return kOK;
}

std::int64_t signalHandlers(void* first) {
    if (first == nullptr)
        return kFailed;
    void* block = nullptr;
    try {
        block = TSObject::allocateBlock(sizeof(TSSignalHandlerList));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // Built in a block from TSObject's allocator, so it has to be destroyed in two steps,
    // destructor then releaseBlock, and not with delete.
    auto* list = ::new (block) TSSignalHandlerList();
    try {
        for (int number : {SIGIO, SIGURG})
            list->push_back(TSSignalHandler(number, &ts_dispatch_watched_descriptors, false, false, true));
        for (int number : {SIGBUS, SIGSEGV, SIGHUP})
            list->push_back(TSSignalHandler(number, &fatalSignal, false, false, true));
    } catch (const std::bad_alloc&) {
        // Adding an entry can fail half-way; the partly filled list is released and the caller's
        // pointer stays unwritten.
        list->~TSSignalHandlerList();
        TSObject::releaseBlock(list);
        return kNoMemory;
    }
    *static_cast<TSSignalHandlerList**>(first) = list;
    return kOK;
}

// Takes the list itself, whereas signalHandlers takes the address where the list pointer is
// stored.
std::int64_t releaseSignalHandlers(void* first) {
    auto* list = static_cast<TSSignalHandlerList*>(first);
    if (list == nullptr)
        return kFailed;
    list->~TSSignalHandlerList();
    TSObject::releaseBlock(list);
    return kOK;
}

// object is the address for a new world in the create request and the world record when destroying
// it or creating a device; the other requests ignore it.
std::int64_t worldRequest(void* object, TSDeviceRequest request, void* first, void* second) {
    switch (request) {
    case TSDeviceRequestCreateWorld: return createWorld(object, first, second);
    case TSDeviceRequestDestroyWorld:
        ts_tcp_world_destroy(static_cast<ts_tcp_world_record*>(object));
        return kOK;
    case TSDeviceRequestCreateDeviceFromString: return createDevice(object, first, second);
    case TSDeviceRequestGetSignalHandlers: return signalHandlers(first);
    case TSDeviceRequestReleaseSignalHandlers: return releaseSignalHandlers(first);
    case TSDeviceRequestGetProtocolName:
        if (first == nullptr || second == nullptr)
            return kFailed;
        // The size includes the terminator: a capacity of 4 is needed and 3 is reported. Unlike
        // the device's protocol name request, a short buffer gives 8 and no cut text.
        if (cell(second) < sizeof kProtocolName)
            return kNoMemory;
        std::memcpy(first, kProtocolName, sizeof kProtocolName);
        cell(second) = sizeof kProtocolName - 1;
        return kOK;
    case TSDeviceRequestGetWorldNumber: return putNumber(first, nullptr, kWorldNumber);
    case TSDeviceRequestGetBufferSize:
        if (first == nullptr)
            return kFailed;
        (void)putNumber(first, nullptr, kBufferSize);
        // second is purely an output here, the size of the answer; it is not checked as a
        // capacity.
        if (second != nullptr)
            cell(second) = 8;
        return kOK;
    case TSDeviceRequestGetBuildDate: {
        // The caller hands over the address of its buffer.
        char* buffer = first != nullptr ? *static_cast<char**>(first) : nullptr;
        if (buffer == nullptr || second == nullptr)
            return kFailed;
        if (cell(second) < sizeof kBuildDate)
            return kNoMemory;
        std::memcpy(buffer, kBuildDate, sizeof kBuildDate);
        cell(second) = sizeof kBuildDate - 1;
        return kOK;
    }
    default: return kFailed;
    }
}

std::int64_t hasMessage(ts_tcp_device* device, void* first, void* second) {
    // The answer goes out even when the wait failed (-2: never connected).
    std::int64_t wait = ts_tcp_message_wait(device->connection);
    // The same value goes to both cells, so a negative wait arrives as its two's complement in an
    // unsigned cell.
    if (second != nullptr)
        cell(second) = std::uint64_t(wait);
    if (first != nullptr)
        cell(first) = std::uint64_t(wait);
    return wait < 0 ? kConnectionLost : kOK;
}

std::int64_t deviceRequest(ts_tcp_device* device, TSDeviceRequest request, void* first, void* second) {
    ts_tcp_connection* connection = device->connection;
    switch (request) {
    case TSDeviceRequestConnectReadyQ:
    case TSDeviceRequestHasDataQ: {
        if (second == nullptr)
            return kFailed;
        // When the peer has ended, the flag is 1 along with the result 11, so a caller that waits
        // for readiness goes on to the read that reports the end.
        return ts_tcp_ready(device, &cell(second));
    }
    case TSDeviceRequestConnect: return ts_tcp_device_connect(device);
    // The bytes must already lie in the window from an earlier window request; the very first such
    // request only hands out a window and sends nothing. The limit of 972 keeps the framed chunk
    // inside its buffer even if every byte is a backslash: 2 * 972 + 2 = 1946.
    case TSDeviceRequestWrite:
        if (first == nullptr || second == nullptr || cell(second) > kTSTCPWriteWindow)
            return kFailed;
        device->current->count = std::uint32_t(cell(second));
        // Sending the chunk and handing out the next window are one step. If that gives 0 with a
        // null window, the chunk is still unsent and the cell is now 0, so the retry must be a
        // window request, which keeps the count; another write would set it to 0.
        [[fallthrough]];
    case TSDeviceRequestWriteWindow:
        if (first == nullptr || second == nullptr)
            return kFailed;
        return ts_tcp_write_window(device, static_cast<char**>(first), &cell(second));
    case TSDeviceRequestRead:
        if (first == nullptr || second == nullptr)
            return kFailed;
        // The segment points into the device's read buffer and is overwritten once a later read
        // refills it. A null segment with result 0 means the input held only control bytes.
        return ts_tcp_read(device, static_cast<char**>(first), &cell(second));
    case TSDeviceRequestReadComplete: return ts_tcp_read_complete(device);
    // The count falls only as parsed input yields acknowledgements, so a caller waiting for this
    // to become 0 has to keep reading.
    case TSDeviceRequestCheckPendingWrite: return device->unacknowledged > 0 ? kWritePending : kOK;
    case TSDeviceRequestSetYieldFunction:
        connection->yieldFunction = reinterpret_cast<TSYieldFunction>(first);
        connection->yieldCookie = second;
        return kOK;
    case TSDeviceRequestGetYieldFunction:
        if (first == nullptr)
            return kFailed;
        *static_cast<TSYieldFunction*>(first) = connection->yieldFunction;
        if (second != nullptr)
            *static_cast<void**>(second) = connection->yieldCookie;
        return kOK;
    case TSDeviceRequestSetMessageHandler:
        connection->messageHandler = reinterpret_cast<TSMessageHandler>(first);
        connection->messageCookie = second;
        // Comes after both fields are set, because the watch is installed with the handler held in
        // the connection.
        ts_tcp_watch_messages(connection);
        return kOK;
    case TSDeviceRequestGetMessageHandler:
        if (first == nullptr)
            return kFailed;
        *static_cast<TSMessageHandler*>(first) = connection->messageHandler;
        if (second != nullptr)
            *static_cast<void**>(second) = connection->messageCookie;
        return kOK;
    case TSDeviceRequestWriteMessage: {
        if (first == nullptr || second == nullptr)
            return kFailed;
        int sent = ts_tcp_write_message(connection, cell(first), cell(second));
        // A result of 1 gives 0, -2 (never connected) gives 1, and 0 gives 17.
        return sent == 1 ? kOK : sent == -2 ? kConnectionLost : kMessageNotSent;
    }
    case TSDeviceRequestHasMessageQ: return hasMessage(device, first, second);
    case TSDeviceRequestReadMessage: {
        if (first == nullptr || second == nullptr)
            return kFailed;
        // Read into locals so that the caller's cells change only when a message has arrived.
        std::uint64_t code = 0, argument = 0;
        int read = ts_tcp_read_message(connection, &code, &argument);
        if (read == -2)
            return kConnectionLost;
        if (read != 1)
            return kNoMessage;
        cell(first) = code;
        cell(second) = argument;
        return kOK;
    }
    case TSDeviceRequestGetDeviceType: return putNumber(first, second, kTSDeviceTypeTCP);
    case TSDeviceRequestGetDeviceName: return putText(first, second, connection->linkName);
    case TSDeviceRequestGetDeviceNameSize: return putNumber(first, second, kDeviceNameSize);
    case TSDeviceRequestGetDescriptor: {
        // Answered as 4 bytes, unlike the 8-byte numbers; -1 when there is no data socket.
        std::int32_t descriptor = connection->dataDescriptor;
        return putFixed(first, second, &descriptor, sizeof descriptor);
    }
    case TSDeviceRequestGetPeerAddress: {
        std::uint64_t address = connection->peerAddress;
        return putFixed(first, second, &address, sizeof address);
    }
    case TSDeviceRequestGetPeerPort: {
        std::uint16_t port = connection->peerPort;
        return putFixed(first, second, &port, sizeof port);
    }
    case TSDeviceRequestGetDeviceWorldNumber: return putNumber(first, second, kWorldNumber);
    case TSDeviceRequestGetDeviceProtocolName: return putText(first, second, kProtocolName);
    case TSDeviceRequestGetDeviceBufferSize: return putNumber(first, second, kBufferSize);
    case TSDeviceRequestGetDeviceBuildDate: return putText(first, second, kBuildDate);
    case TSDeviceRequestGetHostName: {
        ts_tcp_world* world = device->world->world;
        if (first == nullptr || second == nullptr || ts_tcp_local_host_name(world) != 1)
            return kFailed;
        const std::size_t length = std::strlen(world->hostName);
        // A name that does not fit is not cut: the buffer is zeroed, the needed length reported
        // and the result still 0. For 12 characters and a capacity of 8 the cell becomes 12, so
        // the caller must compare it with its own capacity. A name of exactly the capacity is
        // copied without a terminator.
        if (length > cell(second)) {
            std::int64_t written = putText(first, second, "");
            cell(second) = length;
            return written;
        }
        return putText(first, second, world->hostName);
    }
    // Derived from the listening flag, so only 2 or 4 comes back, whatever mode the link was
    // created with.
    case TSDeviceRequestGetLinkMode: return putNumber(first, second, connection->listening ? 2 : 4);
    // Only the forced yield is reported; other option bits given at creation do not come back.
    case TSDeviceRequestGetLinkOptions: return putNumber(first, second, connection->forceYield ? 512 : 0);
    default: return kFailed;
    }
}

} // namespace

// Relies on the order of the request numbers: world requests lie below
// TSDeviceRequestConnectReadyQ, and they alone may come with a null object, which each handler
// judges for itself.
std::int64_t TSTCPDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second) {
    if (request < TSDeviceRequestConnectReadyQ)
        return worldRequest(object, request, first, second);
    if (request > TSDeviceRequestLast || object == nullptr)
        return kFailed;
    ts_tcp_device* device = deviceOf(object);
    // Kept apart from deviceRequest because the device is freed here, along with its connection
    // and buffers; the caller's pointer is dead afterwards.
    if (request == TSDeviceRequestDestroyDevice) {
        ts_tcp_device_destroy(device);
        return kOK;
    }
    return deviceRequest(device, request, first, second);
}
