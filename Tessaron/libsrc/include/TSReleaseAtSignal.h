#pragma once
// For a program whose own signal handler ends the process by a signal the
// link library does not end it for (a broken pipe, an interrupt): removes
// what the library's fatal-signal clean-up removes, the names of every
// shared-memory segment this process made and their record files, the
// links' FIFOs and lock files, and the process's name record, so that
// nothing is left for a later sweep. The mappings stay (other threads may be
// using them); the process must end right after, as it does after the
// library's own clean-up. Async-signal-safe.
// Example: in a handler: TSReleaseLinksAtSignal(); signal(sig, SIG_DFL); raise(sig);
void TSReleaseLinksAtSignal() noexcept;
