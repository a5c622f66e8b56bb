// TSTokenWriter: the state of writing expression tokens to one link's output.
// Every put takes (writer, stream, buffer): with a stream, bytes go into its
// write window; without one, they are appended to the buffer. A token is
// opened (beginToken), its length or count declared, its payload written, and
// closed; operations return 0 or a link error number and keep it in
// errorCode. The settings are the link's TSFeatureRecord.
//
// Example:
//   TSTokenWriter w; TSTokenWriter::init(&w, &features, local, peer, 0, nullptr, nullptr);
//   TSTokenWriter::putFunction(&w, stream, buffer, 2);
#ifndef TS_TOKEN_WRITER_H
#define TS_TOKEN_WRITER_H

#include <cstdint>

#include "TSFeatureRecord.h"
#include "TSNumericFormats.h"
#include "TSStreamCursor.h"
#include "TSTextCodec.h"
#include "TSTokenKind.h"

class device_kebab;
class TSStringDictionary;
struct TSTokenReader;
struct TSArrayCursor;

struct TSTokenWriter {
    static constexpr uint64_t kValidityTag = 0xBABEB00F;

    TSFeatureRecord settings;
    // The codec's context: state is writeState (0 none open, 1 opened, 2
    // declared), tokenKind openKind, payloadLeft bytesOwed (-1 complete),
    // tokenLayerWord declaredLength, charsLeft charCount.
    TSTextCodecContext text;
    int64_t useCount;
    int64_t errorCode;
    uint64_t validityTag;
    const TSNumericFormatRow *localFormatRow;
    const TSNumericFormatRow *peerFormatRow;
    uint8_t codedTokens;
    TSStringDictionary *symbolDictionary;
    TSStringDictionary *stringDictionary;
    // A token declared with length 0 is complete at once; its bytes (kind,
    // zero count, newline) go out with the next output of the writer.
    uint8_t pendingEmptyKind;
    // Payload bytes of a declared token that go out only once all are in:
    // a binary number (converted when the peer takes another kind), or the
    // characters of a text token when the peer does not take letter 'B'.
    uint8_t heldNumber[16];
    uint8_t *heldText;
    int64_t heldBytes;
    uint64_t reserved;

    static int init(TSTokenWriter *writer, const TSFeatureRecord *settings, const TSNumericFormatRow *localRow,
                    const TSNumericFormatRow *peerRow, uint8_t codedTokens, TSStringDictionary *symbols,
                    TSStringDictionary *strings);
    static void release(TSTokenWriter *writer);
    static int64_t addRef(TSTokenWriter *writer);
    static int64_t dropRef(TSTokenWriter *writer);
    static int64_t useCountOf(const TSTokenWriter *writer);

    static int beginToken(TSTokenWriter *writer, int kind);
    static int closeToken(TSTokenWriter *writer);
    static bool acceptsCodedKind(TSTokenWriter *writer, int kind);
    // The payload length of the open token, for the kinds that carry one.
    // A text kind ('"', '#', '*', '+') takes n bytes of text, one character
    // a byte, and sends them with the encoding letter and count of its
    // format; a binary kind takes exactly its width; the legacy and raw kinds
    // take their payload as it stands. The counted kinds have none (5).
    static int declareLength(TSTokenWriter *writer, int64_t n);
    static int declareCharCount(TSTokenWriter *writer, int64_t n);
    static int putArgCount(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, int64_t n);
    static int putFunction(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, int64_t n);
    static int putBytes(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, const void *data,
                        int64_t n);
    static int getRemainingLength(TSTokenWriter *writer, int64_t *n);
    // Text through the codec. charsToCome: characters in later pieces;
    // units: characters in this piece (-1 with no text start announces
    // escaped text by its byte length in textEnd); encoding: the caller's kind.
    static int putConvertedChars(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer,
                                 int64_t charsToCome, const uint8_t *text, const uint8_t *textEnd, int64_t units,
                                 int encoding);
    static int putNumber(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, const void *value,
                         int kind);
    // n numbers of one kind: one 'P' run when runs of the kind are agreed,
    // else one token each.
    static int putNumbers(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer,
                          const void *values, int kind, int64_t n);
    static int putEndMarker(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer);
    static int flushStream(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer);
    static bool writeLength(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, int64_t n,
                            bool shortForm, int *error);
    static uint8_t *outputArea(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, uint8_t **end,
                               int *error);
    static void commitOutputArea(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer,
                                 uint8_t *reached);

    // Copies from a reader.
    static int copyText(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, TSTokenReader *reader,
                        device_kebab *readerStream, TSStreamCursor *readerCursor);
    static int copyBytes(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, TSTokenReader *reader,
                         device_kebab *readerStream, TSStreamCursor *readerCursor);
    static int transferExpressions(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer,
                                   TSTokenReader *reader, device_kebab *readerStream, TSStreamCursor *readerCursor,
                                   int64_t n);
    static int transferArray(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer,
                             TSTokenReader *reader, device_kebab *readerStream, TSStreamCursor *readerCursor);
    // Writes an array from a cursor whose shape and elements it holds.
    static int putArray(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer, TSArrayCursor *array);
    static int copyPendingInput(TSTokenWriter *writer, device_kebab *stream, TSChunkBuffer *buffer,
                                TSTokenReader *reader, device_kebab *readerStream, TSStreamCursor *readerCursor,
                                const TSChunkBufferPosition *position, const TSTokenReader *saved);

    static int setError(TSTokenWriter *writer, int code);
    static int getError(const TSTokenWriter *writer);
    static TSTokenWriter *asWriter(void *record);
    static const TSNumericFormatRow *getLocalFormatRow(const TSTokenWriter *writer);
    static const TSNumericFormatRow *getPeerFormatRow(const TSTokenWriter *writer);
    static int setLocalFormatRow(TSTokenWriter *writer, const TSNumericFormatRow *row);
    static int setPeerFormatRow(TSTokenWriter *writer, const TSNumericFormatRow *row);
    static int allowsCodedTokens(const TSTokenWriter *writer);
    static TSStringDictionary *getSymbolDictionary(const TSTokenWriter *writer);
    static TSStringDictionary *getStringDictionary(const TSTokenWriter *writer);
};

// A count in the wire syntax, written so that it ends just before `end`;
// gives its first byte.
uint8_t *ts_format_count(uint64_t n, bool shortForm, uint8_t *end);

#endif
