#pragma once
// Repeating a public call on the log's write link while the link is logged.
// Off, the test is one atomic load.
//
// Example, first line of a put function:
//   TS_LOG_MIRROR(link, mirror, TSPutInteger32(mirror, value));

#include "TSLink.h"
#include "TSLinkLog.h"

// The write link when the link's calls go to its log now; `held` keeps the
// log alive until the caller is done with it.
TSLINK ts_log_mirror_link(TSLINK link, TSSmartPointer<TSLinkLog>& held);

inline bool ts_log_mirror_wanted(TSLINK link) {
    return link != nullptr && link->logMirror.load(std::memory_order_acquire) != 0;
}

#define TS_LOG_MIRROR(link, mirror, call)                                  \
    do {                                                                   \
        if (ts_log_mirror_wanted(link)) {                                  \
            TSSmartPointer<TSLinkLog> ts_held_log;                         \
            if (TSLINK mirror = ts_log_mirror_link(link, ts_held_log)) {   \
                (void)(call);                                              \
                TSFlushOutput(mirror);                                     \
            }                                                              \
        }                                                                  \
    } while (0)
void ts_stop_link_log_for_close(TSLINK link);
