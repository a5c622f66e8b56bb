#include "TSPipesDevice.h"

#include <cstring>

#include "TSDeviceParameters.h"
#include "TSDeviceRequest.h"

namespace {

constexpr std::uint8_t kEscape = 0x5C;
constexpr std::uint8_t kCloseMark = 0x04;

struct Role {
    std::uint8_t number;
    const char* word;
    std::uint8_t upper, lower;
};

Role roleForMode(std::uint64_t mode) {
    if ((mode & (kTSLinkModeListen | kTSLinkModeLaunch)) != 0)
        return {2, "in", 'C', 'c'};
    if ((mode & (kTSLinkModeConnect | kTSLinkModeParentConnect)) != 0)
        return {3, "ang", 'P', 'p'};
    return {1, "Neuter", 'N', 'n'};
}

void freeDevice(ts_pipes_world* world, ts_pipes_device* device) {
    for (ts_pipes_write_record* record : device->records)
        if (record != nullptr)
            world->release(record);
    if (device->readBuffer != nullptr)
        world->release(device->readBuffer);
    world->release(device);
}

// One word of the peer's negotiation, up to a blank or a comma: 1 ended by a
// blank, 2 by a comma, 0 failure (a read that failed or a word too long).
int readWord(ts_pipes_link* link, char* word, std::size_t* length) {
    *length = 0;
    for (;;) {
        char byte = 0;
        if (ts_pipes_link_read(link, &byte, 1) != 1)
            return 0;
        if (byte == ' ')
            return 1;
        if (byte == ',')
            return 2;
        if (*length >= std::size_t(kTSPipesRoleWordLimit))
            return 0;
        word[(*length)++] = byte;
    }
}

std::int64_t negotiate(ts_pipes_device* device) {
    const Role own = roleForMode(device->mode);
    char sent[16];
    const std::size_t wordLength = std::strlen(own.word);
    std::memcpy(sent, own.word, wordLength);
    sent[wordLength] = ' ';
    char word[kTSPipesRoleWordLimit + 1];
    std::size_t length = 0;
    int ended = 0;
    if (ts_pipes_link_write(device->link, sent, long(wordLength + 1)) == long(wordLength + 1))
        ended = readWord(device->link, word, &length);
    if (ended != 0) {
        word[length] = '\0';
        if (std::strcmp(word, "in") == 0) {
            device->peerUpper = 'C';
            device->peerLower = 'c';
        } else if (std::strcmp(word, "ang") == 0) {
            device->peerUpper = 'P';
            device->peerLower = 'p';
        } else if (std::strcmp(word, "Neuter") == 0 || length == 0) {
            device->peerUpper = 'N';
            device->peerLower = 'n';
        } else {
            ended = 0;
        }
    }
    char ignored[kTSPipesRoleWordLimit + 1];
    while (ended == 2)
        ended = readWord(device->link, ignored, &length);
    if (ended == 0) {
        device->state = kTSPipesFailed;
        return kTSDeviceConnectionLost;
    }
    device->state = kTSPipesConnected;
    return kTSDeviceOK;
}

// The record's payload escaped in place (it was placed in the first bytes of
// a buffer twice its size), the window end appended, and all of it sent with
// one write.
bool flushRecord(ts_pipes_device* device, ts_pipes_write_record* record) {
    std::uint8_t* buffer = record->buffer;
    const std::uint64_t count = record->count;
    std::uint64_t escapes = 0;
    for (const std::uint8_t* at = buffer; (at = static_cast<const std::uint8_t*>(
                                                std::memchr(at, kEscape, std::size_t(buffer + count - at)))) != nullptr;
         ++at)
        ++escapes;
    const std::uint64_t total = count + escapes;
    if (escapes > 0) {
        // From the end backwards: every byte moves right by the number of
        // backslashes before it, never over a byte not yet moved.
        std::uint64_t to = total;
        for (std::uint64_t from = count; from > 0;) {
            const std::uint8_t byte = buffer[--from];
            buffer[--to] = byte;
            if (byte == kEscape)
                buffer[--to] = kEscape;
        }
    }
    buffer[total] = kEscape;
    buffer[total + 1] = device->ownUpper;
    return ts_pipes_link_write(device->link, buffer, long(total + 2)) == long(total + 2);
}

// Splits the unparsed bytes into at most 16 payload segments, taking the
// markers on the way; acknowledgements owed go out in one write.
void parse(ts_pipes_device* device) {
    std::uint8_t acknowledgements[2 * kTSPipesReadBuffer];
    std::size_t owed = 0;
    std::int64_t found = 0;
    std::uint8_t* at = device->cursor;
    std::uint8_t* const end = device->readEnd;
    while (at < end && found < 16) {
        if (device->escapePending) {
            const std::uint8_t byte = *at++;
            device->escapePending = 0;
            if (byte == device->ownLower && device->role != 0) {
                // An acknowledgement with nothing in flight is a broken peer;
                // it must not move the ring past the window being filled.
                if (device->oldestUnacknowledged != device->current)
                    device->oldestUnacknowledged = device->oldestUnacknowledged->next;
            } else if (byte == device->peerUpper) {
                acknowledgements[owed++] = kEscape;
                acknowledgements[owed++] = device->peerLower;
            } else if (byte == kCloseMark) {
                device->state = kTSPipesPeerClosed;
            } else if (byte == kEscape) {
                device->segments[found++] = {1, at - 1};
            }
            continue;
        }
        auto* escape = static_cast<std::uint8_t*>(std::memchr(at, kEscape, std::size_t(end - at)));
        std::uint8_t* stop = escape != nullptr ? escape : end;
        if (stop > at)
            device->segments[found++] = {std::uint16_t(stop - at), at};
        at = stop;
        if (escape != nullptr) {
            ++at;
            device->escapePending = 1;
        }
    }
    device->cursor = at;
    device->nextSegment = device->segments;
    device->segmentsLeft = found;
    // A peer that flushes and closes at once has closed its reading end by
    // the time its last windows (and its close marker) are read here, so
    // the acknowledgements cannot be written. The segments just taken are
    // still its to deliver, and the end of its pipe or its close marker ends
    // the reading after them; nobody reads acknowledgements any more, so
    // none is written again.
    if (owed > 0 && !device->acknowledgementsLost &&
        ts_pipes_link_write(device->link, acknowledgements, long(owed)) != long(owed))
        device->acknowledgementsLost = 1;
}

void handOut(ts_pipes_device* device, const void** start, std::uint64_t* length) {
    if (device->segmentsLeft > 0) {
        *start = device->nextSegment->start;
        *length = device->nextSegment->length;
        ++device->nextSegment;
        --device->segmentsLeft;
    } else {
        *start = nullptr;
        *length = 0;
    }
}

}  // namespace

std::int64_t TSPipesCreateDevice(ts_pipes_world* world, ts_pipes_device** out, const char* packed) {
    TSDeviceParameters parameters(packed);
    std::int64_t error = 0;
    ts_pipes_link* link = ts_pipes_link_open(world->registry, parameters.Protocol.c_str(), parameters.Mode,
                                             parameters.Name.c_str(), parameters.Options, &error);
    if (link == nullptr)
        return error != 0 ? error : kTSDeviceFailed;
    auto* device = static_cast<ts_pipes_device*>(world->allocate(sizeof(ts_pipes_device)));
    if (device == nullptr) {
        ts_pipes_link_close(link);
        return kTSDeviceOutOfMemory;
    }
    std::memset(device, 0, sizeof *device);
    device->readBuffer = static_cast<std::uint8_t*>(world->allocate(std::size_t(kTSPipesReadBuffer)));
    for (auto*& record : device->records) {
        if (device->readBuffer == nullptr)
            break;
        record = static_cast<ts_pipes_write_record*>(world->allocate(sizeof(ts_pipes_write_record)));
        if (record == nullptr)
            break;
        std::memset(record, 0, sizeof *record);
    }
    if (device->readBuffer == nullptr || device->records[2] == nullptr) {
        freeDevice(world, device);
        ts_pipes_link_close(link);
        return kTSDeviceOutOfMemory;
    }
    device->records[0]->next = device->records[1];
    device->records[1]->next = device->records[2];
    device->records[2]->next = device->records[0];
    device->link = link;
    device->world = world;
    device->readBufferSize = std::uint64_t(kTSPipesReadBuffer);
    device->cursor = device->readEnd = device->readBuffer;
    device->nextSegment = device->segments;
    device->current = device->oldestUnacknowledged = device->records[0];
    device->writeCapacity = 2044;
    device->mode = parameters.Mode;
    const Role role = roleForMode(parameters.Mode);
    device->role = role.number;
    device->ownUpper = role.upper;
    device->ownLower = role.lower;
    device->firstWindow = 1;
    device->state = kTSPipesNew;
    *out = device;
    return kTSDeviceOK;
}

std::int64_t TSPipesConnect(ts_pipes_device* device) {
    switch (device->state) {
    case kTSPipesFailed: return kTSDeviceConnectionLost;
    case kTSPipesConnected:
    case kTSPipesPeerClosed: return kTSDeviceOK;
    default: break;
    }
    const int shaken = ts_pipes_link_handshake(device->link);
    if (shaken == 0) {
        device->state = kTSPipesFailed;
        return kTSDeviceConnectionLost;
    }
    if (shaken == -2)
        return kTSDeviceAborted;
    return negotiate(device);
}

std::int64_t TSPipesStoreCount(ts_pipes_device* device, std::uint64_t count) {
    if (count > std::uint64_t(kTSPipesWindow))
        return kTSDeviceFailed;
    device->current->count = count;
    device->current->filled = count > 0 ? 1 : 0;
    return kTSDeviceOK;
}

std::int64_t TSPipesWriteWindow(ts_pipes_device* device, void** start, std::uint64_t* length) {
    if (device->state == kTSPipesPeerClosed)
        return kTSDevicePeerClosed;
    // Asked before anything is flushed: a back-out leaves the count stored,
    // and the stream's retry stores it again and flushes it once.
    if (ts_pipes_link_yield_due(device->link) != 0)
        return kTSDeviceAborted;
    if (device->firstWindow) {
        // The first window is handed out as it is: nothing was placed yet,
        // so there is nothing to flush.
        device->firstWindow = 0;
    } else if (device->current->filled) {
        if (device->cursor < device->readEnd || device->current->next == device->oldestUnacknowledged) {
            *start = nullptr;
            *length = 0;
            return kTSDeviceOK;
        }
        if (!flushRecord(device, device->current))
            return kTSDeviceConnectionLost;
        device->current->filled = 0;
        device->current = device->current->next;
        device->current->count = 0;
        device->current->filled = 0;
    }
    *start = device->current->buffer;
    const std::int64_t half = device->writeCapacity / 2;
    *length = std::uint64_t(half < kTSPipesWindow ? half : kTSPipesWindow);
    return kTSDeviceOK;
}

std::int64_t TSPipesRead(ts_pipes_device* device, const void** start, std::uint64_t* length) {
    if (device->segmentsLeft > 0) {
        handOut(device, start, length);
        return kTSDeviceOK;
    }
    if (device->cursor >= device->readEnd) {
        if (device->state == kTSPipesPeerClosed)
            return kTSDevicePeerClosed;
        const long got = ts_pipes_link_read(device->link, device->readBuffer, long(device->readBufferSize));
        if (got == 0)
            return kTSDeviceAborted;
        if (got == -2)
            return kTSDevicePeerClosed;
        if (got < 0)
            return kTSDeviceConnectionLost;
        device->cursor = device->readBuffer;
        device->readEnd = device->readBuffer + got;
    }
    parse(device);
    handOut(device, start, length);
    return kTSDeviceOK;
}

std::int64_t TSPipesReadComplete(const ts_pipes_device* device) {
    if (device->segmentsLeft > 0 || device->cursor < device->readEnd)
        return kTSDeviceMoreData;
    return device->state == kTSPipesPeerClosed ? kTSDevicePeerClosed : kTSDeviceOK;
}

std::int64_t TSPipesPendingWrite(const ts_pipes_device* device) {
    return device->oldestUnacknowledged != device->current ? kTSDeviceWritePending : kTSDeviceOK;
}

std::int64_t TSPipesHasData(ts_pipes_device* device, std::uint64_t* ready) {
    if (device->segmentsLeft > 0 || device->cursor < device->readEnd) {
        *ready = 1;
        return kTSDeviceOK;
    }
    if (device->state == kTSPipesPeerClosed) {
        *ready = 1;
        return kTSDevicePeerClosed;
    }
    const int polled = ts_pipes_link_has_data(device->link);
    if (polled < 0)
        return kTSDeviceConnectionLost;
    *ready = std::uint64_t(polled);
    return kTSDeviceOK;
}

void TSPipesDestroyDevice(ts_pipes_device* device) {
    if (device->state == kTSPipesConnected) {
        const std::uint8_t close[2] = {kEscape, kCloseMark};
        (void)ts_pipes_link_write(device->link, close, 2);
    }
    ts_pipes_link_close(device->link);
    freeDevice(device->world, device);
}
