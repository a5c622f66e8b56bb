#pragma once
// The pipes device: a flow-controlled byte stream over a pipes link.
//
// Wire, one direction: "Y" once (the handshake), the role word and a blank
// once (the negotiation), then payload windows of at most 1022 bytes, each
// with every backslash doubled and closed by a window end (backslash and the
// writer's upper-case letter); an acknowledgement (backslash and the peer's
// lower-case letter) for every window end read; and at most once, last, the
// close marker 5C 04. A writer never has more than two unacknowledged
// windows in flight. Payload is escaped only on the way out and handed to
// the reader as segments that point into the read buffer.

#include <cstdint>

#include "TSPipesLink.h"

struct ts_pipes_segment {
    std::uint16_t length;
    const std::uint8_t* start;
};

struct ts_pipes_write_record {
    std::uint8_t buffer[2046];
    ts_pipes_write_record* next;
    std::uint64_t count;  // payload bytes placed by the last Write (request 12)
    std::int32_t filled;  // a Write stored a count that is not flushed yet
};

enum : std::int32_t {
    kTSPipesNew = 0,
    kTSPipesConnected = 1,
    kTSPipesPeerClosed = 2,
    kTSPipesFailed = 4,
};

struct ts_pipes_device {
    ts_pipes_link* link;
    ts_pipes_world* world;
    std::uint8_t* readBuffer;
    std::uint64_t readBufferSize;
    std::uint8_t* cursor;
    std::uint8_t* readEnd;
    ts_pipes_segment segments[16];
    std::uint8_t escapePending;
    std::uint8_t acknowledgementsLost;  // the peer stopped reading them
    std::uint8_t peerUpper, peerLower;
    ts_pipes_segment* nextSegment;
    std::int64_t segmentsLeft;
    ts_pipes_write_record* current;
    ts_pipes_write_record* oldestUnacknowledged;
    ts_pipes_write_record* records[3];
    std::int64_t writeCapacity;
    std::uint8_t role, ownUpper, ownLower;
    std::uint16_t firstWindow;
    std::int32_t state;
    std::uint64_t mode;
};

constexpr std::int64_t kTSPipesWindow = 1022;
constexpr std::int64_t kTSPipesReadBuffer = 1024;
constexpr std::int64_t kTSPipesRoleWordLimit = 255;

// Device requests of the world interface function (TSPipesDeviceInterface.h).
std::int64_t TSPipesCreateDevice(ts_pipes_world* world, ts_pipes_device** device, const char* packed);
std::int64_t TSPipesConnect(ts_pipes_device* device);
std::int64_t TSPipesWriteWindow(ts_pipes_device* device, void** start, std::uint64_t* length);
std::int64_t TSPipesStoreCount(ts_pipes_device* device, std::uint64_t count);
std::int64_t TSPipesRead(ts_pipes_device* device, const void** start, std::uint64_t* length);
std::int64_t TSPipesReadComplete(const ts_pipes_device* device);
std::int64_t TSPipesPendingWrite(const ts_pipes_device* device);
std::int64_t TSPipesHasData(ts_pipes_device* device, std::uint64_t* ready);
void TSPipesDestroyDevice(ts_pipes_device* device);
