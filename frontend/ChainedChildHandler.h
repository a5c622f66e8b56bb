#pragma once
// The SIGCHLD handler that was there when the front end's recorder went
// over it (the link library's dispatcher, a program's own): the recorder
// calls it after recording. It is replaced at each kernel launch while a
// SIGCHLD handler on another thread may be calling it, so it is kept in two
// slots: a new one is written to the slot no handler reads, then made the
// current one with one atomic store. A handler never sees half of one.
// Lock-free for the handler and async-signal-safe.
#include <signal.h>

// Makes `earlier` (a handler, not the default, not ignored) the one called;
// `none`: no handler is called. On a thread, never in a handler; waits
// (briefly) for a handler still copying the slot it writes.
void chainChildHandler(const struct sigaction& earlier);
void chainNoChildHandler();

// Calls the chained handler, if any, with the arguments of this SIGCHLD. A
// handler that calls the recorder in turn (the link library's, which
// chains to the one it found) is not called again from there.
// Async-signal-safe.
void callChainedChildHandler(int sig, siginfo_t* info, void* context);
