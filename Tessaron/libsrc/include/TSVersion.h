#pragma once
// TSVersion: a three-part version number held by value.

#include <cstdint>
#include <ostream>

#include "TSObject.h"

class TSVersion : public TSObject {
public:
    TSVersion(std::uint32_t majorValue, std::uint32_t minorValue, std::uint32_t revisionValue)
        : major_(majorValue), minor_(minorValue), revision_(revisionValue) {}
    TSVersion(const TSVersion&) = default;
    TSVersion& operator=(const TSVersion&) = default;
    ~TSVersion() override = default;

    std::uint32_t majorNumber() const { return major_; }
    std::uint32_t minorNumber() const { return minor_; }
    std::uint32_t revisionNumber() const { return revision_; }

    bool operator==(const TSVersion& other) const {
        return major_ == other.major_ && minor_ == other.minor_ && revision_ == other.revision_;
    }

private:
    std::uint32_t major_;
    std::uint32_t minor_;
    std::uint32_t revision_;
};

// "1.0.0"
std::ostream& operator<<(std::ostream& out, const TSVersion& version);

// The version of the in-process transport (1.0.0) and of the TCP/IP transport
// (3.0.0, which also travels in its device header).
const TSVersion& TSIntraProcessVersion();
const TSVersion& TSTCPIPVersion();
