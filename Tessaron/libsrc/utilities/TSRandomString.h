#ifndef TSRANDOMSTRING_H
#define TSRANDOMSTRING_H

#include <cstdint>
#include <ostream>

#include "TSObject.h"
#include "TSString.h"

// Base of the random objects.  The numbers draw from the C library's rand(),
// shared with the rest of the process; the library seeds it once before main
// from the current time in microseconds, and the front end seeds it again.
class TSRandomObject : public TSObject {
public:
    ~TSRandomObject() override = default;

    // The next value of rand().
    static int randomInteger();
    // low + (high - low) * (r / 2147483647.0) for the next rand() value r,
    // truncated toward zero.  Example: randomIntegerInRange(10, 20) is 10..20,
    // and 20 only for r == RAND_MAX.
    static std::int64_t randomIntegerInRange(std::int64_t low, std::int64_t high);
};

// A random text over the name alphabet "23456789abcdefghijkmnpqrstuvwxyz"
// (no 0, 1, l, o: names people can read back).  These texts name links,
// segments, sync objects and record files in places every local user can
// write, so they come from the system's random source, not from rand():
// a name that follows from a seed (the process id and the time) can be
// taken by another user before we make it.  Drawing them leaves rand()'s
// sequence as it was for everything else that uses it.
// Example: TSRandomString(5).string() might be "k7x2q".
class TSRandomString : public TSRandomObject {
public:
    explicit TSRandomString(std::size_t length);
    ~TSRandomString() override = default;

    virtual const char* characters() const { return text.c_str(); }
    virtual const TSString& string() const { return text; }

    static const char* alphabet();

    friend std::ostream& operator<<(std::ostream& out, const TSRandomString& s);

private:
    TSString text;
};

#endif
