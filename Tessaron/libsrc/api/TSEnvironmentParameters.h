#pragma once
// TSEnvironmentParameters: what an environment is made from. A record whose
// magic value differs from the library's is invalid; lastError keeps the
// first reason a record cannot be used, so a caller can set every parameter
// and check once.

#include <cstdint>
#include <ostream>

#include "TSMemoryHooks.h"
#include "TSObject.h"
#include "TSSignalHandler.h"

class TSEnvironmentParameters : public TSObject {
public:
    static constexpr std::uint64_t kMagic = 0xfeedac0f;
    static constexpr std::uint64_t kRevision = 49;
    static constexpr std::uint64_t kApiRevision = 25;

    // Defaults: current hooks, every signal, revision 49, API revision 25.
    TSEnvironmentParameters();
    // The checked construction from two revision numbers (either order).
    TSEnvironmentParameters(std::uint64_t first, std::uint64_t second);
    TSEnvironmentParameters(const TSEnvironmentParameters&) = default;
    TSEnvironmentParameters& operator=(const TSEnvironmentParameters&) = default;
    ~TSEnvironmentParameters() override = default;

    bool valid() const { return magicValue == kMagic; }
    // Every field but lastError.
    bool operator==(const TSEnvironmentParameters& other) const;
    std::ostream& Dump(std::ostream& out) const;

    std::uint64_t magicValue = kMagic;
    std::uint64_t revision = kRevision;
    std::uint64_t apiRevision = kApiRevision;
    std::uint64_t flags = 0;
    std::int32_t lastError = 0;
    std::uint64_t options = 0;
    TSMallocFunction alloc = nullptr;
    TSFreeFunction dealloc = nullptr;
    std::uint64_t environmentCookie = 0;
    std::uint64_t textEncodingSet = 0;
    std::uint8_t textEncodingSetGiven = 0;
    TSSignalHandlerDispositionSet signalDispositions;
    std::uint8_t makeLinksThreadSafe = 0;
};

std::ostream& operator<<(std::ostream& out, const TSEnvironmentParameters& parameters);
