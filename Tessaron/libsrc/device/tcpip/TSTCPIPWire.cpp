/*
 * Moves the set-up data of a link over an endpoint and converts its small text forms. The stream
 * operators for the header send or receive four 32-bit words, then an optional payload, through
 * the two exact-length loops, which turn short transfers into complete ones or throw. The
 * remaining functions work on text alone: they split a link name into host and ports, and build or
 * interpret the preamble, the old-model request and its reply.
 */
#include "TSTCPIPWire.h"

#include <cstring>

#include "TSDevice.h"
#include "TSException.h"
#include "TSYieldRecord.h"

TSTCPIPDeviceHeader::TSTCPIPDeviceHeader() = default;

// The header owns Payload, which must therefore come from TSObject::allocateBlock.
TSTCPIPDeviceHeader::~TSTCPIPDeviceHeader() { TSObject::releaseBlock(Payload); }

// Payload itself is left alone; the zero size is what makes operator<< send only the 16 bytes of
// words.
void TSTCPIPDeviceHeader::fillOwn(TSTCPIPDeviceHeader& header, TSYieldFunction yield, void* cookie,
                                  TSYieldPace* pace) {
    header.Version = TSVersion(kTSTCPIPVersionMajor, kTSTCPIPVersionMinor, kTSTCPIPVersionRevision);
    header.YieldFunction = yield;
    header.YieldCookie = cookie;
    header.YieldPace = pace;
    header.PayloadSize = 0;
}

void TSTCPIPWriteAll(TSEndPoint& endPoint, const void* data, std::size_t length, TSYieldFunction yield, void* cookie,
                     TSYieldPace& pace) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t count = endPoint.WriteWithYield(next, length, yield, cookie);
        if (count <= 0)
            TS_THROW("Unable to write to the TCPIP peer during connection set-up.", 35, 0);
        next += count;
        length -= std::size_t(count);
        // Asked only while bytes remain, so a transfer that has just completed is never reported
        // as backed out.
        if (length > 0 && pace.askIfDue(yield, cookie, nullptr) != 0)
            TS_THROW("Backing out of Write.", kTSDeviceCodeBackOut, 0);
    }
}

void TSTCPIPReadAll(TSEndPoint& endPoint, void* buffer, std::size_t length, TSYieldFunction yield, void* cookie,
                    TSYieldPace& pace) {
    char* next = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t count = endPoint.ReadWithYield(next, length, yield, cookie);
        if (count <= 0)
            TS_THROW("Read 0 bytes while attempting to read TCPIP device header.", 35, 0);
        next += count;
        length -= std::size_t(count);
        // A peer that drips its header is asked about between the pieces.
        if (length > 0 && pace.askIfDue(yield, cookie, nullptr) != 0)
            TS_THROW("Backing out of Read.", kTSDeviceCodeBackOut, 0);
    }
}

TSEndPoint& operator<<(TSEndPoint& endPoint, const TSTCPIPDeviceHeader& header) {
    // The fallback lives for the whole call, so the words and the payload share one pace even when
    // the header brings none.
    TSYieldPace ownPace{};
    TSYieldPace& pace = header.YieldPace != nullptr ? *header.YieldPace : ownPace;
    // One 16-byte write: the four words in this host's own order.
    std::uint32_t words[4] = {header.Version.majorNumber(), header.Version.minorNumber(),
                              header.Version.revisionNumber(), std::uint32_t(header.PayloadSize)};
    TSTCPIPWriteAll(endPoint, words, sizeof words, header.YieldFunction, header.YieldCookie, pace);
    if (header.PayloadSize > 0 && header.Payload != nullptr)
        TSTCPIPWriteAll(endPoint, header.Payload, std::size_t(header.PayloadSize), header.YieldFunction,
                        header.YieldCookie, pace);
    return endPoint;
}

TSEndPoint& operator>>(TSEndPoint& endPoint, TSTCPIPDeviceHeader& header) {
    TSYieldPace ownPace{};
    TSYieldPace& pace = header.YieldPace != nullptr ? *header.YieldPace : ownPace;
    std::uint32_t words[4];
    TSTCPIPReadAll(endPoint, words, sizeof words, header.YieldFunction, header.YieldCookie, pace);
    header.Version = TSVersion(words[0], words[1], words[2]);
    // The size is read as signed: 65536 is still accepted and 65537 throws, while 0xFFFFFFFF
    // becomes -1 and counts as no payload.
    std::int32_t size = std::int32_t(words[3]);
    if (size > kTSTCPIPMaxHeaderPayload)
        TS_THROW("TCPIP device header payload is too large.", 34, 0);
    if (size <= 0)
        return endPoint;
    // The old block is dropped and both fields are reset before anything below can throw;
    // otherwise the destructor would release the same block again.
    TSObject::releaseBlock(header.Payload);
    header.Payload = nullptr;
    header.PayloadSize = 0;
    char* payload = static_cast<char*>(TSObject::allocateBlock(std::size_t(size)));
    try {
        TSTCPIPReadAll(endPoint, payload, std::size_t(size), header.YieldFunction, header.YieldCookie, pace);
    } catch (...) {
        // The header does not own the new block until the read is complete, so a failed read has
        // to release it here.
        TSObject::releaseBlock(payload);
        throw;
    }
    header.Payload = payload;
    header.PayloadSize = size;
    return endPoint;
}

// Prints the payload's address, not its bytes: the cast keeps the stream from reading it as a C
// string, and the block carries no terminating zero.
std::ostream& operator<<(std::ostream& out, const TSTCPIPDeviceHeader& header) {
    out << "<TSTCPIPDeviceHeader><Version>" << header.Version.majorNumber() << "." << header.Version.minorNumber()
        << "." << header.Version.revisionNumber() << "</Version><Payload size=\"" << header.PayloadSize << "\">"
        << static_cast<const void*>(header.Payload) << "</Payload></TSTCPIPDeviceHeader>";
    return out;
}

namespace {

// A separator at the very end gives an empty piece: for "5000@" the start is 5, which equals the
// size.
TSString tail(const TSString& text, std::size_t from) { return from >= text.size() ? TSString() : text.substr(from); }

TSString between(const TSString& text, std::size_t from, std::size_t to) {
    if (from >= text.size() || to <= from)
        return TSString();
    return text.substr(from, to - from);
}

} // namespace

TSNameAndPorts TSNameAndPorts::parse(const TSString& name, const TSString& location) {
    TSNameAndPorts nap;
    if (!name.empty()) {
        std::size_t c = name.find(',');
        std::size_t a = name.find('@');
        // Without a comma there is no message port: "5000@hostA" gives a data port and a host,
        // "5000" only a data port.
        if (c == TSString::npos) {
            if (a != TSString::npos) {
                nap.Hostname = tail(name, a + 1);
                nap.DataPort = name.substr(0, a);
            } else {
                nap.DataPort = name;
            }
        } else if (a == TSString::npos) {
            nap.DataPort = name.substr(0, c);
            nap.MesgPort = tail(name, c + 1);
        } else {
            nap.Hostname = c < a ? tail(name, a + 1) : between(name, a + 1, c);
            nap.DataPort = name.substr(0, a);
            // The last '@' tells whether the message port has a host of its own. In
            // "5000@hostA,5001@hostA" the comma is at 10 and the '@' signs at 4 and 15, so the
            // port is characters 11 to 14, "5001", and the second host is dropped. In
            // "5000@hostA,5001" both searches find 4 and everything after the comma is the port.
            std::size_t z = name.rfind('@');
            if (z == a)
                nap.MesgPort = tail(name, c + 1);
            else
                nap.MesgPort = z < c ? tail(name, c + 1) : between(name, c + 1, z);
        }
    }
    if (!location.empty())
        nap.Hostname = location;
    return nap;
}

std::ostream& operator<<(std::ostream& out, const TSNameAndPorts& nap) {
    out << "<TSNameAndPorts><Hostname>" << nap.Hostname << "</Hostname><DataPort>" << nap.DataPort
        << "</DataPort><MesgPort>" << nap.MesgPort << "</MesgPort></TSNameAndPorts>";
    return out;
}

// The last character is cut off whatever it is. "msg_port=5001Y" has its '=' at 8 and its end at
// 13, leaving the four characters "5001"; "OKY" leaves "OK", and an empty reply stays empty.
TSString TSTCPIPOldReplyPort(const TSString& reply) {
    std::size_t end = reply.empty() ? 0 : reply.size() - 1;  // the final "Y"
    std::size_t equals = reply.find('=');
    if (equals != TSString::npos && equals < end)
        return reply.substr(equals + 1, end - equals - 1);
    return reply.substr(0, end);
}

bool TSTCPIPPortTextQ(const TSString& text) {
    // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros pass, as in
    // "00080"; "0" and "65536" fail the final range check.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned long port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + unsigned(c - '0');
    }
    return port >= 1 && port <= 65535;
}

bool TSTCPIPOldRequestWantsPort(const char* bytes, std::size_t length) {
    // The bytes need no terminating zero, since strnlen stops at length.
    TSString text(bytes, strnlen(bytes, length));
    if (text.find("need_msg_port") == TSString::npos)
        TS_THROW("TCPIP Preamble does not contain valid value.", 34, 0);
    // The search is case-sensitive and the keyword is all lower case, so it cannot supply the 'Y'
    // itself.
    return text.find('Y') != TSString::npos;
}

// Both connection words have four letters, so a 36-character UUID gives 3 + 36 + 12 + 4 = 55
// characters either way, matching kTSTCPIPPreambleLength. The length of uuidText is not checked
// here.
TSString TSTCPIPPreamble(const TSString& uuidText, bool data) {
    return "id=" + uuidText + " connection=" + (data ? "data" : "mesg");
}
