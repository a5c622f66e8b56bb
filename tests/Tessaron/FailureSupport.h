#pragma once
// Checks shared by the foundation tests: what a call throws, and the text of
// a value's debug dump.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "TSException.h"

namespace found_test {

// Expects the call to throw a TSException with this message, code and errno.
template <class F>
void expectThrows(F&& call, const std::string& message, int code, int err)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const TSException& e) {
        EXPECT_EQ(std::string(e.message().c_str()), message);
        EXPECT_EQ(e.code(), code) << message;
        EXPECT_EQ(e.errnoValue(), err) << message << ": " << std::strerror(e.errnoValue());
    }
}

// The message of the TSException the action throws (its code into *code),
// or "no exception".
inline std::string failureMessage(const std::function<void()>& action, int* code = nullptr)
{
    try {
        action();
    } catch (const TSException& failure) {
        if (code != nullptr)
            *code = failure.code();
        return std::string(failure.message().c_str());
    }
    return "no exception";
}

// The value's debug dump as written by its operator<<.
template <class T>
std::string dumpOf(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace found_test
