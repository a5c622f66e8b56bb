// Small types shared by every layer of the line editor.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

namespace Term {

// A screen position; rows and columns count from 0. (-1, -1) means "no
// position", and (0, 0) from terminal_size means "no size".
struct coord {
    int32_t row = 0;
    int32_t col = 0;

    coord() = default;
    coord(int32_t r, int32_t c) : row(r), col(c) {}
    // Built from a list of exactly two values, row first.
    coord(std::initializer_list<int32_t> values);

    bool operator==(const coord&) const = default;
};

// The editor's one exception type. The message travels in `messages`; the
// standard what() text is left as the base class makes it.
class Error : public std::exception {
public:
    explicit Error(std::string message) { messages.push_back(std::move(message)); }
    ~Error() override = default;

    std::vector<std::string> messages;
};

// Code points held by the edit buffer, the history and the screen rows.
using cells_t = std::vector<uint32_t>;

}  // namespace Term
