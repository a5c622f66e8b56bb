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
