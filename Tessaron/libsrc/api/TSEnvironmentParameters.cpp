/*
 * Builds, compares and prints the record of settings an environment is made from. The default
 * constructor takes the memory hooks in force at that moment and leaves the rest to the member
 * initialisers; the two-number constructor runs it first, then either picks an API revision or
 * sets lastError. A bad pair does not throw, so whoever builds a record must look at lastError
 * before using it.
 */
#include "TSEnvironmentParameters.h"

#include "TSLinkErrors.h"

TSEnvironmentParameters::TSEnvironmentParameters()
    : alloc(TSGetMallocHook()), dealloc(TSGetFreeHook()) {}

TSEnvironmentParameters::TSEnvironmentParameters(std::uint64_t first, std::uint64_t second)
    : TSEnvironmentParameters() {
    std::uint64_t larger = first > second ? first : second;
    std::uint64_t smaller = first > second ? second : first;
    // The smaller number counts unless it is 0, in which case the larger one does. So (49, 25)
    // gives API revision 25, (0, 10) gives 10 and (3, 49) falls to 1, while (26, 49) and (10, 50)
    // set lastError and leave apiRevision at its default.
    std::uint64_t chosen = smaller != 0 ? smaller : larger;
    if (chosen >= 6 && chosen <= 25 && larger < 50)
        apiRevision = chosen;
    else if (chosen <= 5 && larger < 50)
        apiRevision = 1;
    else
        lastError = kTSErrorBadRevision;
}

bool TSEnvironmentParameters::operator==(const TSEnvironmentParameters& other) const {
    return magicValue == other.magicValue && revision == other.revision &&
           apiRevision == other.apiRevision && flags == other.flags && options == other.options &&
           alloc == other.alloc && dealloc == other.dealloc &&
           environmentCookie == other.environmentCookie &&
           textEncodingSet == other.textEncodingSet &&
           textEncodingSetGiven == other.textEncodingSetGiven &&
           signalDispositions == other.signalDispositions &&
           makeLinksThreadSafe == other.makeLinksThreadSafe;
}

std::ostream& TSEnvironmentParameters::Dump(std::ostream& out) const {
    // Holds the low eight bits of the set, highest first, plus the terminator: encodings 1 and 3
    // print as 00000101.
    char encodings[9];
    for (int bit = 7; bit >= 0; --bit)
        encodings[7 - bit] = (textEncodingSet >> bit) & 1 ? '1' : '0';
    encodings[8] = '\0';
    // The hooks print as 1 or 0 for set or null. The cast on makeLinksThreadSafe matters, because
    // a uint8_t would be streamed as a raw character.
    out << "<TSEnvironmentParameters>"
        << "<magicValue>" << magicValue << "</magicValue>"
        << "<revision>" << revision << "</revision>"
        << "<apiRevision>" << apiRevision << "</apiRevision>"
        << "<flags>" << flags << "</flags>"
        << "<lastError>" << lastError << "</lastError>"
        << "<options>" << options << "</options>"
        << "<alloc>" << (alloc != nullptr ? 1 : 0) << "</alloc>"
        << "<dealloc>" << (dealloc != nullptr ? 1 : 0) << "</dealloc>"
        << "<environmentCookie>" << environmentCookie << "</environmentCookie>"
        << "<textEncodingSet>" << encodings << "</textEncodingSet>"
        << "<signalDispositions>" << signalDispositions << "</signalDispositions>"
        << "<makeLinksThreadSafe>" << static_cast<int>(makeLinksThreadSafe)
        << "</makeLinksThreadSafe>"
        << "</TSEnvironmentParameters>";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSEnvironmentParameters& parameters) {
    return parameters.Dump(out);
}
