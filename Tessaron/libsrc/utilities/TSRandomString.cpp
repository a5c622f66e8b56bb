#include "TSRandomString.h"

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
    for (std::size_t i = 0; i < length; ++i)
        text += kAlphabet[::rand() & 31];
}

std::ostream& operator<<(std::ostream& out, const TSRandomString& s)
{
    return out << "<TSRandomString><text>" << s.text << "</text></TSRandomString>";
}
