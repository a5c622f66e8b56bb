/*
 * Edits the line buffer while keeping floor <= cursor <= text.size(), which the iterator
 * arithmetic below relies on.
 */
#include "linebuf.h"

namespace Term {

void linebuf_t::clear()
{
    text.clear();
    cursor = 0;
    floor = 0;
}

void linebuf_t::assign(const cells_t& entry)
{
    text = entry;
    cursor = text.size();
    floor = 0;
}

void linebuf_t::move_left()
{
    if (cursor > floor)
        --cursor;
}

void linebuf_t::move_right()
{
    if (cursor < text.size())
        ++cursor;
}

void linebuf_t::move_home() { cursor = floor; }

void linebuf_t::move_end() { cursor = text.size(); }

void linebuf_t::insert(uint32_t c)
{
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(cursor), c);
    ++cursor;
}

void linebuf_t::backspace()
{
    // At the floor nothing is erased, so text from rows already entered survives.
    if (cursor <= floor)
        return;
    --cursor;
    text.erase(text.begin() + static_cast<std::ptrdiff_t>(cursor));
}

void linebuf_t::erase_at_cursor()
{
    if (cursor < text.size())
        text.erase(text.begin() + static_cast<std::ptrdiff_t>(cursor));
}

// The cursor is at most the text's size, so this resize only cuts and does not pad with zeros.
void linebuf_t::erase_to_end() { text.resize(cursor); }

void linebuf_t::start_continuation()
{
    cursor = text.size();
    floor = cursor;
}

}  // namespace Term
