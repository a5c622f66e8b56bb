// Moving whole expressions, or everything buffered, from one link to
// another. Two links are locked in one order for the whole process (by the
// address of their locks), so a copy from L1 to L2 and one from L2 to L1
// running at once cannot deadlock.
#include <functional>

#include "TSLinkIO.h"
#include "TSLinkLogMirror.h"
#include "TSRewindingGet.h"

namespace {

// Holds the locks of two links (one lock when they share it), always taken
// in address order and given back in reverse.
class TSLinkPairLock {
public:
    TSLinkPairLock(TSLINK a, TSLINK b) {
        first = lockOf(a);
        second = lockOf(b);
        if (first.get() == second.get())
            second = TSSmartPointer<TSMutexHandle>();
        else if (first.get() == nullptr || (second.get() != nullptr && std::less<>()(second.get(), first.get())))
            std::swap(first, second);
        if (first.get() != nullptr)
            first->Lock();
        if (second.get() != nullptr)
            second->Lock();
    }
    ~TSLinkPairLock() {
        if (second.get() != nullptr)
            second->Unlock();
        if (first.get() != nullptr)
            first->Unlock();
    }
    TSLinkPairLock(const TSLinkPairLock&) = delete;
    TSLinkPairLock& operator=(const TSLinkPairLock&) = delete;

private:
    static TSSmartPointer<TSMutexHandle> lockOf(TSLINK link) {
        if (link->threadSafe.load(std::memory_order_acquire) != 0)
            return link->lock;
        return TSSmartPointer<TSMutexHandle>();
    }
    TSSmartPointer<TSMutexHandle> first;
    TSSmartPointer<TSMutexHandle> second;
};

// A failed transfer's errors go to the links that met them; one link that
// is both ends gets the reader's, else the writer's. A destination the
// transfer left cut short gets the reader's too when it met none itself: it
// must refuse the next put.
void distribute(TSLINK destination, TSLINK source, int readError, int writeError, int code, bool cutShort) {
    if (readError == 0 && writeError == 0)
        writeError = code;
    if (cutShort && writeError == 0)
        writeError = readError;
    if (destination == source) {
        source->setError(readError != 0 ? readError : writeError);
        return;
    }
    if (readError != 0)
        source->setError(readError);
    if (writeError != 0)
        destination->setError(writeError);
}

int writerError(TSLINK link) { return link->writer != nullptr ? static_cast<int>(link->writer->errorCode) : 0; }

// A logged destination gets the expression on its log's write link too. The
// expression is read once for the log and once for the destination, so the
// source goes back to a mark in between: copying twice straight from the
// source would take the next expression for the second copy.
void mirrorCopy(TSLINK destination, TSLINK source) {
    if (!ts_log_mirror_wanted(destination))
        return;
    TSSmartPointer<TSLinkLog> held;
    TSLINK mirror = ts_log_mirror_link(destination, held);
    if (mirror == nullptr)
        return;
    TSLinkMark* mark = TSPlaceMark(source);
    if (mark == nullptr)
        return;
    int copied = TSCopyExpression(mirror, source);
    if (copied == 1)
        TSFlushOutput(mirror);
    else
        TSRecoverFromError(source);
    // Back to the expression for the real copy (a failed read meets its
    // error again there).
    TSRewindToMark(source, mark, 0);
    TSDisposeMark(source, mark);
}

}  // namespace

extern "C" {

int TSCopyExpression(TSLINK destination, TSLINK source) {
    if (source == nullptr || !ts_link_usable(source))
        return 0;
    if (destination == nullptr)
        return TSSkipExpression(source);
    if (!ts_link_writable(destination, true))
        return 0;
    mirrorCopy(destination, source);
    int readError = 0, writeError = 0, code = 0;
    bool cutShort = false;
    {
        TSLinkPairLock hold(source, destination);
        if (destination->writer == nullptr)
            return 0;
        // A copy is a put on the destination: whole or nothing, as any put.
        if (int e = device_kebab::sendSpill(destination->stream, destination->cursor.base)) {
            destination->setError(e);
            return 0;
        }
        const std::int64_t before = device_kebab::outputPosition(destination->stream);
        // And a get on the source: the whole expression is in the source's
        // input before a byte of it goes out, so a wait for the rest that
        // backs out has placed nothing and taken nothing, and the same call
        // again is the retry. A copy that fails for another reason leaves
        // its source where it was too. An expression found whole in what is
        // buffered already (the common case) goes across at once; any other
        // is read to its end first and the source wound back.
        code = TSGuardedError([&] {
            return ts_rewinding_get(source, [&](TSRewindingGet& get) {
                int e = 0;
                if (!TSTokenReader::expressionBuffered(&source->reader, &source->cursor)) {
                    e = TSTokenReader::skipExpressions(TS_READER(source), 1);
                    if (e == 0)
                        e = get.rewind();
                }
                if (e != 0) {
                    readError = e;
                    return e;
                }
                e = TSTokenWriter::transferExpressions(TS_WRITER(destination), TS_READER(source), 1);
                if (e != 0) {
                    readError = static_cast<int>(source->reader.errorCode);
                    writeError = writerError(destination);
                }
                return e;
            });
        });
        if (code == 0)
            return 1;
        cutShort = ts_note_failed_put(destination->stream, before);
    }
    distribute(destination, source, readError, writeError, code, cutShort);
    return 0;
}

int TSCopyPendingInput(TSLINK destination, TSLINK source) {
    if (destination == nullptr || source == nullptr || !ts_link_usable(source))
        return 0;
    int readError = 0, writeError = 0, code = 0;
    bool cutShort = false;
    {
        TSLinkPairLock hold(source, destination);
        const std::int64_t before = device_kebab::outputPosition(destination->stream);
        code = TSGuardedError([&]() -> int {
            device_kebab* stream = source->stream;
            if (stream == nullptr)
                return kTSErrorDeferred;
            // On a loopback link this turns the link's own output into input.
            if (int e = device_kebab::flush(stream, source->cursor.base))
                return e;
            if (!ts_link_writable(destination, true) || destination->writer == nullptr)
                return destination->errorNumber() != 0 ? destination->errorNumber() : kTSErrorDeferred;
            TSStreamCursor::giveBackView(&source->cursor);
            TSChunkBuffer* input = source->cursor.base;
            TSChunkBufferPosition start{}, end{};
            if (TSChunkBufferPosition::initAt(&start, input) != 1)
                return kTSErrorMemory;
            int e = 0;
            if (TSChunkBuffer::discardUnread(input) < 0 || TSChunkBufferPosition::initAt(&end, input) != 1)
                e = kTSErrorMemory;
            TSChunkBufferPosition::seek(&start);
            if (e == 0)
                e = TSTokenWriter::copyPendingInput(TS_WRITER(destination), TS_READER(source), &end, nullptr);
            TSChunkBufferPosition::release(&end);
            TSChunkBufferPosition::release(&start);
            return e;
        });
        if (code == 0)
            return 1;
        if (destination != source)
            cutShort = ts_note_failed_put(destination->stream, before);
        readError = static_cast<int>(source->reader.errorCode);
        writeError = writerError(destination);
    }
    distribute(destination, source, readError, writeError, code, cutShort);
    return 0;
}

}  // extern "C"
