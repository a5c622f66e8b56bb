// Bytes from a Pipes peer: the handshake, the role word and then the framed
// stream. Whatever arrives, the device hands out only segments inside its
// read buffer whose bytes are exactly the unescaped payload, answers every
// window end with one acknowledgement, and never lets an acknowledgement
// move its ring of unacknowledged windows past the one being filled.
// Input: byte 0 chooses the device's mode (bits 0-1), the windows in flight
// at the start (bits 2-3) and whether the handshake and role negotiation run
// first (bit 4; otherwise the peer is taken to be "ang", the connector);
// the rest is what the peer sends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TSDeviceParameters.h"
#include "TSDeviceRequest.h"
#include "pipes/TSPipesDevice.h"

#include "FuzzSupport.h"

namespace {

struct Letters {
    std::uint8_t ownUpper, ownLower;
};

// The payload and the markers a peer's framed bytes stand for, decoded
// without the device: a backslash escapes the byte after it; a doubled one
// is a payload backslash; anything after a close marker is never read.
std::string reference(const std::string& bytes, std::uint8_t peerUpper, std::uint8_t ownLower, int* windowEnds,
                      int* acknowledgements, bool* closed) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = std::uint8_t(bytes[i]);
        if (c != 0x5C) {
            out += char(c);
            continue;
        }
        if (++i == bytes.size())
            break;
        const auto next = std::uint8_t(bytes[i]);
        if (next == 0x5C)
            out += '\\';
        else if (next == ownLower)
            ++*acknowledgements;
        else if (next == peerUpper)
            ++*windowEnds;
        else if (next == 0x04)
            *closed = true;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 16384)
        return 0;
    const std::uint8_t control = data[0];
    std::string peerBytes(reinterpret_cast<const char*>(data + 1), size - 1);

    int input[2], output[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return 0;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return 0;
    }
    int bufferSize = 1 << 20;
    ::setsockopt(output[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    if (!peerBytes.empty() &&
        ::send(input[1], peerBytes.data(), peerBytes.size(), MSG_NOSIGNAL) != ssize_t(peerBytes.size()))
        fuzzFail("send");
    ::shutdown(input[1], SHUT_WR);

    ts_pipes_link link{};
    link.readDescriptor = input[0];
    link.writeDescriptor = output[0];
    link.messageReadDescriptor = -1;
    link.messageWriteDescriptor = -1;

    auto* device = static_cast<ts_pipes_device*>(std::calloc(1, sizeof(ts_pipes_device)));
    ts_pipes_write_record records[3]{};
    records[0].next = &records[1];
    records[1].next = &records[2];
    records[2].next = &records[0];
    device->link = &link;
    device->readBuffer = static_cast<std::uint8_t*>(std::malloc(std::size_t(kTSPipesReadBuffer)));
    device->readBufferSize = std::uint64_t(kTSPipesReadBuffer);
    device->cursor = device->readEnd = device->readBuffer;
    device->nextSegment = device->segments;
    device->records[0] = &records[0];
    device->records[1] = &records[1];
    device->records[2] = &records[2];
    // Windows in flight: the oldest unacknowledged one that many behind.
    const int inFlight = (control >> 2) % 3;
    device->oldestUnacknowledged = &records[0];
    device->current = &records[inFlight];
    static const std::uint64_t modes[] = {kTSLinkModeListen, kTSLinkModeConnect, kTSLinkModeLaunch, 0};
    device->mode = modes[control & 3];
    static const struct {
        std::uint8_t role, upper, lower;
    } roles[] = {{2, 'C', 'c'}, {3, 'P', 'p'}, {2, 'C', 'c'}, {1, 'N', 'n'}};
    device->role = roles[control & 3].role;
    device->ownUpper = roles[control & 3].upper;
    device->ownLower = roles[control & 3].lower;
    device->firstWindow = 1;

    std::string framed = peerBytes;
    bool connected = true;
    if (control & 0x10) {
        device->state = kTSPipesNew;
        connected = TSPipesConnect(device) == kTSDeviceOK;
        if (connected) {
            FUZZ_CHECK(device->state == kTSPipesConnected);
            FUZZ_CHECK(device->peerUpper == 'C' || device->peerUpper == 'P' || device->peerUpper == 'N');
            // What the handshake and the negotiation took is not framed.
            std::size_t y = peerBytes.find('Y');
            std::size_t blank = peerBytes.find(' ', y + 1);
            FUZZ_CHECK(y != std::string::npos && blank != std::string::npos);
            framed = peerBytes.substr(blank + 1);
        } else {
            FUZZ_CHECK(device->state == kTSPipesFailed);
        }
    } else {
        device->state = kTSPipesConnected;
        device->peerUpper = 'P';
        device->peerLower = 'p';
    }

    if (connected) {
        std::string got;
        std::int64_t result = kTSDeviceOK;
        for (int reads = 0; reads < 1 << 16; ++reads) {
            const void* start = nullptr;
            std::uint64_t length = 0;
            result = TSPipesRead(device, &start, &length);
            if (result != kTSDeviceOK)
                break;
            if (length == 0) {
                FUZZ_CHECK(start == nullptr);
                continue;
            }
            const auto* bytes = static_cast<const std::uint8_t*>(start);
            FUZZ_CHECK(bytes >= device->readBuffer && bytes + length <= device->readBuffer + kTSPipesReadBuffer);
            got.append(reinterpret_cast<const char*>(bytes), length);
            // The ring: the oldest unacknowledged window never passes the
            // one being filled.
            int behind = 0;
            for (ts_pipes_write_record* r = device->oldestUnacknowledged; r != device->current; r = r->next)
                FUZZ_CHECK(++behind <= inFlight);
        }
        FUZZ_CHECK(result == kTSDevicePeerClosed);
        int windowEnds = 0, acknowledgements = 0;
        bool closed = false;
        std::string expected = reference(framed, device->peerUpper, device->ownLower, &windowEnds,
                                          &acknowledgements, &closed);
        if (closed)
            FUZZ_CHECK(expected.compare(0, got.size(), got) == 0);
        else
            FUZZ_CHECK(got == expected);
        int behind = 0;
        for (ts_pipes_write_record* r = device->oldestUnacknowledged; r != device->current; r = r->next)
            ++behind;
        if (!closed) {
            FUZZ_CHECK(behind == (acknowledgements >= inFlight ? 0 : inFlight - acknowledgements));
            // One acknowledgement for every window end.
            ::shutdown(output[0], SHUT_WR);
            std::string answered;
            char piece[4096];
            for (ssize_t n; (n = ::recv(output[1], piece, sizeof piece, MSG_DONTWAIT)) > 0;)
                answered.append(piece, std::size_t(n));
            std::string own = (control & 0x10) ? std::string(roles[control & 3].role == 2 ? "in " : roles[control & 3].role == 3 ? "ang " : "Neuter ")
                                               : std::string();
            if (control & 0x10)
                own = "Y" + own;
            FUZZ_CHECK(answered.compare(0, own.size(), own) == 0);
            std::string expectedAnswers;
            for (int i = 0; i < windowEnds; ++i)
                expectedAnswers += std::string("\\") + char(device->peerLower);
            FUZZ_CHECK(answered.substr(own.size()) == expectedAnswers);
        }
    }

    std::free(device->readBuffer);
    std::free(device);
    ::close(input[0]);
    ::close(input[1]);
    ::close(output[0]);
    ::close(output[1]);
    return 0;
}
