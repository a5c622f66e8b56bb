#pragma once
// TSDeviceParameters: what a device is to be made from — protocol, link name,
// location, authentication, link mode and link options, plus, for links on
// connections accepted elsewhere, the network end points to take over.
//
// It crosses a world's interface function either as this object (request 3)
// or as the packed text: six fields, each ended by one zero byte, in the order
// Protocol, Mode (decimal), Name, Location, Authentication, Options (decimal).
// End points never travel in the packed text.

#include <cstdint>
#include <ostream>

#include "TSObject.h"
#include "TSString.h"

class TSDeviceParameters : public TSObject {
public:
    // Four empty texts, Mode and Options 0, no end points.
    TSDeviceParameters() = default;
    // From a packed text holding all six fields; null gives the defaults.
    // Numbers are decimal digits after optional white space and '+'; anything
    // else ends the number, and a field without leading digits (a sign '-'
    // included) gives 0; a value past 2^64-1 stays at 2^64-1.
    // Example: TSDeviceParameters p("IntraProcess\0" "2\0" "\0" "\0" "\0" "0");
    explicit TSDeviceParameters(const char* packed);
    TSDeviceParameters(const TSDeviceParameters&) = default;
    TSDeviceParameters& operator=(const TSDeviceParameters&) = default;
    ~TSDeviceParameters() override = default;

    // The packed text of these parameters (the end points are left out);
    // its size() counts every byte, the six terminating zeros included.
    TSString packedText() const;

    // Reads a decimal field of the packed text as described above.
    static std::uint64_t parseNumber(const char* field);

    TSString Protocol;
    TSString Name;
    TSString Location;
    TSString Authentication;
    std::uint64_t Mode = 0;
    std::uint64_t Options = 0;
    // Element 0 the data end point, element 1 the message end point; not owned.
    TSVector<void*> EndPoints;
};

// Link mode bits.
enum : std::uint64_t {
    kTSLinkModeLoopback = 1,
    kTSLinkModeListen = 2,
    kTSLinkModeConnect = 4,
    kTSLinkModeLaunch = 8,
    kTSLinkModeParentConnect = 16,
    kTSLinkModeRead = 32,
    kTSLinkModeWrite = 64,
    kTSLinkModeServer = 128,
};

// <TSDeviceParameters><Protocol>..</Protocol>...<Options>..</Options></TSDeviceParameters>
std::ostream& operator<<(std::ostream& out, const TSDeviceParameters& parameters);
