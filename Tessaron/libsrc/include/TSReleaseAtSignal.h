#pragma once
// For a program whose own signal handling ends the process by a signal the
// link library does not end it for (a broken pipe, an interrupt): removes
// what the library's fatal-signal clean-up removes, the names of every
// shared-memory segment this process made and their record files, the
// links' FIFOs and lock files, and the process's name record, so that
// nothing is left for a later sweep. The mappings stay (other threads may be
// using them); the process must end right after, as it does after the
// library's own clean-up. Async-signal-safe: a handler may call it.
// Example: in a handler: TSReleaseLinksAtSignal(); signal(sig, SIG_DFL); raise(sig);
void TSReleaseLinksAtSignal() noexcept;

// The same for a program that ends by a signal from a thread of its own
// (not from the handler), after it has stopped its peers: then also
// removes what processes that have ended left in the library's folder
// (their FIFOs, lock files and name records: a peer killed by SIGKILL
// removed nothing), as the next process's sweep would. Not
// async-signal-safe: never from a handler.
// Example: on a thread: stop the peers; TSReleaseLinksAtEnd(); signal(sig, SIG_DFL); raise(sig);
void TSReleaseLinksAtEnd() noexcept;

// Removes what processes that have ended left in the library's folder and
// in /dev/shm, as the next process's sweep would: the records of segments
// that name no live process, with their segments, then the FIFOs, lock
// files and name records of processes that no longer exist. Only this
// user's objects with one name, as every sweep. For a program that has
// stopped a peer of its links (a peer killed by SIGKILL, or stopped while
// the link's close had left it in the segment's record, removed nothing).
// Does nothing where the library has not set up its folder in this process.
// Not async-signal-safe: never from a handler.
// Example: stop the peer and reap it; TSRemoveWhatEndedProcessesLeft();
void TSRemoveWhatEndedProcessesLeft() noexcept;
