/*
 * Feeds pieces of expressions to TSExprLog and compares the exact text that comes out. Most tests
 * capture that text in memory, and the last one goes through real files in a temporary folder.
 * Headers change from run to run, so bodies() checks and replaces them, while the wrapping test
 * measures their length instead. No call closes an expression: the log counts pieces against the
 * number given with each head, so a test must supply exactly that many for the brackets to close.
 * Direction 0 appears as a write and 1 as a read.
 */
#include "TSExprLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../../../tests/Tessaron/LogHeaders.h"

namespace {

// Keeps what the log would write to its files.
class CapturingLog : public TSExprLog {
public:
    std::string text;

protected:
    // Applies writeEnabled itself; without this check the switched-off test would also capture the
    // pieces logged while the switch was off.
    void writeToStreams(const TSString& piece) override {
        if (writeEnabled)
            text.append(piece.data(), piece.size());
    }
};

// The captured text with every entry header replaced by "<w>: " or "<r>: ",
// after checking the header's form.
std::string bodies(const std::string& text) {
    std::string out;
    std::string pid = std::to_string(getpid());
    std::size_t at = 0;
    // Positions are absolute offsets into the text. A length of 0 means no header is left, and the
    // rest is then appended after the loop.
    for (auto h = log_test::nextHeader(text, 0); h.length != 0; h = log_test::nextHeader(text, at)) {
        out += text.substr(at, h.at - at);
        EXPECT_EQ(h.pid, pid);
        // Twelve-hour clock: midnight and noon are 12, so 0 is not valid.
        EXPECT_TRUE(h.hour >= 1 && h.hour <= 12) << h.hour;
        out += h.direction == "write" ? "<w>: " : "<r>: ";
        at = h.at + h.length;
    }
    return out + text.substr(at);
}

using Writer = void (*)(CapturingLog&);

TEST(TSExprLog, EntryTexts) {
    struct Case {
        const char* name;
        // The lambdas below capture nothing, which is what lets them convert to this plain
        // function pointer.
        Writer write;
        const char* text;
    } cases[] = {
        {"function of three", [](CapturingLog& l) {
             // The arguments are direction, head, head length and argument count. Of the three
             // pieces that follow, the first two are followed by a comma and the third by the
             // closing bracket.
             l.logFunction(0, "f", 1, 3);
             l.logSymbolUTF8(0, reinterpret_cast<const unsigned char*>("x"), 1);
             l.logInteger(0, 2);
             l.logReal(0, 1.5);
         }, "\n<w>: f[x, 2, 1.50000]"},
        {"list and empty heads", [](CapturingLog& l) {
             l.logFunction(1, "List", 4, 2);
             l.logInteger(1, 1);
             l.logInteger(1, 2);
             // With a count of 0 no argument will come to close the bracket, so the head call has
             // to write both brackets.
             l.logFunction(1, "f", 1, 0);
             l.logFunction(1, "List", 4, 0);
         }, "\n<r>: {1, 2}\n<r>: f[]\n<r>: {}"},
        {"compound heads", [](CapturingLog& l) {
             // The count covers only the outer arguments; the next complete expression is the
             // head. Here g[x] is the head and y the single argument.
             l.pushCompoundHead(0, 1);  // g[x][y]
             l.logFunction(0, "g", 1, 1);
             l.logSymbol(0, "x", 1);
             l.logSymbol(0, "y", 1);
             l.pushCompoundHead(0, 2);  // h[a][b, c]
             l.logFunction(0, "h", 1, 1);
             l.logSymbol(0, "a", 1);
             l.logSymbol(0, "b", 1);
             l.logSymbol(0, "c", 1);
             // With no outer arguments, the empty brackets must follow as soon as the head h[a] is
             // finished.
             l.pushCompoundHead(0, 0);  // h[a][]
             l.logFunction(0, "h", 1, 1);
             l.logSymbol(0, "a", 1);
         }, "\n<w>: g[x][y]\n<w>: h[a][b, c]\n<w>: h[a][]"},
        {"nested closes", [](CapturingLog& l) {
             l.logFunction(0, "f", 1, 2);
             l.logFunction(0, "g", 1, 1);
             // Closes g only; g[x] then counts as the first argument of f, so a comma follows and
             // y closes f.
             l.logSymbol(0, "x", 1);
             l.logSymbol(0, "y", 1);
             l.logFunction(0, "f", 1, 2);
             l.logFunction(0, "g", 1, 0);
             l.logInteger(0, -7);
         }, "\n<w>: f[g[x], y]\n<w>: f[g[], -7]"},
        {"numbers", [](CapturingLog& l) {
             std::int64_t big = -7;
             l.logInteger64(0, big);
             l.logNumberText(0, reinterpret_cast<const unsigned char*>("123456789012345678901234567890"), 30);
             l.logReal(0, 2.5);
             // Widened to double this is about 0.1000000015; six significant digits hide the
             // difference.
             l.logReal(0, double(0.1f));
             l.logReal128(0, 1.0L);
             // Eleven digits before the point do not fit in six significant ones, so the exponent
             // form appears.
             l.logReal(0, 1e10);
         }, "\n<w>: -7\n<w>: 123456789012345678901234567890\n<w>: 2.50000\n<w>: 0.100000\n<w>: 1.00000"
            "\n<w>: 1.00000e+10"},
        {"strings and escapes", [](CapturingLog& l) {
             l.logStringUTF8(0, reinterpret_cast<const unsigned char*>(""), 0);
             l.logSymbolUTF8(0, reinterpret_cast<const unsigned char*>(""), 0);
             // Code points E9, 3A9 and 1F600 each take a different escape form: three octal
             // digits, four hex digits, six hex digits. The tab becomes octal 011, while the
             // backslash, the quote and byte 7F pass unchanged.
             const char* text = "\xC3\xA9\xCE\xA9\xF0\x9F\x98\x80\t\\\"\x7F";
             l.logStringUTF8(0, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
             // The leading byte order mark is dropped, and the surrogate pair joins into one code
             // point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
             const unsigned short units[] = {0xFEFF, 0xD83D, 0xDE00, 'a'};
             l.logStringUTF16(0, units, 4);
             const unsigned int points[] = {0x1F600, 'z'};
             l.logSymbolUTF32(0, points, 2);
             l.logString(0, "\xE9", 1);  // 8-bit bytes go unchanged
         }, "\n<w>: \"\"\n<w>: \n<w>: \"\\351\\:03A9\\|01F600\\011\\\"\x7F\"\n<w>: \"\\|01F600a\""
            "\n<w>: \\|01F600z\n<w>: \"\xE9\""},
        {"arrays and lists", [](CapturingLog& l) {
             const int data[] = {1, 2, 3, 4, 5, 6};
             const int dims[] = {2, 3};
             l.logArray<int, int>(0, data, dims, nullptr, 2);
             // One head per level, outermost first: Matrix appears once and Row once for each of
             // the two rows. Null heads give plain lists.
             const char* heads[] = {"Matrix", "Row"};
             l.logArray<int, int>(0, data, dims, heads, 2);
             const double reals[] = {1, 2, 3, 4};
             const int square[] = {2, 2};
             l.logArray<double, int>(0, reals, square, nullptr, 2);
             const std::int8_t bytes[] = {65, 66};
             const int two[] = {2};
             l.logArray<std::int8_t, int>(0, bytes, two, nullptr, 1);
             // logList writes 8-bit elements as unsigned numbers, so -1 becomes 255, whereas
             // logArray above wrote such elements as characters.
             const std::int8_t small[] = {-1, 2};
             l.logList(0, small, 2);
             // An empty list leaves just a header, without braces.
             l.logList(0, small, 0);
         }, "\n<w>: {{1, 2, 3}, {4, 5, 6}}\n<w>: Matrix[Row[1, 2, 3], Row[4, 5, 6]]"
            "\n<w>: {{1.00000, 2.00000}, {3.00000, 4.00000}}\n<w>: {A, B}\n<w>: {255, 2}\n<w>: "},
        {"messages stand alone", [](CapturingLog& l) {
             l.logFunction(1, "f", 1, 2);
             l.logInteger(1, 1);
             // f still waits for its second argument, yet the message starts an entry of its own
             // and leaves "f[1, " unclosed.
             l.writeMessage(1, "The other side of abc closed the link");
             l.writeMessage(0, static_cast<const char*>(nullptr));
         }, "\n<r>: f[1, \n<r>: The other side of abc closed the link\n<w>: "},
    };
    for (const Case& c : cases) {
        CapturingLog log;
        log.text = "\n";  // as after an earlier entry: each entry begins on a new line
        log.logSymbol(0, "", 0);
        // Only the captured text is cleared. The log's column stays past the header just written,
        // which is why each expected text starts with a line break.
        log.text.clear();
        c.write(log);
        EXPECT_EQ(bodies(log.text), c.text) << c.name;
    }
}

TEST(TSExprLog, LinesWrapAtEightyColumns) {
    CapturingLog log;
    std::string body(200, 'a');
    log.logSymbol(0, body.c_str(), static_cast<std::int64_t>(body.size()));
    std::size_t header = log_test::headerAt(log.text, 0).length;
    // Stops here if no header was found, since the lengths below are computed from it.
    ASSERT_GT(header, 30u);
    std::istringstream lines(log.text);
    std::string line;
    std::vector<std::size_t> lengths;
    while (std::getline(lines, line))
        lengths.push_back(line.size());
    // With the usual 38-character header: 42, 80 and 78 characters of body.
    ASSERT_EQ(lengths.size(), 3u) << log.text;
    EXPECT_EQ(lengths[0], 80u);
    EXPECT_EQ(lengths[1], 80u);
    EXPECT_EQ(lengths[2], 200 - (80 - header) - 80);
    EXPECT_EQ(log.text.substr(header, 80 - header), std::string(80 - header, 'a'));
    // A body that ends at column 80 leaves the column at 0: no break before the next entry.
    CapturingLog exact;
    std::string fits(80 - header, 'b');
    exact.logSymbol(0, fits.c_str(), static_cast<std::int64_t>(fits.size()));
    exact.logSymbol(0, "c", 1);
    EXPECT_EQ(std::count(exact.text.begin(), exact.text.end(), '\n'), 1) << exact.text;
    // A line feed inside a string is a real break and does not reset the column.
    CapturingLog feed;
    feed.logStringUTF8(0, reinterpret_cast<const unsigned char*>("a\nb"), 3);
    EXPECT_EQ(feed.text.substr(header), "\"a\nb\"");
}

// The opening "f[1, " is dropped, but its argument is still counted, so the 2 logged after
// switching back on closes the bracket.
TEST(TSExprLog, SwitchedOffStillTracksTheExpression) {
    CapturingLog log;
    log.writeEnabled = false;
    log.logFunction(0, "f", 1, 2);
    log.logInteger(0, 1);
    log.writeEnabled = true;
    log.logInteger(0, 2);
    EXPECT_EQ(bodies(log.text), "2]");
}

TEST(TSExprLog, FilesGetALeadingBreakAndKeepTheirEntry) {
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/ts-exprlog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string first = folder + "/first.log", second = folder + "/second.log";
    auto log = TSExprLog::create();
    log->setName("abc");
    EXPECT_FALSE(log->hasStreams());
    log->addFile(first.c_str());
    log->logSymbol(0, "x", 1);
    log->addFile(second.c_str());
    log->addFile(first.c_str());  // already there: its first-write flag stays cleared
    log->logSymbol(0, "y", 1);
    log->removeFile(second.c_str());
    log->logSymbol(0, "z", 1);
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    EXPECT_EQ(bodies(read(first)), "\n<w>: x\n<w>: y\n<w>: z");
    // Two breaks: one for the first write to this file, and one because entry x left the column
    // past 0. The first file was added at column 0 and gets only one. Entry z is absent because
    // the file was removed before it.
    EXPECT_EQ(bodies(read(second)), "\n\n<w>: y");
    std::ostringstream dump;
    dump << *log;
    // The column is the header length plus 1 for the single character z. The header search starts
    // at 1 to pass over the file's leading line break.
    EXPECT_EQ(dump.str(), "<TSExprLog><theName>abc</theName><streamTable><first>" + first +
                              "</first><second><tsstreamobject><firstWriteToStream>0</firstWriteToStream>"
                              "</tsstreamobject></second></streamTable><currentColumn>" +
                              std::to_string(log_test::headerAt(read(first), 1).length + 1) + "</currentColumn><maxColumns>80</maxColumns></TSExprLog>");
    log->removeAllFiles();
    EXPECT_FALSE(log->hasStreams());
    std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
