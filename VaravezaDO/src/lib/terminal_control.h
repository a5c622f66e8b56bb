// The lowest layer of the line editor: terminal modes, size, control strings
// from the terminfo database, cursor movement and the cursor-position query.
// Output goes to standard output, input comes from standard input; the two
// are treated as one terminal.
#pragma once

#include <string>
#include <termios.h>

#include "term_types.h"

namespace Term {

// Capability strings the editor uses; null when the terminal lacks one.
struct termcaps_t {
    const char* cr = nullptr;
    const char* el = nullptr;
    const char* cuu = nullptr;
    const char* cuu1 = nullptr;
    const char* cub = nullptr;
    const char* cub1 = nullptr;
    const char* cuf = nullptr;
    const char* cuf1 = nullptr;
    const char* hpa = nullptr;
    const char* vpa = nullptr;
    const char* cup = nullptr;
    const char* u7 = nullptr;
    const char* kcuu1 = nullptr;
    const char* kcud1 = nullptr;
    const char* kcub1 = nullptr;
    const char* kcuf1 = nullptr;
    const char* khome = nullptr;
};

// The process-wide table, filled by load_capabilities.
termcaps_t& capabilities();

[[nodiscard]] bool save_mode(termios& saved);
void set_raw_mode(const termios& saved);
void restore_mode(const termios& saved);

// Sets the terminal up from TERM on standard output. False when terminfo has
// no usable description.
[[nodiscard]] bool setup_terminal();

// (rows, columns), or (0, 0) when they cannot be learnt.
coord terminal_size();
void load_capabilities();

// True when standard output is a terminal; the editor draws nothing otherwise.
bool output_is_terminal();

int put_char(int c);
void write_text(const std::string& utf8);
void move_vertical(int n);
void move_horizontal(int n);
void carriage_return();
void new_line();
void clear_line();
void move_to_column(int col);
void move_to(coord p);
void clear_lines(int n);

// How long a cursor-position query waits for the terminal's answer.
constexpr int cursor_query_timeout_ms = 500;
coord query_cursor_position();
coord parse_cursor_reply(const char* reply, size_t len);

}  // namespace Term
