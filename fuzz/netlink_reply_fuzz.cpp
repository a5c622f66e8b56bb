// The netlink reply walk on arbitrary datagrams: whatever the bytes hold,
// the walk either takes whole messages (each within the datagram), asks for
// the next datagram, or fails with one of its TSExceptions; it never reads
// past the datagram and never crashes.
//
// Input: byte 0 bit 1 a foreign sender (port 5, not the kernel), bit 2 the
// truncated flag; the rest is the datagram. Replies are addressed to port
// 4242 with sequence number 77 (the seed corpus uses the same).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TSException.h"
#include "TSLinuxInterfaceContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::uint32_t source = (data[0] & 1) ? 5 : 0;
    bool truncated = (data[0] & 2) != 0;
    // A copy of exactly the datagram, so reading past it is caught.
    std::size_t length = size - 1;
    std::unique_ptr<unsigned char[]> datagram(new unsigned char[length ? length : 1]);
    std::memcpy(datagram.get(), data + 1, length);
    TSLinuxInterfaceContainer::ReplyMap map;
    try {
        TSLinuxInterfaceContainer::takeReplyDatagram(datagram.get(), length, source, 4242, 77, truncated, map);
    } catch (const TSException& e) {
        if (e.code() != 4 && e.code() != 10 && e.code() != 11)
            __builtin_trap();
    }
    // Every record taken is a whole link or address message whose address
    // fits in one attribute.
    for (const auto& entry : map)
        for (const NLMsgHdr& record : entry.second)
            if ((record.kind() != NLMsgHdr::Link && record.kind() != NLMsgHdr::AddressMessage) ||
                record.addressLength() < 0 || record.addressLength() > 65531 || record.message() == nullptr)
                __builtin_trap();
    return 0;
}
