// The reading side of the line editor: the terminal object with all its
// state, the key maps and their default bindings, the wait for input that
// polls the caller, and the line and key reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "history.h"
#include "linebuf.h"
#include "screen.h"
#include "varaveza_term.h"

namespace Term {

struct terminal_t;
using key_handler_t = void (*)(terminal_t& term, const char* sequence);
using keymap_t = std::map<std::string, key_handler_t>;

enum read_status : uint32_t {
    status_reading = 1,
    status_interrupt = 2,
    status_read_error = 5,
    status_abandoned = 6,
    status_done = 10,
};

constexpr uint64_t mode_overwrite = 0x20;

struct terminal_t {
    char mask = 0;
    int history_size = 1000;
    bool raise_on_interrupt = true;
    bool mask_active = false;
    bool no_check = false;
    uint64_t mode = 0;
    uint32_t status = status_reading;
    uint32_t detail = 0;
    linebuf_t line;
    screen_t screen;
    keymap_t keymaps[4];
    history_t history;
    term_callbacks_t callbacks{};
    bool stop_requested = false;
    bool end_of_input = false;
    bool interrupt_requested = false;
    // Ctrl-C ended the read and SIGINT is still to be raised.
    bool interrupt_pending = false;

    // Input that arrived but is not dispatched yet; it carries over from one
    // read to the next (typed ahead or pasted).
    std::string pending;
    size_t pending_pos = 0;

    // Throws Error("screen") when the terminal reports no size.
    terminal_t();
    ~terminal_t();
    terminal_t(const terminal_t&) = delete;
    terminal_t& operator=(const terminal_t&) = delete;
};

bool bind_sequence(keymap_t* map, const char* sequence, key_handler_t handler);
bool bind_key(keymap_t* map, int key, key_handler_t handler);
key_handler_t lookup(const keymap_t& map, const std::string& sequence);
void bind_default_keys(keymap_t& map);

int read_input(terminal_t& term, std::string& into);
void dispatch_keys(terminal_t& term, const cells_t& prompt);
cells_t read_line(terminal_t& term, const char* prompt);
int read_key(terminal_t& term);
bool browse_history(terminal_t& term, int direction);

// Inserts typed characters into the edit buffer and the screen.
void insert_typed(terminal_t& term, const cells_t& code_points);

void key_insert(terminal_t&, const char*);
void key_backspace(terminal_t&, const char*);
void key_delete(terminal_t&, const char*);
void key_delete_or_end(terminal_t&, const char*);
void key_kill_to_end(terminal_t&, const char*);
void key_tab(terminal_t&, const char*);
void key_left(terminal_t&, const char*);
void key_right(terminal_t&, const char*);
void key_home(terminal_t&, const char*);
void key_end(terminal_t&, const char*);
void key_up(terminal_t&, const char*);
void key_down(terminal_t&, const char*);
void key_toggle_overwrite(terminal_t&, const char*);
void key_interrupt(terminal_t&, const char*);
void key_abandon(terminal_t&, const char*);
void key_ignore(terminal_t&, const char*);
void key_ctrl_w(terminal_t&, const char*);
void key_enter(terminal_t&, const char*);
void key_page_up(terminal_t&, const char*);
void key_page_down(terminal_t&, const char*);

// The terminal object behind the C interface, or null when there is none
// (created on first use).
terminal_t* binding_terminal();

}  // namespace Term
