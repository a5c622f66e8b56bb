// Reading a link's incoming expression one token at a time: kinds, counts,
// numbers of every width, raw payload bytes and skips.
#include <algorithm>
#include <climits>

#include "TSLinkIO.h"
#include "TSRewindingGet.h"

namespace {

using Reader = TSTokenReader;

int toInt(std::int64_t value) {
    return value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int>(value));
}

template <class Step>
int kindCall(TSLINK link, Step step) {
    int kind = 0;
    return ts_reader_frame(link, [&] { return step(&kind); }) ? kind : 0;
}

template <class Step>
int countCall(TSLINK link, int* out, Step step) {
    std::int64_t value = 0;
    int ok = ts_reader_frame(link, [&] { return step(&value); });
    if (ok && out != nullptr)
        *out = toInt(value);
    return ok;
}

int numberAs(TSLINK link, void* value, int kind) {
    if (value == nullptr) {
        if (link != nullptr && ts_link_usable(link))
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    return ts_reader_frame(link, [&] { return Reader::getNumber(TS_READER(link), value, kind); });
}

// Up to n payload bytes. Bytes taken before the input paused count: the
// call gives them. A call that fails, a back-out of the yield function
// included, has taken nothing: the reading position and the caller's
// buffer are as they were, so the same call again is the retry. Only a
// wait can back out: bytes that have all arrived go straight into the
// buffer, and of a call that must wait, the caller's bytes are kept only as
// they are overwritten, a piece that has arrived at a time.
int takeRawBytes(TSLINK link, unsigned char* buffer, std::int64_t n, std::int64_t* taken) {
    Reader* reader = &link->reader;
    *taken = 0;
    // The payload's length first (a count cut short is read on by the
    // next call, nothing of the buffer written).
    const unsigned kind = static_cast<unsigned>(reader->text.tokenKind);
    if (reader->text.state == 1 && kind != 0 && !TSIsCountedKind(kind) && !Reader::skipPending(reader))
        if (int e = Reader::readLength(TS_READER(link)))
            return e;
    const bool open = (reader->text.state == 2 || reader->text.state == 3) && reader->text.payloadLeft >= 0 &&
                      reader->countPurpose == 0 && !Reader::skipPending(reader) && reader->text.lentBlock == nullptr;
    const std::int64_t want = std::min(n, reader->text.payloadLeft);
    const TSStreamCursor* cursor = &link->cursor;
    // A loopback link's input is its own output: taking it in asks no one.
    const bool asksNoOne = link->stream != nullptr && link->stream->loopback;
    if (open && (asksNoOne || (cursor->view != nullptr && cursor->viewEnd - cursor->view >= want) ||
                 TSStreamCursor::bytesBuffered(&link->cursor) >= want))
        return Reader::getBytes(TS_READER(link), buffer, n, taken);
    std::int64_t total = 0;
    int e = ts_rewinding_get(link, [&](TSRewindingGet& get) {
        do {
            std::int64_t step = std::min(n - total, TSStreamCursor::bytesBuffered(&link->cursor));
            if (reader->text.payloadLeft >= 0 && (reader->text.state == 2 || reader->text.state == 3))
                step = std::min(step, reader->text.payloadLeft);
            // Nothing here: one byte, read with a wait.
            if (step <= 0)
                step = n - total > 0 ? 1 : 0;
            if (step > 0 && !get.keep(buffer + total, static_cast<std::size_t>(step)))
                return static_cast<int>(kTSErrorMemory);
            std::int64_t piece = 0;
            const int e = Reader::getBytes(TS_READER(link), buffer + total, step, &piece);
            total += piece;
            if (e == kTSErrorAborted && total > 0)
                return 0;
            if (e != 0 || piece < step)
                return e;
            // A payload that ended with this piece has closed its token.
        } while (total < n && (reader->text.state == 2 || reader->text.state == 3) && reader->text.payloadLeft > 0);
        return 0;
    });
    *taken = e == 0 ? total : 0;
    return e;
}

}  // namespace

extern "C" {

int TSNextRawTokenKind(TSLINK link) {
    return kindCall(link, [&](int* k) { return Reader::readNextKind(TS_READER(link), k); });
}
int TSNextTokenKind(TSLINK link) {
    return kindCall(link, [&](int* k) { return Reader::getNextKind(TS_READER(link), k); });
}
int TSPeekRawTokenKind(TSLINK link) {
    return kindCall(link, [&](int* k) { return Reader::getRawKind(TS_READER(link), k); });
}
int TSPeekTokenKind(TSLINK link) {
    return kindCall(link, [&](int* k) { return Reader::getKind(TS_READER(link), k); });
}

int TSGetPayloadLength(TSLINK link, int* length) {
    if (length == nullptr) {
        if (link != nullptr && ts_link_usable(link))
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    *length = 0;
    return countCall(link, length, [&](std::int64_t* n) { return Reader::getPayloadLength(TS_READER(link), n); });
}

int TSGetRawSize(TSLINK link, int* size) {
    return ts_reader_frame(link, [&] {
        std::int64_t n = 0;
        if (int e = Reader::getRawByteCount(TS_READER(link), &n))
            return e;
        if (size != nullptr)
            *size = toInt(n);
        if (size != nullptr && n >= 1)
            return 0;
        // Nothing to take: the empty token closes here.
        std::int64_t got = 0;
        char none;
        return n == 0 ? Reader::getBytes(TS_READER(link), &none, 0, &got) : 0;
    });
}

int TSGetRawArgCount(TSLINK link, int* count) {
    return countCall(link, count, [&](std::int64_t* n) { return Reader::getRawArgCount(TS_READER(link), n); });
}
int TSGetArgumentCount(TSLINK link, int* count) {
    return countCall(link, count, [&](std::int64_t* n) { return Reader::getArgCount(TS_READER(link), n); });
}
int TSGetArgCount(TSLINK link, int* count) { return TSGetArgumentCount(link, count); }

int TSGetRawData(TSLINK link, unsigned char* buffer, int n, int* got) {
    if (got == nullptr || (buffer == nullptr && n > 0) || n < 0) {
        if (got != nullptr)
            *got = 0;
        if (link != nullptr && ts_link_usable(link))
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    *got = 0;
    return countCall(link, got, [&](std::int64_t* taken) { return takeRawBytes(link, buffer, n, taken); });
}
int TSGetRawBytes(TSLINK link, unsigned char* buffer, int n, int* got) { return TSGetRawData(link, buffer, n, got); }

// The skips stream: what they pass is not kept. One that the input paused
// (the yield function backing out included) is still under way, and the
// same call again goes on where it stopped (TSTokenReader::skip).
int TSDiscardPacket(TSLINK link) {
    return ts_reader_frame(link, [&] { return Reader::skip(TS_READER(link), Reader::kSkipRest, 0); });
}
int TSSkipExpression(TSLINK link) {
    return ts_reader_frame(link, [&] { return Reader::skip(TS_READER(link), Reader::kSkipExpression, 1); });
}
int TSSkipToRemainingCount(TSLINK link, int n) {
    return ts_reader_frame(link, [&] { return Reader::skip(TS_READER(link), Reader::kSkipToCount, n); });
}

int TSFillInput(TSLINK link) {
    if (link == nullptr)
        return 0;
    int number = link->errorNumber();
    if (number != kTSErrorNone && !(number == kTSErrorDeferred && TSCompleteConnectionForIO(link) != 0))
        return 0;
    return ts_reader_frame(link, [&] { return Reader::fillInput(TS_READER(link)); });
}

int TSGetRemainingExprCount(TSLINK link, int* count) {
    // A link being closed has no reader left to count in.
    if (link == nullptr || link->closingRefuses())
        return 0;
    if (link->errorNumber() == kTSErrorDeferred) {
        if (count != nullptr)
            *count = 0;
        return 1;
    }
    std::int64_t n = 0;
    int code;
    {
        TSLinkLock hold(link);
        code = TSGuardedError([&] { return Reader::getRemainingExprCount(TS_READER(link), &n); });
    }
    if (code != 0)
        return 0;
    if (count != nullptr)
        *count = toInt(n);
    return 1;
}

int TSGetNumberAsKind(TSLINK link, void* value, int kind) { return numberAs(link, value, kind); }

int TSGetInt8(TSLINK link, signed char* value) { return numberAs(link, value, 161); }
int TSGetInt16(TSLINK link, short* value) { return numberAs(link, value, 226); }
int TSGetShort(TSLINK link, short* value) { return numberAs(link, value, 226); }
int TSGetInt(TSLINK link, int* value) { return numberAs(link, value, 228); }
int TSGetInt32(TSLINK link, int* value) { return numberAs(link, value, 228); }
int TSGetLong(TSLINK link, int64_t* value) { return numberAs(link, value, 230); }
int TSGetInt64(TSLINK link, int64_t* value) { return numberAs(link, value, 230); }
int TSGetFloat(TSLINK link, float* value) { return numberAs(link, value, 244); }
int TSGetReal32(TSLINK link, float* value) { return numberAs(link, value, 244); }
int TSGetDouble(TSLINK link, double* value) { return numberAs(link, value, 246); }
int TSGetReal64(TSLINK link, double* value) { return numberAs(link, value, 246); }
int TSGetReal(TSLINK link, double* value) { return numberAs(link, value, 246); }
int TSGetLongDouble(TSLINK link, TSReal128* value) { return numberAs(link, value, 248); }
int TSGetReal128(TSLINK link, TSReal128* value) { return numberAs(link, value, 248); }

}  // extern "C"
