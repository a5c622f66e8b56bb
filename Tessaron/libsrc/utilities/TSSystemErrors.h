#pragma once
// The one place where errno values met at the operating-system edge become
// link error numbers. Transports catch a failed socket, pipe or segment call
// and ask here what the link should report, so the same system failure gives
// the same link error on every transport.

// The link error number for a failed system call's errno:
//   0                                     -> 0  (no problem)
//   EPIPE ECONNRESET ENOTCONN ECONNABORTED
//   ETIMEDOUT ENETDOWN ENETRESET ESHUTDOWN -> 1  (connection lost)
//   ENOMEM ENOBUFS                        -> 8  (out of memory)
//   EADDRINUSE                            -> 40 (link name already in use)
//   ECONNREFUSED                          -> 41 (not found to be listening)
//   EHOSTUNREACH ENETUNREACH EADDRNOTAVAIL
//   EAFNOSUPPORT                          -> 43 (location unreachable)
//   EMFILE ENFILE EACCES EPERM            -> 44 (resource missing or unavailable)
//   anything else                         -> -1 (unknown problem)
// Example: link->error = TSLinkErrorForErrno(caught.errnoValue());
int TSLinkErrorForErrno(int errnoValue);
