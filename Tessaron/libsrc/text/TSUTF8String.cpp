/*
 * Builds text values that hold UTF-8 bytes with a byte length and a character count, and turns
 * them back into other forms. Each factory goes through make to a constructor, which checks the
 * length, validates or converts the input with the TSUnicode functions where the form calls for
 * it, and stores the bytes last. The size methods and the convertTo methods pair up: a caller asks
 * for the bytes needed, allocates, then converts. An empty value keeps a null byte pointer, so the
 * length is tested before the bytes are used. Refused input ends in TS_THROW, not in a half-filled
 * value.
 */
#include "TSUTF8String.h"

#include <cstring>
#include <memory>

#include "TSException.h"
#include "TSUnicode.h"

namespace {

// Lengths beyond what the counters accept are refused up front, so every
// size computed below stays within 64 bits.
void checkCount(uint64_t count) {
    if (count > uint64_t(TSMaxUnicodeTextLength)) TS_THROW("length argument contains invalid value.", 3, 0);
}

template <class... Args>
TSSmartPointer<TSUTF8String> make(Args... args) {
    // A throwing constructor frees the object; a holder that cannot be made
    // deletes the object it was handed before the failure passes on.
    return TSSmartPointer<TSUTF8String>(new TSUTF8String(args...));
}

}  // namespace

TSSmartPointer<TSUTF8String> TSUTF8String::createEmpty() { return make(); }
TSSmartPointer<TSUTF8String> TSUTF8String::createFromCString(const char *text) { return make(text); }
TSSmartPointer<TSUTF8String> TSUTF8String::createFromBytes(const uint8_t *bytes, uint64_t count) {
    return make(bytes, count, Bytes::Raw);
}
TSSmartPointer<TSUTF8String> TSUTF8String::createFromUTF8(const uint8_t *bytes, uint64_t count) {
    return make(bytes, count, Bytes::UTF8);
}
TSSmartPointer<TSUTF8String> TSUTF8String::createFromUCS2(const uint16_t *units, uint64_t count) {
    return make(units, count, 0);
}
TSSmartPointer<TSUTF8String> TSUTF8String::createFromUTF16(const uint16_t *units, uint64_t count) {
    return make(units, count, 1);
}
TSSmartPointer<TSUTF8String> TSUTF8String::createFromUTF32(const uint32_t *units, uint64_t count) {
    return make(units, count);
}

TSUTF8String::TSUTF8String() = default;

TSUTF8String::TSUTF8String(const char *text) {
    if (!text || !*text) return;
    uint64_t n = std::strlen(text);
    checkCount(n);
    adoptCopy(reinterpret_cast<const uint8_t *>(text), n);
    // Bytes are counted, not code points, so the two bytes C3 A9 give 2 characters here but 1
    // through createFromUTF8.
    numberOfCharacters = n;
}

TSUTF8String::TSUTF8String(const uint8_t *bytes, uint64_t count, Bytes kind) {
    // Null or zero-length input leaves the fields at their defaults: a null pointer and both
    // counts 0.
    if (!bytes || count == 0) return;
    checkCount(count);
    if (kind == Bytes::Raw) {
        adoptCopy(bytes, count);
        numberOfCharacters = count;
        return;
    }
    // Counting also validates, and it comes before the copy: a throw at this point has nothing to
    // free, which matters because the destructor does not run for an object whose constructor
    // throws.
    int64_t chars = 0;
    if (TSCountUnicodePointsInUTF8String(bytes, int64_t(count), &chars) != 1)
        TS_THROW("Unknown error in TSCountUnicodePointsInUTF8String.", 1, 0);
    adoptCopy(bytes, count);
    numberOfCharacters = uint64_t(chars);
}

TSUTF8String::TSUTF8String(const uint16_t *units, uint64_t count, int mode) {
    if (!units || count == 0) return;
    checkCount(count);
    int64_t size = 0;
    if (mode == 1) {
        // Order 1 means swapped units. It covers a leading FE FF as well as text without a mark,
        // so both are read big-endian; a leading FF FE gives 0.
        int order = TSUTF16LacksNativeBOM(units) ? 1 : 0;
        bool mark = TSUTF16HasBOM(units);
        // A mark alone is an empty text. Without this return its size of 0 would reach the throw
        // further down.
        if (mark && count == 1) return;
        int skip = mark ? 1 : 0;
        // The counter knows nothing of marks, so the mark is stepped over here. The converter
        // below gets the whole text, since it takes the order from the mark itself. FF FE 41 00 is
        // counted from its second unit and gives 1 byte.
        if (TSCountUTF8SizeOfUTF16String(units + skip, int64_t(count) - skip, &size, order) != 1)
            TS_THROW("Unknown error in TSCountUTF8SizeOfUTF16String.", 1, 0);
    } else if (TSCountUTF8SizeofUCS2String(units, int64_t(count), &size) != 1) {
        TS_THROW("Unknown error in TSCountUTF8SizeofUCS2String.", 1, 0);
    }
    if (size == 0) {
        // Only a lone low surrogate counts as no bytes at all: still an error.
        TS_THROW(mode == 1 ? "Unicode conversion error in UTF-16 constructor."
                           : "Unicode conversion error in UCS2 constructor.",
                 1, 0);
    }
    // The holder frees the buffer when one of the later checks throws; release hands it to
    // theBytes after the last of them.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(size)]);
    int64_t written = 0;
    int r = mode == 1 ? TSConvertUTF16StringToUTF8String(units, int64_t(count), bytes.get(), size, &written)
                      : TSConvertUCS2StringToUTF8String(units, int64_t(count), bytes.get(), size, &written);
    // A lone surrogate makes the conversion fail or fall short of the size.
    if (r != 1 || written != size)
        TS_THROW(mode == 1 ? "Unicode conversion error in UTF-16 constructor."
                           : "Unicode conversion error in UCS2 constructor.",
                 1, 0);
    // Characters are counted in the finished UTF-8, so a surrogate pair is one character: D83D
    // DE00 gives 4 bytes and a count of 1.
    int64_t chars = 0;
    if (TSCountUnicodePointsInUTF8String(bytes.get(), size, &chars) != 1)
        TS_THROW("Error counting unicode points from TSCountUnicodePointsInUTF8String.", 1, 0);
    theBytes = bytes.release();
    lengthOfBytes = uint64_t(size);
    numberOfCharacters = uint64_t(chars);
}

TSUTF8String::TSUTF8String(const uint32_t *units, uint64_t count) {
    if (!units || count == 0) return;
    checkCount(count);
    int order = TSUTF32LacksNativeBOM(units) ? 1 : 0;
    bool mark = TSUTF32HasBOM(units);
    if (mark && count == 1) return;
    int skip = mark ? 1 : 0;
    int64_t size = 0;
    // A surrogate or a value above 0x10FFFF already fails in this count, before anything is
    // allocated.
    if (TSCountUTF8SizeOfUTF32String(units + skip, int64_t(count) - skip, &size, order) != 1)
        TS_THROW("Unknown error in TSCountUTF8SizeOfUTF32String.", 1, 0);
    if (size == 0) return;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(size)]);
    int64_t written = 0;
    if (TSConvertUTF32StringToUTF8String(units, int64_t(count), bytes.get(), size, &written) != 1 || written != size)
        TS_THROW("Unicode conversion error in UTF-32 constructor.", 1, 0);
    int64_t chars = 0;
    if (TSCountUnicodePointsInUTF8String(bytes.get(), size, &chars) != 1)
        TS_THROW("Error counting unicode theBytes from TSCountUnicodePointsInUTF8String.", 1, 0);
    theBytes = bytes.release();
    lengthOfBytes = uint64_t(size);
    numberOfCharacters = uint64_t(chars);
}

TSUTF8String::~TSUTF8String() { delete[] theBytes; }

void TSUTF8String::adoptCopy(const uint8_t *bytes, uint64_t count) {
    // The old pointer is overwritten without being freed, so this belongs in a constructor that
    // has no bytes yet. Nothing after the allocation throws, so the array cannot be lost on the
    // way out.
    theBytes = new uint8_t[size_t(count)];
    std::memcpy(theBytes, bytes, size_t(count));
    lengthOfBytes = count;
}

uint64_t TSUTF8String::ucs2ByteSize() const {
    // The counter refuses a null pointer, so an empty value has to leave here or it would throw.
    if (lengthOfBytes == 0) return 0;
    int64_t units = 0;
    int r = TSCountUCS2SizeOfUTF8String(theBytes, int64_t(lengthOfBytes), &units);
    // The result -1 is kept apart from other failures: it stands for a four-byte character, which
    // a single 16-bit unit cannot hold.
    if (r == -1) TS_THROW("UTF-8 string contains codes that will not convert to UCS2.", 1, 0);
    if (r != 1) TS_THROW("Unrecognized character sequence in UTF-8 string.", 1, 0);
    return uint64_t(units) * 2;
}

uint64_t TSUTF8String::utf16ByteSize() const {
    if (lengthOfBytes == 0) return 0;
    int64_t units = 0;
    if (TSCountUTF16SizeOfUTF8String(theBytes, int64_t(lengthOfBytes), &units) != 1)
        TS_THROW("Unicode encoding error in TSCountUTF16SizeOfUTF8String.", 1, 0);
    // One unit more for the mark: "A" gives (1 + 1) * 2 = 4 bytes.
    return (uint64_t(units) + 1) * 2;
}

uint64_t TSUTF8String::utf32ByteSize() const {
    if (lengthOfBytes == 0) return 0;
    int64_t points = 0;
    if (TSCountUnicodePointsInUTF8String(theBytes, int64_t(lengthOfBytes), &points) != 1)
        TS_THROW("Unicode encoding error in TSCountUnicodePointsInUTF8String.", 1, 0);
    // One unit more for the mark: "A" gives (1 + 1) * 4 = 8 bytes. The count used here is the
    // strict one, so a value made from raw bytes that are not well-formed UTF-8 throws.
    return (uint64_t(points) + 1) * 4;
}

bool TSUTF8String::isASCII() const {
    return lengthOfBytes != 0 && TSUTF8StringIsASCII(theBytes, int64_t(lengthOfBytes));
}
bool TSUTF8String::isEightBit() const {
    return lengthOfBytes != 0 && TSUTF8StringIsEightBit(theBytes, int64_t(lengthOfBytes));
}
bool TSUTF8String::isBasicPlane() const {
    return lengthOfBytes != 0 && TSUTF8StringIsBasicPlane(theBytes, int64_t(lengthOfBytes));
}

void TSUTF8String::convertToUCS2(uint16_t *dest, uint64_t capacity) const {
    // An empty value passes a null pointer and length 0, which the converter answers with 0; a
    // short buffer or a four-byte character gives -1. Both end in the throw, and units written
    // before the failure stay in dest.
    if (capacity > uint64_t(TSMaxUnicodeTextLength) ||
        TSConvertUTF8StringToUCS2String(theBytes, int64_t(lengthOfBytes), dest, int64_t(capacity)) <= 0)
        TS_THROW("Conversion error in TSConvertUTF8StringToUCS2String.", 1, 0);
}

void TSUTF8String::convertToUTF16(uint16_t *dest, uint64_t capacity) const {
    // The capacity must include the mark. For well-formed text, utf16ByteSize() / 2 units are
    // exactly enough.
    if (capacity > uint64_t(TSMaxUnicodeTextLength) ||
        TSConvertUTF8StringToUTF16String(theBytes, int64_t(lengthOfBytes), dest, int64_t(capacity)) <= 0)
        TS_THROW("Conversion error in TSConvertUTF8StringToUTF16String.", 1, 0);
}

void TSUTF8String::convertToUTF32(uint32_t *dest, uint64_t capacity) const {
    if (capacity > uint64_t(TSMaxUnicodeTextLength) ||
        TSConvertUTF8StringToUTF32String(theBytes, int64_t(lengthOfBytes), dest, int64_t(capacity)) <= 0)
        TS_THROW("Conversion error in TSConvertUTF8StringToUTF32String.", 1, 0);
}

void TSUTF8String::copyBytes(uint8_t *dest, uint64_t length) const {
    // The length must match exactly, so a buffer size that is merely large enough is refused too.
    if (length != lengthOfBytes) TS_THROW("length argument contains invalid value.", 3, 0);
    if (length) std::memcpy(dest, theBytes, size_t(length));
}

TSString TSUTF8String::convertToSTLString() const {
    // isASCII is also false for an empty value and for text containing a zero byte, so both throw
    // here.
    if (!isASCII()) TS_THROW("convertToSTLString cannot convert to ASCII encoding.", 1, 0);
    return TSString(reinterpret_cast<const char *>(theBytes), size_t(lengthOfBytes));
}

bool TSUTF8String::isEqual(const TSUTF8String &other) const {
    if (this == &other) return true;
    // The character count takes part: C3 A9 made from raw bytes counts 2, made as UTF-8 it counts
    // 1, and the two are unequal. Two empty values compare equal without memcmp seeing their null
    // pointers.
    return lengthOfBytes == other.lengthOfBytes && numberOfCharacters == other.numberOfCharacters &&
           (lengthOfBytes == 0 || std::memcmp(theBytes, other.theBytes, size_t(lengthOfBytes)) == 0);
}

std::ostream &TSUTF8String::dump(std::ostream &out) const {
    out << "<TSUTF8String><theBytes>";
    // The bytes go out as they are, with no escaping of zero bytes or angle brackets.
    if (lengthOfBytes) out.write(reinterpret_cast<const char *>(theBytes), std::streamsize(lengthOfBytes));
    out << "</theBytes><lengthOfBytes>" << lengthOfBytes << "</lengthOfBytes><numberOfCharacters>"
        << numberOfCharacters << "</numberOfCharacters></TSUTF8String>";
    return out;
}

bool operator!=(const TSUTF8String &a, const TSUTF8String &b) { return !a.isEqual(b); }

bool operator<(const TSUTF8String &a, const TSUTF8String &b) {
    // Length decides first, so "b" sorts before "ab" and the order is not alphabetical. The
    // character count is ignored, so a raw and a decoded value with the same bytes rank as
    // equivalent here although isEqual tells them apart.
    if (a.lengthOfBytes != b.lengthOfBytes) return a.lengthOfBytes < b.lengthOfBytes;
    if (a.lengthOfBytes == 0) return false;
    return std::memcmp(a.theBytes, b.theBytes, size_t(a.lengthOfBytes)) < 0;
}

bool operator<(const TSSmartPointer<TSUTF8String> &a, const TSSmartPointer<TSUTF8String> &b) {
    // An empty holder sorts before a filled one and two empty holders are equivalent. That keeps
    // the order strict for sets and maps and avoids reading through a null holder.
    if (!a || !b) return !a && b;
    return *a < *b;
}

std::ostream &operator<<(std::ostream &out, const TSUTF8String &s) { return s.dump(out); }
