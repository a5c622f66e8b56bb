// The edit buffer: the code points of the line being read and a cursor.
#pragma once

#include <cstdint>

#include "term_types.h"

namespace Term {

struct linebuf_t {
    cells_t text;
    uint64_t cursor = 0;
    // Text before this index belongs to rows of an unfinished input that
    // were already entered; editing keys do not reach back into them.
    uint64_t floor = 0;

    void clear();
    void assign(const cells_t& entry);
    void move_left();
    void move_right();
    void move_home();
    void move_end();
    void insert(uint32_t c);
    void backspace();
    void erase_at_cursor();
    void erase_to_end();
    // Starts a new row of the same input: the text so far can no longer be
    // edited from this row.
    void start_continuation();
};

}  // namespace Term
