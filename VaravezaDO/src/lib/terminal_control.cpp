/*
 * Drives the terminal through terminfo strings and termios modes. setup_terminal loads the
 * description and fills the shared `caps`, from which the movement and clearing functions take
 * what they send; a capability that is absent is skipped or replaced by a simpler one.
 * terminal_size runs that set-up itself, so one of the two has to be called before anything is
 * moved. Output goes through stdout and is flushed at once, while the cursor query also reads its
 * reply from standard input.
 */
#include "terminal_control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>

// term.h defines a macro for every capability name; keep it to this file.
#include <curses.h>
#include <term.h>
#include <termcap.h>
// Capability macros that clash with this library's own names.
#undef carriage_return
#undef new_line
#undef lines
#undef columns

namespace Term {

namespace {

termcaps_t caps;

// terminfo answers (char*)-1 for a name that is no string capability.
bool present(const char* cap) { return cap != nullptr && cap != reinterpret_cast<const char*>(-1); }

void send(const char* cap)
{
    if (present(cap))
        tputs(cap, 1, put_char);
}

void send_param(const char* cap, long p1, long p2 = 0)
{
    if (!present(cap))
        return;
    char* expanded = tiparm(cap, p1, p2);
    if (expanded != nullptr)
        tputs(expanded, 1, put_char);
}

const char* lookup_string(const char* name)
{
    const char* s = tigetstr(name);
    return present(s) ? s : nullptr;
}

}  // namespace

termcaps_t& capabilities() { return caps; }

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool save_mode(termios& saved) { return tcgetattr(STDOUT_FILENO, &saved) == 0; }

void set_raw_mode(const termios& saved)
{
    termios raw = saved;
    // Without ICRNL the Enter key arrives as 13 and not as 10.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ISTRIP | ICRNL);
    // With OPOST off a line feed no longer returns to column 0, which is why new_line sends `cr`
    // first.
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8 | CLOCAL;
    // Turning ISIG off makes Ctrl-C arrive as byte 3 instead of raising a signal; without ICANON
    // and ECHO, keys come one at a time and are not printed by the driver.
    raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
    // A read blocks until at least one byte is there, with no time limit.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &raw);
}

void restore_mode(const termios& saved) { tcsetattr(STDOUT_FILENO, TCSADRAIN, &saved); }

bool setup_terminal()
{
    // Every set-up makes a fresh description; drop the one it replaces so
    // repeated size queries do not pile them up.
    TERMINAL* previous = cur_term;
    int err = 0;
    // Passing &err makes setupterm return on failure; with a null pointer it would print a message
    // and end the process.
    const bool ok = setupterm(nullptr, STDOUT_FILENO, &err) == OK;
    // The comparison with cur_term keeps a description that setupterm chose to reuse from being
    // freed while it is in use.
    if (ok && previous != nullptr && previous != cur_term)
        del_curterm(previous);
    if (ok) {
        // Delays written as NUL bytes serve only hardware terminals of the
        // past; modern terminals and tput do without them.
        ospeed = 0;
        // The strings in `caps` belong to the description they were looked up in, so they must be
        // fetched again once the previous one is dropped.
        load_capabilities();
    }
    return ok;
}

coord terminal_size()
{
    if (!setup_terminal())
        return {0, 0};
    const int rows = tigetnum("lines");
    const int cols = tigetnum("cols");
    // tigetnum answers with a negative number for a missing value, which is turned into the "no
    // size" pair here.
    if (rows < 0 || cols < 0)
        return {0, 0};
    return {rows, cols};
}

void load_capabilities()
{
    caps.cr = lookup_string("cr");
    caps.el = lookup_string("el");
    caps.cuu = lookup_string("cuu");
    caps.cuu1 = lookup_string("cuu1");
    caps.cub = lookup_string("cub");
    caps.cub1 = lookup_string("cub1");
    caps.cuf = lookup_string("cuf");
    caps.cuf1 = lookup_string("cuf1");
    caps.hpa = lookup_string("hpa");
    caps.vpa = lookup_string("vpa");
    caps.cup = lookup_string("cup");
    caps.u7 = lookup_string("u7");
    caps.kcuu1 = lookup_string("kcuu1");
    caps.kcud1 = lookup_string("kcud1");
    caps.kcub1 = lookup_string("kcub1");
    caps.kcuf1 = lookup_string("kcuf1");
    caps.khome = lookup_string("khome");
}

int put_char(int c)
{
    std::putchar(c);
    std::fflush(stdout);
    return 0;
}

void write_text(const std::string& utf8)
{
    if (utf8.empty())
        return;
    // fputs stops at the first NUL, so text after an embedded one is not written.
    std::fputs(utf8.c_str(), stdout);
    std::fflush(stdout);
}

void move_vertical(int n)
{
    if (n < 0) {
        // One parameterised string is preferred to repeated single steps: n = -3 sends `cuu` with
        // 3, or else `cuu1` three times.
        if (present(caps.cuu))
            send_param(caps.cuu, -static_cast<long>(n));
        else if (present(caps.cuu1))
            for (int i = 0; i < -n; ++i)
                send(caps.cuu1);
    } else {
        // Raw mode leaves OPOST off, so a line feed moves straight down (and
        // scrolls at the bottom, which a down-movement capability would not).
        for (int i = 0; i < n; ++i)
            put_char('\n');
    }
    std::fflush(stdout);
}

void move_horizontal(int n)
{
    if (n < 0) {
        if (present(caps.cub))
            send_param(caps.cub, -static_cast<long>(n));
        else if (present(caps.cub1))
            for (int i = 0; i < -n; ++i)
                send(caps.cub1);
    } else if (n > 0) {
        if (present(caps.cuf))
            send_param(caps.cuf, n);
        else if (present(caps.cuf1))
            for (int i = 0; i < n; ++i)
                send(caps.cuf1);
    }
    std::fflush(stdout);
}

void carriage_return()
{
    send(caps.cr);
    std::fflush(stdout);
}

void move_to_column(int col)
{
    if (present(caps.hpa)) {
        send_param(caps.hpa, col);
    } else {
        // Without `hpa` the column is counted from the left edge: return to column 0, then move
        // right by col, which sends nothing for 0.
        carriage_return();
        move_horizontal(col);
    }
    std::fflush(stdout);
}

void move_to(coord p)
{
    // The capabilities take positions counted from 0, as coord does; any shift to the terminal's
    // own numbering is part of the capability string.
    if (present(caps.vpa) && present(caps.hpa)) {
        send_param(caps.vpa, p.row);
        send_param(caps.hpa, p.col);
    } else if (present(caps.cup)) {
        send_param(caps.cup, p.row, p.col);
    }
    std::fflush(stdout);
}

void new_line()
{
    send(caps.cr);
    put_char('\n');
}

void clear_line()
{
    if (present(caps.el) && present(caps.cr)) {
        send(caps.cr);
        send(caps.el);
    }
    std::fflush(stdout);
}

void clear_lines(int n)
{
    clear_line();
    for (int i = 1; i < n; ++i) {
        move_vertical(1);
        clear_line();
    }
    // Returns to the row it began on: n = 3 steps down twice and then up 2. For n = 0 the distance
    // would be +1, a line feed, so it is held at 0.
    move_vertical(1 - n < 0 ? 1 - n : 0);
}

coord parse_cursor_reply(const char* reply, size_t len)
{
    const coord none{-1, -1};
    if (reply == nullptr || len < 3 || reply[0] != 27 || reply[1] != '[' || reply[len - 1] != 'R')
        return none;
    // Drops the two leading bytes and the final 'R'. For ESC [ 12;40R, eight bytes long, this
    // leaves "12;40", which gives row 11 and column 39 counted from 0.
    std::string text(reply + 2, len - 3);
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long row = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE)
        return none;
    // A row with nothing after it has no column, and stepping over the separator would pass the
    // end of the string.
    if (*end == '\0')
        return none;
    const char* col_start = end + 1;  // the separator, whatever it is
    const long col = std::strtol(col_start, &end, 10);
    if (end == col_start || errno == ERANGE)
        return none;
    // The upper limits make sure that the values fit the 32-bit fields of coord.
    if (row < 0 || row > 2147483647L || col < 0 || col > 2147483647L)
        return none;
    return {static_cast<int32_t>(row - 1), static_cast<int32_t>(col - 1)};
}

coord query_cursor_position()
{
    const coord none{-1, -1};
    if (!present(caps.u7) || !output_is_terminal())
        return none;
    termios saved{};
    const bool have_mode = tcgetattr(STDIN_FILENO, &saved) == 0;
    // The reply ends in 'R' and not in a line break, so in line mode the read would not receive
    // it; raw mode also keeps it from being echoed.
    if (have_mode) {
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    send(caps.u7);
    std::fflush(stdout);

    // The answer can arrive in pieces; collect it until its final 'R', a
    // full buffer or the deadline. A terminal that never answers costs at
    // most the time-out, not a hang.
    char reply[32];
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cursor_query_timeout_ms);
    while (got < sizeof reply && (got == 0 || reply[got - 1] != 'R')) {
        // The time left is worked out again on each turn, so all pieces of a reply, and waits cut
        // short by a signal, share a single deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = read(STDIN_FILENO, reply + got, sizeof reply - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Every way out of the loop passes through here, so the caller's input mode returns after a
    // time-out or a failed read too.
    if (have_mode)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (got == 0)
        return none;
    // A reply cut off by the deadline or a full buffer lacks its final 'R', and the parser turns
    // it into "no position".
    return parse_cursor_reply(reply, got);
}

}  // namespace Term
