#include "TSTCPDevice.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "TSDescriptorHelpers.h"

namespace {

// Link error numbers of the device requests.
enum : int {
    kOK = 0,
    kConnectionLost = 1,
    kRefused = 9,
    kPeerEnded = 11,
    kBackedOut = 25,
    kMoreToRead = 26,
    kUnresolvable = 43,
};

constexpr std::uint64_t kModeListen = 2, kModeConnect = 4, kModeLaunch = 8, kModeParentConnect = 16;

void* allocateFrom(ts_tcp_world_record* world, std::size_t size) { return world->allocate(size); }

// A connection the peer ended, in whatever way: its end of stream, or the
// reset its system sends when it closed (or died) with our bytes unread.
// Which of the two comes depends on timing alone (an acknowledgement of ours
// that it had not read yet turns its close into a reset), so both are the
// peer's end (11); the other failures are a lost connection (1).
bool peerEndedErrorQ(int error) { return error == ECONNRESET || error == EPIPE; }

// Sends a whole block on the data connection. Chunk sends do not give the
// yield function a turn: a back-out half-way would leave the peer with half
// a chunk, and with at most two chunks in flight the socket always has room.
bool sendBlock(ts_tcp_device* device, const void* data, std::size_t length) {
    ts_tcp_connection* connection = device->connection;
    TSYieldFunction yield = connection->yieldFunction;
    connection->yieldFunction = nullptr;
    int sent = ts_tcp_send(connection, connection->dataDescriptor, data, length);
    connection->yieldFunction = yield;
    return sent == 1;
}

// Doubles every backslash of the chunk in place and appends the chunk end;
// the new length (at most kTSTCPChunkBufferSize).
std::size_t frameChunk(ts_tcp_chunk* chunk, char endLetter) {
    char* bytes = chunk->bytes;
    const std::size_t count = chunk->count;
    std::size_t backslashes = 0;
    for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, '\\', count - std::size_t(p - bytes))));
         ++p)
        ++backslashes;
    const std::size_t framed = count + backslashes + 2;
    std::size_t to = count + backslashes;
    bytes[to] = '\\';
    bytes[to + 1] = endLetter;
    for (std::size_t from = count; backslashes > 0 && from > 0;) {
        char c = bytes[--from];
        bytes[--to] = c;
        if (c == '\\') {
            bytes[--to] = '\\';
            --backslashes;
        }
    }
    return framed;
}

void acknowledge(ts_tcp_device* device) {
    if (device->unacknowledged == 0)
        return;
    --device->unacknowledged;
    device->oldestUnacknowledged = device->unacknowledged == 0 ? nullptr : device->oldestUnacknowledged->next;
}

void handOut(ts_tcp_device* device, char** data, std::uint64_t* length) {
    if (device->segmentsLeft <= 0) {
        *data = nullptr;
        *length = 0;
        return;
    }
    const ts_tcp_segment& segment = device->segments[device->currentSegment++];
    --device->segmentsLeft;
    *data = segment.start;
    *length = segment.length;
}

} // namespace

void ts_tcp_role_for_mode(std::uint64_t mode, int* kind, char* endLetter, char* ackLetter) {
    if ((mode & (kModeListen | kModeLaunch)) != 0) {
        *kind = 2;
        *endLetter = 'C';
    } else if ((mode & (kModeConnect | kModeParentConnect)) != 0) {
        *kind = 3;
        *endLetter = 'P';
    } else {
        *kind = 1;
        *endLetter = 'N';
    }
    *ackLetter = char(*endLetter - 'A' + 'a');
}

ts_tcp_device* ts_tcp_device_create(ts_tcp_world_record* world, ts_tcp_connection* connection, std::uint64_t mode) {
    auto* device = static_cast<ts_tcp_device*>(allocateFrom(world, sizeof(ts_tcp_device)));
    if (device == nullptr)
        return nullptr;
    std::memset(device, 0, sizeof *device);
    device->world = world;
    device->readBuffer = static_cast<char*>(allocateFrom(world, kTSTCPReadBufferSize));
    bool complete = device->readBuffer != nullptr;
    for (ts_tcp_chunk& chunk : device->chunks) {
        chunk.bytes = complete ? static_cast<char*>(allocateFrom(world, kTSTCPChunkBufferSize)) : nullptr;
        complete = complete && chunk.bytes != nullptr;
    }
    if (!complete) {
        for (ts_tcp_chunk& chunk : device->chunks)
            if (chunk.bytes != nullptr)
                world->release(chunk.bytes);
        if (device->readBuffer != nullptr)
            world->release(device->readBuffer);
        world->release(device);
        return nullptr;
    }
    device->connection = connection;
    device->readSize = kTSTCPReadBufferSize;
    for (int i = 0; i < 3; ++i)
        device->chunks[i].next = &device->chunks[(i + 1) % 3];
    device->current = &device->chunks[0];
    device->firstWindow = 1;
    ts_tcp_role_for_mode(mode, &device->kind, &device->ownEndLetter, &device->ownAckLetter);
    device->peerEndLetter = 'N';
    device->peerAckLetter = 'n';
    device->streamStatus = kTSTCPStreamNew;
    return device;
}

void ts_tcp_device_destroy(ts_tcp_device* device) {
    if (device == nullptr)
        return;
    if (device->streamStatus == kTSTCPStreamNegotiated && device->connection != nullptr &&
        device->connection->dataDescriptor >= 0) {
        device->control[0] = '\\';
        device->control[1] = 4;
        (void)::send(device->connection->dataDescriptor, device->control, 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ts_tcp_close(device->connection);
    ts_tcp_world_record* world = device->world;
    for (ts_tcp_chunk& chunk : device->chunks)
        world->release(chunk.bytes);
    world->release(device->readBuffer);
    world->release(device);
}

int ts_tcp_negotiate_role(ts_tcp_device* device) {
    static const char* const keywords[] = {"", "Neuter ", "in ", "ang "};
    const char* own = keywords[device->kind >= 1 && device->kind <= 3 ? device->kind : 1];
    ts_tcp_connection* connection = device->connection;
    bool done = ts_tcp_send(connection, connection->dataDescriptor, own, std::strlen(own)) == 1;
    char word[kTSTCPWordSize];
    char ender = 0;
    int read = done ? ts_tcp_read_word(connection, word, " ,", &ender) : 0;
    done = read == 1;
    if (done) {
        if (std::strcmp(word, "in") == 0)
            device->peerEndLetter = 'C';
        else if (std::strcmp(word, "ang") == 0)
            device->peerEndLetter = 'P';
        else if (std::strcmp(word, "Neuter") == 0 || word[0] == '\0')
            device->peerEndLetter = 'N';
        else
            done = false;
        device->peerAckLetter = char(device->peerEndLetter - 'A' + 'a');
    }
    while (done && ender == ',') {
        read = ts_tcp_read_word(connection, word, " ,", &ender);
        done = read == 1;
    }
    if (!done) {
        device->streamStatus = kTSTCPStreamFailed;
        ts_tcp_drop_peer(connection);
        return read == -1 ? kBackedOut : kConnectionLost;
    }
    device->streamStatus = kTSTCPStreamNegotiated;
    return kOK;
}

int ts_tcp_device_connect(ts_tcp_device* device) {
    switch (device->streamStatus) {
    case kTSTCPStreamNegotiated:
    case kTSTCPStreamPeerEnded: return kOK;
    case 3:
    case kTSTCPStreamFailed: return kConnectionLost;
    default: break;
    }
    ts_tcp_connection* connection = device->connection;
    connection->connecting = 1;
    connection->state = -1;
    int handshake = connection->listening ? ts_tcp_accept_link(connection) : ts_tcp_connect_link(connection);
    connection->connecting = 0;
    // A connecting side that spoke to its peer and failed keeps nothing of
    // it (a listening one has dropped its peer already).
    if (!connection->listening && (handshake == kTSTCPBackedOut || handshake == kTSTCPHandshakeFailed))
        ts_tcp_drop_peer(connection);
    switch (handshake) {
    case kTSTCPConnected: return ts_tcp_negotiate_role(device);
    case kTSTCPBackedOut:
        // A connecting side has already spoken; its handshake cannot resume.
        if (!connection->listening)
            device->streamStatus = kTSTCPStreamFailed;
        return kBackedOut;
    case kTSTCPUnresolvable: device->streamStatus = kTSTCPStreamFailed; return kUnresolvable;
    case kTSTCPRefused: device->streamStatus = kTSTCPStreamFailed; return kRefused;
    default: device->streamStatus = kTSTCPStreamFailed; return kConnectionLost;
    }
}

void ts_tcp_parse_input(ts_tcp_device* device, int* acknowledgementsOwed) {
    *acknowledgementsOwed = 0;
    char* buffer = device->readBuffer;
    std::uint32_t at = device->readPosition;
    const std::uint32_t end = device->readEnd <= device->readSize ? device->readEnd : device->readSize;
    int made = 0;
    while (at < end && made < kTSTCPSegmentCount) {
        if (device->escapePending) {
            device->escapePending = 0;
            const char c = buffer[at];
            if (c == '\\')
                device->segments[made++] = {1, buffer + at};
            else if (c == device->ownAckLetter)
                acknowledge(device);
            else if (c == device->peerEndLetter)
                ++*acknowledgementsOwed;
            else if (c == 4)
                device->streamStatus = kTSTCPStreamPeerEnded;
            ++at;
            continue;
        }
        if (buffer[at] == '\\') {
            device->escapePending = 1;
            ++at;
            continue;
        }
        const void* next = std::memchr(buffer + at, '\\', end - at);
        const std::uint32_t runEnd = next != nullptr ? std::uint32_t(static_cast<const char*>(next) - buffer) : end;
        device->segments[made++] = {std::uint16_t(runEnd - at), buffer + at};
        at = runEnd;
    }
    device->readPosition = at;
    device->currentSegment = 0;
    device->segmentsLeft = made;
}

int ts_tcp_read(ts_tcp_device* device, char** data, std::uint64_t* length) {
    *data = nullptr;
    *length = 0;
    if (device->segmentsLeft > 0) {
        handOut(device, data, length);
        return kOK;
    }
    ts_tcp_connection* connection = device->connection;
    if (device->readPosition >= device->readEnd) {
        // Once the peer's end has been read, every read says so: a reset
        // that follows its end of stream does not turn it into another error.
        if (device->streamStatus == kTSTCPStreamPeerEnded || device->inputEnded)
            return kPeerEnded;
        ts_tcp_prepare_yield_record(connection, kTSTCPWaitRead);
        long got = ts_read_descriptor_paced(connection->dataDescriptor, device->readBuffer, long(device->readSize),
                                            connection->yieldFunction, connection->yieldCookie,
                                            connection->forceYield, &connection->yieldRecord,
                                            &connection->yieldPace);
        const int error = errno;
        TSYieldRecordDone(&connection->yieldRecord);
        if (got == -2) {
            connection->state = 0;
            device->inputEnded = 1;
            return kPeerEnded;
        }
        // A peer that stopped taking our acknowledgements has closed after
        // its last flush: once its bytes are read, its reset ends the link
        // as a close does.
        if (got < 0) {
            if (!peerEndedErrorQ(error) && !device->acknowledgementsLost)
                return kConnectionLost;
            device->inputEnded = 1;
            return kPeerEnded;
        }
        if (got == 0)
            return kBackedOut;
        device->readPosition = 0;
        device->readEnd = std::uint32_t(got);
    }
    int owed = 0;
    ts_tcp_parse_input(device, &owed);
    if (owed > 0) {
        // At most one acknowledgement per two bytes read.
        char answers[kTSTCPReadBufferSize];
        for (int i = 0; i < owed; ++i) {
            answers[2 * i] = '\\';
            answers[2 * i + 1] = device->peerAckLetter;
        }
        // A peer that flushes and closes at once has stopped reading by the
        // time its last windows arrive here: those windows are still its to
        // deliver, so a failed acknowledgement does not drop them, and none
        // is written again.
        if (!device->acknowledgementsLost && !sendBlock(device, answers, std::size_t(owed) * 2))
            device->acknowledgementsLost = 1;
    }
    handOut(device, data, length);
    return kOK;
}

int ts_tcp_read_complete(const ts_tcp_device* device) {
    if (device->readPosition < device->readEnd || device->segmentsLeft > 0)
        return kMoreToRead;
    if (device->streamStatus == kTSTCPStreamPeerEnded)
        return kPeerEnded;
    return kOK;
}

int ts_tcp_write_window(ts_tcp_device* device, char** window, std::uint64_t* length) {
    *window = nullptr;
    *length = 0;
    if (device->streamStatus == kTSTCPStreamPeerEnded)
        return kPeerEnded;
    // A writer that always finds room still lets the yield function, when
    // due, back out; it is asked before anything is sent, so the stream's
    // retry sends the chunk once.
    ts_tcp_connection* connection = device->connection;
    if (connection->yieldFunction != nullptr && connection->yieldPace.askIsDue()) {
        ts_tcp_prepare_yield_record(connection, kTSTCPWaitWrite);
        const int answer = connection->yieldPace.ask(connection->yieldFunction, connection->yieldCookie,
                                                     &connection->yieldRecord);
        TSYieldRecordDone(&connection->yieldRecord);
        if (answer != 0)
            return kBackedOut;
    }
    if (device->firstWindow) {
        device->firstWindow = 0;
    } else {
        // Unparsed input may hold acknowledgements: the caller reads first.
        if (device->readPosition < device->readEnd || device->unacknowledged >= 2)
            return kOK;
        ts_tcp_chunk* chunk = device->current;
        if (chunk->count > kTSTCPWriteWindow)
            return kConnectionLost;
        std::size_t framed = frameChunk(chunk, device->ownEndLetter);
        if (!sendBlock(device, chunk->bytes, framed)) {
            const int error = errno;
            device->streamStatus = kTSTCPStreamFailed;
            return peerEndedErrorQ(error) ? kPeerEnded : kConnectionLost;
        }
        if (device->unacknowledged++ == 0)
            device->oldestUnacknowledged = chunk;
        ts_tcp_chunk* next = chunk->next;
        next->offset = chunk->offset + chunk->count;
        next->count = 0;
        device->current = next;
    }
    *window = device->current->bytes;
    *length = kTSTCPWriteWindow;
    return kOK;
}

int ts_tcp_ready(ts_tcp_device* device, std::uint64_t* ready) {
    *ready = 1;
    if (device->segmentsLeft > 0 || device->readPosition < device->readEnd)
        return kOK;
    if (device->streamStatus == kTSTCPStreamPeerEnded || device->inputEnded)
        return kPeerEnded;
    ts_tcp_connection* connection = device->connection;
    if (connection->state == 1 || connection->listening) {
        for (;;) {
            pollfd entry{connection->dataDescriptor, POLLIN, 0};
            int answer = ::poll(&entry, 1, 0);
            if (answer < 0 && errno == EINTR)
                continue;
            *ready = answer == 0 ? 0 : 1;
            break;
        }
    }
    return kOK;
}
