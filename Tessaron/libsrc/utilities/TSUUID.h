#ifndef TSUUID_H
#define TSUUID_H

#include <uuid/uuid.h>

#include <ostream>

#include "TSObject.h"
#include "TSString.h"

// A 16-byte UUID made, parsed and printed by libuuid.  The text form is the
// 36-character lower-case form peers read on the wire.
//
// Example:
//   TSUUID id;                              // fresh, random
//   TSUUID same(id.toString());             // parses it back
//   assert(same == id);
class TSUUID : public TSObject {
public:
    TSUUID();
    // Errors: "Unable to convert string to UUID." (code 4) for anything but
    // the 36-character hyphenated form.
    explicit TSUUID(const TSString& text);
    TSUUID(const TSUUID& other);
    TSUUID& operator=(const TSUUID& other);
    TSUUID& operator=(const TSString& text);
    ~TSUUID() override = default;

    TSString toString() const;
    const unsigned char* bytes() const { return value; }

    bool operator==(const TSUUID& other) const;
    bool operator!=(const TSUUID& other) const { return !(*this == other); }

private:
    static void parse(const TSString& text, uuid_t out);

    uuid_t value;
};

std::ostream& operator<<(std::ostream& out, const TSUUID& uuid);

#endif
