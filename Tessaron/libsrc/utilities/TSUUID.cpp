#include "TSUUID.h"

#include "TSException.h"

TSUUID::TSUUID()
{
    uuid_generate(value);
}

TSUUID::TSUUID(const TSString& text)
{
    parse(text, value);
}

TSUUID::TSUUID(const TSUUID& other) : TSObject()
{
    uuid_copy(value, other.value);
}

TSUUID& TSUUID::operator=(const TSUUID& other)
{
    uuid_copy(value, other.value);
    return *this;
}

TSUUID& TSUUID::operator=(const TSString& text)
{
    uuid_t parsed;
    parse(text, parsed); // this UUID stays unchanged when the text is bad
    uuid_copy(value, parsed);
    return *this;
}

void TSUUID::parse(const TSString& text, uuid_t out)
{
    // The length check also keeps a text with an embedded NUL from passing on
    // its first 36 characters.
    if (text.size() != 36 || uuid_parse(text.c_str(), out) != 0)
        TS_THROW("Unable to convert string to UUID.", 4, 0);
}

TSString TSUUID::toString() const
{
    char text[37];
    uuid_unparse_lower(value, text);
    return TSString(text, 36);
}

bool TSUUID::operator==(const TSUUID& other) const
{
    return uuid_compare(value, other.value) == 0;
}

std::ostream& operator<<(std::ostream& out, const TSUUID& uuid)
{
    return out << uuid.toString();
}
