#pragma once
// SIGPIPE and the network links. Every socket write passes MSG_NOSIGNAL, so
// links never need SIGPIPE ignored; the process-wide ignore stays because
// callers may rely on EPIPE from their own pipes after a link has connected.
// It is put in place only over the default disposition (a program's own
// handler, or its own ignore, is never replaced), and the disposition it
// replaced is kept for programs launched later.

#include <signal.h>

// Installs SIG_IGN for SIGPIPE when it is SIG_DFL (or when the library's
// signal dispatcher holds it and replaced SIG_DFL: then the ignore is what the
// dispatcher gives back); once per process.
void TSIgnoreSigpipeForLinks();
// True once the links' ignore is in force; *earlier then holds what it replaced.
bool TSLinkSigpipeEarlier(struct sigaction* earlier);
