// Link logs over in-process links: what reaches the log file, that the
// application still gets its data, the log thread's life, files refused, and
// the log functions on links that are not logged.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DescriptorCount.h"
#include "FoundationPython.h"
#include "LogHeaders.h"
#include "TSFileLockingMutexHandle.h"
#include "TSLink.h"
#include "TSTokenStream.h"
#include "tessaron.h"

namespace link_log_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads in binary so the bytes come back as they are on disk. A file that cannot be opened gives
// an empty string, not an error, so the polling loops can call this before a log file has any
// content.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Names of this process's threads.
std::vector<std::string> threadNames() {
    // The names come from the comm file of each entry under /proc/self/task, so this works on
    // Linux only. A thread that ends between the directory read and the opening of its comm file
    // adds an empty name, which matches none of the searches below.
    std::vector<std::string> names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            // Leaves out "." and "..", which are not threads.
            if (entry->d_name[0] == '.')
                continue;
            std::string name = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            names.push_back(name);
        }
        closedir(tasks);
    }
    return names;
}

// Matches the whole name, so the caller passes the name as the system shows it, already shortened,
// and not the full one.
int countThreadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& t : threadNames())
        n += t == name ? 1 : 0;
    return n;
}

// Recognises a log thread by its name alone: "TS-" at the start, then either the beginning of
// "LogThread" or the "<<" of a shortened name. Both forms are needed because a long link name
// leaves no room for the ending. The count covers the whole process, so a log thread left over by
// another link would show up here too.
int countLogThreads() {
    int n = 0;
    for (const auto& t : threadNames())
        n += t.rfind("TS-", 0) == 0 && (t.find("LogThr") != std::string::npos || t.find("<<") != std::string::npos)
                 ? 1
                 : 0;
    return n;
}

// An expression as the tests put and get it.
struct Expr {
    // Int and Int64, and Real and Real32, are apart because each is put with its own call. Reading
    // back does not tell them apart: get() reports integers as Int64 and reals as Real.
    enum Kind { Sym, Str, Int, Int64, Real, Real32, Fn, CFn } kind = Sym;
    std::string text;  // symbol or string (UTF-8), or the head of Fn
    std::int64_t integer = 0;
    double real = 0;
    std::vector<Expr> args;  // CFn: args[0] is the head expression

    // Compares what was put with what was read, so the width of a number does not count: Int 5
    // equals Int64 5, and Real32 1.5 equals Real 1.5. An integer and a real stay different even at
    // the same value. Reals are compared exactly, which holds because ExprMaker has already
    // rounded its Real32 values to float.
    bool operator==(const Expr& o) const {
        bool integral = (kind == Int || kind == Int64) && (o.kind == Int || o.kind == Int64);
        bool numeric = (kind == Real || kind == Real32) && (o.kind == Real || o.kind == Real32);
        if (integral)
            return integer == o.integer;
        if (numeric)
            return real == o.real;
        return kind == o.kind && text == o.text && args == o.args;
    }
};

// Encodes one code point in one to four bytes. 0xE9 takes the second branch: 0xC0 | 3 is 0xC3 and
// 0x80 | 0x29 is 0xA9. Surrogates and values above 0x10FFFF are not checked for; the tables in
// ExprMaker hold none.
void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Makes random expressions from one generator that all its methods share. Every draw moves that
// generator on, so adding, removing or reordering a draw changes all the expressions that follow
// it for the same seed.
class ExprMaker {
public:
    explicit ExprMaker(unsigned seed) : rng(seed) {}

    // One draw out of 100 picks the kind, and functions call this again one level deeper. At depth
    // 3 both function branches are closed, which ends the recursion, and their share falls through
    // to symbols: a draw of 10 is a function at depth 0 but a symbol at depth 3.
    Expr make(int depth = 0) {
        int r = pick(100);
        Expr e;
        if (depth < 3 && r < 22) {
            static const char* heads[] = {"f", "g", "Plus", "List", "h"};
            e.kind = Expr::Fn;
            e.text = heads[pick(5)];
            // Zero to four arguments, so empty calls such as f[] turn up as well.
            int n = pick(5);
            for (int i = 0; i < n; ++i)
                e.args.push_back(make(depth + 1));
        } else if (depth < 3 && r < 25) {
            e.kind = Expr::CFn;
            Expr head;
            head.kind = Expr::Fn;
            head.text = "g";
            // Starting at depth 3 makes the argument of the head a leaf. The result has the form
            // g[leaf][...], with zero to two arguments after the head, and args is never empty for
            // a CFn.
            head.args.push_back(make(3));
            e.args.push_back(head);
            int n = pick(3);
            for (int i = 0; i < n; ++i)
                e.args.push_back(make(depth + 1));
        } else if (r < 40) {
            e.kind = Expr::Sym;
            e.text = text(true);
        } else if (r < 60) {
            e.kind = Expr::Str;
            e.text = text(false);
        } else if (r < 72) {
            e.kind = Expr::Int;
            // The cast keeps all 32 bits, so negative values and the ends of the range can occur.
            e.integer = std::int32_t(rng());
        } else if (r < 82) {
            e.kind = Expr::Int64;
            e.integer = std::int64_t((std::uint64_t(rng()) << 32) | rng());
        } else if (r < 94) {
            e.kind = Expr::Real;
            e.real = number();
        } else {
            e.kind = Expr::Real32;
            // Rounding to float first means that nothing is lost when the value is sent as 32 bits
            // and read back as a double; otherwise the exact comparison in operator== would fail.
            // The magnitudes from number() stay below 1e21, well inside the range of float.
            e.real = double(float(number()));
        }
        return e;
    }

private:
    // Gives 0 to n - 1. n must be above zero, as it is the divisor.
    int pick(int n) { return int(rng() % unsigned(n)); }

    // Gives a non-zero real with a mantissa between -10 and 10 and a power of ten from -20 to 20,
    // so that very small and very large numbers are both rendered. A mantissa of exactly 0 is
    // drawn again.
    double number() {
        double mantissa = 0;
        while (mantissa == 0)
            mantissa = std::uniform_real_distribution<double>(-10, 10)(rng);
        return mantissa * std::pow(10.0, pick(41) - 20);
    }

    std::string text(bool symbol) {
        static const std::uint32_t letters[] = {'a', 'b', 'x', 'y', 'Z', 'Q', '$', 0xE9, 0x3A9};
        static const std::uint32_t chars[] = {' ', 'a', 'z', '0', '9', '~', '"', '\\', '\n', '\t', 0x01, 0x7F,
                                              0xA0, 0xE9, 0xFF, 0x100, 0x3A9, 0x20AC, 0xFFFD, 0x1F600, 0x10FFFF};
        std::string out;
        // The length counts characters, not bytes. Five in a hundred texts have 100 to 249
        // characters, longer than an 80-column line, so wrapping inside one token is exercised;
        // the others have 0 to 12.
        int length = pick(100) < 5 ? 100 + pick(150) : pick(13);
        if (symbol) {
            // The first letter is added whatever the length is, so a symbol has a name even when
            // the length drawn is 0, and it starts with a plain lower-case letter.
            appendUTF8(out, 'a' + pick(26));
            for (int i = 1; i < length; ++i)
                appendUTF8(out, letters[pick(sizeof letters / sizeof *letters)]);
        } else {
            // About a third of the characters come from the table, which holds quotes,
            // backslashes, control characters and code points of one to four bytes. The rest are
            // printable ASCII, from the space to '~' (32 + 94 = 126).
            for (int i = 0; i < length; ++i)
                appendUTF8(out, pick(3) == 0 ? chars[pick(sizeof chars / sizeof *chars)] : ' ' + pick(95));
        }
        return out;
    }

    std::mt19937 rng;
};

// Puts an expression depth first: the leaf kinds return from the switch, the two function kinds
// announce their argument count and go on to the loop below. It stops at the first call the link
// refuses, and what was put before that stays on the link.
bool put(TSLINK link, const Expr& e) {
    auto bytes = reinterpret_cast<const unsigned char*>(e.text.data());
    int n = int(e.text.size());
    switch (e.kind) {
    case Expr::Sym: return TSPutSymbolUTF8(link, bytes, n) == 1;
    case Expr::Str: return TSPutStringUTF8(link, bytes, n) == 1;
    case Expr::Int: return TSPutInteger(link, int(e.integer)) == 1;
    case Expr::Int64: return TSPutInteger64(link, e.integer) == 1;
    case Expr::Real: return TSPutReal64(link, e.real) == 1;
    case Expr::Real32: return TSPutReal32(link, e.real) == 1;
    case Expr::Fn:
        if (TSPutFunction(link, e.text.c_str(), int(e.args.size())) != 1)
            return false;
        break;
    case Expr::CFn:
        // The count leaves out the head, but the loop below puts it first, as args[0]. For g[x][1,
        // 2] args has three elements: 2 is announced and three expressions follow.
        if (TSPutFunctionToken(link, int(e.args.size()) - 1) != 1)
            return false;
        break;
    }
    for (const auto& a : e.args)
        if (!put(link, a))
            return false;
    return true;
}

// Reads one expression; false on a link error.
bool get(TSLINK link, Expr& e) {
    // Peeking leaves the token in place, so the getter chosen by its kind still reads it whole.
    // Any kind not listed ends in false.
    int kind = TSPeekTokenKind(link);
    switch (kind) {
    case '"':
    case '#': {
        const unsigned char* text = nullptr;
        int bytes = 0, characters = 0;
        bool string = kind == '"';
        if ((string ? TSGetStringUTF8(link, &text, &bytes, &characters)
                    : TSGetSymbolUTF8(link, &text, &bytes, &characters)) != 1)
            return false;
        e.kind = string ? Expr::Str : Expr::Sym;
        // The text belongs to the link until it is disposed of, so it is copied first. The byte
        // count is the one to use here: for a text with characters beyond ASCII the character
        // count is smaller.
        e.text.assign(reinterpret_cast<const char*>(text), std::size_t(bytes));
        string ? TSDisposeStringUTF8(link, text) : TSDisposeSymbolUTF8(link, text);
        return true;
    }
    case '+':
        e.kind = Expr::Int64;
        return TSGetInt64(link, &e.integer) == 1;
    case '*':
        e.kind = Expr::Real;
        return TSGetReal64(link, &e.real) == 1;
    case 'F': {
        // Whether the head is a plain symbol is found out by trying to read it as one. The mark
        // keeps the place, so that after a failed try the function can be read again from its
        // start as one with a compound head.
        TSLinkMark* mark = TSPlaceMark(link);
        const char* head = nullptr;
        int count = 0;
        if (TSGetFunctionHead(link, &head, &count) == 1) {
            TSDisposeMark(link, mark);
            e.kind = Expr::Fn;
            e.text = head;
            TSDisposeSymbolEscaped(link, head);
        } else {
            // The failed read has left an error on the link, so that is cleared before the rewind.
            // Only the argument count is taken the second time, and the head is left to be read
            // like any other expression.
            TSRecoverFromError(link);
            TSRewindToMark(link, mark, 0);
            TSDisposeMark(link, mark);
            if (TSGetArgumentCount(link, &count) != 1)
                return false;
            e.kind = Expr::CFn;
            // Makes room for the head, which get() reads as args[0] in the loop below. This gives
            // the same layout that put() uses, so operator== can compare the two directly.
            ++count;
        }
        e.args.resize(std::size_t(count));
        for (auto& a : e.args)
            if (!get(link, a))
                return false;
        return true;
    }
    default:
        return false;
    }
}

void appendJSONString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// Writes the nested arrays that the Python renderer reads. f[1, x] becomes
// ["fn","f",[["int",1],["sym","x"]]], and g[1][2] becomes
// ["cfn",["fn","g",[["int",1]]],[["int",2]]]. The two integer kinds share one tag, and so do the
// two real kinds.
void appendJSON(std::string& out, const Expr& e) {
    char number[40];
    switch (e.kind) {
    case Expr::Sym:
    case Expr::Str:
        out += e.kind == Expr::Sym ? "[\"sym\"," : "[\"str\",";
        appendJSONString(out, e.text);
        out += "]";
        return;
    case Expr::Int:
    case Expr::Int64:
        out += "[\"int\"," + std::to_string(e.integer) + "]";
        return;
    case Expr::Real:
    case Expr::Real32:
        // Seventeen significant digits are enough to give back the same double, so the renderer
        // starts from the very value that was put.
        std::snprintf(number, sizeof number, "%.17g", e.real);
        out += std::string("[\"real\",") + number + "]";
        return;
    case Expr::Fn:
    case Expr::CFn: {
        std::size_t first = 0;
        if (e.kind == Expr::Fn) {
            out += "[\"fn\",";
            appendJSONString(out, e.text);
        } else {
            out += "[\"cfn\",";
            appendJSON(out, e.args[0]);
            first = 1;
        }
        out += ",[";
        for (std::size_t i = first; i < e.args.size(); ++i) {
            if (i > first)
                out += ",";
            appendJSON(out, e.args[i]);
        }
        out += "]]";
        return;
    }
    }
}

// Takes the number after "VmRSS:"; std::stol skips the blanks before it and stops at the unit.
// Without such a line the result is 0.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// The bytes python3 prints as hex for a wire-format helper script.
std::vector<unsigned char> pythonBytes(const std::string& arguments) {
    // A command that cannot be started, or that prints nothing, gives an empty vector, which is
    // why callers check for that. The timeout keeps a script that hangs from holding up the test
    // run.
    std::string hex;
    if (FILE* pipe = popen(("timeout 20 python3 " KS_SOURCE_DIR "/tests/Tessaron/" + arguments).c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            hex.append(buffer, n);
        pclose(pipe);
    }
    std::vector<unsigned char> out;
    // Takes two digits at a time and stops when fewer than two are left, so the newline after the
    // digits is dropped: "4a0b" and a newline are five characters and give two bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives each test its own temporary folder and its own environment, so log files and links of one
// test do not meet those of another. The tests close their links themselves, before TearDown
// destroys the environment.
class LinkLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/ts-linklog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
    }
    void TearDown() override {
        TSDestroyEnvironment(environment);
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    // Two connected in-process links.
    void pair(TSLINK* a, TSLINK* b) {
        int error = 0;
        *a = TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
        // A failed ASSERT in this helper returns from the helper only; the test that called it
        // goes on.
        ASSERT_NE(*a, nullptr);
        std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") + TSGetLinkName(*a);
        *b = TSOpenLinkFromString(environment, connect.c_str(), &error);
        ASSERT_NE(*b, nullptr);
        TSLINK other = *a;
        // One end is completed on a second thread so that both calls can be under way together;
        // made one after the other on this thread, the first could wait for a peer that has not
        // begun. The pointer is copied into the lambda by value.
        auto done = std::async(std::launch::async, [other] { return TSCompleteConnectionForIO(other); });
        ASSERT_EQ(TSCompleteConnectionForIO(*b), 1);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(done.get(), 1);
    }

    // Waits until the file holds `entries` header lines.
    std::string awaitEntries(const std::string& path, int entries, Clock::duration limit = 10s) {
        // On a timeout the text read so far is returned without a failure, so the caller checks
        // it. A counted header does not mean that the body after it is complete; tests that
        // compare bodies read the file again after stopping the log.
        auto deadline = Clock::now() + limit;
        std::string text;
        while (Clock::now() < deadline) {
            text = readFile(path);
            if (log_test::countHeaders(text) >= entries)
                break;
            // Each round reads and scans the whole file again, so the long waits for thousands of
            // entries poll less often.
            std::this_thread::sleep_for(entries > 100 ? 100ms : 5ms);
        }
        return text;
    }

    std::string folder;
    TSENV environment = nullptr;
};

// Uses the system clock and not the steady one, because the result is set against the times in the
// log's headers, and those are wall-clock times.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Follows one exchange through a logged link: f[x, 2, 1.5] goes out, 5 comes back, and the
// application's own reads are checked before the log is. The times taken before the log is added
// and after it is stopped bound the header times, and the Python script compares the headers and
// bodies with the file.
TEST_F(LinkLogTest, ExampleEntriesAndTheApplicationStillGetsItsData) {
    TSLINK a, b;
    pair(&a, &b);
    std::string path = folder + "/a.log";
    double before = secondsNow();
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    ASSERT_EQ(TSPutFunction(a, "f", 3), 1);
    ASSERT_EQ(TSPutSymbolEscaped(a, "x"), 1);
    ASSERT_EQ(TSPutInteger(a, 2), 1);
    ASSERT_EQ(TSPutReal(a, 1.5), 1);
    ASSERT_EQ(TSFlushOutput(a), 1);
    // The peer reads what was put and answers 5.
    const char* head = nullptr;
    int count = 0;
    ASSERT_EQ(TSGetFunctionHead(b, &head, &count), 1);
    EXPECT_STREQ(head, "f");
    TSDisposeSymbolEscaped(b, head);
    // The three skips take the arguments x, 2 and 1.5, which leaves the peer's side empty before
    // it answers.
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSPutInteger(b, 5), 1);
    ASSERT_EQ(TSFlushOutput(b), 1);
    // The log sees the 5 and the application still reads it.
    int value = 0;
    ASSERT_EQ(TSGetInt32(a, &value), 1);
    EXPECT_EQ(value, 5);
    awaitEntries(path, 2);
    EXPECT_EQ(TSStopLinkLog(a), 1);
    double after = secondsNow();
    std::string text = readFile(path);
    std::string input = "{\"mode\":\"example\",\"pid\":" + std::to_string(getpid()) +
                        ",\"before\":" + std::to_string(before) + ",\"after\":" + std::to_string(after) +
                        ",\"bodies\":[[\"write\",\"f[x, 2, 1.50000]\"],[\" read\",\"5\"]],\"log\":";
    appendJSONString(input, text);
    input += "}";
    EXPECT_EQ(foundation_test::runPythonCheck("link_log_render.py", input), "OK");
    TSCloseLink(b);
    TSCloseLink(a);
}

// Ten thousand random expressions each way: every one arrives whole, and the
// log file equals what an independent renderer of the log format makes of
// them (headers, brackets, separators, escapes, wrapping at 80 columns).
TEST_F(LinkLogTest, RandomExpressionsBothWaysAreDeliveredAndLoggedAsRendered) {
    TSLINK a, b;
    pair(&a, &b);
    std::string path = folder + "/random.log";
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    constexpr int kCount = 10000;
    ExprMaker maker(20261214);
    std::vector<Expr> sent, answered;
    for (int i = 0; i < kCount; ++i) {
        sent.push_back(maker.make());
        ASSERT_TRUE(put(a, sent.back())) << i << " error " << TSGetErrorCode(a);
        // Flushes after every 64 expressions, at i = 63, 127 and so on. 10000 is 156 times 64 plus
        // 16, so the last 16 go out with the flush after the loop.
        if (i % 64 == 63) {
            ASSERT_EQ(TSFlushOutput(a), 1);
        }
    }
    ASSERT_EQ(TSFlushOutput(a), 1);
    // The peer starts reading only after all the expressions have been put, so the link has to
    // hold the whole batch until then.
    for (int i = 0; i < kCount; ++i) {
        Expr got;
        ASSERT_TRUE(get(b, got)) << i << " error " << TSGetErrorCode(b);
        ASSERT_TRUE(got == sent[i]) << i;
    }
    // The write entries are all there before the answers come, so the two
    // directions do not interleave in the file.
    ASSERT_GE(log_test::countHeaders(awaitEntries(path, kCount, 300s)), kCount);
    for (int i = 0; i < kCount; ++i) {
        answered.push_back(maker.make());
        ASSERT_TRUE(put(b, answered.back())) << i;
        if (i % 64 == 63) {
            ASSERT_EQ(TSFlushOutput(b), 1);
        }
    }
    ASSERT_EQ(TSFlushOutput(b), 1);
    for (int i = 0; i < kCount; ++i) {
        Expr got;
        ASSERT_TRUE(get(a, got)) << i << " error " << TSGetErrorCode(a);
        ASSERT_TRUE(got == answered[i]) << i;
    }
    ASSERT_GE(log_test::countHeaders(awaitEntries(path, 2 * kCount, 300s)), 2 * kCount);
    EXPECT_EQ(TSStopLinkLog(a), 1);
    std::string input = "{\"mode\":\"render\",\"pid\":" + std::to_string(getpid()) + ",\"entries\":[";
    // The entries are listed in file order: the first 10000 are the writes and the rest the reads,
    // so i = 10000 stands for answered[0]. This fits the file only because the writes were waited
    // for before the first answer was sent.
    for (int i = 0; i < 2 * kCount; ++i) {
        input += i == 0 ? "{\"dir\":" : ",{\"dir\":";
        input += i < kCount ? "\"write\",\"expr\":" : "\" read\",\"expr\":";
        appendJSON(input, i < kCount ? sent[i] : answered[i - kCount]);
        input += "}";
    }
    input += "],\"log\":";
    appendJSONString(input, readFile(path));
    input += "}";
    EXPECT_EQ(foundation_test::runPythonCheck("link_log_render.py", input), "OK");
    TSCloseLink(b);
    TSCloseLink(a);
}

// An expression copied onto a logged link from another link is logged once
// and delivered once, and the next one on the source is not taken by the log.
TEST_F(LinkLogTest, CopiedExpressionsAreLoggedAndNoneIsLost) {
    TSLINK a, b;
    pair(&a, &b);
    int error = 0;
    // A loopback link gives back what is put on it, so the two expressions f[1, "s"] and g[2] wait
    // here for the two copies.
    TSLINK source = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(TSPutFunction(source, "f", 2), 1);
    ASSERT_EQ(TSPutInteger(source, 1), 1);
    ASSERT_EQ(TSPutStringEscaped(source, "s"), 1);
    ASSERT_EQ(TSPutFunction(source, "g", 1), 1);
    ASSERT_EQ(TSPutInteger(source, 2), 1);
    ASSERT_EQ(TSFlushOutput(source), 1);
    std::string path = folder + "/copy.log";
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    ASSERT_EQ(TSCopyExpression(a, source), 1);
    ASSERT_EQ(TSCopyExpression(a, source), 1);
    ASSERT_EQ(TSFlushOutput(a), 1);
    const char* head = nullptr;
    int count = 0;
    int value = 0;
    ASSERT_EQ(TSGetFunctionHead(b, &head, &count), 1);
    EXPECT_STREQ(head, "f");
    TSDisposeSymbolEscaped(b, head);
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSSkipExpression(b), 1);
    ASSERT_EQ(TSGetFunctionHead(b, &head, &count), 1);
    EXPECT_STREQ(head, "g");
    TSDisposeSymbolEscaped(b, head);
    ASSERT_EQ(TSGetInt32(b, &value), 1);
    EXPECT_EQ(value, 2);
    std::string text = awaitEntries(path, 2);
    EXPECT_EQ(TSStopLinkLog(a), 1);
    text = readFile(path);
    auto first = log_test::nextHeader(text, 0);
    ASSERT_NE(first.length, 0u) << text;
    auto second = log_test::nextHeader(text, first.at + first.length);
    ASSERT_NE(second.length, 0u) << text;
    // The newline is the separator before the next header. The last entry has none after it, so
    // the second body is compared up to the end of the file.
    EXPECT_EQ(text.substr(first.at + first.length, second.at - first.at - first.length), "f[1, \"s\"]\n");
    EXPECT_EQ(text.substr(second.at + second.length), "g[2]");
    EXPECT_EQ(second.direction, "write");
    TSCloseLink(source);
    TSCloseLink(b);
    TSCloseLink(a);
}

// A peer that stops inside an expression: stopping or closing the logged
// link still returns at once, and the thread is gone.
TEST_F(LinkLogTest, StopAndCloseReturnWhileThePeerStallsMidExpression) {
    struct Case {
        const char* name;
        std::function<bool(TSLINK)> stall;
        bool close;
    };
    // Announces two arguments and puts one, so a reader of the whole expression has to wait for
    // the second.
    auto insideExpression = [](TSLINK b) { return TSPutFunction(b, "f", 2) == 1 && TSPutInteger(b, 1) == 1; };
    // Two of a string's four bytes: the log's read of it waits inside the
    // token, where only the device's wait can end it.
    auto insideAString = [](TSLINK b) {
        const unsigned char bytes[] = "ab";
        return TSPutTokenKind(b, '"') == 1 && TSPutTokenLength(b, 4) == 1 && TSPutTokenBytes(b, bytes, 2) == 1;
    };
    const Case cases[] = {{"stop", insideExpression, false},
                          {"close", insideExpression, true},
                          {"stop inside a string", insideAString, false},
                          {"close inside a string", insideAString, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSLINK a, b;
        pair(&a, &b);
        std::string path = folder + "/stall.log";
        ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
        ASSERT_TRUE(c.stall(b));
        ASSERT_EQ(TSFlushOutput(b), 1);
        // The application looks at what came, so the log sees it too.
        auto deadline = Clock::now() + 10s;
        // A kind of 0 means that nothing has arrived yet.
        while (TSPeekTokenKind(a) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // Nothing visible marks the moment when the log thread begins to wait, so this pause
        // stands in for a signal. The thread count below then shows that the thread is still alive
        // in the middle of the expression.
        std::this_thread::sleep_for(300ms);  // the log thread is now waiting for the rest
        EXPECT_EQ(countLogThreads(), 1) << readFile(path);
        auto started = Clock::now();
        if (c.close) {
            TSCloseLink(a);
        } else {
            EXPECT_EQ(TSStopLinkLog(a), 1);
        }
        EXPECT_LT(Clock::now() - started, 1s);
        EXPECT_EQ(countLogThreads(), 0);
        // In the close cases the link is already gone, and closing it again would use a dead
        // pointer.
        if (!c.close)
            TSCloseLink(a);
        TSCloseLink(b);
    }
}

// The control link of a's log ("<low-level name>-ControlLink"), or null.
TSLINK controlLinkOf(TSENV environment, TSLINK a) {
    // Builds the control link's name from a's low-level name and looks for it among the links of
    // the environment. It has to be called while a is still open. The link found belongs to the
    // log: the test only looks at it and does not close it.
    char* lowLevel = nullptr;
    if (TSGetLowLevelLinkName(a, &lowLevel) != 1)
        return nullptr;
    std::string name = std::string(lowLevel) + "-ControlLink";
    TSDisposeLowLevelLinkName(a, lowLevel);
    TSLINK* links = nullptr;
    long count = 0;
    TSLINK found = nullptr;
    if (TSGetLinksInEnvironment(environment, &links, &count) == 1) {
        for (long i = 0; i < count; ++i) {
            const char* linkName = TSGetLinkName(links[i]);
            if (linkName != nullptr && name == linkName)
                found = links[i];
        }
        TSReleaseLinksInEnvironment(environment, links);
    }
    return found;
}

// The bodies of the log's entries, each with its direction, the wrapping
// undone: "write f[1]|write g[2]| read h[3]|".
std::string entryBodies(const std::string& text) {
    std::string bodies;
    // A length of 0 means that no further header was found. It ends the loop, and for the last
    // entry it makes the body run to the end of the text.
    for (auto h = log_test::nextHeader(text, 0); h.length != 0;) {
        auto next = log_test::nextHeader(text, h.at + h.length);
        std::string body = text.substr(h.at + h.length, (next.length ? next.at : text.size()) - h.at - h.length);
        body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
        bodies += h.direction + " " + body + "|";
        h = next;
    }
    return bodies;
}

// Puts f[1] and g[2] on a, and reads the peer's h[3] there.
void exchangeThree(TSLINK a, TSLINK b) {
    // The read on a at the end is part of the purpose: it ensures that the application has taken
    // h[3] before the caller stops the log, so all three entries are due.
    ASSERT_EQ(TSPutFunction(a, "f", 1), 1);
    ASSERT_EQ(TSPutInteger(a, 1), 1);
    ASSERT_EQ(TSPutFunction(a, "g", 1), 1);
    ASSERT_EQ(TSPutInteger(a, 2), 1);
    ASSERT_EQ(TSFlushOutput(a), 1);
    ASSERT_EQ(TSPutFunction(b, "h", 1), 1);
    ASSERT_EQ(TSPutInteger(b, 3), 1);
    ASSERT_EQ(TSFlushOutput(b), 1);
    const char* head = nullptr;
    int count = 0, value = 0;
    ASSERT_EQ(TSGetFunctionHead(a, &head, &count), 1);
    TSDisposeSymbolEscaped(a, head);
    ASSERT_EQ(TSGetInt32(a, &value), 1);
    EXPECT_EQ(value, 3);
}

// A stop, or a close, logs every expression put or read before it, even
// when the log thread is behind: here it is held back by the log file's
// lock, which a writer of a file of that name (another process) keeps until
// the stop has begun. Nothing waits on time: the lock goes when the stop's
// wake-up is on the log's control link.
TEST_F(LinkLogTest, StopAndCloseLogEveryExpressionTakenBeforeThem) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        TSLINK a, b;
        pair(&a, &b);
        std::string base = close ? "behind-close.log" : "behind-stop.log";
        std::string path = folder + "/" + base;
        ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
        // The lock goes by the file's base name, not its path. It is taken after the file is added
        // and before the first expression, so none of the three entries can be written until it is
        // released.
        TSFileLockingMutexHandle otherWriter(base.c_str());
        ASSERT_TRUE(otherWriter.Lock());
        exchangeThree(a, b);
        // Looked up before the stop begins, because the lookup uses a, which a close takes away.
        TSLINK control = controlLinkOf(environment, a);
        ASSERT_NE(control, nullptr);
        // The stop runs on another thread because this one still has to release the lock that the
        // log thread waits for.
        auto stopped = std::async(std::launch::async, [a, close] {
            if (close)
                TSCloseLink(a);
            else
                TSStopLinkLog(a);
        });
        // The second condition ends the loop if the stop returns without a wake-up being seen
        // here, and its wait of 1 ms also paces the polling.
        while (TSHasPendingInput(control) == 0 && stopped.wait_for(1ms) != std::future_status::ready) {
        }
        otherWriter.Unlock();
        ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(entryBodies(readFile(path)), "write f[1]|write g[2]| read h[3]|");
        EXPECT_EQ(countLogThreads(), 0);
        if (!close)
            TSCloseLink(a);
        TSCloseLink(b);
    }
}

// A log file whose lock another writer keeps for good cannot hold up a stop
// or a close beyond the limit, and a second file of the same log, free,
// still gets every entry.
TEST_F(LinkLogTest, StopAndCloseEndWhenALogFileStaysLocked) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        TSLINK a, b;
        pair(&a, &b);
        std::string heldBase = close ? "held-close.log" : "held-stop.log";
        std::string held = folder + "/" + heldBase, freeFile = folder + (close ? "/free-close.log" : "/free-stop.log");
        ASSERT_EQ(TSAddLinkLogFile(a, held.c_str()), 1);
        ASSERT_EQ(TSAddLinkLogFile(a, freeFile.c_str()), 1);
        TSFileLockingMutexHandle otherWriter(heldBase.c_str());
        ASSERT_TRUE(otherWriter.Lock());
        exchangeThree(a, b);
        auto stopped = std::async(std::launch::async, [a, close] {
            if (close)
                TSCloseLink(a);
            else
                TSStopLinkLog(a);
        });
        bool ended = stopped.wait_for(20s) == std::future_status::ready;
        // This must not be an ASSERT. Returning here would destroy the future before the lock
        // object, and the future of std::async waits for its task, so a stop that hangs on the
        // lock would then hang the test as well.
        EXPECT_TRUE(ended) << "still stopping after 20 s";
        otherWriter.Unlock();  // a stop that hung ends now
        stopped.wait();
        EXPECT_EQ(entryBodies(readFile(freeFile)), "write f[1]|write g[2]| read h[3]|");
        EXPECT_EQ(countLogThreads(), 0);
        if (!close)
            TSCloseLink(a);
        TSCloseLink(b);
    }
}

// The peer closes: one entry says so, the thread ends by itself, and the
// application's reads are unchanged.
TEST_F(LinkLogTest, PeerCloseGivesOneEntryAndEndsTheThread) {
    TSLINK a, b;
    pair(&a, &b);
    std::string path = folder + "/close.log";
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    // The name is fetched while the link is whole, and copied, because the expected closing
    // message at the end contains it.
    char* lowLevel = nullptr;
    ASSERT_EQ(TSGetLowLevelLinkName(a, &lowLevel), 1);
    std::string name = lowLevel;
    TSDisposeLowLevelLinkName(a, lowLevel);
    ASSERT_EQ(TSPutInteger(b, 7), 1);
    ASSERT_EQ(TSFlushOutput(b), 1);
    TSCloseLink(b);
    int value = 0;
    ASSERT_EQ(TSGetInt32(a, &value), 1);
    EXPECT_EQ(value, 7);
    // The 7 was flushed before the peer closed, so it still arrives; only the next read fails, and
    // that read is the one that reports the closed link.
    EXPECT_EQ(TSGetInt32(a, &value), 0);
    EXPECT_EQ(TSGetErrorCode(a), 11);
    std::string text = awaitEntries(path, 2);
    auto deadline = Clock::now() + 10s;
    // TSStopLinkLog has not been called yet, so the thread can only have ended by itself.
    while (countLogThreads() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(countLogThreads(), 0);
    // Further failed reads add nothing.
    EXPECT_EQ(TSGetInt32(a, &value), 0);
    std::this_thread::sleep_for(100ms);
    text = readFile(path);
    EXPECT_EQ(log_test::countHeaders(text), 2) << text;
    auto first = log_test::nextHeader(text, 0);
    auto second = log_test::nextHeader(text, first.at + first.length);
    ASSERT_NE(second.length, 0u) << text;
    EXPECT_EQ(first.direction, " read");
    EXPECT_EQ(text.substr(first.at + first.length, second.at - first.at - first.length), "7\n");
    // The entry is wrapped at 80 columns like any other.
    std::string message = text.substr(second.at + second.length);
    // The header counts towards the first line's width: with a header of 50 characters the break
    // would come after 30 characters of the message.
    EXPECT_EQ(message.find('\n'), 80 - second.length) << message;
    message.erase(std::remove(message.begin(), message.end(), '\n'), message.end());
    EXPECT_EQ(message, "The other side of " + name + " closed the link");
    EXPECT_EQ(TSStopLinkLog(a), 1);
    TSCloseLink(a);
}

// Checks the log thread's name, then runs 100 cycles of adding a log, one exchange each way and
// stopping, and compares threads, descriptors and memory before and after. The baselines are taken
// at points where no log is running, so whatever is left over comes from the cycles.
TEST_F(LinkLogTest, ThreadNamedAndGoneAfterStopAndCyclesLeaveNothing) {
    TSLINK a, b;
    pair(&a, &b);
    std::string path = folder + "/cycles.log";
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    // "TS-" and the link's name with "-LogThread", shortened to 15 in all.
    std::string name = "TS-" + std::string(TSGetLinkName(a)) + "-LogThread";
    // Finds the thread by the "<<" in its shortened name, and gives an empty string if there is
    // none. The full name built above serves only in the failure message.
    auto threadName = [&] {
        for (const auto& t : threadNames())
            if (t.rfind("TS-", 0) == 0 && t.find("<<") != std::string::npos)
                return t;
        return std::string();
    };
    std::string shown = threadName();
    std::string all;
    for (const auto& t : threadNames())
        all += t + "|";
    EXPECT_FALSE(shown.empty()) << name << " among " << all;
    EXPECT_LE(shown.size(), 15u);
    EXPECT_EQ(TSStopLinkLog(a), 1);
    EXPECT_EQ(countThreadsNamed(shown), 0);
    // The log file and the log thread's pipes and sockets come and go with
    // each cycle; none may stay.
    auto openDescriptors = [&] { return heldDescriptors(0, {path}); };
    int descriptors = openDescriptors();
    [[maybe_unused]] long residentAfterWarmUp = 0;
    // Each cycle logs both ways: a put and its answer.
    for (int i = 0; i < 100; ++i) {
        // The first ten cycles are left out because allocators and caches still grow then. The
        // other 90 may add less than 2048 kB together, about 22 kB each, so a small leak in each
        // cycle is enough to fail.
        if (i == 10)
            residentAfterWarmUp = residentKilobytes();
        ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1) << i;
        ASSERT_EQ(TSPutInteger(a, i), 1);
        ASSERT_EQ(TSFlushOutput(a), 1);
        int value = -1;
        ASSERT_EQ(TSGetInt32(b, &value), 1);
        EXPECT_EQ(value, i);
        ASSERT_EQ(TSPutInteger(b, -i), 1);
        ASSERT_EQ(TSFlushOutput(b), 1);
        ASSERT_EQ(TSGetInt32(a, &value), 1);
        EXPECT_EQ(value, -i);
        ASSERT_EQ(TSStopLinkLog(a), 1);
    }
    EXPECT_EQ(openDescriptors(), descriptors);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed memory in quarantine: only without it.)
    EXPECT_LT(residentKilobytes() - residentAfterWarmUp, 2048);
#endif
    EXPECT_EQ(countThreadsNamed(shown), 0);
    // Stop on a link that is not logged, and the calls on a null link.
    EXPECT_EQ(TSStopLinkLog(a), 1);
    // A null link gives 0, unlike an open link without a log, for which stopping counts as
    // success.
    EXPECT_EQ(TSAddLinkLogFile(nullptr, path.c_str()), 0);
    EXPECT_EQ(TSStopLinkLog(nullptr), 0);
    EXPECT_EQ(TSPauseLinkLog(nullptr), 0);
    TSCloseLink(b);
    TSCloseLink(a);
}

// Two paths are refused: one in a folder that does not exist, and one that is a symbolic link to
// an existing file. After both the link must carry data as before, and the target of the symbolic
// link must still hold its text.
TEST_F(LinkLogTest, AFileThatCannotOpenGivesZeroAndTheLinkWorks) {
    TSLINK a, b;
    pair(&a, &b);
    std::string target = folder + "/target";
    { std::ofstream(target) << "keep"; }
    std::string planted = folder + "/planted.log";
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    EXPECT_EQ(TSAddLinkLogFile(a, (folder + "/missing/x.log").c_str()), 0);
    EXPECT_EQ(TSAddLinkLogFile(a, planted.c_str()), 0);
    // A refused file leaves the link as it was, with no thread-safe mode switched on for a log
    // that never started.
    EXPECT_EQ(a->threadSafe.load(), 0);
    ASSERT_EQ(TSPutInteger(a, 7), 1);
    ASSERT_EQ(TSFlushOutput(a), 1);
    int value = 0;
    ASSERT_EQ(TSGetInt32(b, &value), 1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(readFile(target), "keep");
    // Written logs are owner-only.
    std::string path = folder + "/mine.log";
    ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The permission bits are compared as a whole, so one extra bit for the group or others fails,
    // and so does a missing one for the owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    TSCloseLink(b);
    TSCloseLink(a);  // closing stops the log
}

// Data of a kind the log cannot read (a raw atom of kind '0', a packed array
// of big-endian integers) is skipped alone, at the top level and inside a
// function: what follows it is still logged, in order, and the log goes on.
// A packed array it can read is logged.
TEST_F(LinkLogTest, UnreadableDataIsSkippedAloneAndWhatFollowsIsLogged) {
    const std::vector<unsigned char> atom = {'0', '3', ' ', 'a', 'b', 'c', '\n'};
    const std::vector<unsigned char> array = pythonBytes("array_wire.py packedsingle 2 164 i 1 2");
    const std::vector<unsigned char> readable = pythonBytes("array_wire.py packed 2 228 i 7 -8");
    // An empty vector means that the helper script did not run. Without this check the cases would
    // put no data at all where the array should be.
    ASSERT_FALSE(array.empty());
    ASSERT_FALSE(readable.empty());
    struct Case {
        const char* name;
        const std::vector<unsigned char>* data;
        bool inFunction;
        // The 48 in the expected text is the character code of '0'. For the unreadable array no
        // message is listed, so those cases check only what surrounds it and what follows.
        std::vector<std::string> fragments;  // in the log's entries, in this order
    };
    const Case cases[] = {
        {"atom", &atom, false, {"Skipped data of kind 48", "after", "last"}},
        {"atom in a function", &atom, true, {"f[", "Skipped data of kind 48", "2", "after", "last"}},
        {"array", &array, false, {"after", "last"}},
        {"array in a function", &array, true, {"f[", "2", "after", "last"}},
        {"readable array", &readable, false, {"{7, -8}", "after", "last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSLINK a, b;
        pair(&a, &b);
        std::string path = folder + "/skip.log";
        // All cases use the same path, and text left by the case before could already contain
        // "last", which would end the wait below too early.
        std::remove(path.c_str());
        ASSERT_EQ(TSAddLinkLogFile(a, path.c_str()), 1);
        if (c.inFunction) {
            ASSERT_EQ(TSPutFunction(b, "f", 2), 1);
        }
        // The bytes go straight to the link's stream, below the TSPut functions. Inside f[...]
        // they stand for the first of the two announced arguments, and the 2 put next is the
        // second.
        ASSERT_EQ(tstoken::putBytes(b->stream, b->cursor.base, c.data->data(), int64_t(c.data->size())), 0);
        if (c.inFunction) {
            ASSERT_EQ(TSPutInteger(b, 2), 1);
        }
        ASSERT_EQ(TSPutSymbolEscaped(b, "after"), 1);
        ASSERT_EQ(TSPutSymbolEscaped(b, "last"), 1);
        ASSERT_EQ(TSFlushOutput(b), 1);
        // The application looks at what came, so the log sees it too.
        auto deadline = Clock::now() + 10s;
        while (TSPeekTokenKind(a) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::string text;
        // Both waits share one deadline, so together they take at most about ten seconds. If it
        // passes, the checks below fail with the text that was found.
        while (Clock::now() < deadline && (text = readFile(path)).find("last") == std::string::npos)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(TSStopLinkLog(a), 1);
        text = readFile(path);
        std::string bodies;
        for (auto h = log_test::nextHeader(text, 0); h.length != 0;) {
            auto next = log_test::nextHeader(text, h.at + h.length);
            bodies += text.substr(h.at + h.length, (next.length ? next.at : text.size()) - h.at - h.length) + "|";
            h = next;
        }
        // Each search starts where the last match ended, so the order is checked as well as the
        // presence: the "2" of a function case counts only after "f[" and, for the atom, after the
        // skip message.
        std::size_t at = 0;
        for (const auto& fragment : c.fragments) {
            at = bodies.find(fragment, at);
            ASSERT_NE(at, std::string::npos) << fragment << " in " << bodies;
            at += fragment.size();
        }
        EXPECT_EQ(bodies.find("Link Error"), std::string::npos) << bodies;
        TSCloseLink(b);
        TSCloseLink(a);
    }
}

}  // namespace
}  // namespace link_log_test
