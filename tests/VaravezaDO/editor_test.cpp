// Line reads driven in-process: standard input is a pipe we write keys into,
// standard output a file that collects what the editor draws.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "input.h"
#include "terminal_control.h"
#include "text_convert.h"

namespace editor_test {
using namespace Term;

namespace {

// Fixture around a real terminal_t. A test types its keys into the pipe first and then calls
// read() or key(), all in one thread; bytes needed in the middle of a read come from idle().
// Drawing collects in a temporary file that drawn() returns.
class Editor : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TERM", "xterm", 1);
        // With these set, the screen size could depend on the environment the tests are started
        // from.
        unsetenv("LINES");
        unsetenv("COLUMNS");
        ASSERT_EQ(pipe(keys_), 0);
        char tmpl[] = "/tmp/term_screen_XXXXXX";
        screen_fd_ = mkstemp(tmpl);
        screen_path_ = tmpl;
        std::fflush(stdout);
        saved_in_ = dup(STDIN_FILENO);
        saved_out_ = dup(STDOUT_FILENO);
        dup2(keys_[0], STDIN_FILENO);
        // The terminal is built only after both descriptors are redirected, so it sees the pipe as
        // its input and anything it writes at start lands in the screen file.
        on_screen([&] { term_ = std::make_unique<terminal_t>(); });
        current = this;
        idle_calls_ = 0;
        term_->callbacks.idle = &Editor::idle;
    }

    void TearDown() override
    {
        // The terminal is destroyed while its descriptors are still the redirected ones; the real
        // input comes back only afterwards.
        on_screen([&] { term_.reset(); });
        dup2(saved_in_, STDIN_FILENO);
        close(saved_in_);
        close(saved_out_);
        close(keys_[0]);
        // A test that closes the write end itself sets it to -1, which prevents a second close
        // here.
        if (keys_[1] >= 0)
            close(keys_[1]);
        close(screen_fd_);
        unlink(screen_path_.c_str());
        current = nullptr;
    }

    // The write happens before anyone reads, so the bytes must fit in the pipe's buffer or the
    // call would block for good.
    void type(const std::string& bytes) { ASSERT_EQ(write(keys_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // Runs f with standard output going to the screen file; test failures
    // are reported on the real standard output outside it.
    template <typename F>
    void on_screen(F f)
    {
        // Flushing before each switch of descriptor sends buffered text where it belongs: test
        // messages to the real output, drawing to the file.
        std::fflush(stdout);
        dup2(screen_fd_, STDOUT_FILENO);
        f();
        std::fflush(stdout);
        dup2(saved_out_, STDOUT_FILENO);
    }

    std::string read(const char* prompt = "> ")
    {
        cells_t line;
        on_screen([&] { line = read_line(*term_, prompt); });
        return utf8_encode(line);
    }

    int key()
    {
        int k = -1;
        on_screen([&] { k = read_key(*term_); });
        return k;
    }

    std::string drawn()
    {
        // The file is opened anew by its path, which leaves the write position of screen_fd_
        // alone. The result is everything drawn since SetUp().
        std::fflush(stdout);
        std::ifstream in(screen_path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<std::string> history()
    {
        std::vector<std::string> out;
        for (const histentry_t* e = term_->history.oldest; e != nullptr; e = e->newer)
            out.push_back(utf8_encode(e->text));
        return out;
    }

    // Every wait ends after about two seconds at the latest: a read that
    // would hang stops instead. `later` is typed on the first quiet moment.
    static int idle()
    {
        Editor* self = current;
        ++self->idle_calls_;
        // later_ goes first and idle_answer_ second, and each is used up by one call. After more
        // than 40 calls the answer is 1, which stops the read.
        if (!self->later_.empty()) {
            self->type(self->later_);
            self->later_.clear();
            return 0;
        }
        if (self->idle_answer_ != 0) {
            const int answer = self->idle_answer_;
            self->idle_answer_ = 0;
            return answer;
        }
        return self->idle_calls_ > 40 ? 1 : 0;
    }

    // The idle callback is a plain function without a context argument, so it finds the running
    // fixture through this pointer.
    static inline Editor* current = nullptr;
    std::unique_ptr<terminal_t> term_;
    int keys_[2] = {-1, -1};
    int screen_fd_ = -1;
    std::string screen_path_;
    int saved_in_ = -1, saved_out_ = -1;
    int idle_calls_ = 0;
    int idle_answer_ = 0;
    std::string later_;
};

int end_hooks = 0;
void count_end_hook() { ++end_hooks; }

std::vector<std::vector<uint32_t>> complete_calls;
int brackets_balance(const wchar_t* units, int count)
{
    // The units are copied, so a test can look at them after the read is over.
    complete_calls.emplace_back(units, units + count);
    int depth = 0;
    // "f[a" ends at depth 1 and is incomplete; "f[a", a line feed and "b]" end at 0 and are
    // complete. A surplus closing bracket also counts as complete.
    for (int i = 0; i < count; ++i)
        depth += units[i] == L'[' ? 1 : units[i] == L']' ? -1 : 0;
    return depth <= 0;
}

// Written from a signal handler, so it has the type the language allows there.
volatile std::sig_atomic_t sigints = 0;
void on_sigint(int) { sigints = sigints + 1; }

}  // namespace

TEST_F(Editor, TypedLineIsReturnedAndRemembered)
{
    type("ab\r");
    EXPECT_EQ(read(), "ab");
    EXPECT_EQ(history(), std::vector<std::string>{"ab"});
    EXPECT_EQ(term_->status, status_done);
}

TEST_F(Editor, UnboundBytesAreDroppedAloneAndUtf8ArrivesWhole)
{
    // 0xFF cannot occur in UTF-8, and 0xC3 needs a continuation byte that '(' is not. Both are
    // dropped, yet '(' itself must survive.
    struct {
        const char* keys;
        const char* want;
    } cases[] = {
        {"x\x02y\r", "xy"},
        {"caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80!\r", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80!"},
        {"a\xFF\xC3(b\r", "a(b"},   // invalid UTF-8 bytes go, the rest stays
        {"\x1b[Zq\r", "[Zq"},        // an unknown escape sequence loses only its ESC
    };
    for (const auto& c : cases) {
        type(c.keys);
        EXPECT_EQ(read(), c.want) << c.keys;
    }
}

TEST_F(Editor, BoundPrefixShadowsLongerSequences)
{
    term_->history.add(utf8_decode("h1"), false);
    // ESC [ A is already bound to Up, so it matches at once and the tilde is ordinary text after
    // the recalled "h1".
    type("\x1b[A~\r");  // Up, then a tilde
    EXPECT_EQ(read(), "h1~");
    type("bc\x1b[1~a\r");  // ESC [ 1 ~ is Home
    EXPECT_EQ(read(), "abc");
    // Two steps left from the end of "abc" put the cursor on b, which Delete removes. In the next
    // case Ctrl-K cuts from b to the end and leaves "a".
    type("abc\x1b[D\x1b[D\x1b[3~\r");  // Delete under the cursor
    EXPECT_EQ(read(), "ac");
    type("abcd\x01\x1b[C\x0b\r");  // Ctrl-A, Right, Ctrl-K
    EXPECT_EQ(read(), "a");
}

TEST_F(Editor, EscapeSequenceSplitAcrossReadsStillMatches)
{
    // The read runs dry after ESC [ and must hold those two bytes. The idle call then supplies D,
    // completing Left, and X goes in between a and b.
    type("ab\x1b[");
    later_ = "DX\r";
    EXPECT_EQ(read(), "aXb");
}

TEST_F(Editor, PastedLinesAreReadOneByOne)
{
    type("one\rtwo\r");
    EXPECT_EQ(read(), "one");
    EXPECT_EQ(read(), "two");
    // Both lines were in the pipe from the start. No idle call means that the second read found
    // its text without waiting, even if the first had already taken it from the pipe.
    EXPECT_EQ(idle_calls_, 0);
}

TEST_F(Editor, EndOfInputEndsOneReadOnly)
{
    end_hooks = 0;
    term_->callbacks.end_hook = count_end_hook;
    // On an empty line Ctrl-D is end of input and calls the hook. Inside a line it deletes, so the
    // count of hooks stays at 1.
    type("\x04");
    EXPECT_EQ(read(), "");
    EXPECT_EQ(end_hooks, 1);
    type("ab\x01\x04\r");  // Ctrl-D inside a line deletes under the cursor
    EXPECT_EQ(read(), "b");
    EXPECT_EQ(end_hooks, 1);
}

TEST_F(Editor, IdleInterruptEndsOneReadOnly)
{
    type("par");
    // Answer 2 from the idle callback interrupts the read. What was typed so far is still
    // returned, and the next read has to clear the flag.
    idle_answer_ = 2;
    EXPECT_EQ(read(), "par");
    EXPECT_TRUE(term_->interrupt_requested);
    type("q\r");
    EXPECT_EQ(read(), "q");
    EXPECT_FALSE(term_->interrupt_requested);
}

TEST_F(Editor, ClosedInputEndsTheReadAsEndOfInput)
{
    end_hooks = 0;
    term_->callbacks.end_hook = count_end_hook;
    type("half");
    // A pipe delivers the bytes it still holds before it reports end of file, so "half" arrives
    // first and is returned.
    close(keys_[1]);
    keys_[1] = -1;
    EXPECT_EQ(read(), "half");
    EXPECT_EQ(end_hooks, 1);
}

TEST_F(Editor, ContinuationRowsJoinWithALineFeed)
{
    complete_calls.clear();
    term_->callbacks.complete = brackets_balance;
    // The first Enter finds depth 1 and opens a new row; the second finds balanced brackets and
    // ends the read. That makes two calls, the second with both rows joined.
    type("f[a\rb]\r");
    EXPECT_EQ(read(), "f[a\nb]");
    ASSERT_EQ(complete_calls.size(), 2u);
    EXPECT_EQ(complete_calls[1], (std::vector<uint32_t>{'f', '[', 'a', '\n', 'b', ']'}));
    EXPECT_EQ(history(), std::vector<std::string>{"f[a\nb]"});

    // Editing keys on the new row do not reach back into the row above.
    type("g[x\r\x7f\x7f\x1b[D]\r");
    EXPECT_EQ(read(), "g[x\n]");
}

TEST_F(Editor, CompletenessCheckIsSkippedByARawRead)
{
    complete_calls.clear();
    term_->callbacks.complete = brackets_balance;
    term_->no_check = true;
    type("f[\r");
    EXPECT_EQ(read(), "f[");
    EXPECT_TRUE(complete_calls.empty());
}

TEST_F(Editor, MaskedReadShowsMaskAndKeepsNoHistory)
{
    term_->history.add(utf8_decode("visible"), false);
    term_->mask = '*';
    term_->mask_active = true;
    type("s3cr\xC3\xA9t\x1b[A\r");
    EXPECT_EQ(read(), "s3cr\xC3\xA9t");
    const std::string screen = drawn();
    // The secret has six characters in seven bytes. Six asterisks show that masking counts
    // characters and that each is drawn once.
    EXPECT_EQ(std::count(screen.begin(), screen.end(), '*'), 6);
    EXPECT_EQ(screen.find("s3cr"), std::string::npos);
    EXPECT_EQ(screen.find("visible"), std::string::npos);
    EXPECT_EQ(history(), std::vector<std::string>{"visible"});
}

TEST_F(Editor, CtrlCStartsOverAndRaisesOnlyWhenAsked)
{
    struct sigaction sa{}, old{};
    // Without a handler the raised SIGINT would end the whole test program. The old action is put
    // back at the end of the test.
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, &old);
    sigints = 0;

    term_->raise_on_interrupt = false;
    // The literal is split because a hex escape takes in all hex digits that follow, and c and d
    // are such digits.
    type("ab\x03" "cd\r");
    EXPECT_EQ(read(), "cd");
    EXPECT_EQ(sigints, 0);

    term_->raise_on_interrupt = true;
    type("ab\x03" "cd\r");
    // With raising on, Ctrl-C ends the read with an empty line. With it off, the same read just
    // goes on and returns "cd".
    EXPECT_EQ(read(), "");
    EXPECT_EQ(sigints, 1);
    EXPECT_EQ(read(), "cd");  // the rest was typed ahead

    type("xy\x07z\r");  // Ctrl-G abandons the line without a signal
    EXPECT_EQ(read(), "z");
    EXPECT_EQ(sigints, 1);
    sigaction(SIGINT, &old, nullptr);
}

TEST_F(Editor, HistoryBrowsing)
{
    for (const char* line : {"one", "two"})
        term_->history.add(utf8_decode(line), false);
    type("\x1b[A\x1b[A\r");
    EXPECT_EQ(read(), "one");
    type("new\x1b[A\x1b[A\r");  // the unfinished line is kept as the newest entry
    EXPECT_EQ(read(), "one");
    // The first read appends "one" after "two". In the second, the first Up stores "new" and shows
    // it, the next Up reaches the "one" before it, and Enter appends that again.
    EXPECT_EQ(history(), (std::vector<std::string>{"one", "two", "one", "new", "one"}));
    type("\x1b[5~\r");  // Page Up shows the oldest entry
    EXPECT_EQ(read(), "one");
    type("\x1b[6~\r");  // Page Down the newest
    EXPECT_EQ(read(), "one");
}

TEST_F(Editor, ReadKeyTakesOneByte)
{
    type("\x1b[A");
    // Only the ESC is returned. The remaining bytes of the sequence do not turn up in the next
    // call, which yields z.
    EXPECT_EQ(key(), 27);
    type("z");
    EXPECT_EQ(key(), 'z');
}

TEST_F(Editor, PaintWritesOnlyChanges)
{
    input_t& view = term_->screen.input;
    view.reset();
    on_screen([&] { view.place_prompt(utf8_decode("> ")); });
    for (char c : std::string("hello"))
        view.insert_char(static_cast<uint32_t>(c));
    on_screen([&] { view.paint(); });
    const std::string first = drawn();
    EXPECT_NE(first.find("> hello"), std::string::npos);
    on_screen([&] { view.paint(); });
    // A second paint without a change in between must not write a single byte.
    EXPECT_EQ(drawn(), first);
    view.backspace();
    on_screen([&] { view.paint(); });
    // The file only grows, so cutting off the length of the first drawing leaves what the last
    // paint added.
    const std::string third = drawn().substr(first.size());
    EXPECT_EQ(third.find("hell"), std::string::npos);  // only the freed cell is written
    EXPECT_NE(third.find(' '), std::string::npos);
}

// A pasted block or a long line from the history file is handled in time
// that grows with its length, not with its square.
TEST_F(Editor, LongLinesArePastedAndRecalledQuickly)
{
    const std::string pasted(40000, 'p');
    // This line comes from history because type() fills the pipe before the read starts, and
    // 200000 bytes exceed a usual pipe buffer of 64 KiB. The 40000 pasted bytes fit.
    const std::string recalled(200000, 'r');
    term_->history.add(cells_t(recalled.begin(), recalled.end()), false);
    struct {
        std::string keys;
        const std::string& want;
    } cases[] = {{"\x1b[A\r", recalled}, {pasted + "\r", pasted}};
    for (const auto& c : cases) {
        type(c.keys);
        const auto start = std::chrono::steady_clock::now();
        const std::string got = read();
        // Compared as a plain condition so that a failure prints two sizes and not the huge
        // strings.
        EXPECT_TRUE(got == c.want) << got.size() << " bytes back for " << c.want.size();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}
}  // namespace editor_test
