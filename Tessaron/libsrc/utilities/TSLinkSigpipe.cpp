#include "TSLinkSigpipe.h"

#include <mutex>

#include "TSSignalHandlerManager.h"

namespace {
std::mutex settling;
bool installed = false;
struct sigaction replaced {};
} // namespace

void TSIgnoreSigpipeForLinks() {
    std::lock_guard<std::mutex> hold(settling);
    if (installed)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0)
        return;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
        if (::sigaction(SIGPIPE, &ignore, nullptr) != 0)
            return;
    } else if (!TSSignalHandlerManager::replaceEarlierDefault(SIGPIPE, ignore)) {
        // The library's own dispatcher (another device world handles
        // SIGPIPE) is not the program's choice: over a default it swallows
        // the signal while it holds it, and the ignore goes in underneath,
        // as what the process keeps once the dispatcher lets go. A handler
        // or ignore of the program's own stays as it is.
        return;
    }
    sigemptyset(&replaced.sa_mask);
    replaced.sa_flags = 0;
    replaced.sa_handler = SIG_DFL;
    installed = true;
}

bool TSLinkSigpipeEarlier(struct sigaction* earlier) {
    std::lock_guard<std::mutex> hold(settling);
    if (installed && earlier != nullptr)
        *earlier = replaced;
    return installed;
}
