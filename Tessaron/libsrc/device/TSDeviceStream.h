#pragma once
// device_kebab: a link's device stream. It sits between the token codec and
// the link's device: output is written in place into a window the device
// lends and handed over when the window is full or the link is flushed;
// input is read from the device into the link's input chunk buffer. A
// loopback link (no device) has a window of its own whose flushed bytes
// become its own input. Links duplicated from one another share one stream
// through useCount.
//
// Every operation takes the stream and the link's input buffer. A null
// stream means "no device": output is appended to the buffer and input comes
// from the buffer alone (the token writer's temporary buffers).
//
// Waiting: getByte, getBytes and fillToPosition wait for the device when no
// input is buffered (the device calls the link's yield function while it
// waits). peekByte, fill and inputExhausted never wait for input: they ask
// the device whether anything has arrived (request 14) and answer "nothing
// now" (peek -1 with error 0, fill 25) on a quiet link.
//
// Error codes are link error numbers: 0 success, 1 connection lost, 8 out of
// memory, 11 the peer closed the link, 25 no more input now (put or get
// aborted), 52 a yield function ended the wait.
//
// Output never stops part-way through what a caller put: when the device's
// wait for room backs out (the yield function said so) once some of a put's
// bytes are already the device's, the rest of the put goes into the stream's
// spill, in order, without waiting, and the put completes. The spill goes to
// the device ahead of anything newer, at the next flush; a flush that backs
// out keeps what it could not hand over, so the same flush again goes on
// from there. A put that finds a spill sends it first and, when that backs
// out, fails having placed nothing of its own (sendSpill).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TSChunkBuffer.h"
#include "TSCondition.h"
#include "TSDeviceInstance.h"
#include "TSObject.h"
#include "TSSmartPointer.h"

// Sees every byte a stream reads from its device, in arrival order, without
// taking it from the link's input (a link log's view of what the peer sent).
// Called with the link's lock held, as every device read is.
class TSInputTap {
public:
    virtual ~TSInputTap() = default;
    virtual void arrived(const std::uint8_t* bytes, std::int64_t n) = 0;
    // The device reported the end of the connection: 11 the peer closed it,
    // 1 it was lost.
    virtual void ended(int code) = 0;
};

class device_kebab : public TSObject {
public:
    static constexpr std::int64_t kLoopbackWindowSize = 2048;
    // The largest piece transferInput moves at once.
    static constexpr std::int64_t kTransferPiece = 256;

    // Everything zero, no device, no condition.
    device_kebab() = default;
    device_kebab(const device_kebab&) = delete;
    device_kebab& operator=(const device_kebab&) = delete;
    // Deletes the input condition and drops the device reference (the last
    // one destroys the device). A loopback window belongs to the link's
    // allocator: release it with releaseLoopbackWindow first.
    ~device_kebab() override;

    // Activation, before the handshake: a loopback stream takes a 2048-byte
    // window from `allocate` (8 when it fails); a device stream connects
    // (request 11) and takes its first window (request 13), passing either
    // request's error on. Both set bytesFlushed to 0 and, on success, activated.
    // Example: device_kebab::activate(stream, environmentAllocate) == 0
    static int activate(device_kebab* stream, void* (*allocate)(std::size_t));
    // Gives a loopback window back to the allocator it came from.
    static void releaseLoopbackWindow(device_kebab* stream, void (*release)(void*));

    // Output.
    static int putByte(device_kebab* stream, TSChunkBuffer* buffer, std::uint8_t byte);
    static std::int64_t putBytes(device_kebab* stream, TSChunkBuffer* buffer, const void* bytes, std::int64_t n,
                                 int* error);
    // Whole elements put; the count itself for an element size of 0.
    static std::int64_t putElements(device_kebab* stream, TSChunkBuffer* buffer, const void* elements,
                                    std::int64_t size, std::int64_t count, int* error);
    // Hands the window's bytes and the spill to the device (or, loopback, the
    // window's bytes to the input).
    static int flush(device_kebab* stream, TSChunkBuffer* buffer);
    // Bytes put since activation, spill included.
    static std::int64_t outputPosition(const device_kebab* stream);
    // Room for output when the window is full: 0 with either window room
    // or the stream spilling (then output goes through outputArea, putByte
    // and putBytes into the spill), else an error code.
    static int makeRoom(device_kebab* stream, TSChunkBuffer* buffer);
    // The free area output may be written to in place (the window's rest or
    // the spill's), null with *error set when there is none; commitOutput
    // takes the bytes written there up to `reached`.
    static std::uint8_t* outputArea(device_kebab* stream, TSChunkBuffer* buffer, std::uint8_t** end, int* error);
    static void commitOutput(device_kebab* stream, TSChunkBuffer* buffer, std::uint8_t* reached);
    // The writer filled its area inside a put: the window goes to the device
    // (a flush) and output goes on in the next one, or in the spill when the
    // device backs out.
    static int nextWindow(device_kebab* stream, TSChunkBuffer* buffer);
    // Before a put: an earlier put's spill goes first (a flush); 0 when there
    // was none or it all went, else the flush's code.
    static int sendSpill(device_kebab* stream, TSChunkBuffer* buffer);
    static bool spilling(const device_kebab* stream) { return stream != nullptr && stream->spillActive; }

    // Input.
    // Without waiting: 25 when nothing can be had now (no stream, a loopback
    // stream with nothing pending, a device with nothing arrived), else the
    // loopback flush's or the device read's code.
    static int fill(device_kebab* stream, TSChunkBuffer* buffer);
    // One device read into the buffer (waits in the device when nothing has
    // arrived): 0, 11, 25, 52, 8 when the buffer cannot take the bytes, 1
    // for any other failure.
    static int readFromDevice(device_kebab* stream, TSChunkBuffer* buffer);
    static int getByte(device_kebab* stream, TSChunkBuffer* buffer, int* error);
    static int peekByte(device_kebab* stream, TSChunkBuffer* buffer, int* error);
    static std::int64_t getBytes(device_kebab* stream, TSChunkBuffer* buffer, void* destination, std::int64_t n,
                                 int* error);
    // Moves the buffer's read point to the position, reading input as needed.
    static bool fillToPosition(device_kebab* stream, TSChunkBuffer* buffer, const TSChunkBufferPosition* position);
    // Whether the buffer holds no unread byte, after flushing pending output
    // when it was empty.
    static bool inputExhausted(device_kebab* stream, TSChunkBuffer* buffer);
    // Moves the source's pending input up to the position into the
    // destination's output: 0 or an error code.
    static int transferInput(device_kebab* destination, TSChunkBuffer* destinationBuffer, device_kebab* source,
                             TSChunkBuffer* sourceBuffer, const TSChunkBufferPosition* position);

    // The condition that is signalled while a loopback link has input (a
    // pipe condition, made on first use; null when it cannot be made).
    static TSCondition* inputConditionOf(device_kebab* stream);
    static void signalInput(device_kebab* stream);
    static void resetInput(device_kebab* stream);

    std::int64_t windowLeft = 0;
    std::int64_t windowSize = 0;
    std::uint8_t* writePointer = nullptr;
    std::uint8_t* windowStart = nullptr;
    std::int64_t bytesFlushed = 0;  // bytes handed to the device (or the input) since activation
    TSSmartPointer<TSDeviceInstance> device;
    std::int64_t useCount = 0;
    std::int64_t loopbackMessage = 0;
    std::int64_t loopbackArgument = 0;
    std::uint8_t loopback = 0;
    std::int64_t loopbackNumber = 0;
    std::uint8_t activated = 0;  // activation has set the stream up
    TSCondition* inputCondition = nullptr;
    // Set and cleared under the link's lock by a link log (null: none).
    std::atomic<TSInputTap*> inputTap{nullptr};
    // Bytes put after a backed-out wait for room, not yet in a device window
    // (made on first use). While spillActive the window takes no bytes
    // (windowLeft is 0): a window the device did not take stays held for
    // the next flush to hand over again, ahead of the spill.
    TSChunkBuffer* spill = nullptr;
    bool spillActive = false;
    // A put failed after placing some of its bytes: what the peer reads can
    // no longer be continued, so the link's error cannot be cleared.
    bool broken = false;

private:
    static int takeWindow(device_kebab* stream, TSChunkBuffer* buffer, TSDeviceRegion next);
    static int handOver(device_kebab* stream, TSChunkBuffer* buffer);
    static int startSpill(device_kebab* stream);
};
