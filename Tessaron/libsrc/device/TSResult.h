#pragma once
// TSResult<T>: a value or an error code (a device request result), so that a
// refusal travels as data rather than as an exception.

#include <cstdint>
#include <utility>

#include "TSException.h"
#include "TSObject.h"

template <class T>
class TSResult : public TSObject {
public:
    static TSResult ok(T value) {
        TSResult r;
        r.value = std::move(value);
        r.hasValue = true;
        return r;
    }
    static TSResult err(std::int64_t code) {
        TSResult r;
        r.errorCode = code;
        r.hasError = true;
        return r;
    }

    bool isOk() const { return hasValue; }
    bool isErr() const { return hasError; }
    std::int64_t error() const { return errorCode; }
    // The value; a result without one throws "TSResult: unwrap() on an Err value" (code 1).
    const T& unwrap() const {
        if (!hasValue)
            TS_THROW("TSResult: unwrap() on an Err value", 1, 0);
        return value;
    }

private:
    T value{};
    bool hasValue = false;
    std::int64_t errorCode = 0;
    bool hasError = false;
};
