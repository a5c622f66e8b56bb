// What a TCP/IP peer sends outside the expression stream: the 16-byte
// device header and its payload (new and UUID models), the old model's
// 14-byte request that a listener reads, and the old model's reply that a
// connector reads up to its final "Y". None may crash, allocate at the
// peer's word past the limit, or take anything but its documented errors.
// Input: byte 0 picks the reader (mod 3); the rest is what the peer sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "TSEndPoint.h"
#include "TSException.h"
#include "TSIPAddress.h"
#include "TSSocket.h"
#include "TSTCPIPWire.h"

#include "FuzzSupport.h"

namespace {

void readHeader(const std::string& bytes) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    if (!bytes.empty() && ::send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        fuzzFail("send");
    ::shutdown(ends[1], SHUT_WR);
    {
        // The end point owns ends[0] from here on.
        TSEndPoint endPoint(TSSocket(ends[0], AF_UNIX, SOCK_STREAM, 0), TSIPAddress());
        TSTCPIPDeviceHeader header;
        try {
            endPoint >> header;
            std::uint32_t words[4] = {};
            std::memcpy(words, bytes.data(), sizeof words);
            FUZZ_CHECK(header.Version.majorNumber() == words[0] && header.Version.minorNumber() == words[1] &&
                  header.Version.revisionNumber() == words[2]);
            const auto announced = std::int32_t(words[3]);
            if (announced > 0) {
                FUZZ_CHECK(header.PayloadSize == announced && header.Payload != nullptr);
                FUZZ_CHECK(std::memcmp(header.Payload, bytes.data() + 16, std::size_t(announced)) == 0);
            } else {
                FUZZ_CHECK(header.PayloadSize == 0);
            }
        } catch (const TSException& failure) {
            FUZZ_CHECK(failure.code() == 34 || failure.code() == 35);
        }
    }
    ::close(ends[1]);
}

void readOldRequest(const std::string& bytes) {
    // The listener reads exactly 14 bytes.
    if (bytes.size() < 14)
        return;
    char request[14];
    std::memcpy(request, bytes.data(), sizeof request);
    const std::string text(request, strnlen(request, sizeof request));
    try {
        bool wants = TSTCPIPOldRequestWantsPort(request, sizeof request);
        FUZZ_CHECK(text.find("need_msg_port") != std::string::npos);
        FUZZ_CHECK(wants == (text.find('Y') != std::string::npos));
    } catch (const TSException& failure) {
        FUZZ_CHECK(failure.code() == 34);
        FUZZ_CHECK(text.find("need_msg_port") == std::string::npos);
    }
}

void readOldReply(const std::string& bytes) {
    // The connector takes bytes up to and with the first "Y", at most 255
    // of them.
    const std::size_t y = bytes.find('Y');
    if (y == std::string::npos || y >= 255)
        return;
    const TSString reply(bytes.data(), y + 1);
    const TSString port = TSTCPIPOldReplyPort(reply);
    FUZZ_CHECK(port.size() < reply.size());
    FUZZ_CHECK(reply.find(port) != TSString::npos);
    const std::size_t equals = reply.find('=');
    if (equals != TSString::npos && equals < y)
        FUZZ_CHECK(port == reply.substr(equals + 1, y - equals - 1));
    // Where the message connection then goes: the data connection's host
    // with the port the reply names.
    const TSIPAddress data("127.0.0.1", TSIPProtocolIPv4, static_cast<unsigned short>(5000));
    const TSIPAddress message = TSIPAddress::withPort(data, port);
    FUZZ_CHECK(message.isIPv4());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: readHeader(bytes); break;
    case 1: readOldRequest(bytes); break;
    default: readOldReply(bytes); break;
    }
    return 0;
}
