#pragma once
// The last step of a program that ends its process by a signal it caught:
// what this process made of its links goes first (a later run with another
// folder would never sweep it), then the signal is delivered at its default
// so that whoever waits for the process sees it killed by that signal.
#include <signal.h>

#include "TSReleaseAtSignal.h"

// The signal at its default action, raised on the calling thread, which
// must not block it: from a handler (where it is blocked while the handler
// runs) it takes effect as the handler returns; on a thread, at once.
// Async-signal-safe.
inline void endByDefaultAction(int sig) noexcept {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(sig, &standard, nullptr);
    (void)raise(sig);
}

// In a handler. Async-signal-safe.
inline void releaseLinksAndEndBySignal(int sig) noexcept {
    TSReleaseLinksAtSignal();
    endByDefaultAction(sig);
}
