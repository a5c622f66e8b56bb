/*
 * Converts device parameters between the object and its packed text of zero-terminated fields. The
 * constructor walks the fields in the same order in which packedText writes them, so the two must
 * change together.
 */
#include "TSDeviceParameters.h"

#include <cstring>

namespace {

// The field that starts at `field`, and where the next one starts.
const char* takeField(const char* field, TSString& into) {
    // The returned pointer lies past the terminator, so it may be read only if another field
    // follows.
    std::size_t n = std::strlen(field);
    into.assign(field, n);
    return field + n + 1;
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

} // namespace

std::uint64_t TSDeviceParameters::parseNumber(const char* field) {
    if (field == nullptr)
        return 0;
    const char* p = field;
    while (isBlank(*p))
        ++p;
    if (*p == '+')
        ++p;
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        std::uint64_t digit = std::uint64_t(*p - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
        // gives exactly 2^64-1 and passes; digit 6 lowers the limit to 1844674407370955160 and
        // returns the maximum.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

TSDeviceParameters::TSDeviceParameters(const char* packed) {
    if (packed == nullptr)
        return;
    const char* p = takeField(packed, Protocol);
    Mode = parseNumber(p);
    // Skips the whole field, not just the digits read: "12x" gives 12 and the walk still lands on
    // Name.
    p += std::strlen(p) + 1;
    p = takeField(p, Name);
    p = takeField(p, Location);
    p = takeField(p, Authentication);
    Options = parseNumber(p);
}

TSString TSDeviceParameters::packedText() const {
    TSString text;
    auto field = [&text](const TSString& s) {
        text.append(s);
        text.push_back('\0');
    };
    auto number = [&text](std::uint64_t v) {
        char digits[24];
        int n = 0;
        // Digits come out lowest first, 120 as 0, 2, 1, and are appended backwards. Running at
        // least once makes zero "0"; the largest value needs 20 of the 24 places.
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0)
            text.push_back(digits[--n]);
        text.push_back('\0');
    };
    field(Protocol);
    number(Mode);
    field(Name);
    field(Location);
    field(Authentication);
    number(Options);
    return text;
}

std::ostream& operator<<(std::ostream& out, const TSDeviceParameters& p) {
    out << "<TSDeviceParameters>"
        << "<Protocol>" << p.Protocol << "</Protocol>"
        << "<Name>" << p.Name << "</Name>"
        << "<Location>" << p.Location << "</Location>"
        << "<Authentication>" << p.Authentication << "</Authentication>"
        << "<Mode>" << p.Mode << "</Mode>"
        << "<Options>" << p.Options << "</Options>"
        << "</TSDeviceParameters>";
    return out;
}
