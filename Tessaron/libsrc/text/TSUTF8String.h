// TSUTF8String: the link library's owned text value, UTF-8 bytes with their
// byte length and character count. Made from text in any link encoding,
// converted into caller buffers, compared and ordered. A string never changes
// after construction, so holders share it across threads without a lock.
#ifndef TS_UTF8_STRING_H
#define TS_UTF8_STRING_H

#include <cstdint>
#include <ostream>

#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSString.h"

class TSUTF8String : public TSObject {
public:
    // Factories: each returns a new string in a new holder (count 1, owned,
    // no lock). Failures throw TSException (code 1) with the messages below.
    //
    // createFromCString / createFromBytes copy bytes without decoding: the
    // character count is the byte count. createFromUTF8 counts code points
    // and refuses malformed UTF-8. createFromUTF16 honours a leading
    // byte-order mark (none: big-endian); createFromUCS2 reads machine order
    // without mark handling; createFromUTF32 handles marks like UTF-16.
    // Example: auto s = TSUTF8String::createFromUTF8(bytes, n); s->lengthOfBytes
    static TSSmartPointer<TSUTF8String> createEmpty();
    static TSSmartPointer<TSUTF8String> createFromCString(const char *text);
    static TSSmartPointer<TSUTF8String> createFromBytes(const uint8_t *bytes, uint64_t count);
    static TSSmartPointer<TSUTF8String> createFromUTF8(const uint8_t *bytes, uint64_t count);
    static TSSmartPointer<TSUTF8String> createFromUCS2(const uint16_t *units, uint64_t count);
    static TSSmartPointer<TSUTF8String> createFromUTF16(const uint16_t *units, uint64_t count);
    static TSSmartPointer<TSUTF8String> createFromUTF32(const uint32_t *units, uint64_t count);

    // The empty string.
    TSUTF8String();
    // From a NUL-terminated string (no decoding).
    explicit TSUTF8String(const char *text);
    enum class Bytes { Raw, UTF8 };
    // From bytes: Raw counts bytes, UTF8 counts code points.
    TSUTF8String(const uint8_t *bytes, uint64_t count, Bytes kind);
    // From UTF-16 (mode 1) or UCS-2 (any other mode).
    TSUTF8String(const uint16_t *units, uint64_t count, int mode);
    // From UTF-32.
    TSUTF8String(const uint32_t *units, uint64_t count);
    TSUTF8String(const TSUTF8String &) = delete;
    TSUTF8String &operator=(const TSUTF8String &) = delete;
    ~TSUTF8String() override;

    // Space the text takes in other forms, in bytes; 0 for an empty string.
    // utf16ByteSize and utf32ByteSize include the leading byte-order mark
    // that convertToUTF16 / convertToUTF32 write. Throw for text that the
    // form cannot hold.
    uint64_t ucs2ByteSize() const;
    uint64_t utf16ByteSize() const;
    uint64_t utf32ByteSize() const;

    // False for an empty string.
    bool isASCII() const;
    bool isEightBit() const;
    // Every code point at most 0xFFFF (what UCS-2 can hold).
    bool isBasicPlane() const;

    // Conversions into caller buffers (capacity in units); throw when the
    // string is empty or the buffer too small. UTF-16 and UTF-32 start with
    // the mark 0xFEFF in machine order.
    void convertToUCS2(uint16_t *dest, uint64_t capacity) const;
    void convertToUTF16(uint16_t *dest, uint64_t capacity) const;
    void convertToUTF32(uint32_t *dest, uint64_t capacity) const;
    // Copies the bytes; the length must equal lengthOfBytes (else code 3).
    void copyBytes(uint8_t *dest, uint64_t length) const;
    // The text as a TSString; only for non-empty strings of code points 1-127.
    TSString convertToSTLString() const;

    bool isEqual(const TSUTF8String &other) const;
    std::ostream &dump(std::ostream &out) const;

    uint8_t *theBytes = nullptr;
    uint64_t lengthOfBytes = 0;
    uint64_t numberOfCharacters = 0;

private:
    void adoptCopy(const uint8_t *bytes, uint64_t count);
};

bool operator!=(const TSUTF8String &a, const TSUTF8String &b);
// Fewer bytes first, then unsigned bytes; orders the string-to-number tables.
bool operator<(const TSUTF8String &a, const TSUTF8String &b);
bool operator<(const TSSmartPointer<TSUTF8String> &a, const TSSmartPointer<TSUTF8String> &b);
std::ostream &operator<<(std::ostream &out, const TSUTF8String &s);

#endif
