// TSTokenReader: the state of reading expression tokens from one link's
// input. Every operation takes (reader, stream, cursor): the link's device
// stream (null for a scratch buffer) and its stream cursor, through which the
// bytes come. Operations return 0 or a link error number and keep it in
// errorCode; they can be called again after "nothing readable now" (25) and
// go on where they stopped, even in the middle of a count.
//
// Example:
//   TSTokenReader r; TSTokenReader::init(&r, TSConvertNumbers, codec, TSTextCodecInterface, a, f, d,
//                                        local, peer, 0, nullptr, nullptr);
//   int kind; TSTokenReader::getNextKind(&r, stream, &cursor, &kind);   // 'F'
//   int64_t n; TSTokenReader::getArgCount(&r, stream, &cursor, &n);
#ifndef TS_TOKEN_READER_H
#define TS_TOKEN_READER_H

#include <cstdint>

#include "TSFeatureRecord.h"
#include "TSNumericFormats.h"
#include "TSStreamCursor.h"
#include "TSTextCodec.h"
#include "TSTokenKind.h"

class device_kebab;
class TSStringDictionary;
struct TSLinkMark;
struct TSArrayCursor;

using TSReaderAllocate = void *(*)(void *data, size_t size);
using TSReaderFree = void (*)(void *data, void *block);

struct TSTokenReader {
    static constexpr uint64_t kValidityTag = 0xBAC0FF;

    // The text codec's context: state is readState (0 between tokens, 1 kind
    // read, 2 length read, 3 raw bytes, above 32 a conversion under way),
    // tokenKind the raw kind, payloadLeft bytesLeft (-1 when complete),
    // tokenLayerWord argCount, charsLeft, convertedLength.
    TSTextCodecContext text;
    int64_t runCount;   // values left in the current 'P' run
    int64_t exprsOwed;  // expressions still owed to the current top-level one
    TSNumberConverter numberConverter;
    TSTextCodec *codecData;
    TSTextCodecInterfaceFunction codecInterface;
    TSReaderAllocate allocate;
    TSReaderFree free;
    void *allocatorData;
    int64_t errorCode;
    int64_t borrowedPayload;
    uint64_t validityTag;
    const TSNumericFormatRow *localFormatRow;
    const TSNumericFormatRow *peerFormatRow;
    uint8_t codedTokens;
    TSStringDictionary *symbolDictionary;
    TSStringDictionary *stringDictionary;
    // A count being read when the input paused: its value so far, its digits
    // and what it is for (0 none, 1 the current token's count or length, 2 a
    // run count, 3 the separator still to read).
    int64_t countSoFar;
    int32_t countDigits;
    int32_t countPurpose;
    void *payloadCopy;  // getPayloadPointer's copy while it is out (or being filled)
    int64_t payloadCopyHave;
    int64_t payloadCopyRoom;  // its size: it grows as the payload comes
    // The bytes of a binary number read so far (a number is taken whole
    // before it is converted, so a pause in the middle loses nothing).
    uint8_t numberBytes[16];
    int32_t numberHave;
    uint64_t reserved;
    // A skip that the input paused (see skip below): which call it is
    // (TSSkipCall) and its argument, how far it has come (its phase) and
    // the count of expressions owed at which it ends. Beyond its first
    // MiB nothing it passed is kept: the count and the reader's place in
    // the expression are enough for the same call to go on.
    int32_t skipCall;
    int32_t skipPhase;
    int64_t skipArgument;
    int64_t skipTarget;
    uint8_t skipInside;      // it lies within a top-level expression
    uint8_t skipFailedText;  // it began at a text whose get had failed
    uint8_t skipRunning;     // a skip call is under way now
    int64_t skipPassed;      // payload bytes the call that began it has passed

    // Life cycle.
    static int init(TSTokenReader *reader, TSNumberConverter converter, TSTextCodec *codec,
                    TSTextCodecInterfaceFunction codecInterface, TSReaderAllocate allocate, TSReaderFree free,
                    void *allocatorData, const TSNumericFormatRow *localRow, const TSNumericFormatRow *peerRow,
                    uint8_t codedTokens, TSStringDictionary *symbols, TSStringDictionary *strings);
    static int reset(TSTokenReader *reader);
    // This reader becomes a copy of `source`; with allocate null the copy
    // keeps no allocator of its own (marks). 0, or 8.
    static int copyFrom(TSTokenReader *reader, const TSTokenReader *source, TSReaderAllocate allocate,
                        TSReaderFree free, void *allocatorData);
    static int restoreFrom(TSTokenReader *reader, const TSTokenReader *saved, TSReaderAllocate allocate,
                           TSReaderFree free, void *allocatorData);
    static void release(TSTokenReader *reader, TSReaderAllocate *allocate = nullptr, TSReaderFree *free = nullptr,
                        void **allocatorData = nullptr);

    // Kinds and counts.
    static int readNextKind(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int *kind);
    static int getNextKind(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int *kind);
    static int getRawKind(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int *kind);
    static int getKind(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int *kind);
    static int normalizeKind(TSTokenReader *reader, int rawKind, int *kind);
    // A count in either form: 0, 2 malformed or too large, or the input's
    // error (the digits read so far are kept for the next call).
    static int readCount(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int64_t *count);
    static int readLength(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    static int getRawArgCount(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int64_t *count);
    static int getArgCount(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int64_t *count);
    static int getRemainingExprCount(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor,
                                     int64_t *count);
    static int getPayloadLength(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor,
                                int64_t *length);
    static int getTextLength(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int64_t *length);
    static int getRawByteCount(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor,
                               int64_t *length);
    static int isTextComplete(TSTokenReader *reader, int *complete);
    static int skipEndMarkers(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);

    // Payloads.
    static int getBytes(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, void *buffer,
                        int64_t n, int64_t *count);
    static int getAllBytes(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, void *buffer);
    static int getPayload(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, void *buffer,
                          int64_t size);
    static int getPayloadPointer(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor,
                                 const uint8_t **payload, int64_t *length);
    static int releasePayload(TSTokenReader *reader);
    static int consumeBytes(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int64_t n);
    // Converts the open text token into the caller's kind between *dest and
    // destEnd (dest null: only counts). *kinds: in the kinds accepted, out
    // the kind delivered.
    // With `lend`, *dest lies in a block that holds, from its start, all
    // that this text's straight copy put there, and that the caller grows
    // (keeping that) when a call returns with it full and the text not
    // complete: the copy may begin before the block holds the whole text,
    // so memory follows the bytes that came, not the size a peer declared.
    // A lend with a release function also gives the block away when the
    // input pauses in a straight copy (TSTextReaderLend), instead of the
    // reader copying out what the block holds; the retry takes it back with
    // TSTextReaderTakeBack. A read of any other kind settles it first. Such
    // a lend, given already with the first call without room, lets a text
    // that must be converted go straight too: the size that call tells is
    // then only a bound until the last character has passed.
    // Without one the copy is kept as a pause keeps it for any buffer.
    // A payload whose conversion failed gives the same error to every call
    // on it; only `drainFailed` (a skip) passes over the rest of it.
    struct Lend {
        void *block;
        void (*release)(void *data, void *block);
        void *data;
        int form;
    };
    static int getConvertedChars(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor,
                                 int64_t *charsLeft, uint8_t **dest, uint8_t *destEnd, int *kinds,
                                 int substitute, const Lend *lend = nullptr, bool drainFailed = false);
    // After a first call without room (which sized the text): the rest of
    // the open text converted into a block from the reader's allocator,
    // with a zero byte behind it; the caller frees it. A size the header
    // only declares is not reserved: the block grows with the bytes that
    // come. 0, or the error with nothing kept but what a pause keeps.
    static int getConvertedText(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int *kinds,
                                uint8_t **text, int64_t *length);
    // The room to reserve first for the open text's delivery of `size`
    // bytes (after a first call without room sized it): all of it, unless
    // the header only declares it and the input does not hold it all yet;
    // then what the input holds, TSBlockCache::kFirstBlock at least, so that
    // a peer's declared size costs memory only as its bytes come.
    static int64_t firstRoom(TSTokenReader *reader, TSStreamCursor *cursor, int64_t size);
    static int getNumber(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, void *value,
                         int kind);

    // Skipping.
    // The skips of the public calls: TSSkipExpression (and a copy to no
    // destination), TSDiscardPacket and TSSkipToRemainingCount(n). A skip
    // that the input pauses (25, 52) within its first MiB has skipped
    // nothing (that much is held under a mark meanwhile; none when the
    // expression has all come). Past it a skip streams: what it passes is
    // not kept, a pause leaves it under way, and the same call (same
    // argument) goes on where it stopped. Until it ends, any other read is
    // refused with 3, except a TSDiscardPacket where the skip lies within
    // the expression that the discard passes anyway (it takes the skip
    // over); a seek to a mark placed before the skip ends it too (the mark
    // keeps the reader as it was). Another failure ends the skip where it
    // met the fault.
    enum TSSkipCall : int32_t { kSkipNone = 0, kSkipExpression = 1, kSkipRest = 2, kSkipToCount = 3 };
    static int skip(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int call, int64_t argument);
    // True while a skip is under way and no skip call is running.
    static bool skipPending(const TSTokenReader *reader) { return reader->skipCall != kSkipNone && !reader->skipRunning; }
    static int skipToken(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    static int skipExpressions(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int64_t n);
    static int skipToRemainingCount(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor,
                                    int64_t n);
    static int skipRestOfExpression(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    // 1 when the next expression stands whole in the input already buffered
    // below the cursor, so that reading it cannot pause; found by reading
    // kinds, counts, lengths and widths as skipExpressions(1) would, taking
    // nothing, decoding no token and allocating nothing. 0 when a byte it
    // needs has not arrived, at forms it leaves to the reader (arrays, coded
    // and legacy tokens, a token or rewrite under way) and at a fault, which
    // the reader then meets and reports itself.
    static int expressionBuffered(const TSTokenReader *reader, TSStreamCursor *cursor);
    // Binary numbers read in bulk: from between tokens, the count (up to
    // `most`) of whole tokens of one binary kind, each its kind byte, its
    // value and a newline, that stand back to back in the input's current
    // view, with their kind and value width; 0 when the next token is not
    // one. Nothing is taken. passNumberTokens then takes n of them, leaving
    // the reader as n reads of them one by one (getNumber) would.
    static int64_t numberTokensInView(const TSTokenReader *reader, const TSStreamCursor *cursor, int64_t most,
                                      unsigned *kind, int *width);
    static void passNumberTokens(TSTokenReader *reader, TSStreamCursor *cursor, int64_t n, unsigned kind, int width);
    static int fillInput(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    static int discardInput(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);

    // Marks.
    static int seekMark(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, TSLinkMark *mark,
                        int64_t n);

    // Rewrites: each gives the kind the reader then takes (0 on failure,
    // with the reader unchanged and its error set).
    static int rewriteLegacyNumber(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    static int rewriteBinaryAsText(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    static int rewriteTextAsBytes(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    static int pushBackNumber(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int kind,
                              const void *value, int width);
    static int pushBackText(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor, int kind,
                            const uint8_t *text, int64_t length);
    static int rewriteArray(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);
    static int skipArray(TSTokenReader *reader, device_kebab *stream, TSStreamCursor *cursor);

    // Accessors.
    static int setError(TSTokenReader *reader, int code);
    static int getError(const TSTokenReader *reader);
    static TSNumberConverter getNumberConverter(const TSTokenReader *reader);
    static void getAllocator(const TSTokenReader *reader, TSReaderAllocate *allocate, TSReaderFree *free,
                             void **data);
    static int64_t getConvertedLength(const TSTokenReader *reader);
    static const TSNumericFormatRow *getLocalFormatRow(const TSTokenReader *reader);
    static const TSNumericFormatRow *getPeerFormatRow(const TSTokenReader *reader);
    static int setLocalFormatRow(TSTokenReader *reader, const TSNumericFormatRow *row);
    static int setPeerFormatRow(TSTokenReader *reader, const TSNumericFormatRow *row);
    static int allowsCodedTokens(const TSTokenReader *reader);
    static TSStringDictionary *getSymbolDictionary(const TSTokenReader *reader);
    static TSStringDictionary *getStringDictionary(const TSTokenReader *reader);
    static TSTextCodec *getCodecData(const TSTokenReader *reader);
    static TSTextCodecInterfaceFunction getCodecFunction(const TSTokenReader *reader);
};

// The text of a coded token's code in the reader's dictionary ('O' symbols,
// 'Q' strings), copied into a buffer from the reader's allocator: 0, 53 when
// the dictionary lacks the code (or there is none), 8.
int TSTokenReaderLookupCode(TSTokenReader *reader, int codedKind, uint16_t code, uint8_t **text, int64_t *length);

#endif
