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

template <class Op>
int ts_writer_frame(TSLINK link, bool completesDeferred, Op&& op) {
    if (link == nullptr || !ts_link_writable(link, completesDeferred))
        return 0;
    int code;
    {
        TSLinkLock hold(link);
        code = link->writer == nullptr ? kTSErrorDeferred : TSGuardedError(op);
    }
    link->setError(code);
    return code == 0 ? 1 : 0;
}

// The pieces of a link the token layer works on.
#define TS_READER(link) &(link)->reader, (link)->stream, &(link)->cursor
#define TS_WRITER(link) (link)->writer, (link)->stream, (link)->cursor.base
