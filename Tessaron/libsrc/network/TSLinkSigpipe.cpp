/*
 * Sets SIGPIPE to ignored for the process, once and only while it still has the default action,
 * and keeps the replaced action for TSLinkSigpipeEarlier.
 */
#include "TSLinkSigpipe.h"

#include <mutex>

namespace {
std::mutex settling;
bool installed = false;
struct sigaction replaced {};
} // namespace

void TSIgnoreSigpipeForLinks() {
    std::lock_guard<std::mutex> hold(settling);
    if (installed)
        return;
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0)
        return;
    // An action set elsewhere stays, and with installed still false a later call looks again.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0)
        return;
    replaced = current;
    installed = true;
}

bool TSLinkSigpipeEarlier(struct sigaction* earlier) {
    std::lock_guard<std::mutex> hold(settling);
    if (installed && earlier != nullptr)
        *earlier = replaced;
    return installed;
}
