#include "input.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <vector>

#include "terminal_control.h"
#include "text_convert.h"

namespace Term {

namespace {

// One read takes at most this much of what is waiting; the rest stays in the
// terminal's queue for the next call.
constexpr int max_chunk = 64 * 1024;

void repaint_and_sync(terminal_t& term)
{
    term.screen.repaint();
    term.screen.input.sync_cursor();
}

// Reads up to n waiting bytes and appends them; -1 with the error recorded.
int read_waiting(terminal_t& term, std::string& into, int n)
{
    if (n > max_chunk)
        n = max_chunk;
    std::vector<char> buf(static_cast<size_t>(n));
    ssize_t got;
    do {
        got = read(STDIN_FILENO, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        term.status = status_read_error;
        term.detail = got < 0 ? static_cast<uint32_t>(errno) : 0;
        return -1;
    }
    into.append(buf.data(), static_cast<size_t>(got));
    return static_cast<int>(got);
}

int bytes_waiting()
{
    int n = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &n) != 0)
        return -1;
    return n;
}

bool may_grow(const keymap_t& map, const std::string& candidate)
{
    const auto it = map.lower_bound(candidate);
    return it != map.end() && it->first.compare(0, candidate.size(), candidate) == 0;
}

// The length of the typed character at `pos` when the bytes there are plain
// text (a byte bound to key_insert, or a whole UTF-8 character that no
// binding begins with), otherwise 0. The character goes to `cp`.
size_t text_at(const terminal_t& term, size_t pos, uint32_t& cp)
{
    const std::string& pending = term.pending;
    const keymap_t& map = term.keymaps[0];
    const std::string first(1, pending[pos]);
    if (lookup(map, first) == key_insert) {
        cp = static_cast<unsigned char>(pending[pos]);
        return 1;
    }
    if (lookup(map, first) != nullptr || may_grow(map, first))
        return 0;
    const int used = utf8_next(std::string_view(pending).substr(pos), cp);
    return used > 1 && cp >= 0xA0 ? static_cast<size_t>(used) : 0;
}

// Inserts the typed text that starts at pending_pos, all of it that is
// waiting, with one layout and one paint: a pasted block is not drawn again
// for every character.
void insert_pending_text(terminal_t& term)
{
    cells_t run;
    uint32_t cp = 0;
    for (size_t used; term.pending_pos < term.pending.size() &&
                      (used = text_at(term, term.pending_pos, cp)) > 0;) {
        run.push_back(cp);
        term.pending_pos += used;
    }
    insert_typed(term, run);
}

// Dispatches one key at pending_pos. False when the bytes there may still
// become a bound sequence or a character and more input is needed.
bool dispatch_one(terminal_t& term)
{
    const std::string& pending = term.pending;
    const size_t pos = term.pending_pos;
    const keymap_t& map = term.keymaps[0];
    uint32_t cp = 0;
    if (text_at(term, pos, cp) > 0) {
        insert_pending_text(term);
        return true;
    }
    // The candidate grows a byte at a time, so the first bound prefix wins.
    for (size_t len = 1; pos + len <= pending.size(); ++len) {
        const std::string candidate = pending.substr(pos, len);
        if (key_handler_t handler = lookup(map, candidate)) {
            term.pending_pos += len;
            handler(term, candidate.c_str());
            return true;
        }
        if (!may_grow(map, candidate))
            break;
        if (pos + len == pending.size())
            return false;
    }
    // No binding begins here and it is no whole character: an unfinished
    // UTF-8 character waits for the rest; any other byte is dropped on its
    // own, and what follows it still counts.
    if (utf8_next(std::string_view(pending).substr(pos), cp) == 0)
        return false;
    term.pending_pos += 1;
    return true;
}

void show_history_entry(terminal_t& term, histentry_t* entry)
{
    term.line.assign(entry->text);
    term.screen.show_entry(entry->text);
}

// Page Up and Page Down: straight to the oldest or the newest entry.
void browse_to_end(terminal_t& term, histentry_t* history_t::*end)
{
    // A masked read (a password) neither shows nor records history.
    if (term.mask_active || term.history.*end == nullptr)
        return;
    term.history.save_unfinished(term.line);
    term.history.browse = term.history.*end;
    show_history_entry(term, term.history.browse);
    repaint_and_sync(term);
}

// The settings to put back when the process ends in the middle of a read,
// for example through a callback that calls exit().
const termios* mode_to_restore = nullptr;

// Raw mode for the length of one read; the saved settings come back however
// the read ends.
class raw_mode {
public:
    raw_mode()
    {
        have_ = save_mode(saved_);
        if (have_) {
            set_raw_mode(saved_);
            mode_to_restore = &saved_;
        }
    }
    ~raw_mode()
    {
        if (have_) {
            restore_mode(saved_);
            mode_to_restore = nullptr;
        }
    }
    raw_mode(const raw_mode&) = delete;
    raw_mode& operator=(const raw_mode&) = delete;

private:
    termios saved_{};
    bool have_ = false;
};

void start_read(terminal_t& term)
{
    // Each read starts afresh: a stop, an interrupt or an end of input seen
    // by an earlier read says nothing about this one.
    term.stop_requested = false;
    term.interrupt_requested = false;
    term.end_of_input = false;
}

}  // namespace

terminal_t::terminal_t()
{
    load_config("term.config");
    history.capacity = static_cast<uint64_t>(history_size);
    if (!screen.resize())
        throw Error("screen");
    load_capabilities();
    bind_default_keys(keymaps[0]);
}

terminal_t::~terminal_t()
{
    // Destroyed at exit: an exit during a read must not leave the terminal raw.
    if (mode_to_restore != nullptr)
        restore_mode(*mode_to_restore);
}

bool bind_sequence(keymap_t* map, const char* sequence, key_handler_t handler)
{
    if (map == nullptr || sequence == nullptr || handler == nullptr)
        return false;
    (*map)[sequence] = handler;
    return true;
}

bool bind_key(keymap_t* map, int key, key_handler_t handler)
{
    if (map == nullptr || handler == nullptr)
        return false;
    (*map)[std::string(1, static_cast<char>(key))] = handler;
    return true;
}

key_handler_t lookup(const keymap_t& map, const std::string& sequence)
{
    const auto it = map.find(sequence);
    return it == map.end() ? nullptr : it->second;
}

void bind_default_keys(keymap_t& map)
{
    struct group {
        char key;
        key_handler_t handler;
    };
    const group arrows[] = {
        {'A', key_up}, {'B', key_down}, {'C', key_right}, {'D', key_left}};
    for (const group& g : arrows)
        bind_sequence(&map, (std::string("\x1b[0") + g.key).c_str(), g.handler);
    for (const group& g : arrows)
        bind_sequence(&map, (std::string("\x1b[") + g.key + "~").c_str(), g.handler);
    bind_sequence(&map, "\x1b[H~", key_home);
    bind_sequence(&map, "\x1b[F~", key_end);
    bind_sequence(&map, "\x1b[1~", key_home);
    bind_sequence(&map, "\x1b[2~", key_toggle_overwrite);
    bind_sequence(&map, "\x1b[3~", key_delete);
    bind_sequence(&map, "\x1b[4~", key_end);
    bind_sequence(&map, "\x1b[5~", key_page_up);
    bind_sequence(&map, "\x1b[6~", key_page_down);
    for (const group& g : arrows)
        bind_sequence(&map, (std::string("\x1bO") + g.key).c_str(), g.handler);
    bind_sequence(&map, "\x1bOH", key_home);
    bind_sequence(&map, "\x1bOF", key_end);
    for (const group& g : arrows)
        bind_sequence(&map, (std::string("\x1b[") + g.key).c_str(), g.handler);
    bind_sequence(&map, "\x1b[H", key_home);
    bind_sequence(&map, "\x1b[F", key_end);

    bind_key(&map, 1, key_home);
    bind_key(&map, 3, key_interrupt);
    bind_key(&map, 4, key_delete_or_end);
    bind_key(&map, 5, key_end);
    bind_key(&map, 7, key_abandon);
    bind_key(&map, 8, key_backspace);
    bind_key(&map, 9, key_tab);
    bind_key(&map, 11, key_kill_to_end);
    bind_key(&map, 13, key_enter);
    bind_key(&map, 23, key_ctrl_w);
    bind_key(&map, 26, key_ignore);
    bind_key(&map, 127, key_backspace);
    bind_key(&map, 10, key_enter);
    for (int c = 32; c <= 126; ++c)
        bind_key(&map, c, key_insert);

    load_capabilities();
    const termcaps_t& caps = capabilities();
    const struct {
        const char* seq;
        key_handler_t handler;
    } from_terminfo[] = {{caps.kcud1, key_down},
                         {caps.kcuu1, key_up},
                         {caps.kcub1, key_left},
                         {caps.kcuf1, key_right},
                         {caps.khome, key_home}};
    for (const auto& k : from_terminfo)
        if (k.seq != nullptr && k.seq[0] != '\0')
            bind_sequence(&map, k.seq, k.handler);
}

int read_input(terminal_t& term, std::string& into)
{
    for (;;) {
        if (term.stop_requested || term.interrupt_requested) {
            term.status = status_abandoned;
            term.detail = 0;
            return -1;
        }
        int n = bytes_waiting();
        if (n >= 1)
            return read_waiting(term, into, n);

        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(STDIN_FILENO, &fds);
        timeval wait{0, 50000};
        errno = 0;
        const int ready = select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &wait);
        // A signal cuts the wait short: treat it as a quiet moment, so the
        // idle callback can see what the signal's handler recorded.
        if (ready < 0 && errno != EINTR) {
            term.status = status_read_error;
            term.detail = static_cast<uint32_t>(errno);
            return -1;
        }
        if (ready <= 0) {
            if (!term.stop_requested && term.callbacks.idle != nullptr) {
                const int answer = term.callbacks.idle();
                if (answer == 1)
                    term.stop_requested = true;
                else if (answer == 2)
                    term.interrupt_requested = true;
            }
            continue;
        }
        if (term.stop_requested)
            continue;
        n = bytes_waiting();
        if (n >= 1)
            return read_waiting(term, into, n);
        term.status = status_read_error;
        term.detail = static_cast<uint32_t>(errno);
        return -1;
    }
}

void dispatch_keys(terminal_t& term, const cells_t& prompt)
{
    input_t& view = term.screen.input;
    view.reset();
    view.sync_cursor();
    term.screen.prompt = prompt;
    term.screen.layout(prompt);
    view.sync_cursor();

    do {
        term.status = status_reading;
        term.detail = 0;
        bool need_more = term.pending_pos >= term.pending.size();
        if (!need_more && !dispatch_one(term))
            need_more = true;
        if (need_more) {
            // Keep an unfinished sequence and add what comes next to it.
            term.pending.erase(0, term.pending_pos);
            term.pending_pos = 0;
            if (read_input(term, term.pending) < 0) {
                // A terminal that has gone away ends the input, like Ctrl-D.
                if (term.status == status_read_error)
                    term.end_of_input = true;
                term.status = status_done;
                break;
            }
        }
    } while (!term.stop_requested && term.status == status_reading && !term.end_of_input);

    if (term.status == status_interrupt) {
        term.status = status_reading;
        term.interrupt_pending = term.raise_on_interrupt;
    }
}

cells_t read_line(terminal_t& term, const char* prompt)
{
    start_read(term);
    term.line.clear();
    const cells_t prompt_cells = prompt_to_cells(prompt);
    {
        raw_mode raw;
        dispatch_keys(term, prompt_cells);
    }
    // Ctrl-C's signal goes out once the terminal is back in its own mode, so
    // a program that SIGINT ends does not leave its shell in raw mode.
    if (term.interrupt_pending) {
        term.interrupt_pending = false;
        std::raise(SIGINT);
    }
    if (term.end_of_input && term.callbacks.end_hook != nullptr)
        term.callbacks.end_hook();
    return term.line.text;
}

int read_key(terminal_t& term)
{
    start_read(term);
    std::string got;
    int n;
    {
        raw_mode raw;
        n = read_input(term, got);
    }
    if (n < 0) {
        term.status = status_done;
        return -1;
    }
    const auto key = static_cast<unsigned char>(got[0]);
    term.line.text.push_back(key);
    term.line.move_end();
    term.status = status_reading;
    return key;
}

bool browse_history(terminal_t& term, int direction)
{
    // A masked read (a password) neither shows nor records history.
    if (term.mask_active || term.history.count == 0)
        return false;
    term.history.save_unfinished(term.line);
    histentry_t* entry = term.history.step(direction);
    if (entry == nullptr)
        return false;
    show_history_entry(term, entry);
    return true;
}

void insert_typed(terminal_t& term, const cells_t& code_points)
{
    cells_t shown = code_points;
    for (uint32_t& c : shown) {
        term.line.insert(c);
        if (term.mask_active)
            c = static_cast<unsigned char>(term.mask);
    }
    term.screen.input.insert_chars(shown.data(), shown.size());
    repaint_and_sync(term);
}

void key_insert(terminal_t& term, const char* seq) { insert_typed(term, {static_cast<unsigned char>(seq[0])}); }

void key_backspace(terminal_t& term, const char*)
{
    term.line.backspace();
    term.screen.input.backspace();
    repaint_and_sync(term);
}

void key_delete(terminal_t& term, const char*)
{
    if (term.line.cursor < term.line.text.size()) {
        term.line.erase_at_cursor();
        term.screen.input.delete_char();
    }
    repaint_and_sync(term);
}

void key_delete_or_end(terminal_t& term, const char* seq)
{
    if (!term.line.text.empty()) {
        key_delete(term, seq);
        return;
    }
    new_line();
    term.end_of_input = true;
}

void key_kill_to_end(terminal_t& term, const char*)
{
    term.line.erase_to_end();
    term.screen.input.kill_to_end();
    repaint_and_sync(term);
}

void key_tab(terminal_t& term, const char*) { repaint_and_sync(term); }

void key_left(terminal_t& term, const char*)
{
    term.line.move_left();
    term.screen.input.cursor_move_left();
    term.screen.input.sync_cursor();
}

void key_right(terminal_t& term, const char*)
{
    term.line.move_right();
    term.screen.input.cursor_move_right();
    term.screen.input.sync_cursor();
}

void key_home(terminal_t& term, const char*)
{
    term.line.move_home();
    term.screen.input.home();
    term.screen.input.sync_cursor();
}

void key_end(terminal_t& term, const char*)
{
    term.line.move_end();
    term.screen.input.end();
    term.screen.input.sync_cursor();
}

void key_up(terminal_t& term, const char*)
{
    if (browse_history(term, -1))
        repaint_and_sync(term);
}

void key_down(terminal_t& term, const char*)
{
    if (browse_history(term, 1))
        repaint_and_sync(term);
}

void key_toggle_overwrite(terminal_t& term, const char*) { term.mode ^= mode_overwrite; }

void key_interrupt(terminal_t& term, const char* seq)
{
    if (term.raise_on_interrupt)
        term.status = status_interrupt;
    key_abandon(term, seq);
}

void key_abandon(terminal_t& term, const char*)
{
    input_t& view = term.screen.input;
    // Leave the abandoned text whole on screen: start the new row below its
    // last row, not below the row the cursor happens to be on.
    view.end();
    view.sync_cursor();
    new_line();
    view.reset();
    view.sync_cursor();
    term.screen.layout(term.screen.prompt);
    view.sync_cursor();
    term.line.clear();
}

void key_ignore(terminal_t&, const char*) {}

void key_ctrl_w(terminal_t& term, const char*)
{
    if (term.callbacks.ctrl_w != nullptr)
        term.callbacks.ctrl_w(23);
}

void key_enter(terminal_t& term, const char*)
{
    bool complete = true;
    if (!term.no_check && term.callbacks.complete != nullptr) {
        const std::vector<uint32_t> units = cells_to_utf16(term.line.text);
        const std::vector<wchar_t> wide(units.begin(), units.end());
        complete = term.callbacks.complete(wide.data(), static_cast<int>(wide.size())) != 0;
    }
    input_t& view = term.screen.input;
    view.end();
    view.sync_cursor();
    new_line();
    if (complete) {
        if (!term.line.text.empty() && term.mask == 0)
            term.history.add(term.line.text, false);
        term.history.browse = nullptr;
        term.status = status_done;
        term.detail = 0;
        std::clearerr(stdin);
        return;
    }
    // The input goes on on a new row; the rows are joined with a line feed
    // so that the text keeps its line structure.
    view.reset();
    view.sync_cursor();
    term.screen.layout(term.screen.continuation_prompt);
    term.line.move_end();
    term.line.insert(10);
    term.line.start_continuation();
    if (term.callbacks.continuation != nullptr)
        term.callbacks.continuation();
}

void key_page_up(terminal_t& term, const char*) { browse_to_end(term, &history_t::oldest); }

void key_page_down(terminal_t& term, const char*) { browse_to_end(term, &history_t::newest); }

}  // namespace Term
