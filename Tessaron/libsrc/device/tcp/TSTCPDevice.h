#pragma once
// One legacy TCP link above its connection: the role negotiation, and the
// escaped chunk protocol on the data connection. Data bytes travel as they
// are except the backslash, which is doubled; a backslash and a letter end a
// chunk ('N', 'C' or 'P', by the sender's role) or acknowledge one (the
// letter in lower case); a backslash and byte 4 end the connection. A
// writer keeps at most two chunks unacknowledged, so the window is empty
// until the peer has read what came before.

#include <cstddef>
#include <cstdint>

#include "TSTCPConnection.h"
#include "TSTCPWorld.h"

constexpr std::size_t kTSTCPReadBufferSize = 1024;
constexpr int kTSTCPSegmentCount = 16;
constexpr std::size_t kTSTCPChunkBufferSize = 1946;
constexpr std::size_t kTSTCPChunkCapacity = 1944;  // every byte a backslash, doubled
constexpr std::size_t kTSTCPWriteWindow = 972;

struct ts_tcp_segment {
    std::uint16_t length;
    char* start;
};

struct ts_tcp_chunk {
    char* bytes;
    std::uint32_t count;
    std::uint64_t offset;  // bytes handed out through this ring before this chunk
    ts_tcp_chunk* next;
};

// Stream status.
enum : int { kTSTCPStreamNew = 0, kTSTCPStreamNegotiated = 1, kTSTCPStreamPeerEnded = 2, kTSTCPStreamFailed = 4 };

struct ts_tcp_device {
    ts_tcp_connection* connection;
    ts_tcp_world_record* world;
    char* readBuffer;
    std::uint32_t readSize;
    std::uint32_t readPosition;  // first byte not yet parsed
    std::uint32_t readEnd;
    ts_tcp_segment segments[kTSTCPSegmentCount];
    int currentSegment;
    int segmentsLeft;
    int escapePending;       // the last byte parsed was a backslash
    char peerEndLetter;
    char peerAckLetter;
    ts_tcp_chunk chunks[3];
    ts_tcp_chunk* current;
    ts_tcp_chunk* oldestUnacknowledged;  // null when every sent chunk is acknowledged
    int unacknowledged;
    int firstWindow;
    int kind;                // 1 neuter, 2 listening or launching, 3 connecting
    char ownEndLetter;
    char ownAckLetter;
    int streamStatus;
    int acknowledgementsLost;  // the peer stopped reading them (it flushed and closed)
    int inputEnded;            // the peer's end of stream or its reset was read: reads answer 11
    char control[2];
    char acknowledgement[2];
};

// The role a link mode gives: kind and the own chunk-end and ack letters.
void ts_tcp_role_for_mode(std::uint64_t mode, int* kind, char* endLetter, char* ackLetter);

// A device over an opened connection, its buffers from the world's
// allocation functions; null when one cannot be allocated (the connection
// then stays the caller's).
ts_tcp_device* ts_tcp_device_create(ts_tcp_world_record* world, ts_tcp_connection* connection, std::uint64_t mode);
// Sends the end of the connection when negotiated, closes and frees all.
void ts_tcp_device_destroy(ts_tcp_device* device);

// Request 11: 0, or a link error number (1, 9, 25, 43).
int ts_tcp_device_connect(ts_tcp_device* device);
// Sends the own keyword and reads the peer's: 0, or 1 (status becomes 4).
int ts_tcp_negotiate_role(ts_tcp_device* device);

// Parses the unparsed part of the read buffer into segments (at most 16;
// parsing stops when the table is full). Received acknowledgements free
// chunks; *acknowledgementsOwed counts the peer's chunk ends.
void ts_tcp_parse_input(ts_tcp_device* device, int* acknowledgementsOwed);

// Request 13 (request 12 sets the count first): 0 with the window or a null
// window, 11 when the peer has ended (also when the send finds it reset),
// 1 when the chunk cannot be sent otherwise, 25 when the yield function
// backed out.
int ts_tcp_write_window(ts_tcp_device* device, char** window, std::uint64_t* length);
// Request 15: 0 with a segment (or a null one); 11 once the peer has ended
// (its end of stream or its reset), from then on; 1 for another read
// failure; 25.
int ts_tcp_read(ts_tcp_device* device, char** data, std::uint64_t* length);
// Requests 10 and 14: *ready 0 or 1; the result 0, or 11 when the peer ended.
int ts_tcp_ready(ts_tcp_device* device, std::uint64_t* ready);
// Request 16.
int ts_tcp_read_complete(const ts_tcp_device* device);
