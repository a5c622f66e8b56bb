#pragma once
// What a TCP/IP link exchanges outside its expression stream: the device
// header both ends swap after connecting (new and UUID models), the
// preambles, the 8-byte out-of-band messages, and the text form of a link
// name (data port, host, message port).

#include <cstdint>
#include <ostream>

#include "TSCallbackHandlers.h"
#include "TSDeviceParameters.h"
#include "TSEndPoint.h"
#include "TSObject.h"
#include "TSString.h"
#include "TSVersion.h"

struct TSYieldPace;

// The version every device sends in its header.
inline constexpr std::uint32_t kTSTCPIPVersionMajor = 3;
inline constexpr std::uint32_t kTSTCPIPVersionMinor = 0;
inline constexpr std::uint32_t kTSTCPIPVersionRevision = 0;
// A peer may announce a payload; anything larger than this is not a peer we
// can talk to and would make us allocate at its word.
inline constexpr std::int32_t kTSTCPIPMaxHeaderPayload = 64 * 1024;
// "id=" + 36 + " " + "connection=" + "data"/"mesg"
inline constexpr std::size_t kTSTCPIPPreambleLength = 55;
inline constexpr std::uint32_t kTSTCPIPCloseCode = 9;

class TSTCPIPDeviceHeader : public TSObject {
public:
    TSTCPIPDeviceHeader();
    TSTCPIPDeviceHeader(const TSTCPIPDeviceHeader&) = delete;
    TSTCPIPDeviceHeader& operator=(const TSTCPIPDeviceHeader&) = delete;
    ~TSTCPIPDeviceHeader() override;

    // The header a device sends: 3.0.0, no payload.
    static void fillOwn(TSTCPIPDeviceHeader& header, TSYieldFunction yield, void* cookie,
                        TSYieldPace* pace = nullptr);

    TSVersion Version{0, 0, 0};
    void* YieldCookie = nullptr;
    TSYieldFunction YieldFunction = nullptr;
    // The device's pace of its yield function's asks; none: the header's
    // reads and writes pace themselves.
    TSYieldPace* YieldPace = nullptr;
    std::int32_t PayloadSize = 0;
    char* Payload = nullptr;
};

// Both throw on a connection that ends before the header is complete
// (code 35) and, on reading, on a payload over kTSTCPIPMaxHeaderPayload (34).
TSEndPoint& operator<<(TSEndPoint& endPoint, const TSTCPIPDeviceHeader& header);
TSEndPoint& operator>>(TSEndPoint& endPoint, TSTCPIPDeviceHeader& header);
std::ostream& operator<<(std::ostream& out, const TSTCPIPDeviceHeader& header);

// Writes or reads exactly `length` bytes, waiting with the yield function,
// which is also asked between pieces when the device's pace says it is due
// (at most every 50 ms; a non-zero answer throws code 9); a closed
// connection or a failed write throws code 35.
void TSTCPIPWriteAll(TSEndPoint& endPoint, const void* data, std::size_t length, TSYieldFunction yield, void* cookie,
                     TSYieldPace& pace);
void TSTCPIPReadAll(TSEndPoint& endPoint, void* buffer, std::size_t length, TSYieldFunction yield, void* cookie,
                    TSYieldPace& pace);

class TSNameAndPorts : public TSObject {
public:
    TSNameAndPorts() = default;
    TSNameAndPorts(const TSNameAndPorts&) = default;
    TSNameAndPorts& operator=(const TSNameAndPorts&) = default;
    ~TSNameAndPorts() override = default;

    // "5000@hostA,5001@hostA" and its shorter forms; a non-empty location
    // replaces the host. Nothing validates the pieces.
    static TSNameAndPorts parse(const TSString& name, const TSString& location);

    TSString Hostname;
    TSString DataPort;
    TSString MesgPort;
};

std::ostream& operator<<(std::ostream& out, const TSNameAndPorts& nap);

// The old-model reply ("msg_port=5001Y" or "OKY", final "Y" included): the
// port text, or what precedes the final "Y" when there is no "=".
TSString TSTCPIPOldReplyPort(const TSString& reply);
// A port a reply may name: decimal digits only, 1 to 65535.
bool TSTCPIPPortTextQ(const TSString& text);

// The old-model request a listener reads first: the 14 bytes
// "need_msg_port" and "Y" (send me the message port) or "N", read as text
// up to a zero byte. True when the peer asks for the port; throws "TCPIP
// Preamble does not contain valid value." (code 34) for anything else.
bool TSTCPIPOldRequestWantsPort(const char* bytes, std::size_t length);

// The UUID preamble of one connection.
TSString TSTCPIPPreamble(const TSString& uuidText, bool data);
