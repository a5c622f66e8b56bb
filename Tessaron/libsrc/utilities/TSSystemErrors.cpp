/*
 * Sorts errno values into link errors with one stateless switch, where stacked cases share a
 * result.
 */
#include "TSSystemErrors.h"

#include <cerrno>

int TSLinkErrorForErrno(int errnoValue) {
    switch (errnoValue) {
    // Without its own case, success would reach the default and be reported as -1.
    case 0: return 0;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETRESET:
    case ESHUTDOWN: return 1;
    case ENOMEM:
    case ENOBUFS: return 8;
    case EADDRINUSE: return 40;
    case ECONNREFUSED: return 41;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT: return 43;
    case EMFILE:
    case ENFILE:
    case EACCES:
    case EPERM: return 44;
    default: return -1;
    }
}
