// The C interface, each case in a child process of its own: the terminal
// object is created once per process, on a pseudo-terminal or without one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "input.h"
#include "varaveza_term.h"

namespace {

// Write end of the report pipe, set in the child only. Failures go here and not to standard
// output, which in the child is the pseudo-terminal or /dev/null.
int report_fd = -1;
int failures = 0;

// A failed check is reported and counted but does not stop the body, so one run can list several
// failures. The count decides the child's exit status.
void check(bool ok, const char* what)
{
    if (!ok) {
        ++failures;
        dprintf(report_fd, "%s\n", what);
    }
}
// The condition's source text is the message, so run_child() returns the failed expressions
// themselves, one per line.
#define CHECK(cond) check((cond), #cond)

// Runs body in a child on a 20x8 pseudo-terminal (or, with no_terminal, with
// standard output on a pipe), typing `keys` into it. Returns the child's
// failure report; empty means all its checks passed.
std::string run_child(void (*body)(), const std::string& keys = "", bool no_terminal = false)
{
    int report[2];
    if (pipe(report) != 0)
        return "pipe failed";
    int master = -1;
    // The fields are rows first, then columns: 8 rows of 20, which the first test reads back as
    // cols 20 and rows 8.
    winsize size{8, 20, 0, 0};
    // Output still buffered at the fork would be copied into the child and written a second time
    // by the child's own fflush().
    std::fflush(stdout);
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return "forkpty failed";
    if (pid == 0) {
        close(report[0]);
        report_fd = report[1];
        setenv("TERM", "xterm", 1);
        // forkpty() has put input, output and error on the pseudo-terminal; only standard output
        // is taken off it here.
        if (no_terminal) {
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
        }
        body();
        std::fflush(stdout);
        // _exit() skips the exit handlers and static destructors inherited from the test process.
        // It does not flush stdio either, hence the fflush() before it.
        _exit(failures == 0 ? 0 : 1);
    }
    // The parent must drop its copy of the write end, or the read loop at the bottom would never
    // see end of file.
    close(report[1]);
    if (!keys.empty() && write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        return "typing failed";
    // Drain the terminal until the child ends; give up after ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
        char buf[4096];
        pollfd pfd{master, POLLIN, 0};
        // The child's output is read and thrown away, because a full terminal buffer would block
        // the child. The 50 ms limit on poll() keeps waitpid() and the deadline checked even when
        // the child is silent.
        if (poll(&pfd, 1, 50) > 0 && read(master, buf, sizeof buf) <= 0) {
            // The child closed the terminal; fall through to reap it.
        }
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            close(report[0]);
            return "child did not end in time";
        }
    }
    close(master);
    std::string out;
    char buf[512];
    // Nothing reads the report until the child has ended, so it has to fit in the pipe's buffer.
    // That holds for a handful of short expressions.
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(report[0]);
    // A crash is added after the checks that failed before it. A non-zero exit without any text
    // still yields a message, so an empty result does mean success.
    if (!WIFEXITED(status))
        out += "child ended by signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0 && out.empty())
        out = "child failed";
    return out;
}

// Two idle callbacks that differ only in address, which is enough to tell which registration is in
// force.
int idle_a() { return 0; }
int idle_b() { return 0; }
int complete_a(const wchar_t*, int) { return 1; }
void end_a() {}
void ctrl_w_a(int) {}

}  // namespace

TEST(Binding, OptionsAndCallbackRecords)
{
    const std::string report = run_child([] {
        CHECK(term_size(nullptr, nullptr) == nullptr);
        int cols = 0, rows = 0;
        CHECK(term_size(&cols, &rows) == &cols);
        CHECK(cols == 20 && rows == 8);
        CHECK(term_columns() == 20 && term_rows() == 8);
        CHECK(term_screen_command(0, nullptr) == 0);
        int unknown[] = {7};
        CHECK(term_screen_command(1, unknown) == 7);

        Term::terminal_t* term = Term::binding_terminal();
        CHECK(term != nullptr);
        const term_options_t with_dir{"/some/dir", 1};
        CHECK(term_init(&with_dir) == 1);
        CHECK(term->history.directory == "/some/dir" && term->raise_on_interrupt);
        // A null folder keeps the one set before, while the interrupt flag is taken from the new
        // record: 1 becomes 0. Null options, further down, clear the folder as well.
        const term_options_t keep_dir{nullptr, 0};
        CHECK(term_init(&keep_dir) == 1);
        CHECK(term->history.directory == "/some/dir" && !term->raise_on_interrupt);
        CHECK(term_init(nullptr) == 1);
        CHECK(term->history.directory.empty());

        // Ten words, the first null: read from the second word on.
        void* ten[10] = {};
        // The leading null shifts each slot by one word: idle is word 1, complete 6, continuation
        // 7 (left null), end_hook 8 and ctrl_w 9.
        ten[1] = reinterpret_cast<void*>(&idle_a);
        ten[5] = reinterpret_cast<void*>(&idle_b);  // skipped
        ten[6] = reinterpret_cast<void*>(&complete_a);
        ten[8] = reinterpret_cast<void*>(&end_a);
        ten[9] = reinterpret_cast<void*>(&ctrl_w_a);
        CHECK(term_set_callbacks(reinterpret_cast<const term_callbacks_t*>(ten)) == 1);
        CHECK(term->callbacks.idle == &idle_a);
        CHECK(term->callbacks.complete == &complete_a);
        CHECK(term->callbacks.continuation == nullptr);
        CHECK(term->callbacks.end_hook == &end_a);
        CHECK(term->callbacks.ctrl_w == &ctrl_w_a);

        // Nine words: a null slot keeps what was registered.
        term_callbacks_t nine{};
        // Only idle is filled in. It replaces idle_a, and complete must still be complete_a from
        // the ten-word call.
        nine.idle = &idle_b;
        CHECK(term_set_callbacks(&nine) == 1);
        CHECK(term->callbacks.idle == &idle_b);
        CHECK(term->callbacks.complete == &complete_a);
    });
    EXPECT_EQ(report, "");
}

TEST(Binding, ReadLineReturnsEscapedTextAndRecallsHistory)
{
    // A backslash, an e acute, an emoji; then Up recalls that line.
    const std::string keys = "a\\b\xC3\xA9\xF0\x9F\x98\x80\r\x1b[A\r";
    const std::string report = run_child(
                  [] {
                      CHECK(term_init(nullptr) == 1);
                      // The first pass reads the typed line, the second gets it back through Up,
                      // and both must return the same text: a backslash doubled, U+00E9 as four
                      // hex digits after \: and U+1F600 as six after \|.
                      for (int i = 0; i < 2; ++i) {
                          char* line = term_readline(0, "> ");
                          CHECK(line != nullptr);
                          if (line != nullptr) {
                              CHECK(std::strcmp(line, "a\\\\b\\:00E9\\|01F600") == 0);
                              if (std::strcmp(line, "a\\\\b\\:00E9\\|01F600") != 0)
                                  dprintf(report_fd, "line %d: %s\n", i, line);
                          }
                          term_free_string(line);
                      }
                      term_free_string(nullptr);
                      CHECK(term_save_history() == nullptr);
                  },
                  keys);
    EXPECT_EQ(report, "");
}

TEST(Binding, WithoutATerminalNothingWorks)
{
    const std::string report = run_child(
                  [] {
                      CHECK(term_init(nullptr) == 0);
                      CHECK(term_readline(0, "> ") == nullptr);
                      CHECK(term_readline_raw(0, "> ") == nullptr);
                      CHECK(term_columns() == 0 && term_rows() == 0);
                      CHECK(term_set_callbacks(nullptr) == 0);
                      CHECK(term_insert_blanks(2) == 0);
                      CHECK(term_read_key(1) == -1);
                      int cols = 5;
                      // On failure the caller's variable is left alone, so cols still holds 5.
                      CHECK(term_size(&cols, nullptr) == nullptr && cols == 5);
                      CHECK(Term::binding_terminal() == nullptr);
                      CHECK(term_init(nullptr) == 0);  // and it is not tried again
                  },
                  "", true);
    EXPECT_EQ(report, "");
}

#undef CHECK
