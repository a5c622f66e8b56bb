#pragma once
// The last step of a handler that ends its process by the signal it caught:
// what this process made of its links goes first (a later run with another
// folder would never sweep it), then the signal is delivered at its default
// so that whoever waits for the process sees it killed by that signal.
// Async-signal-safe. The signal is blocked while its handler runs, so it
// takes effect as the handler returns.
#include <signal.h>

#include "TSReleaseAtSignal.h"

inline void releaseLinksAndEndBySignal(int sig) noexcept {
    TSReleaseLinksAtSignal();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(sig, &standard, nullptr);
    (void)raise(sig);
}
