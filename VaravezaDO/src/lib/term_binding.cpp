// The C entry points over the one terminal object. No exception leaves them.
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "terminal_control.h"
#include "text_convert.h"
#include "varaveza_term.h"

using namespace Term;

namespace {

bool first_call = true;
terminal_t* the_terminal = nullptr;

// Created by the first call of any entry point; a failed creation is not
// tried again. Without a terminal on standard output there is nothing to
// draw on, so no object is made and every entry point answers as without a
// terminal.
terminal_t* get_terminal()
{
    if (first_call) {
        // Cleared before the attempt, so a constructor that throws is not run again by the next
        // call.
        first_call = false;
        try {
            if (output_is_terminal()) {
                // A local static is built only when control gets here and lives until the program
                // exits, so the pointer handed out stays valid in between.
                static terminal_t instance;
                the_terminal = &instance;
            }
        } catch (...) {
            the_terminal = nullptr;
        }
    }
    return the_terminal;
}

// Allocates with malloc because term_free_string releases with free. The extra byte holds the
// closing NUL; the result is null when memory runs out.
char* copy_out(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

char* readline_common(int mask, const char* prompt, bool raw)
{
    terminal_t* term = get_terminal();
    if (term == nullptr)
        return nullptr;
    try {
        // Only the low byte of the mask counts, and zero turns masking off: 42 masks with '*',
        // while 256 gives 0 and shows the text. These fields are set anew for each read, so
        // nothing carries over from the previous one.
        term->mask = static_cast<char>(mask & 0xFF);
        term->mask_active = term->mask != 0;
        term->no_check = raw;
        term->mode = 0;
        const cells_t line = read_line(*term, prompt);
        return copy_out(escape_line(line));
    } catch (...) {
        return nullptr;
    }
}

// Copies the bits of the word itself into a function pointer slot. A null word leaves the slot
// alone, so passing null keeps a callback that was set earlier.
template <typename F>
void take_slot(F& slot, const void* word)
{
    if (word != nullptr)
        std::memcpy(&slot, &word, sizeof slot);
}

}  // namespace

terminal_t* Term::binding_terminal() { return get_terminal(); }

extern "C" {

int term_init(const term_options_t* options)
{
    terminal_t* term = get_terminal();
    if (term == nullptr)
        return 0;
    try {
        // The two cases differ for the history directory: options with a null directory keep the
        // present one, while null options clear it and also turn the interrupt signal off.
        if (options != nullptr) {
            if (options->history_dir != nullptr)
                term->history.directory = options->history_dir;
            term->raise_on_interrupt = options->raise_sigint != 0;
        } else {
            term->history.directory.clear();
            term->raise_on_interrupt = false;
        }
    } catch (...) {
    }
    return 1;
}

// The result is null whether or not the save worked; an exception is swallowed here, so callers
// learn nothing of a failure.
void* term_save_history(void)
{
    if (terminal_t* term = get_terminal()) {
        try {
            term->history.save();
        } catch (...) {
        }
    }
    return nullptr;
}

void* term_load_history(void)
{
    if (terminal_t* term = get_terminal()) {
        try {
            term->history.load();
        } catch (...) {
        }
    }
    return nullptr;
}

int term_read_key(int echo)
{
    terminal_t* term = get_terminal();
    if (term == nullptr)
        return -1;
    try {
        const int key = read_key(*term);
        // The echo goes into the screen model only: the edit buffer is not touched, and nothing is
        // drawn until the next repaint. A negative key is passed on without an echo.
        if (key >= 0 && echo != 0)
            term->screen.insert_char(static_cast<uint32_t>(key));
        return key;
    } catch (...) {
        return -1;
    }
}

int term_insert_char(int code_point)
{
    terminal_t* term = get_terminal();
    if (term == nullptr)
        return 0;
    try {
        // 1 means that the cursor changed rows, not that the call succeeded; 0 covers both staying
        // on the row and a failure.
        return term->screen.insert_char(static_cast<uint32_t>(code_point)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

char* term_readline(int mask, const char* prompt) { return readline_common(mask, prompt, false); }

char* term_readline_raw(int mask, const char* prompt) { return readline_common(mask, prompt, true); }

void term_free_string(char* text) { std::free(text); }

static void print_common(const char* utf8, bool line_break)
{
    terminal_t* term = get_terminal();
    if (term == nullptr || utf8 == nullptr)
        return;
    try {
        if (utf8[0] != '\0')
            write_text(utf8_encode(utf8_decode(utf8)));
        if (line_break)
            new_line();
        // An empty string without a line break has written nothing, so the screen is left as it
        // is.
        if (utf8[0] != '\0' || line_break) {
            term->screen.repaint();
            term->screen.input.sync_cursor();
        }
    } catch (...) {
    }
}

void term_print(const char* utf8) { print_common(utf8, false); }

void term_print_line(const char* utf8) { print_common(utf8, true); }

int term_insert_blanks(int count)
{
    terminal_t* term = get_terminal();
    if (term == nullptr)
        return 0;
    try {
        term->screen.input.insert_blanks(count);
        // Painting can leave the terminal cursor on another row, so the sync has to come last.
        term->screen.repaint();
        term->screen.input.sync_cursor();
    } catch (...) {
    }
    return 1;
}

int term_columns(void)
{
    // The size does not come from the object; the check makes this answer 0 when output is not a
    // terminal.
    if (get_terminal() == nullptr)
        return 0;
    return terminal_size().col;
}

int term_rows(void)
{
    if (get_terminal() == nullptr)
        return 0;
    return terminal_size().row;
}

int term_set_callbacks(const term_callbacks_t* callbacks)
{
    terminal_t* term = get_terminal();
    if (term == nullptr)
        return 0;
    // A null record counts as success and changes no callback.
    if (callbacks == nullptr)
        return 1;
    // Read the record as words: the nine-word form, or the ten-word form
    // that starts with a null word.
    const void* const* w = reinterpret_cast<const void* const*>(callbacks);
    term_callbacks_t& cb = term->callbacks;
    // A null first word selects the ten-word form and shifts the slots by one: idle is w[0] or
    // w[1], complete w[5] or w[6], ctrl_w w[8] or w[9]. The fourth reserved slot is filled only
    // from the nine-word form, so w[5] of the longer one is not read.
    const int base = w[0] != nullptr ? 0 : 1;
    take_slot(cb.idle, w[base + 0]);
    for (int i = 0; i < 3; ++i)
        take_slot(cb.reserved[i], w[base + 1 + i]);
    if (base == 0)
        take_slot(cb.reserved[3], w[4]);
    take_slot(cb.complete, w[5 + base]);
    take_slot(cb.continuation, w[6 + base]);
    take_slot(cb.end_hook, w[7 + base]);
    take_slot(cb.ctrl_w, w[8 + base]);
    return 1;
}

int* term_size(int* columns, int* rows)
{
    if (get_terminal() == nullptr)
        return nullptr;
    const coord size = terminal_size();
    if (rows != nullptr)
        *rows = size.row;
    if (columns != nullptr)
        *columns = size.col;
    // The caller's own `columns` pointer doubles as the success value, so a caller that passes
    // null for it gets null back even though `rows` was filled.
    return columns;
}

int term_screen_command(int count, int* arguments)
{
    // A count below 1 is handed back unchanged, which also guarantees that process_command finds a
    // command number in the first element.
    if (count < 1)
        return count;
    terminal_t* term = get_terminal();
    if (term == nullptr || arguments == nullptr)
        return 0;
    try {
        return term->screen.process_command(count, arguments);
    } catch (...) {
        return 0;
    }
}

void term_cursor_position(int* row, int* column)
{
    if (get_terminal() == nullptr)
        return;
    try {
        // Both values count from 0 and are -1 when the terminal gives no usable answer. Without a
        // terminal object the outputs are not written at all.
        const coord at = query_cursor_position();
        if (row != nullptr)
            *row = at.row;
        if (column != nullptr)
            *column = at.col;
    } catch (...) {
    }
}

void term_set_cursor(int row, int column)
{
    if (get_terminal() == nullptr)
        return;
    try {
        // The braces pick coord's list constructor, which is able to throw, so the construction
        // sits inside the try as well.
        move_to(coord{row, column});
    } catch (...) {
    }
}

}  // extern "C"
