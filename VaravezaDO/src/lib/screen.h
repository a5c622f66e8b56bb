// The screen model of the line being read: the text laid out on rows of the
// terminal's width, soft-wrapped, with its own cursor. `hidden` holds the
// rows as they should look and `shown` what was last written; painting
// writes only the cells that differ.
#pragma once

#include <cstdint>
#include <vector>

#include "term_types.h"

namespace Term {

constexpr uint32_t changed_mark = 0x1000000;
// The right half of a character two columns wide.
constexpr uint32_t wide_pad = 0x2000000;
constexpr int32_t row_continues = 0x30;
constexpr int32_t row_continued = 0x40;
constexpr int32_t row_fresh = 0x11111000;

struct termline_t {
    std::vector<uint32_t> cells;
    int32_t flags = row_fresh;
    int used = 0;   // columns in use; the row's text ends before it
    int start = 0;  // first editable column

    termline_t(int cols, uint32_t fill) : cells(static_cast<size_t>(cols > 0 ? cols : 0), fill) {}
};

class input_t {
public:
    coord size;
    std::vector<termline_t> hidden;
    std::vector<termline_t> shown;
    coord painted{0, 0};
    coord cur{0, 0};
    uint32_t fill = 32;

    // The text on screen (a masked read shows its mask here), the editing
    // cursor as an index into it, and the first index the cursor may reach.
    cells_t text;
    size_t cursor = 0;
    size_t floor = 0;

    void reset();
    // Lays the prompt out at the start of row 0; returns its width in cells.
    int place_prompt(const cells_t& prompt);
    // Returns true when the cursor moved on to the next row.
    bool insert_char(uint32_t c);
    void insert_chars(const uint32_t* cells, size_t count);
    bool cursor_move_right();
    bool cursor_move_left();
    void home();
    void end();
    void go_line_start();
    void backspace();
    void delete_char();
    void kill_to_end();
    void insert_blanks(int n);
    void clear_rows();
    void sync_cursor();
    void paint();

    // Position of the character at a text index (or of the end).
    coord position_of(size_t index) const;
    int prompt_width() const { return prompt_width_; }

private:
    void relayout();
    void move_cursor_to(size_t index);

    cells_t prompt_;
    int prompt_width_ = 0;
    std::vector<coord> positions_;  // one per text index, plus the end
};

class screen_t {
public:
    coord size;
    cells_t prompt;
    cells_t continuation_prompt;
    input_t input;

    // Refreshes the size; false when the terminal reports no usable size.
    bool resize();
    void layout(const cells_t& prompt_cells);
    bool insert_char(uint32_t c) { return input.insert_char(c); }
    void repaint() { input.paint(); }
    void redisplay();
    void show_entry(const cells_t& entry);
    // Numbered commands: 0 clear line, 1 carriage return, 2 move across by
    // args[1], 3 move up or down by args[1]. Returns 0 when a command ran, the
    // number of an unknown command, or -1 when `len` is wrong for it.
    int process_command(int len, const int* args);
};

}  // namespace Term
