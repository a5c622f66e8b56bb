// Bytes from a legacy TCP peer: the chunk parser must keep every segment
// inside the read buffer and give exactly the unescaped data, and the
// handshake and role words must be read without overrunning their fields,
// whatever the peer sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TSTCPDevice.h"
#include "TSTCPWorld.h"

// Traps at once in every build, since unlike assert it does not depend on NDEBUG; the do/while
// form makes it a single statement, so it can stand under an unbraced if or for.
#define CHECK(x) \
    do {         \
        if (!(x)) __builtin_trap(); \
    } while (0)

namespace {

ts_tcp_world_record* world() {
    // Built on the first call and then shared by every input of the run, so only the devices and
    // connections are made anew each time.
    static ts_tcp_world_record* made = ts_tcp_world_create(&std::malloc, &std::free);
    return made;
}

// The data a peer's bytes stand for, decoded without the device.
std::string reference(const uint8_t* data, size_t size, char ackLetter, char peerLetter, int* acks, int* owed,
                      bool* ended) {
    std::string out;
    bool escape = false;
    for (size_t i = 0; i < size; ++i) {
        char c = char(data[i]);
        if (escape) {
            escape = false;
            if (c == '\\')
                out += '\\';
            else if (c == ackLetter)
                ++*acks;
            else if (c == peerLetter)
                ++*owed;
            else if (c == 4)
                *ended = true;
        } else if (c == '\\') {
            escape = true;
        } else {
            out += c;
        }
    }
    return out;
}

void parseChunks(const uint8_t* data, size_t size) {
    ts_tcp_device* device = ts_tcp_device_create(world(), nullptr, 2);
    CHECK(device != nullptr);
    // No negotiation runs here, so the letters are set by hand; 'P' must match the peer letter
    // given to reference() below.
    device->peerEndLetter = 'P';
    device->peerAckLetter = 'p';
    std::string got;
    int owedTotal = 0;
    for (size_t at = 0; at < size;) {
        size_t piece = size - at < kTSTCPReadBufferSize ? size - at : kTSTCPReadBufferSize;
        // Vary the read sizes with the data itself.
        if (piece > 1 && (data[at] & 1))
            piece = 1 + data[at] % piece;
        std::memcpy(device->readBuffer, data + at, piece);
        device->readPosition = 0;
        device->readEnd = uint32_t(piece);
        while (device->readPosition < device->readEnd) {
            int owed = 0;
            uint32_t before = device->readPosition;
            ts_tcp_parse_input(device, &owed);
            // Each call must consume at least one byte, or this loop would never end.
            CHECK(device->readPosition > before && device->readPosition <= device->readEnd);
            CHECK(device->segmentsLeft >= 0 && device->segmentsLeft <= kTSTCPSegmentCount);
            owedTotal += owed;
            for (int i = 0; i < device->segmentsLeft; ++i) {
                const ts_tcp_segment& s = device->segments[i];
                CHECK(s.length > 0);
                CHECK(s.start >= device->readBuffer && s.start + s.length <= device->readBuffer + device->readEnd);
                // Segments point into readBuffer, which the next piece overwrites, so their bytes
                // are copied out now.
                got.append(s.start, s.length);
            }
            device->segmentsLeft = 0;
        }
        at += piece;
    }
    int acks = 0, owed = 0;
    bool ended = false;
    CHECK(got == reference(data, size, device->ownAckLetter, 'P', &acks, &owed, &ended));
    CHECK(owed == owedTotal);
    CHECK(ended == (device->streamStatus == kTSTCPStreamPeerEnded));
    ts_tcp_device_destroy(device);
}

// The words a peer sends during the handshake and the role negotiation.
void readWords(const uint8_t* data, size_t size, int which) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    // Nobody reads yet, so the whole input has to fit in the socket's buffer; a short write drops
    // the input.
    if (size > 0 && write(pair[1], data, size) != ssize_t(size)) {
        close(pair[0]);
        close(pair[1]);
        return;
    }
    // The reader meets end of file after the last byte instead of waiting for more, while the
    // other direction stays open.
    shutdown(pair[1], SHUT_WR);
    ts_tcp_device* device = ts_tcp_device_create(world(), nullptr, 4);
    CHECK(device != nullptr);
    auto* connection = static_cast<ts_tcp_connection*>(std::calloc(1, sizeof(ts_tcp_connection)));
    connection->dataDescriptor = pair[0];
    // The zero left by calloc would be a real descriptor, so the absent ones are marked with -1.
    connection->messageDescriptor = -1;
    connection->listenDescriptor = -1;
    connection->world = world()->world;
    device->connection = connection;
    if (which == 0) {
        // Starts outside the accepted values, so the check below also shows that a failed read
        // still sets it.
        int wants = -1;
        int read = ts_tcp_read_request(connection, &wants);
        CHECK(read == 0 || read == 1);
        CHECK(wants == 0 || wants == 1);
    } else if (which == 1) {
        long port = -1;
        int read = ts_tcp_read_answer(connection, &port);
        CHECK(read == 0 || read == 1);
        CHECK(port >= 0 && port <= 65535);
    } else {
        int result = ts_tcp_negotiate_role(device);
        CHECK(result == 0 || result == 1);
        CHECK(device->peerEndLetter == 'N' || device->peerEndLetter == 'C' || device->peerEndLetter == 'P');
        CHECK(device->streamStatus == (result == 0 ? kTSTCPStreamNegotiated : kTSTCPStreamFailed));
    }
    device->streamStatus = kTSTCPStreamNew;  // nothing to tell the peer on the way out
    ts_tcp_device_destroy(device);  // closes pair[0], frees the connection
    close(pair[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16)
        return 0;
    const int which = data[0] % 4;
    if (which == 3) {
        parseChunks(data + 1, size - 1);
    } else if (size - 1 <= 4096) {
        readWords(data + 1, size - 1, which);
    }
    return 0;
}
