#pragma once
// The one place where exceptions stop on their way to a caller of the public
// interface. Every public function runs its body through TSGuarded, which
// turns whatever escapes into an error number: a TSException gives its code,
// exhausted memory 8, anything else -1. No exception ever crosses the C
// boundary.

#include <new>
#include <type_traits>

#include "TSException.h"
#include "TSLinkErrors.h"

// The error number of the exception being handled; call only inside a catch.
int TSErrorOfCurrentException() noexcept;

// Runs body(); when it throws, stores the error number in *error (when error
// is not null) and gives failValue instead.
// Example: return TSGuarded(&word, (TSLINK) nullptr, [&] { return open(...); });
template <class R, class F>
R TSGuarded(int* error, R failValue, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        if (error != nullptr)
            *error = TSErrorOfCurrentException();
        return failValue;
    }
}

// For bodies that give an error number themselves (0 for success): what
// escapes as an exception becomes that number too.
template <class F>
int TSGuardedError(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return TSErrorOfCurrentException();
    }
}
