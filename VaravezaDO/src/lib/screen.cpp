/*
 * Keeps a soft-wrapped model of the input line and writes only changed cells to the terminal. An
 * edit alters the text and cursor, then relayout rebuilds `hidden` from scratch; paint compares
 * that with `shown` and writes the differences, and sync_cursor moves the real cursor from
 * `painted` to `cur`. The edits themselves draw nothing, so a caller has to paint and then sync.
 * All movement is relative to `painted`, which therefore has to match where the terminal cursor
 * really stands.
 */
#include "screen.h"

#include <algorithm>

#include "terminal_control.h"
#include "text_convert.h"

namespace Term {

namespace {

// What a code point looks like on screen: control characters would move the
// cursor or start escape sequences behind the model's back, so they show as
// a question mark; values no terminal can show become the replacement sign.
uint32_t printable(uint32_t c)
{
    if (c < 32 || c == 127 || (c >= 0x80 && c < 0xA0))
        return '?';
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0xFFFD;
    return c;
}

}  // namespace

// ---- view -----------------------------------------------------------------

void input_t::reset()
{
    hidden.clear();
    shown.clear();
    painted = {0, 0};
    cur = {0, 0};
    text.clear();
    cursor = 0;
    floor = 0;
    prompt_.clear();
    prompt_width_ = 0;
    positions_.clear();
}

// Before the first layout there are no positions, and an index past the end has none either; both
// answer with the cell just after the prompt.
coord input_t::position_of(size_t index) const
{
    if (index < positions_.size())
        return positions_[index];
    return {0, prompt_width_};
}

void input_t::relayout()
{
    const int cols = size.col > 0 ? size.col : 1;
    std::vector<termline_t> rows;
    rows.emplace_back(cols, fill);
    rows[0].flags = 0;

    // The prompt takes the start of row 0, at most cols - 1 columns of it, so
    // the first row always keeps a cell for input.
    int col = 0;
    for (uint32_t c : prompt_) {
        const uint32_t shown_c = printable(c);
        const int w = display_width(shown_c);
        // With 10 columns the prompt may fill columns 0 to 8. A character that does not fit ends
        // the prompt, and the rest is dropped.
        if (col + w > cols - 1)
            break;
        rows[0].cells[static_cast<size_t>(col)] = shown_c;
        if (w == 2)
            rows[0].cells[static_cast<size_t>(col + 1)] = wide_pad;
        col += w;
    }
    prompt_width_ = col;
    rows[0].start = col;
    rows[0].used = col;

    int row = 0;
    auto wrap = [&]() {
        rows[static_cast<size_t>(row)].flags |= row_continues;
        ++row;
        rows.emplace_back(cols, fill);
        rows.back().flags = row_continued;
        col = 0;
    };
    positions_.assign(text.size() + 1, coord{0, 0});
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t c = printable(text[i]);
        int w = display_width(c);
        // On a one-column terminal a wide character counts as one column; otherwise its pad would
        // be written past the end of the row.
        if (w > cols)
            w = 1;
        // A wide character is not split over two rows: with 10 columns and col at 9, 9 + 2 exceeds
        // 10, so it starts the next row and column 9 keeps the fill.
        if (col + w > cols)
            wrap();
        positions_[i] = {row, col};
        termline_t& line = rows[static_cast<size_t>(row)];
        line.cells[static_cast<size_t>(col)] = c;
        if (w == 2)
            line.cells[static_cast<size_t>(col + 1)] = wide_pad;
        col += w;
        line.used = col;
    }
    // Text that exactly fills a row opens an empty one, so the end position is a real cell: with
    // 10 columns, col 10 on row 0 becomes column 0 of row 1.
    if (col >= cols)
        wrap();
    positions_[text.size()] = {row, col};

    // Rows that held text earlier in this read stay, blank, so the next paint
    // clears what was drawn on them.
    for (size_t r = rows.size(); r < hidden.size(); ++r) {
        rows.emplace_back(cols, fill);
        rows.back().flags = 0;
    }
    hidden = std::move(rows);
    cur = positions_[cursor];
}

int input_t::place_prompt(const cells_t& prompt)
{
    // The size is read again for each prompt, so the layout follows a window whose width has
    // changed.
    size = terminal_size();
    prompt_ = prompt;
    relayout();
    return prompt_width_;
}

void input_t::move_cursor_to(size_t index)
{
    // A table of the wrong length means that the text was reset or changed since the last layout,
    // and looking up the index in it could run out of range.
    if (positions_.size() != text.size() + 1)
        relayout();
    cursor = index;
    cur = positions_[cursor];
}

bool input_t::insert_char(uint32_t c)
{
    const int before = cur.row;
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(cursor), c);
    ++cursor;
    relayout();
    // The row changes as soon as the current one is full, not at the character after it: with 10
    // columns and no prompt, the tenth narrow character already gives true.
    return cur.row != before;
}

void input_t::insert_chars(const uint32_t* cells, size_t count)
{
    // One layout for the lot: a pasted block or a long history entry would
    // otherwise be laid out again for every character.
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(cursor), cells, cells + count);
    cursor += count;
    relayout();
}

bool input_t::cursor_move_right()
{
    const int before = cur.row;
    if (cursor < text.size())
        move_cursor_to(cursor + 1);
    return cur.row != before;
}

bool input_t::cursor_move_left()
{
    const int before = cur.row;
    if (cursor > floor)
        move_cursor_to(cursor - 1);
    return cur.row != before;
}

void input_t::home() { move_cursor_to(floor); }

void input_t::end() { move_cursor_to(text.size()); }

// Only `cur` moves, to column 0 and so in front of the prompt. The index `cursor` stays, and the
// next layout puts `cur` back where the index says.
void input_t::go_line_start() { cur = {position_of(floor).row, 0}; }

void input_t::backspace()
{
    if (cursor <= floor)
        return;
    --cursor;
    text.erase(text.begin() + static_cast<std::ptrdiff_t>(cursor));
    relayout();
}

void input_t::delete_char()
{
    if (cursor >= text.size())
        return;
    text.erase(text.begin() + static_cast<std::ptrdiff_t>(cursor));
    relayout();
}

void input_t::kill_to_end()
{
    text.resize(cursor);
    relayout();
}

void input_t::insert_blanks(int n)
{
    if (n <= 0)
        return;
    static const uint32_t blanks[8] = {32, 32, 32, 32, 32, 32, 32, 32};
    // Goes in chunks of up to eight: n = 20 inserts 8, 8 and 4.
    for (int left = n; left > 0; left -= 8)
        insert_chars(blanks, static_cast<size_t>(std::min(left, 8)));
    // The blanks are an indent, not text to edit.
    floor = cursor;
}

// The terminal cursor has to be on the first row to clear; clear_lines works downwards from there
// and comes back up to it.
void input_t::clear_rows() { clear_lines(static_cast<int>(hidden.size())); }

void input_t::sync_cursor()
{
    if (cur.row != painted.row)
        move_vertical(cur.row - painted.row);
    if (cur.col != painted.col)
        move_horizontal(cur.col - painted.col);
    painted = cur;
}

void input_t::paint()
{
    for (size_t i = 0; i < hidden.size(); ++i) {
        const termline_t& want = hidden[i];
        const size_t cols = want.cells.size();
        // No wanted cell carries the mark, so a row that starts out marked differs everywhere and
        // is written in full, blanks included.
        if (i >= shown.size())
            shown.emplace_back(static_cast<int>(cols), fill | changed_mark);
        termline_t& have = shown[i];
        if (have.cells.size() != cols)
            have = termline_t(static_cast<int>(cols), fill | changed_mark);
        have.start = want.start;

        bool any = false;
        for (size_t k = 0; k < cols; ++k) {
            if (have.cells[k] != want.cells[k]) {
                // The mark is added to the old value instead of replacing it, because is_pad still
                // has to see whether the old cell was a pad.
                have.cells[k] |= changed_mark;
                any = true;
            }
        }
        if (!any)
            continue;
        // A terminal writes both halves of a wide character at once and blanks
        // the other half when one is overwritten: mark halves in pairs.
        auto is_pad = [&](size_t k) {
            return want.cells[k] == wide_pad || (have.cells[k] & ~changed_mark) == wide_pad;
        };
        // A mark set to the left of k is noticed only in the next pass, so the passes repeat until
        // one adds nothing.
        for (bool grew = true; grew;) {
            grew = false;
            for (size_t k = 0; k < cols; ++k) {
                if (!(have.cells[k] & changed_mark))
                    continue;
                if (k > 0 && is_pad(k) && !(have.cells[k - 1] & changed_mark)) {
                    have.cells[k - 1] |= changed_mark;
                    grew = true;
                }
                if (k + 1 < cols && is_pad(k + 1) && !(have.cells[k + 1] & changed_mark)) {
                    have.cells[k + 1] |= changed_mark;
                    grew = true;
                }
            }
        }

        std::vector<uint32_t> run;
        int first = -1;
        auto write_run = [&]() {
            if (first < 0)
                return;
            // The row is reached by a relative move and the column by an absolute one. Afterwards
            // the column returns to painted.col, so only painted.row needs updating to keep
            // `painted` true.
            move_vertical(static_cast<int>(i) - painted.row);
            move_to_column(first);
            write_text(utf8_encode(run));
            move_to_column(painted.col);
            painted.row = static_cast<int>(i);
            run.clear();
            first = -1;
        };
        for (size_t k = 0; k < cols; ++k) {
            if (have.cells[k] & changed_mark) {
                if (first < 0)
                    first = static_cast<int>(k);
                // A pad sends nothing, since the wide character before it already covers both
                // columns.
                if (want.cells[k] != wide_pad)
                    run.push_back(want.cells[k]);
                have.cells[k] = want.cells[k];
            } else {
                write_run();
            }
        }
        // Writes a run that reaches the last column, where no unchanged cell follows to end it.
        write_run();
    }
}

// ---- screen ---------------------------------------------------------------

bool screen_t::resize()
{
    size = terminal_size();
    if (size.row == 0 || size.col == 0)
        return false;
    input.size = size;
    input.fill = 32;
    return true;
}

void screen_t::layout(const cells_t& prompt_cells)
{
    // With a prompt of width 0 nothing is painted here; the rows are first drawn by a later paint.
    if (input.place_prompt(prompt_cells) > 0)
        input.paint();
}

void screen_t::redisplay()
{
    // Going home first makes the kill remove everything after the floor. The emptied rows stay in
    // `hidden` as blanks, so the paint wipes them.
    input.home();
    input.kill_to_end();
    input.paint();
    input.sync_cursor();
}

void screen_t::show_entry(const cells_t& entry)
{
    // The order matters: the terminal cursor goes to the line start before the rows are cleared,
    // and returns there before reset sets `painted` to (0, 0). From then on that spot is the
    // model's origin. The new entry is only laid out, so the caller still has to paint.
    input.go_line_start();
    input.sync_cursor();
    input.clear_rows();
    input.go_line_start();
    input.sync_cursor();
    input.reset();
    layout(prompt);
    input.sync_cursor();
    cells_t shown = entry;
    // Line breaks are replaced one for one, so indexes into the shown text still match those of
    // the entry.
    std::replace_if(shown.begin(), shown.end(), [](uint32_t c) { return c == 13 || c == 10; }, input.fill);
    input.insert_chars(shown.data(), shown.size());
}

int screen_t::process_command(int len, const int* args)
{
    // args[0] is read before `len` is looked at, so the caller must pass at least one element;
    // `len` counts the command number too.
    const int command = args[0];
    switch (command) {
    case 0:
    case 1:
        if (len != 1)
            return -1;
        if (command == 0)
            clear_line();
        else
            carriage_return();
        return 0;
    case 2:
    case 3:
        if (len != 2)
            return -1;
        if (command == 2)
            move_horizontal(args[1]);
        else
            move_vertical(args[1]);
        return 0;
    default:
        return command;
    }
}

}  // namespace Term
