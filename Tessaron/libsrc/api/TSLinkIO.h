#pragma once
// The frames every reading and writing call of the public interface runs:
// the null test, the error gate (a deferred link is completed first), the
// link's lock around one token-layer operation, and the operation's code
// stored as the link's error.

#include "TSApiFrame.h"
#include "TSDeviceStream.h"
#include "TSLink.h"
#include "TSTokenReader.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

// Whether a link may be read: its error is 0 or 11 (what arrived before the
// peer closed is still readable), or 10 and the connection completes now.
inline bool ts_link_usable(TSLINK link) {
    int number = link->errorNumber();
    if (number == kTSErrorNone || number == kTSErrorPeerClosed)
        return true;
    return number == kTSErrorDeferred && TSCompleteConnectionForIO(link) != 0;
}

// Whether a link may be written: no error, or (when the call allows it) a
// deferred connection that completes now.
inline bool ts_link_writable(TSLINK link, bool completesDeferred) {
    int number = link->errorNumber();
    if (number == kTSErrorNone)
        return true;
    return completesDeferred && number == kTSErrorDeferred && TSCompleteConnectionForIO(link) != 0;
}

// Runs op() (giving 0 or an error number) under the lock of a usable link;
// 1, or 0 with the code kept in the link.
template <class Op>
int ts_reader_frame(TSLINK link, Op&& op) {
    if (link == nullptr || !ts_link_usable(link))
        return 0;
    int code;
    {
        TSLinkLock hold(link);
        code = TSGuardedError(op);
    }
    if (code != 0) {
        link->setError(code);
        return 0;
    }
    return 1;
}

//
// A put is whole or nothing: what an earlier put left in the stream's spill
// goes first, and when that backs out the put fails before placing a byte
// (so the same call again is the right retry). A put that fails once some
// of its bytes are placed leaves a stream no later put can continue: the
// stream is marked broken, and its link's error can no longer be cleared.
// A call that only reads the writer's state (queries) leaves the spill.
enum class TSWriterCall { Put, Query };

// After a failed put (or copy) onto the stream: bytes it placed since its
// output position was `before` leave a stream no later put can continue.
// True when it was so cut short.
inline bool ts_note_failed_put(device_kebab* stream, std::int64_t before) {
    if (stream == nullptr || device_kebab::outputPosition(stream) == before)
        return false;
    stream->broken = true;
    return true;
}

template <class Op>
int ts_writer_frame(TSLINK link, bool completesDeferred, Op&& op, TSWriterCall call = TSWriterCall::Put) {
    if (link == nullptr || !ts_link_writable(link, completesDeferred))
        return 0;
    int code;
    {
        TSLinkLock hold(link);
        device_kebab* stream = link->stream;
        if (link->writer == nullptr) {
            code = kTSErrorDeferred;
        } else if (call == TSWriterCall::Put && (code = device_kebab::sendSpill(stream, link->cursor.base)) != 0) {
            // nothing of this put was placed
        } else {
            const std::int64_t before = device_kebab::outputPosition(stream);
            code = TSGuardedError(op);
            if (code != 0)
                ts_note_failed_put(stream, before);
        }
    }
    link->setError(code);
    return code == 0 ? 1 : 0;
}

// The pieces of a link the token layer works on.
#define TS_READER(link) &(link)->reader, (link)->stream, &(link)->cursor
#define TS_WRITER(link) (link)->writer, (link)->stream, (link)->cursor.base
