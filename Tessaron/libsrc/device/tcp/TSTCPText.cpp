/*
 * Copies and splits short C strings in fixed fields, without allocating or keeping state between
 * calls. The splitter joins name and location in a local buffer and leaves the bounds checks of
 * its copies to ts_copy_text, turning a 0 from it into its own error code.
 */
#include "TSTCPText.h"

#include <climits>
#include <cstdint>
#include <cstring>


namespace {

// The joined link name of the legacy TCP device lives in a 133-byte buffer.
constexpr std::size_t kJoinedNameSize = 133;


} // namespace

extern "C" int ts_copy_text(char* field, std::size_t capacity, const char* text)
{
    if (field == nullptr || capacity == 0) return 0;
    if (text == nullptr) {
        field[0] = '\0';
        return 0;
    }
    // The scan reads at most `capacity` bytes. A length equal to capacity leaves no room for the
    // NUL: "abcd" into 4 bytes is refused.
    std::size_t length = strnlen(text, capacity);
    if (length >= capacity) {
        field[0] = '\0';
        return 0;
    }
    std::memcpy(field, text, length + 1);
    return 1;
}

extern "C" const char* ts_find_text(const char* text, const char* needle)
{
    if (text == nullptr || needle == nullptr) return nullptr;
    return std::strstr(text, needle);
}

extern "C" int ts_tcp_split_link_name(const char* name, const char* location, char* port, std::size_t portCapacity,
                                      char* host, std::size_t hostCapacity)
{
    constexpr int kMalformedName = 42, kBadHost = 43;
    if (port == nullptr || host == nullptr || portCapacity == 0 || hostCapacity == 0) return kMalformedName;
    port[0] = '\0';
    host[0] = '\0';
    char joined[kJoinedNameSize];
    if (ts_copy_text(joined, sizeof joined, name != nullptr ? name : "") == 0) return kMalformedName;
    if (location != nullptr && location[0] != '\0') {
        std::size_t used = std::strlen(joined);
        if (used + 1 >= sizeof joined) return kMalformedName;
        // This overwrites the NUL of the joined text; the copy on the next line ends it again.
        joined[used] = '@';
        if (ts_copy_text(joined + used + 1, sizeof joined - used - 1, location) == 0) return kMalformedName;
    }
    char* at = std::strrchr(joined, '@');
    if (at != nullptr) {
        *at = '\0';
        // When the host does not fit, the port field is still "".
        if (ts_copy_text(host, hostCapacity, at + 1) == 0) return kBadHost;
    }
    return ts_copy_text(port, portCapacity, joined) == 1 ? 0 : kMalformedName;
}
