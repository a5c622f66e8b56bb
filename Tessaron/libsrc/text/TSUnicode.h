// Code units of Unicode text: encoding and decoding one character, partial
// characters, byte-order marks, counts, whole-string conversions, comparison
// and search over UTF-8, UTF-16, UCS-2 and UTF-32.
//
// Every function is stateless and allocation free. Results are 1 for success
// unless a function says otherwise; a null required argument gives 0.
// Lengths are counts of units (bytes for UTF-8, 16-bit units for UTF-16 and
// UCS-2, 32-bit units for UTF-32). UTF-16 and UTF-32 text may sit at any
// address: units are loaded byte-wise.
//
// Byte-order arguments: 0 machine order, 1 byte-swapped, 2 refused.
#ifndef TS_UNICODE_H
#define TS_UNICODE_H

#include <cstddef>
#include <cstdint>

// Longest text any function here accepts, in units; longer lengths fail like
// a null argument, so every size sum below stays far from overflow.
inline constexpr int64_t TSMaxUnicodeTextLength = int64_t(1) << 40;

// Encoding forms of a TSCodeUnits record and of the compare/search `kind`.
enum : int16_t { TSFormUTF8 = 1, TSFormUTF16 = 2, TSFormUTF32 = 3 };

// The units of one character being assembled.
struct TSCodeUnits {
    uint8_t units[4];  // four UTF-8 bytes, two UTF-16 units or one UTF-32 unit
    int16_t form;
    int32_t count;

    uint16_t unit16(int i) const;
    void setUnit16(int i, uint16_t u);
    uint32_t unit32() const;

    // -1 for no record, 1 when the character is complete, else 0.
    static int isComplete(const TSCodeUnits *record);
    // Whether the byte may follow the UTF-8 bytes held (strict UTF-8).
    static bool acceptsUTF8Byte(const TSCodeUnits *record, uint8_t byte);
    // UTF-16 record of 1 or 2 units to UTF-8; capacity at least 4. A
    // surrogate unit alone, or two units that are not high then low, give 0.
    static int toUTF8(const TSCodeUnits *record, int unitCount, uint8_t *out, int *capacityInCountOut);
    // 1-3 UTF-8 bytes to one unit; -1 for 4 bytes; 0 for other counts.
    static int utf8ToUCS2(const TSCodeUnits *record, int byteCount, uint16_t *out);
    // 1-3 bytes give one unit, 4 bytes a pair; capacity at least 2.
    static int utf8ToUTF16(const TSCodeUnits *record, int byteCount, uint16_t *out, int *capacityInCountOut);
    // count 1: the unit; count 2: the pair's code point; 0xFFFFFFFF when the
    // two units are not a high then a low surrogate; other counts 0.
    static uint32_t utf16ToCodePoint(const TSCodeUnits *record, int unitCount);
    // The code point of the pair held; 0xFFFFFFFF when it is no pair.
    static uint32_t pairToCodePoint(const TSCodeUnits *record);
};

// Lead bytes and surrogates.
int TSUTF8SequenceLength(uint8_t byte);
int TSUTF8SequenceLengthStrict(uint8_t byte);
bool TSIsUTF8LeadByte(uint8_t byte);
bool TSIsUTF8ContinuationByte(uint8_t byte);
bool TSIsLowSurrogate(uint16_t unit);
bool TSIsNotLowSurrogate(uint16_t unit);
bool TSIsHighSurrogate(uint16_t unit);

// One character, encoding.
int ts_utf8_encode(uint32_t codePoint, uint8_t *out, int *countOut);
int TSEncodeUTF8(uint32_t codePoint, uint8_t *out, int *capacityInCountOut);
int TSEncodeUCS2UnitAsUTF8(uint16_t unit, uint8_t *out, int *capacityInCountOut);
int TSEncodeUTF16(uint32_t codePoint, uint16_t *out, int *capacityInCountOut);
int TSEncodeUCS2(uint32_t codePoint, uint16_t *out, int *capacityInCountOut);
void TSEncodeSurrogatePair(uint32_t codePoint, uint16_t *out);

// One character, decoding.
uint32_t ts_utf8_decode(const uint8_t *bytes, int length);
uint32_t ts_utf8_decode_nonnull(const uint8_t *bytes, int length);

// Cursor functions: on success the cursor moves past the character and the
// remaining count falls by the units used.
int TSNextUTF8CodePoint(const uint8_t **cursor, int64_t *remaining, uint32_t *out);
int TSNextUTF16CodePoint(const uint16_t **cursor, int64_t *remaining, uint32_t *out, int byteOrder);
int TSNextUTF32CodePoint(const uint32_t **cursor, int64_t *remaining, uint32_t *out, int byteOrder);
int TSNextUTF8CharacterAsUCS2(const uint8_t **cursor, int64_t *remaining, uint16_t *out);
int TSNextUTF8CharacterAsUTF16(const uint8_t **cursor, int64_t *remaining, uint16_t *out, int *capacityInCountOut);
int TSNextUTF16CharacterAsUTF8(const uint16_t **cursor, int64_t *remaining, uint8_t *out, int *capacityInCountOut, int byteOrder);
int TSNextUTF32CharacterAsUTF8(const uint32_t **cursor, int64_t *remaining, uint8_t *out, int *capacityInCountOut, int byteOrder);
int TSNextUTF8Character(const uint8_t **cursor, int64_t *remaining, uint8_t *out, int *capacityInCountOut);
int TSPeekUTF16Character(const uint16_t *cursor, int64_t remaining, uint16_t *out, int *countOut, int byteOrder);

// Byte order and byte-order marks.
void TSSwapUnitBytes(void *unit, int size);
void TSReverse4Bytes(void *address);
bool TSUTF16HasBOM(const void *text);
bool TSUTF32HasBOM(const void *text);
bool TSUTF16LacksNativeBOM(const void *text);
bool TSUTF32LacksNativeBOM(const void *text);
bool TSIsUTF16BOMUnit(uint16_t unit);
bool TSIsUTF32BOMUnit(uint32_t unit);
void TSWriteUTF32BOM(void *address);

// Counts and sizes: 1 and the count through `countOut`, 0 on failure.
// The code-point counters also validate: malformed UTF-8 (overlong forms,
// encoded surrogates, values above 0x10FFFF, cut sequences, stray bytes) and
// UTF-16 holding a lone or reversed surrogate give 0.
int TSCountUnicodePointsInUTF8String(const uint8_t *text, int64_t length, int64_t *countOut);
int TSCountUnicodePointsInUTF16String(const uint16_t *text, int64_t length, int64_t *countOut, int byteOrder);
int TSCountUTF8SizeofUCS2String(const uint16_t *text, int64_t length, int64_t *countOut);
int TSCountUTF8SizeOfUTF16String(const uint16_t *text, int64_t length, int64_t *countOut, int byteOrder);
int TSCountUTF8SizeOfUTF32String(const uint32_t *text, int64_t length, int64_t *countOut, int byteOrder);
// -1 at a character beyond 0xFFFF, 0 at a byte 0xF8-0xFF.
int TSCountUCS2SizeOfUTF8String(const uint8_t *text, int64_t length, int64_t *countOut);
int TSCountUTF16SizeOfUTF8String(const uint8_t *text, int64_t length, int64_t *countOut);
int TSCountUTF16SizeOfUTF32String(const uint32_t *text, int64_t length, int64_t *countOut, int byteOrder);
int TSCountUTF8SizeOf8BitString(const uint8_t *text, int64_t length, int64_t *countOut);

// Whole-string conversions: 1 when the whole source fitted, -1 when the
// destination is too small or a character fails (the destination is then
// partly written), 0 for a null or empty argument. `writtenOut`, when given,
// receives the units written.
int TSConvertUTF16StringToUTF8String(const uint16_t *source, int64_t length, uint8_t *dest, int64_t capacity, int64_t *writtenOut = nullptr);
int TSConvertUTF32StringToUTF8String(const uint32_t *source, int64_t length, uint8_t *dest, int64_t capacity, int64_t *writtenOut = nullptr);
int TSConvertUCS2StringToUTF8String(const uint16_t *source, int64_t length, uint8_t *dest, int64_t capacity, int64_t *writtenOut = nullptr);
int TSConvertUTF8StringToUCS2String(const uint8_t *source, int64_t length, uint16_t *dest, int64_t capacity, int64_t *writtenOut = nullptr);
int TSConvertUTF8StringToUTF16String(const uint8_t *source, int64_t length, uint16_t *dest, int64_t capacity, int64_t *writtenOut = nullptr);
int TSConvertUTF8StringToUTF32String(const uint8_t *source, int64_t length, uint32_t *dest, int64_t capacity, int64_t *writtenOut = nullptr);

// Whole-string tests on UTF-8.
bool TSUTF8StringIsASCII(const uint8_t *text, int64_t length);
bool TSUTF8StringIsEightBit(const uint8_t *text, int64_t length);
bool TSUTF8StringIsBasicPlane(const uint8_t *text, int64_t length);

// Comparison of the first n characters: -1, 0, 1; -2 for a null text, a text
// that ends before n characters, or a character that does not decode.
int TSCompareUTF8Strings(const uint8_t *a, int64_t lengthA, const uint8_t *b, int64_t lengthB, int64_t n);
int TSCompareUTF16Strings(const uint16_t *a, int64_t bytesA, const uint16_t *b, int64_t bytesB, int64_t n);
int TSCompareUnicodeStrings(const void *a, int64_t lengthA, const void *b, int64_t lengthB, int64_t n, int kind);
// First position where the next n characters equal the pattern; null when
// none does. Lengths as for TSCompareUnicodeStrings.
const void *TSFindInUnicodeString(const void *text, int64_t lengthInBytes, int64_t lengthInUnits,
                                  const void *pattern, int64_t patternLength, int64_t n, int byteOrder, int kind);

#endif
