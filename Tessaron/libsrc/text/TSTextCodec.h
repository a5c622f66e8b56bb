// TSTextCodec: the resumable converter between the text a caller holds (the
// user side) and the text payload of a token on the link (the wire side).
//
// A conversion runs in a TSTextCodecContext. The owner calls the context's
// current resume function with a user buffer and a wire buffer; the codec
// moves as much as both allow, keeps its place in the context and answers
// one of the TSTextCodecResult codes. Writing produces the whole token but
// its final newline (kind byte, payload length, letter, separator, count,
// data); reading starts at the first payload byte and consumes exactly the
// payload.
//
// Wire formats: 'C' 16-bit units most significant byte first; 'E' UTF-16 and
// 'F' UTF-32 least significant byte first; 'D' UTF-8; 'B' bytes; 'A' escaped
// 8-bit text; the letterless compact byte form (TSCompactText.h) for peers
// that accept none of them. Text delivered in UTF-16 or UTF-32 starts with
// the mark 0xFEFF in machine order.
#ifndef TS_TEXT_CODEC_H
#define TS_TEXT_CODEC_H

#include <cstddef>
#include <cstdint>

#include "TSChunkBuffer.h"
#include "TSTextAccumulator.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the codec assumes a little-endian machine");

// Kind bits: the encodings a caller holds text in, and the peer's accepted
// set (0x80, the compact form, is a wire encoding only).
enum TSTextEncoding : uint8_t {
    TSEncodingEscaped = 0x02,  // 'A'
    TSEncodingBytes = 0x04,    // 'B'
    TSEncodingUCS2 = 0x08,     // 'C'
    TSEncodingUTF8 = 0x10,     // 'D'
    TSEncodingUTF16 = 0x20,    // 'E'
    TSEncodingUTF32 = 0x40,    // 'F'
    TSEncodingDefault = 0x80,  // 'G', written without a letter
};

enum TSTextCodecResult : int {
    TSTextComplete = 1,
    TSTextWireBoundary = 2,
    TSTextUserBoundary = 3,
    TSTextFailed = -1,
    TSTextNoMemory = 10,
    TSTextNotRepresentable = 20,
};

enum TSTextCodecRequest : int {
    TSTextCodecInit = 0,
    TSTextCodecReset = 1,
    TSTextCodecCopy = 2,
    TSTextCodecRestore = 3,
    TSTextCodecRelease = 4,
    TSTextCodecDestroy = -1,
};

// Context states the token layer and the codec share; members use 34 and up.
// A reading whose payload failed rests in TSTextStateFailed (its payload
// still to be passed over) until a skip drains it.
enum : int64_t { TSTextStateOpenWrite = 1, TSTextStateBetween = 2, TSTextStateLetterRead = 72, TSTextStateFailed = 79 };

// The 128-bit set of encodings: member n is bit n % 64 of words[n / 64];
// members 1..7 are 'A'..'G'.
struct TSTextEncodingSet {
    uint64_t words[2];
};

struct TSTextCodec {
    TSAllocateFunction allocate;
    TSReleaseFunction free;
};

struct TSTextCodecContext;

// resume(context, user cursor, user end, wire cursor, wire end). Writing reads
// the user side and fills the wire side; reading the other way round. Both
// cursors move past what was used.
using TSTextCodecResume = int (*)(TSTextCodecContext *context, uint8_t **userCursor, uint8_t *userEnd,
                                  uint8_t **wireCursor, uint8_t *wireEnd);

inline constexpr int TSTextWorkAreaSize = 66;
// The most bytes of one character that a piece of input may cut: an escape
// of escaped text, one byte past the longest the decoder accepts (so that a
// longer one is refused as it is when the payload comes whole).
inline constexpr int TSTextCutRoom = 65;

struct TSTextCodecContext {
    int64_t state;
    uint64_t tokenKind;
    int64_t payloadLeft;       // payload bytes still to write or read; -1 when none is open
    uint64_t tokenLayerWord;   // the token layer's; the codec leaves it alone
    int64_t charsLeft;         // characters still to transfer
    int64_t convertedLength;   // reading: the whole delivery's size in bytes
    TSTextCodecResume resume;
    TSTextCodec *codec;
    uint8_t userKind;          // writing: the caller's kind; reading: accepted kinds, then the one chosen
    uint8_t separator;
    uint8_t substitute;        // reading: delivered for a character a byte kind cannot hold
    uint8_t wireKinds;         // writing: bit 0 and the accepted kinds; reading: the payload's kind
    uint8_t swapUnits;
    uint8_t pendingCount;
    uint8_t pendingIndex;
    TSTextAccumulator *accumulator;
    uint8_t markDelivered;
    void *heapSlot;            // a block of converted text (reading) or a collector record (writing)
    void *chunkTail;
    uint8_t holdCount;
    uint8_t workArea[TSTextWorkAreaSize];
    uint8_t kind2ToEscaped;
    // Writing: 1 when the peer reads six-digit escapes ("\|XXXXXX"); else a
    // character above U+FFFF goes in 'A' text as two "\:" surrogate escapes.
    uint8_t sixDigitEscapes;

    // Kept by the members between calls.
    uint16_t member;           // which converter runs (an index into the member tables)
    uint8_t flags;
    int64_t charCount;         // characters converted so far (writers), the header count (readers)
    int64_t dataLeft;          // data bytes still to copy out or to deliver

    // Reading: the caller's block that a straight copy was filling when the
    // input paused, lent to the context so that the retry goes on in it
    // (copying out what it holds would cost as much as the bytes took to
    // come). lentAt is where the copy stopped; lentRelease frees the block
    // when the text is dropped instead.
    uint8_t *lentBlock;
    uint8_t *lentAt;
    void (*lentRelease)(void *data, void *block);
    void *lentData;
    int32_t lentForm;
    // Reading, set for each call: the caller's buffer holds, from its start,
    // everything a straight copy has put there so far, and the caller grows
    // it (keeping that) when it fills. A straight copy may then begin in a
    // buffer smaller than the text: what a peer declares costs the caller
    // memory only as the bytes come.
    uint8_t growsInPlace;
    // Reading text that a straight copy or conversion puts into the
    // caller's buffer: the characters the count still allows, and the first
    // bytes of one that the last piece of input cut (taken when its end
    // comes; a caller may give each call a buffer of its own, so they are
    // kept here).
    int64_t checkLeft;
    uint8_t cutBytes[TSTextCutRoom];
    uint8_t cutCount;
    // Reading, set for each call: the caller lends its block at a pause
    // (TSTextReaderLend) and grows it as it fills, so a text that must be
    // converted may go straight into it too, its size only bounded until
    // the last character has passed.
    uint8_t lendsBlocks;
    // Reading, set for each call: the rest of the payload is already in the
    // input, so a straight conversion never pauses for more of it. Escaped
    // text goes straight only then: what it delivered cannot be encoded
    // back into the bytes that came (a substitute, a name, an escape chosen
    // by the peer), so a pause could not give it back to the context.
    uint8_t payloadHere;
    // Reading: the codec's answer when the payload failed (TSTextReadFailure);
    // every later call on the same payload gives it again.
    int8_t failure;
};

// Creation and the interface function ---------------------------------------

// A codec whose memory comes from `allocate` and goes back through `release`;
// null when the object cannot be allocated. Gives the interface function, the
// set of all seven encodings and the build stamp ("Jul 19 2023, 05:04:55",
// 21 characters, NUL-padded to *stampLength, which is lowered to 21).
// Example: size_t n = 64; char s[64]; auto *c = TSTextCodecCreate(malloc, free, &fn, &set, s, &n);
TSTextCodec *TSTextCodecCreate(TSAllocateFunction allocate, TSReleaseFunction release,
                               int (**interfaceOut)(TSTextCodec *, int, TSTextCodecContext *,
                                                    TSTextCodecContext *, const TSTextEncodingSet *),
                               TSTextEncodingSet *setOut, char *stamp, int64_t *stampLength);

// Requests on a context: init (a writing context with a set, a reading one
// without), reset, copy (`context` becomes a copy of `other`, whose plain
// fields the caller has already copied), restore, release, and destroy of the
// codec. 0 on success, 10 when a copy cannot be allocated, -1 for an unknown
// request. Example: TSTextCodecInterface(codec, TSTextCodecInit, &ctx, nullptr, &set);
int TSTextCodecInterface(TSTextCodec *codec, int request, TSTextCodecContext *context,
                         TSTextCodecContext *other, const TSTextEncodingSet *set);

// The environment's flag byte (0x01 'A', 0x02 'B', 0x04 'C', 0x08 G, 0x10 'D',
// 0x20 'E', 0x80 'F') as a set: 1, or 0 for a null set.
int TSTextEncodingFlagsToSet(const uint8_t *flags, TSTextEncodingSet *set);
// The same in place for a set whose bit n + 1 stands for flag bit n.
int TSTextEncodingBitSetToSet(TSTextEncodingSet *set);

bool TSTextCodecUserKindIs(const TSTextCodecContext *context, uint8_t kind);
bool TSTextCodecAcceptsBit(const TSTextCodecContext *context, int bit);
bool TSTextCodecIsWriting(const TSTextCodecContext *context);

// The resume functions a context rests in.
int TSTextWriteDispatch(TSTextCodecContext *, uint8_t **, uint8_t *, uint8_t **, uint8_t *);
int TSTextReadDispatch(TSTextCodecContext *, uint8_t **, uint8_t *, uint8_t **, uint8_t *);
int TSTextReleasedResume(TSTextCodecContext *, uint8_t **, uint8_t *, uint8_t **, uint8_t *);
// Discards the rest of a payload after a failure, never past its end, then
// returns the context to TSTextReadDispatch: 1 when done, 2 for more bytes.
int TSTextSkipPayload(TSTextCodecContext *, uint8_t **, uint8_t *, uint8_t **, uint8_t *);
// A reading context that stops waiting for input while it copies a payload
// straight into the caller's buffer (up to `reached`) keeps what it copied, so
// that the next call may bring another buffer: 0, or TSTextNoMemory (the
// payload is then skipped).
int TSTextReaderSuspend(TSTextCodecContext *context, const uint8_t *reached);
// The bytes a straight copy has put into the caller's buffer so far (0 when
// none is under way): those TSTextReaderSuspend takes back.
int64_t TSTextReaderCopied(const TSTextCodecContext *context);
// The same pause when the caller's buffer is a block it can give away: the
// context keeps the block as it is (1), to be taken back by the retry of the
// same kind, or 0 when no straight copy was under way (the block stays the
// caller's). Example: TSTextReaderLend(c, cur, block, freeBlock, pair, form).
int TSTextReaderLend(TSTextCodecContext *context, uint8_t *reached, void *block,
                     void (*release)(void *data, void *block), void *data, int form);
// The part of the open reading's delivery that the payload's bytes in the
// input (`inInput`) account for: the whole delivery's size, unless that
// size is only the one the header declares or bounds (none of the payload
// taken yet) and the input does not hold all of the payload; then the
// delivery's share of the bytes that came. A size whose bytes are all
// there is as good as one the reader has counted.
int64_t TSTextReaderArrivedSize(const TSTextCodecContext *context, int64_t inInput);
// The lent block and where its copy goes on, when one is lent for `form`
// (the context no longer holds it); null otherwise.
void *TSTextReaderTakeBack(TSTextCodecContext *context, int form, uint8_t **reached);
// A lent block that a different read reaches: what it holds is kept as
// TSTextReaderSuspend keeps it and the block goes back. 0, or TSTextNoMemory.
int TSTextReaderSettle(TSTextCodecContext *context);
// A reading whose converter was chosen for one kind, asked for in others
// (`kinds`): when none of what it delivered is still the caller's (it
// gathers the payload's bytes, or has only sized the text), the converter of
// the first kind accepted takes over and the text is delivered whole in it
// (0); when part of the text went to the caller in the first kind, the text
// stays as it is and the call is refused (-1), so that no delivery mixes two
// kinds. 0 as well when the kind asked is the one chosen or none is chosen.
int TSTextReaderChangeKind(TSTextCodecContext *context, uint8_t kinds);
// A writing context whose data still to go are the caller's bytes unchanged
// (a checked text copied as it is): how many of those between the cursors
// the caller may put on the wire itself, 0 when none; and the count it put.
int64_t TSTextWriterStraightBytes(const TSTextCodecContext *context, const uint8_t *userCursor,
                                  const uint8_t *userEnd);
void TSTextWriterTookStraight(TSTextCodecContext *context, int64_t n);

// Count syntax, written backwards so that it ends just before `end`; gives the
// prefix's first byte. Length: 0x40 | n below 64, else digits and a blank.
// Decimal: always digits and a blank. Example: TSTextLengthPrefix(131, e) -> "131 "
uint8_t *TSTextLengthPrefix(uint64_t n, uint8_t *end);
uint8_t *TSTextDecimalPrefix(uint64_t n, uint8_t *end);
int TSTextLengthPrefixSize(uint64_t n);

// The first byte equal to c among n, or bytes + n.
const uint8_t *ts_find_byte(const uint8_t *bytes, uint8_t c, size_t n);

// Text chunk lists: nodes of converted text, consumed at the head.
struct TSTextChunk {
    TSTextChunk *next;
    uint64_t tag;
    int64_t capacity;
    int64_t consumed;
    // capacity data bytes follow

    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
    // Appends a node; gives its data area, or null when out of memory.
    static uint8_t *append(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail, int64_t capacity, uint64_t tag);
    static int64_t listUnread(const TSTextChunk *head);
    static uint64_t listTagTotal(const TSTextChunk *head);
    static uint8_t *readPointer(TSTextChunk *node);
    static int64_t unread(const TSTextChunk *node);
    static void consume(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail, int64_t n);
    static uint8_t *copyList(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail, const TSTextChunk *source);
    static void freeList(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail);
};

#endif
