#include "TSDeviceStream.h"

#include <cstring>
#include <thread>

#include "TSThreadsFactory.h"

namespace {

// A device request's error word as a link error: the numbers pass as they
// are, a failure without a number is a lost connection.
int linkError(std::int64_t result) {
    if (result == kTSDeviceOK)
        return 0;
    return result > 0 ? int(result) : int(kTSDeviceConnectionLost);
}

bool usableDevice(const device_kebab* s) { return s->device && !s->device->emptyQ(); }

std::int64_t pending(const device_kebab* s) { return s->windowSize - s->windowLeft; }

} // namespace

device_kebab::~device_kebab() { delete inputCondition; }

int device_kebab::activate(device_kebab* s, void* (*allocate)(std::size_t)) {
    if (s == nullptr)
        return kTSDeviceAborted;
    if (s->loopback) {
        auto* window = allocate ? static_cast<std::uint8_t*>(allocate(kLoopbackWindowSize)) : nullptr;
        if (window == nullptr)
            return kTSDeviceOutOfMemory;
        s->windowStart = s->writePointer = window;
        s->windowSize = s->windowLeft = kLoopbackWindowSize;
    } else {
        if (!usableDevice(s))
            return kTSDeviceConnectionLost;
        std::int64_t error = kTSDeviceOK;
        s->device->Connect(&error);
        if (error != kTSDeviceOK)
            return linkError(error);
        TSDeviceRegion window = s->device->WriteWindow(&error);
        if (error != kTSDeviceOK)
            return linkError(error);
        s->windowStart = s->writePointer = reinterpret_cast<std::uint8_t*>(window.start);
        s->windowSize = s->windowLeft = std::int64_t(window.length);
    }
    s->bytesFlushed = 0;
    s->activated = 1;
    return 0;
}

void device_kebab::releaseLoopbackWindow(device_kebab* s, void (*release)(void*)) {
    if (s == nullptr || !s->loopback || s->windowStart == nullptr)
        return;
    if (release != nullptr)
        release(s->windowStart);
    s->windowStart = s->writePointer = nullptr;
    s->windowSize = s->windowLeft = 0;
}

// --- output ----------------------------------------------------------------

int device_kebab::putByte(device_kebab* s, TSChunkBuffer* buffer, std::uint8_t byte) {
    if (s == nullptr)
        return TSChunkBuffer::putByte(buffer, byte) < 0 ? int(kTSDeviceOutOfMemory) : 0;
    if (s->windowLeft == 0) {
        int error = flush(s, buffer);
        // A flush can hand its bytes over and still get no next window (the
        // peer closed meanwhile): asking again gives the reason.
        if (error == 0 && s->windowStart == nullptr && !s->loopback)
            error = flush(s, buffer);
        if (error != 0)
            return error;
        if (s->windowLeft == 0)  // a stream never activated has no window
            return kTSDeviceConnectionLost;
    }
    *s->writePointer++ = byte;
    --s->windowLeft;
    return 0;
}

std::int64_t device_kebab::putBytes(device_kebab* s, TSChunkBuffer* buffer, const void* bytes, std::int64_t n,
                                    int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    if (n <= 0)
        return 0;
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    if (s == nullptr) {
        if (TSChunkBuffer::write(buffer, from, n) != n) {
            err = kTSDeviceOutOfMemory;
            return 0;
        }
        return n;
    }
    std::int64_t done = 0;
    // A loopback window only gathers bytes for the input buffer: a block at
    // least as large as the window goes there at once, after what the window
    // holds, instead of being copied through the window piece by piece.
    if (s->loopback && s->windowStart != nullptr && n >= s->windowSize) {
        if (int r = flush(s, buffer); r != 0) {
            err = r;
            return 0;
        }
        if (TSChunkBuffer::write(buffer, from, n) != n) {
            err = kTSDeviceOutOfMemory;
            return 0;
        }
        s->bytesFlushed += n;
        signalInput(s);
        return n;
    }
    while (done < n) {
        if (s->windowLeft > 0) {
            std::int64_t take = n - done < s->windowLeft ? n - done : s->windowLeft;
            std::memcpy(s->writePointer, from + done, std::size_t(take));
            s->writePointer += take;
            s->windowLeft -= take;
            done += take;
            continue;
        }
        int r = putByte(s, buffer, from[done]);
        if (r != 0) {
            err = r;
            return done;
        }
        ++done;
    }
    return done;
}

std::int64_t device_kebab::putElements(device_kebab* s, TSChunkBuffer* buffer, const void* elements,
                                       std::int64_t size, std::int64_t count, int* error) {
    if (error)
        *error = 0;
    if (size == 0 || count <= 0)
        return count;
    if (size < 0 || count > INT64_MAX / size) {
        if (error)
            *error = kTSDeviceOutOfMemory;
        return 0;
    }
    return putBytes(s, buffer, elements, size * count, error) / size;
}

int device_kebab::flush(device_kebab* s, TSChunkBuffer* buffer) {
    if (s == nullptr)
        return 0;
    std::int64_t written = pending(s);
    if (s->loopback) {
        if (written == 0)
            return 0;
        if (TSChunkBuffer::write(buffer, s->windowStart, written) != written)
            return kTSDeviceOutOfMemory;
        s->bytesFlushed += written;
        signalInput(s);
        s->writePointer = s->windowStart;
        s->windowLeft = s->windowSize;
        return 0;
    }
    if (written == 0 && s->windowStart != nullptr)
        return 0;
    if (!usableDevice(s))
        return kTSDeviceConnectionLost;
    TSDeviceRegion next;
    if (written > 0) {
        std::int64_t error = kTSDeviceOK;
        next = s->device->Write(reinterpret_cast<char*>(s->windowStart), std::uint64_t(written), &error);
        // A failed hand-over keeps the window and its bytes for a retry; only
        // bytes the device took count as flushed.
        if (error != kTSDeviceOK)
            return linkError(error);
        s->bytesFlushed += written;
        s->windowStart = s->writePointer = nullptr;
        s->windowSize = s->windowLeft = 0;
        // The bytes are the device's: a peer that has already answered and
        // closed does not make their flush a failure (its answer is in the
        // input). The stream stays without a window, so the next put or
        // flush asks for one again and reports the close then.
        const int window = takeWindow(s, buffer, next);
        return window == kTSDevicePeerClosed ? 0 : window;
    }
    return takeWindow(s, buffer, next);
}

// Takes the device's next window; while it has none, reads whatever input
// has arrived (so that two peers that both write cannot block each other)
// and asks again.
int device_kebab::takeWindow(device_kebab* s, TSChunkBuffer* buffer, TSDeviceRegion next) {
    int idleRounds = 0;
    while (next.start == nullptr) {
        std::int64_t error = kTSDeviceOK;
        bool arrived = s->device->HasDataQ(&error);
        if (error != kTSDeviceOK)
            return linkError(error);
        if (arrived) {
            int r = readFromDevice(s, buffer);
            if (r != 0)
                return r;
        } else if (idleRounds++ > 0) {
            std::this_thread::yield();
        }
        next = s->device->WriteWindow(&error);
        if (error != kTSDeviceOK)
            return linkError(error);
    }
    s->windowStart = s->writePointer = reinterpret_cast<std::uint8_t*>(next.start);
    s->windowSize = s->windowLeft = std::int64_t(next.length);
    return 0;
}

std::int64_t device_kebab::outputPosition(const device_kebab* s) {
    return s == nullptr ? 0 : s->windowSize + s->bytesFlushed - s->windowLeft;
}

// --- input -----------------------------------------------------------------

int device_kebab::readFromDevice(device_kebab* s, TSChunkBuffer* buffer) {
    if (s == nullptr || !usableDevice(s))
        return kTSDeviceAborted;
    for (;;) {
        std::int64_t error = kTSDeviceOK;
        TSDeviceRegion data = s->device->Read(&error);
        if (error != kTSDeviceOK) {
            int code = (error == kTSDevicePeerClosed || error == kTSDeviceAborted || error == kTSDeviceYieldAborted)
                           ? int(error)
                           : int(kTSDeviceConnectionLost);
            if (code == kTSDevicePeerClosed || code == kTSDeviceConnectionLost)
                if (TSInputTap* tap = s->inputTap.load(std::memory_order_acquire))
                    tap->ended(code);
            return code;
        }
        // Bytes the buffer cannot take stay with the device (no ReadComplete).
        if (data.length > 0 &&
            TSChunkBuffer::write(buffer, data.start, std::int64_t(data.length)) != std::int64_t(data.length))
            return kTSDeviceOutOfMemory;
        if (data.length > 0)
            if (TSInputTap* tap = s->inputTap.load(std::memory_order_acquire))
                tap->arrived(reinterpret_cast<const std::uint8_t*>(data.start), std::int64_t(data.length));
        std::int64_t done = s->device->ReadComplete(data.start, data.length, nullptr);
        if (done == kTSDeviceMoreData)
            continue;
        if (done != kTSDevicePeerClosed)
            return 0;
        if (TSInputTap* tap = s->inputTap.load(std::memory_order_acquire))
            tap->ended(kTSDevicePeerClosed);
        return kTSDevicePeerClosed;
    }
}

int device_kebab::fill(device_kebab* s, TSChunkBuffer* buffer) {
    if (s == nullptr)
        return kTSDeviceAborted;
    if (s->loopback)
        return pending(s) == 0 ? int(kTSDeviceAborted) : flush(s, buffer);
    if (!usableDevice(s))
        return kTSDeviceAborted;
    // A fill must not wait on a quiet link: ask first, read only what came.
    std::int64_t error = kTSDeviceOK;
    bool arrived = s->device->HasDataQ(&error);
    if (error != kTSDeviceOK)
        return linkError(error);
    if (!arrived)
        return kTSDeviceAborted;
    return readFromDevice(s, buffer);
}

int device_kebab::getByte(device_kebab* s, TSChunkBuffer* buffer, int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    for (;;) {
        int b = TSChunkBuffer::getByte(buffer);
        if (b >= 0) {
            if (s != nullptr && TSChunkBuffer::isEmpty(buffer) == 1)
                resetInput(s);
            err = 0;
            return b;
        }
        if (s == nullptr) {
            err = kTSDeviceAborted;
            return -1;
        }
        // A request put and then answered must reach the peer first.
        if (pending(s) > 0) {
            int r = flush(s, buffer);
            if (r != 0) {
                err = r;
                return -1;
            }
            continue;
        }
        if (s->loopback || !usableDevice(s)) {
            err = kTSDeviceAborted;
            return -1;
        }
        int r = readFromDevice(s, buffer);
        if (r == 0)
            continue;
        // Bytes that came with the error are still delivered.
        err = r;
        return TSChunkBuffer::getByte(buffer);
    }
}

int device_kebab::peekByte(device_kebab* s, TSChunkBuffer* buffer, int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    for (int round = 0; round < 4; ++round) {
        int b = TSChunkBuffer::peekByte(buffer);
        if (b >= 0)
            return b;
        if (s == nullptr)
            return -1;
        if (pending(s) > 0) {
            int r = flush(s, buffer);
            if (r != 0) {
                err = r;
                return -1;
            }
            continue;
        }
        if (s->loopback || !usableDevice(s))
            return -1;
        std::int64_t answer = kTSDeviceOK;
        bool arrived = s->device->HasDataQ(&answer);
        if (answer != kTSDeviceOK) {
            err = linkError(answer);
            return -1;
        }
        if (!arrived)
            return -1;
        int r = readFromDevice(s, buffer);
        if (r != 0) {
            err = r;
            return TSChunkBuffer::peekByte(buffer);
        }
    }
    return TSChunkBuffer::peekByte(buffer);
}

std::int64_t device_kebab::getBytes(device_kebab* s, TSChunkBuffer* buffer, void* destination, std::int64_t n,
                                    int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    auto* to = static_cast<std::uint8_t*>(destination);
    std::int64_t done = 0;
    while (done < n) {
        std::int64_t got = TSChunkBuffer::read(buffer, to + done, n - done);
        if (got > 0) {
            done += got;
            continue;
        }
        int b = getByte(s, buffer, &err);
        if (b < 0)
            break;
        to[done++] = std::uint8_t(b);
        if (err != 0)
            break;
    }
    if (s != nullptr && TSChunkBuffer::isEmpty(buffer) == 1)
        resetInput(s);
    return done;
}

bool device_kebab::fillToPosition(device_kebab* s, TSChunkBuffer* buffer, const TSChunkBufferPosition* position) {
    for (;;) {
        if (TSChunkBufferPosition::seek(position) != 1)
            return false;
        if (TSChunkBufferPosition::atReadPoint(position) == 1)
            return true;
        int error = 0;
        if (getByte(s, buffer, &error) < 0 || error != 0)
            return false;
    }
}

bool device_kebab::inputExhausted(device_kebab* s, TSChunkBuffer* buffer) {
    if (TSChunkBuffer::isEmpty(buffer) == 1 && s != nullptr && pending(s) > 0)
        (void)flush(s, buffer);
    return TSChunkBuffer::isEmpty(buffer) == 1;
}

int device_kebab::transferInput(device_kebab* destination, TSChunkBuffer* destinationBuffer, device_kebab* source,
                                TSChunkBuffer* sourceBuffer, const TSChunkBufferPosition* position) {
    TSChunkBufferPosition here{};
    if (TSChunkBufferPosition::initAt(&here, sourceBuffer) != 1)
        return kTSDeviceConnectionLost;
    std::int64_t count = TSChunkBufferPosition::distance(position, &here);
    TSChunkBufferPosition::release(&here);
    if (count < 0)
        return kTSDeviceConnectionLost;

    if (destination != nullptr && destination->loopback) {
        int r = flush(destination, destinationBuffer);
        if (r != 0)
            return r;
        destination->bytesFlushed += count;
        if (TSChunkBuffer::copyUntil(destinationBuffer, sourceBuffer, position) != 1)
            return kTSDeviceOutOfMemory;
        signalInput(destination);
        return 0;
    }

    std::uint8_t piece[kTransferPiece];
    int error = 0;
    if (count > 0) {
        while (count > 0) {
            std::int64_t want = count < kTransferPiece ? count : kTransferPiece;
            std::int64_t got = getBytes(source, sourceBuffer, piece, want, &error);
            if (got > 0 && putBytes(destination, destinationBuffer, piece, got, &error) != got)
                return error;
            count -= got;
            if (got < want)
                return error != 0 ? error : int(kTSDeviceAborted);
        }
        return 0;
    }
    // Nothing buffered to move: forward what the source device has now.
    while (source != nullptr && usableDevice(source)) {
        std::int64_t answer = kTSDeviceOK;
        bool arrived = source->device->HasDataQ(&answer);
        if (answer != kTSDeviceOK || !arrived)
            break;
        int r = readFromDevice(source, sourceBuffer);
        if (r != 0)
            break;
        for (;;) {
            std::int64_t got = TSChunkBuffer::read(sourceBuffer, piece, kTransferPiece);
            if (got <= 0)
                break;
            if (putBytes(destination, destinationBuffer, piece, got, &error) != got)
                return error;
        }
    }
    return flush(destination, destinationBuffer);
}

TSCondition* device_kebab::inputConditionOf(device_kebab* s) {
    if (s == nullptr)
        return nullptr;
    if (s->inputCondition == nullptr) {
        try {
            s->inputCondition = TSThreadsFactory().createConditionWithName(TSString(), TSPipeConditionKind);
        } catch (const TSException&) {
            return nullptr;
        }
    }
    return s->inputCondition;
}

void device_kebab::signalInput(device_kebab* s) {
    if (s != nullptr && s->inputCondition != nullptr)
        s->inputCondition->Signal();
}

void device_kebab::resetInput(device_kebab* s) {
    if (s != nullptr && s->inputCondition != nullptr)
        s->inputCondition->Reset();
}
