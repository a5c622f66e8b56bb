#include "TSRandomString.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "TSException.h"
#include "TSTime.h"

namespace {

constexpr char kAlphabet[] = "23456789abcdefghijkmnpqrstuvwxyz";
static_assert(sizeof(kAlphabet) - 1 == 32, "the random alphabet is indexed by five bits");

// Seeds rand() before main, so generated names differ between runs even in a
// program that never seeds it itself.
struct RandomSeeder {
    RandomSeeder()
    {
        unsigned int seed;
        try {
            seed = static_cast<unsigned int>(TSTime().inMicroseconds());
        } catch (const TSException&) {
            seed = static_cast<unsigned int>(::time(nullptr)); // no clock of day: the seconds will do
        }
        ::srand(seed);
    }
};

const RandomSeeder randomSeeder;

// Fills the buffer from the system's random source.  getrandom blocks only
// until the pool is first ready, early in boot; a system without it still
// has /dev/urandom.  False when neither gave every byte.
bool systemRandomBytes(unsigned char* buffer, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length) {
        ssize_t got = ::getrandom(buffer + filled, length - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    if (filled == length)
        return true;
    int descriptor = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return false;
    while (filled < length) {
        ssize_t got = ::read(descriptor, buffer + filled, length - filled);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(descriptor);
    return filled == length;
}

} // namespace

int TSRandomObject::randomInteger()
{
    return ::rand();
}

std::int64_t TSRandomObject::randomIntegerInRange(std::int64_t low, std::int64_t high)
{
    double r = static_cast<double>(::rand());
    // In double precision throughout: high - low may not fit in 64 bits.
    double value = static_cast<double>(low) + (static_cast<double>(high) - static_cast<double>(low)) * (r / 2147483647.0);
    // Rounding near the ends of the 64-bit range must not make the
    // conversion undefined.
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

const char* TSRandomString::alphabet()
{
    return kAlphabet;
}

TSRandomString::TSRandomString(std::size_t length)
{
    text.reserve(length);
    unsigned char bytes[64];
    while (text.size() < length) {
        std::size_t part = std::min(length - text.size(), sizeof bytes);
        if (!systemRandomBytes(bytes, part)) {
            // No random source at all (no getrandom, no /dev/urandom): the C
            // generator still gives a name, as it did before there was one.
            for (std::size_t i = 0; i < part; ++i)
                bytes[i] = static_cast<unsigned char>(::rand());
        }
        for (std::size_t i = 0; i < part; ++i)
            text += kAlphabet[bytes[i] & 31];
    }
}

std::ostream& operator<<(std::ostream& out, const TSRandomString& s)
{
    return out << "<TSRandomString><text>" << s.text << "</text></TSRandomString>";
}
