/*
 * Moves bytes between a link's callers and its device, or, on a loopback stream, from its output
 * back to its own input buffer. Puts fill the current window; when it is full, makeRoom flushes it
 * through handOver, and takeWindow waits for the next one. If that wait is backed out, startSpill
 * turns the rest of the put to the spill, which flush later empties through new windows. Gets use
 * buffered bytes first, then flush held output, then read the device. A non-null stream must be
 * activated before its first put.
 */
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
    // A negative result has no link error number, so it becomes 1. Example: 11 stays 11, while -5
    // is reported as 1.
    return result > 0 ? int(result) : int(kTSDeviceConnectionLost);
}

// Both tests are needed: the smart pointer may be null, and an instance that is present may still
// report itself empty.
bool usableDevice(const device_kebab* s) { return s->device && !s->device->emptyQ(); }

// Bytes written into the window but not yet handed over. Example: a window of 2048 with 2000 left
// holds 48. A stream without a window has both fields at 0 and so holds none.
std::int64_t pending(const device_kebab* s) { return s->windowSize - s->windowLeft; }

std::int64_t spilled(const device_kebab* s) { return s->spill == nullptr ? 0 : TSChunkBuffer::unreadCount(s->spill); }

// Output not yet handed to the device: the window's or the spill's.
bool holdsOutput(const device_kebab* s) { return pending(s) > 0 || spilled(s) > 0; }

// The device's wait was ended by the yield function (or a back-out request),
// not by a failure of the link.
bool backedOut(int code) { return code == kTSDeviceAborted || code == kTSDeviceYieldAborted; }

constexpr std::int64_t kSpillChunkSize = std::int64_t(256) << 10;

} // namespace

device_kebab::~device_kebab() {
    delete inputCondition;
    TSChunkBuffer::release(spill);
}

int device_kebab::activate(device_kebab* s, void* (*allocate)(std::size_t)) {
    if (s == nullptr)
        return kTSDeviceAborted;
    if (s->loopback) {
        // A missing allocator is treated like a failed allocation. The stream's fields are
        // untouched until the window is there.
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
        // The device may lend no window yet. Then windowStart is null and windowLeft 0, and the
        // first put finds no room and asks again through makeRoom and flush.
        TSDeviceRegion window = s->device->WriteWindow(&error);
        if (error != kTSDeviceOK)
            return linkError(error);
        s->windowStart = s->writePointer = reinterpret_cast<std::uint8_t*>(window.start);
        s->windowSize = s->windowLeft = std::int64_t(window.length);
    }
    // Reached only when every step above succeeded. With windowSize equal to windowLeft and
    // nothing flushed, outputPosition starts at 0.
    s->bytesFlushed = 0;
    s->activated = 1;
    return 0;
}

void device_kebab::releaseLoopbackWindow(device_kebab* s, void (*release)(void*)) {
    if (s == nullptr || !s->loopback || s->windowStart == nullptr)
        return;
    if (release != nullptr)
        release(s->windowStart);
    // Clearing the sizes with the pointers makes the stream look full: a later put fails in
    // makeRoom with connection lost instead of writing into freed memory. Bytes not yet flushed
    // are dropped, so flush first if they matter.
    s->windowStart = s->writePointer = nullptr;
    s->windowSize = s->windowLeft = 0;
}

// --- output ----------------------------------------------------------------

int device_kebab::putByte(device_kebab* s, TSChunkBuffer* buffer, std::uint8_t byte) {
    if (s == nullptr)
        return TSChunkBuffer::putByte(buffer, byte) < 0 ? int(kTSDeviceOutOfMemory) : 0;
    // windowLeft at 0 covers three cases at once: a full window, no window, and an active spill.
    // This single test therefore guards the write below.
    if (s->windowLeft == 0) {
        if (int error = makeRoom(s, buffer))
            return error;
        // makeRoom can succeed without giving window room. While the stream spills, writePointer
        // must not be used, as the held window ends exactly there.
        if (spilling(s))
            return TSChunkBuffer::putByte(s->spill, byte) < 0 ? int(kTSDeviceOutOfMemory) : 0;
    }
    *s->writePointer++ = byte;
    --s->windowLeft;
    return 0;
}

int device_kebab::makeRoom(device_kebab* s, TSChunkBuffer* buffer) {
    // While the stream spills, success is reported without trying the device again, so a put that
    // has begun to spill can finish without another wait.
    if (s->windowLeft > 0 || spilling(s))
        return 0;
    int error = flush(s, buffer);
    // A flush can hand its bytes over and still get no next window (the
    // peer closed meanwhile): asking again gives the reason.
    if (error == 0 && s->windowStart == nullptr && !s->loopback)
        error = flush(s, buffer);
    // Some of the put may be the device's already: the rest waits in the
    // spill instead of being lost or leaving a token cut short.
    if (backedOut(error) && !s->loopback)
        return startSpill(s);
    if (error != 0)
        return error;
    if (s->windowLeft == 0)  // a stream never activated has no window
        return kTSDeviceConnectionLost;
    return 0;
}

// Works like makeRoom after a flush, but does not ask a second time when the peer's close left the
// stream without a window. The next put's makeRoom then finds windowLeft at 0 and gets the reason.
int device_kebab::nextWindow(device_kebab* s, TSChunkBuffer* buffer) {
    if (s == nullptr || spilling(s))
        return 0;
    int error = flush(s, buffer);
    if (backedOut(error) && !s->loopback)
        return startSpill(s);
    return error;
}

int device_kebab::startSpill(device_kebab* s) {
    if (s->spill == nullptr) {
        int error = 0;
        // Made at the first back-out and then kept: flush only empties it, so later back-outs use
        // the same buffer until the destructor releases it.
        s->spill = TSChunkBuffer::createWithFunctions(TSGetMallocHook(), TSGetFreeHook(), nullptr, kSpillChunkSize,
                                                      nullptr, &error);
        if (s->spill == nullptr)
            return kTSDeviceOutOfMemory;
    }
    // A window the device did not take is handed over again as it stands:
    // it ends where its bytes end, and nothing more goes into it.
    s->windowSize -= s->windowLeft;
    // Example: a window of 1000 with 700 left becomes one of 300 with 0 left. pending stays 300,
    // so outputPosition does not move, and the 0 sends each later put through makeRoom, which now
    // answers "spilling".
    s->windowLeft = 0;
    s->spillActive = true;
    return 0;
}

std::uint8_t* device_kebab::outputArea(device_kebab* s, TSChunkBuffer* buffer, std::uint8_t** end, int* error) {
    // The area is only lent: nothing counts as put until commitOutput. The caller must write no
    // further than *end, and must not put, flush or ask for another area before it commits.
    if (s->windowLeft == 0) {
        int e = makeRoom(s, buffer);
        std::uint8_t* start = e == 0 && spilling(s) ? TSChunkBuffer::writeArea(s->spill) : nullptr;
        // Spilling with no write area means that the spill could not provide memory. Without this
        // check the code would fall through and return the held window's end as if it were free
        // room.
        if (e == 0 && spilling(s) && start == nullptr)
            e = kTSDeviceOutOfMemory;
        if (e != 0) {
            if (error != nullptr)
                *error = e;
            return nullptr;
        }
        if (start != nullptr) {
            *end = TSChunkBuffer::writeAreaEnd(s->spill);
            return start;
        }
    }
    *end = s->writePointer + s->windowLeft;
    return s->writePointer;
}

void device_kebab::commitOutput(device_kebab* s, TSChunkBuffer*, std::uint8_t* reached) {
    if (spilling(s)) {
        // The start is asked for again rather than remembered, so the length is right only if
        // nothing else has gone into the spill since outputArea returned this area.
        std::uint8_t* start = TSChunkBuffer::writeArea(s->spill);
        if (start != nullptr && reached > start)
            TSChunkBuffer::commitWriteArea(s->spill, reached - start);
        return;
    }
    // A pointer outside the window's free part is ignored, as is one equal to writePointer, which
    // means that nothing was written. Example: with 100 left, reaching 40 bytes on leaves 60.
    if (reached > s->writePointer && reached <= s->writePointer + s->windowLeft) {
        s->windowLeft -= reached - s->writePointer;
        s->writePointer = reached;
    }
}

int device_kebab::sendSpill(device_kebab* s, TSChunkBuffer* buffer) {
    if (!spilling(s))
        return 0;
    // Once the spill is in the device's windows, the put may go on: a last
    // window the device did not take is met again by the put itself.
    const int error = flush(s, buffer);
    // flush clears spillActive before its last handOver. If only that step fails, the older bytes
    // already sit in the window ahead of the new put, so order is kept and the answer is 0. If the
    // spill itself could not be emptied, the flush's code is returned.
    return spilling(s) ? error : 0;
}

std::int64_t device_kebab::putBytes(device_kebab* s, TSChunkBuffer* buffer, const void* bytes, std::int64_t n,
                                    int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    // Cleared on entry, so a caller that reuses one error variable loses the code of an earlier
    // call.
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
        // The window's older bytes must reach the input buffer before the block, or the input
        // would come out of order.
        if (int r = flush(s, buffer); r != 0) {
            err = r;
            return 0;
        }
        if (TSChunkBuffer::write(buffer, from, n) != n) {
            err = kTSDeviceOutOfMemory;
            return 0;
        }
        // The block never passed through the window, so it is counted here by hand; otherwise
        // outputPosition would fall behind by n.
        s->bytesFlushed += n;
        signalInput(s);
        return n;
    }
    while (done < n) {
        if (s->windowLeft > 0) {
            // Example: putting 2500 bytes with windows of 1000 copies 1000, 1000 and 500, with a
            // makeRoom between the pieces.
            std::int64_t take = n - done < s->windowLeft ? n - done : s->windowLeft;
            std::memcpy(s->writePointer, from + done, std::size_t(take));
            s->writePointer += take;
            s->windowLeft -= take;
            done += take;
            continue;
        }
        if (int r = makeRoom(s, buffer)) {
            err = r;
            // Bytes copied in earlier rounds stay placed, so a result between 0 and n together
            // with an error means that the put was cut short.
            return done;
        }
        if (spilling(s)) {
            // The spill takes the whole remainder in one write, and the put then counts as
            // complete although the device has not seen these bytes.
            if (TSChunkBuffer::write(s->spill, from + done, n - done) != n - done) {
                err = kTSDeviceOutOfMemory;
                return done;
            }
            return n;
        }
    }
    return done;
}

std::int64_t device_kebab::putElements(device_kebab* s, TSChunkBuffer* buffer, const void* elements,
                                       std::int64_t size, std::int64_t count, int* error) {
    if (error)
        *error = 0;
    if (size == 0 || count <= 0)
        return count;
    // Dividing first avoids the overflow that size * count could cause. The test for size 0 above
    // also protects this division.
    if (size < 0 || count > INT64_MAX / size) {
        if (error)
            *error = kTSDeviceOutOfMemory;
        return 0;
    }
    // A partly placed element is not counted, though its bytes are in the output. Example: 10
    // bytes placed of elements of 4 gives 2.
    return putBytes(s, buffer, elements, size * count, error) / size;
}

int device_kebab::flush(device_kebab* s, TSChunkBuffer* buffer) {
    if (s == nullptr)
        return 0;
    std::int64_t written = pending(s);
    if (s->loopback) {
        if (written == 0)
            return 0;
        // On failure the window is left as it was, so its bytes still count as pending and the
        // flush can be tried again.
        if (TSChunkBuffer::write(buffer, s->windowStart, written) != written)
            return kTSDeviceOutOfMemory;
        s->bytesFlushed += written;
        signalInput(s);
        s->writePointer = s->windowStart;
        s->windowLeft = s->windowSize;
        return 0;
    }
    // The spill follows the window's bytes, through the device's windows.
    while (spilled(s) > 0) {
        if (s->windowLeft == 0) {
            // The first call can succeed and still leave no window, because handOver hides a
            // peer's close once the bytes are taken. The second call then has nothing to write,
            // asks only for a window, and returns the close as an error.
            int r = handOver(s, buffer);
            if (r == 0 && s->windowLeft == 0)
                r = handOver(s, buffer);
            if (r == 0 && s->windowLeft == 0)
                r = kTSDeviceConnectionLost;
            if (r != 0)
                return r;
        }
        // Moves as much as fits from spill to window. What leaves the spill becomes pending in the
        // window, so a back-out in the next round loses nothing and outputPosition stays the same.
        std::int64_t got = TSChunkBuffer::read(s->spill, s->writePointer, s->windowLeft);
        if (got <= 0)
            return kTSDeviceConnectionLost;
        s->writePointer += got;
        s->windowLeft -= got;
    }
    // The spill is empty here and its last bytes are in the window, so new puts may follow them
    // there even if the handOver below fails.
    s->spillActive = false;
    return handOver(s, buffer);
}

int device_kebab::handOver(device_kebab* s, TSChunkBuffer* buffer) {
    std::int64_t written = pending(s);
    // With nothing written the present window is kept. Without a window the call goes on, which is
    // how a stream gets one after an earlier failure to obtain it.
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
        // The window is forgotten before the next one is sought. If takeWindow fails, pending is 0
        // and a retry cannot send the same bytes twice.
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
    // The first round without input asks again at once; later ones yield the thread first, so a
    // long wait does not keep other threads from running.
    int idleRounds = 0;
    while (next.start == nullptr) {
        std::int64_t error = kTSDeviceOK;
        bool arrived = s->device->HasDataQ(&error);
        if (error != kTSDeviceOK)
            return linkError(error);
        if (arrived) {
            // A close or back-out met while reading ends the wait and leaves the stream without a
            // window. Input that was read before it stays in the buffer.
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
    // Example: 4096 flushed, a window of 2048 with 2000 left and an empty spill give 2048 + 4096 -
    // 2000 = 4144. Flushing moves bytes between the terms without changing the sum.
    return s == nullptr ? 0 : s->windowSize + s->bytesFlushed - s->windowLeft + spilled(s);
}

// --- input -----------------------------------------------------------------

int device_kebab::readFromDevice(device_kebab* s, TSChunkBuffer* buffer) {
    if (s == nullptr || !usableDevice(s))
        return kTSDeviceAborted;
    // One call may take several regions: the loop goes on while ReadComplete says that more data
    // is ready, so the buffer can grow by more than one region.
    for (;;) {
        std::int64_t error = kTSDeviceOK;
        TSDeviceRegion data = s->device->Read(&error);
        if (error != kTSDeviceOK) {
            int code = (error == kTSDevicePeerClosed || error == kTSDeviceAborted || error == kTSDeviceYieldAborted)
                           ? int(error)
                           : int(kTSDeviceConnectionLost);
            // Only a close or a loss is told to the tap. After a back-out the link still stands
            // and the read can be repeated.
            if (code == kTSDevicePeerClosed || code == kTSDeviceConnectionLost)
                if (TSInputTap* tap = s->inputTap.load(std::memory_order_acquire))
                    tap->ended(code);
            return code;
        }
        // Bytes the buffer cannot take stay with the device (no ReadComplete).
        if (data.length > 0 &&
            TSChunkBuffer::write(buffer, data.start, std::int64_t(data.length)) != std::int64_t(data.length))
            return kTSDeviceOutOfMemory;
        // The tap is called after the buffer has accepted the bytes, so a refused region is not
        // reported, and before ReadComplete hands the region back to the device.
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
        // The region that came with the close is already in the buffer, so callers should look
        // there for last bytes even though they get 11.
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
            // The last byte is gone, so the condition must stop saying that there is input;
            // signalInput sets it again at the next loopback flush.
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
        if (holdsOutput(s)) {
            int r = flush(s, buffer);
            if (r != 0) {
                err = r;
                return -1;
            }
            // Back to the buffer: a loopback flush has just put the bytes there, and a device
            // flush may have read input while it waited for a window. With no output held any
            // more, the next round can go on to the device.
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
        // The result can be a byte while *error is set, for example the last byte with 11. Callers
        // have to check both.
        return TSChunkBuffer::getByte(buffer);
    }
}

int device_kebab::peekByte(device_kebab* s, TSChunkBuffer* buffer, int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    // With an empty buffer, held output and input at the device, round 0 flushes, round 1 reads
    // and round 2 finds the byte. The limit keeps a device that announces data but delivers none
    // from holding the caller here.
    for (int round = 0; round < 4; ++round) {
        int b = TSChunkBuffer::peekByte(buffer);
        if (b >= 0)
            return b;
        if (s == nullptr)
            return -1;
        if (holdsOutput(s)) {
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
        // getByte does the flushing and waiting, then the bulk read takes over again. Example: for
        // 10 bytes with 4 buffered, read gives 4, getByte waits and gives 1, and the next read
        // takes up to 5.
        int b = getByte(s, buffer, &err);
        if (b < 0)
            break;
        to[done++] = std::uint8_t(b);
        if (err != 0)
            break;
    }
    // The bulk reads above bypass getByte and its reset, so the condition is brought into line
    // here.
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
        // The byte is dropped, since the aim is only to move on. A byte that comes with an error
        // also ends the search with false.
        if (getByte(s, buffer, &error) < 0 || error != 0)
            return false;
    }
}

bool device_kebab::inputExhausted(device_kebab* s, TSChunkBuffer* buffer) {
    // On a loopback stream this flush can itself supply input and so change the answer. Its error
    // is ignored, as the result rests on the buffer alone.
    if (TSChunkBuffer::isEmpty(buffer) == 1 && s != nullptr && holdsOutput(s))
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
        // Output already in the window was put earlier, so it must enter the input buffer before
        // the transferred bytes.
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
            // Example: a count of 600 moves as 256, 256 and 88, so the stack buffer is enough for
            // any length.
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
        // The source buffer is emptied completely before the device is asked again, which keeps
        // the bytes in order and the buffer small.
        for (;;) {
            std::int64_t got = TSChunkBuffer::read(sourceBuffer, piece, kTransferPiece);
            if (got <= 0)
                break;
            if (putBytes(destination, destinationBuffer, piece, got, &error) != got)
                return error;
        }
    }
    // Forwarded bytes leave at once. The counted move above does not flush and leaves its last
    // bytes for a later one.
    return flush(destination, destinationBuffer);
}

TSCondition* device_kebab::inputConditionOf(device_kebab* s) {
    if (s == nullptr)
        return nullptr;
    if (s->inputCondition == nullptr) {
        try {
            // A failure leaves the pointer null, so the next call tries again. The stream owns the
            // condition and its destructor deletes it; callers must not. signalInput and
            // resetInput do nothing until it has been made here.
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
