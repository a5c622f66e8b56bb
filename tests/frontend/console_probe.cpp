// A test helper: runs the console (runConsole) in this process against a
// scripted kernel on a thread of its own, over an in-process link pair, so
// the dialogue tests need no pool server. Every expression the kernel gets
// and every out-of-band message is logged as a JSON line with the monotonic
// time in milliseconds. The process ends as the program does after the
// console: 0 when runConsole gives 0, else 255.
//
//   ks_console_probe --log FILE [--limit-ms N] [--mute]
//
// The kernel answers the set-up and the completeness checks (bracket
// balance, "sntxi" when unbalanced) like a kernel, and these inputs:
//   quit            closes the link
//   text A|B        TextPacket "A\nB"
//   rtext A|B       ReturnTextPacket "A\nB"
//   raw HEX         TextPacket of those bytes (Latin-1)
//   wide            TextPacket and ReturnTextPacket with a character above 255
//   menu CODE P     MenuPacket[CODE, P] (code other than 1: a TextPacket follows);
//                   the answer is logged
//   input / istring InputPacket / InputStringPacket; the answer is logged
//   sleep MS        busy for MS milliseconds (interrupts are logged)
//   mute            answers, then never again
//   A+B             Out[n]= and the sum
//   anything else   Out[n]= and the text
// --mute: the kernel never answers.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Console.h"
#include "tessaron.h"

namespace {

// Keeps log lines whole when the console's thread and the kernel's thread write at the same time.
// logFile is set in main before either thread starts and stays null without --log, which turns
// logLine into a no-op.
std::mutex logLock;
FILE* logFile = nullptr;

// Unaffected by changes to the wall clock, so differences between log lines are real durations: 12
// s and 345678000 ns give 12345.678.
double monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // The bytes are read as unsigned so that those from 0x80 up pass through unchanged; as
    // negative chars they would fall into the control character branch below.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Takes the members of a JSON object without its braces and puts the time in front: "end":1
// becomes {"t":12345.678,"end":1}. Each line is flushed at once, so a test can follow the log
// while the process runs.
void logLine(const std::string& body) {
    std::lock_guard<std::mutex> hold(logLock);
    if (logFile == nullptr) return;
    std::fprintf(logFile, "{\"t\":%.3f,%s}\n", monotonicMs(), body.c_str());
    std::fflush(logFile);
}

void onMessage(void*, int kind, int) { logLine("\"message\":" + std::to_string(kind)); }

// For 'F', text is the head and args its arguments; the other kinds leave args empty. An integer
// is held as its decimal digits.
struct Node {
    char kind = 0;  // '"' string, '#' symbol, '+' integer, 'F' function
    std::string text;
    std::vector<Node> args;
};

// Gives the expression in bracket form with its strings quoted. The kernel's log call quotes the
// result once more, so EnterTextPacket["1+1"] appears in the log as "EnterTextPacket[\"1+1\"]".
std::string render(const Node& n) {
    switch (n.kind) {
        case '"': return jsonString(n.text).substr(0);
        case 'F': {
            std::string s = n.text + "[";
            for (size_t i = 0; i < n.args.size(); ++i) s += (i ? ", " : "") + render(n.args[i]);
            return s + "]";
        }
        default: return n.text;
    }
}

// Reads one whole expression from the link, recursing into arguments. A failed read, a token kind
// not handled here or nesting beyond depth 64 gives nullopt, which the kernel loop takes as the
// end of the session.
std::optional<Node> readNode(TSLINK k, int depth = 0) {
    if (depth > 64) return std::nullopt;
    Node n;
    n.kind = static_cast<char>(TSNextTokenKind(k));
    switch (n.kind) {
        case '"': {
            const unsigned char* s = nullptr;
            int bytes = 0, chars = 0;
            if (!TSGetStringUTF8(k, &s, &bytes, &chars)) return std::nullopt;
            // Copied by byte count before the link's buffer is given back, since the Node outlives
            // that buffer.
            n.text.assign(reinterpret_cast<const char*>(s), static_cast<size_t>(bytes));
            TSDisposeStringUTF8(k, s);
            return n;
        }
        case '#': {
            const unsigned char* s = nullptr;
            int bytes = 0, chars = 0;
            if (!TSGetSymbolUTF8(k, &s, &bytes, &chars)) return std::nullopt;
            n.text.assign(reinterpret_cast<const char*>(s), static_cast<size_t>(bytes));
            TSDisposeSymbolUTF8(k, s);
            return n;
        }
        case '+': {
            int64_t v = 0;
            if (!TSGetInt64(k, &v)) return std::nullopt;
            n.text = std::to_string(v);
            return n;
        }
        case 'F': {
            const char* head = nullptr;
            int count = 0;
            if (!TSGetFunctionHead(k, &head, &count)) return std::nullopt;
            n.text = head;
            TSDisposeSymbolEscaped(k, head);
            for (int i = 0; i < count; ++i) {
                std::optional<Node> a = readNode(k, depth + 1);
                // One unreadable argument fails the whole expression; a partly filled Node is
                // never returned.
                if (!a) return std::nullopt;
                n.args.push_back(std::move(*a));
            }
            return n;
        }
        default: return std::nullopt;
    }
}

bool contains(const Node& n, const std::string& head) {
    if (n.kind == 'F' && n.text == head) return true;
    for (const Node& a : n.args)
        if (contains(a, head)) return true;
    return false;
}

// Searches depth first and tests a node before its arguments, so the outermost match wins. The
// result points into n and is valid only as long as that tree is.
const Node* find(const Node& n, const std::string& head) {
    if (n.kind == 'F' && n.text == head) return &n;
    for (const Node& a : n.args)
        if (const Node* f = find(a, head)) return f;
    return nullptr;
}

// Sends a complete packet with one string argument and flushes it, so the console can read it at
// once. The length passed is in bytes, not characters.
void sendText(TSLINK k, const char* head, const std::string& utf8) {
    TSPutFunctionHead(k, head, 1);
    TSPutStringUTF8(k, reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    TSEndPacket(k);
    TSFlushOutput(k);
}

// Unlike sendText, this can carry bytes that are not valid UTF-8, such as a lone E9.
void sendBytes(TSLINK k, const char* head, const std::string& bytes) {
    TSPutFunctionHead(k, head, 1);
    TSPutStringBytes(k, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    TSEndPacket(k);
    TSFlushOutput(k);
}

std::string bars(std::string s) {
    for (char& c : s)
        if (c == '|') c = '\n';
    return s;
}

// Bracket balance with strings: depth above 0, or an open string, is an
// incomplete input.
bool incomplete(const std::string& text) {
    // One counter serves all three bracket kinds, so their pairing is not checked: "(1]" is
    // complete. Brackets inside strings don't count, which leaves f["]" at depth 1 and so
    // incomplete.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not close the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '(' || c == '{') ++depth;
        else if (c == ']' || c == ')' || c == '}') --depth;
    }
    return inString || depth > 0;
}

// Handles one expression per turn of the loop: read, log, then answer. Set-up and completeness
// checks leave the input number alone, while ordinary inputs and answers to a menu or input
// request advance it.
void kernel(TSLINK k, bool mute) {
    TSSetDeviceMessageHandler(k, &onMessage);
    int line = 1;
    // Captures line by reference, so ++line has to come before the call for the new number to
    // show.
    auto prompt = [&] { sendText(k, "InputNamePacket", "In[" + std::to_string(line) + "]:= "); };
    if (!mute) prompt();
    enum { Normal, AwaitAnswer } state = Normal;
    for (;;) {
        std::optional<Node> got = readNode(k);
        if (!got) {
            logLine("\"end\":" + std::to_string(TSGetErrorCode(k)));
            return;
        }
        logLine("\"expr\":" + jsonString(render(*got)));
        // A muted kernel still reads and logs what arrives; it just sends nothing back.
        if (mute) continue;
        if (state == AwaitAnswer) {
            // Whatever arrives next counts as the answer, whatever its form, and the log line
            // above has already recorded it. The number and prompt skipped when the question was
            // sent are made up for here.
            state = Normal;
            ++line;
            prompt();
            continue;
        }
        if (got->kind == 'F' && got->text == "EnterExpressionPacket") {
            if (const Node* to = find(*got, "ToExpression"); to && !to->args.empty()) {
                if (incomplete(to->args[0].text)) {
                    TSPutFunctionHead(k, "MessagePacket", 2);
                    TSPutSymbolEscaped(k, "ToExpression");
                    TSPutStringEscaped(k, "sntxi");
                    TSEndPacket(k);
                    sendText(k, "TextPacket", "ToExpression::sntxi: Incomplete expression; more input is needed.");
                    TSPutFunctionHead(k, "ReturnExpressionPacket", 1);
                    TSPutSymbolEscaped(k, "$Failed");
                    TSEndPacket(k);
                } else {
                    TSPutFunctionHead(k, "ReturnExpressionPacket", 1);
                    TSPutFunctionHead(k, "Hold", 1);
                    TSPutSymbolEscaped(k, "Null");
                    TSEndPacket(k);
                }
            } else {
                // The page-size settings: an output and its value, as a kernel gives.
                sendText(k, "OutputNamePacket", "Out[" + std::to_string(line) + "]= ");
                TSPutFunctionHead(k, "ReturnExpressionPacket", 1);
                TSPutSymbolEscaped(k, "Null");
                TSEndPacket(k);
            }
            // This prompt also flushes the ReturnExpressionPacket written above, which was ended
            // but not flushed.
            prompt();
            continue;
        }
        if (!(got->kind == 'F' && got->text == "EnterTextPacket" && got->args.size() == 1)) {
            prompt();
            continue;
        }
        const std::string input = got->args[0].text;
        // Splits at the first space: "menu 2 Pick one" gives the word "menu" and the rest "2 Pick
        // one". Without a space the word is the whole input.
        const std::string word = input.substr(0, input.find(' '));
        const std::string rest = input.find(' ') == std::string::npos ? "" : input.substr(input.find(' ') + 1);
        const std::string outName = "Out[" + std::to_string(line) + "]= ";
        if (input == "quit") {
            TSCloseLink(k);
            return;
        } else if (word == "text") {
            sendText(k, "TextPacket", bars(rest));
        } else if (word == "rtext") {
            sendText(k, "ReturnTextPacket", bars(rest));
        } else if (word == "raw") {
            std::string bytes;
            // Takes two hex digits per byte, so "raw 41E9" sends 0x41 and 0xE9; an odd last digit
            // is ignored.
            for (size_t i = 0; i + 1 < rest.size(); i += 2) bytes += static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16));
            sendBytes(k, "TextPacket", bytes);
        } else if (word == "wide") {
            sendText(k, "TextPacket", "a\u4e2db");
            sendText(k, "ReturnTextPacket", "c\u4e2dd");
        } else if (word == "menu") {
            // atoi stops at the space, so "2 Pick one" gives code 2, and the text after that space
            // becomes the prompt.
            const int code = std::atoi(rest.c_str());
            const std::string menuPrompt = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
            TSPutFunctionHead(k, "MenuPacket", 2);
            TSPutInt(k, code);
            TSPutStringUTF8(k, reinterpret_cast<const unsigned char*>(menuPrompt.data()), static_cast<int>(menuPrompt.size()));
            TSEndPacket(k);
            TSFlushOutput(k);
            if (code != 1) sendText(k, "TextPacket", "Menu text");
            state = AwaitAnswer;
            continue;
        } else if (word == "input" || word == "istring") {
            sendText(k, word == "input" ? "InputPacket" : "InputStringPacket", "? ");
            state = AwaitAnswer;
            continue;
        } else if (input == "mute") {
            sendText(k, "ReturnTextPacket", "muted");
            // The flag is tested only after the next read, so this answer and the prompt at the
            // end of the loop still go out.
            mute = true;
        } else if (word == "sleep") {
            // Nothing is read from the link during the wait, so expressions sent meanwhile are
            // logged only afterwards.
            const double end = monotonicMs() + std::atoi(rest.c_str());
            while (monotonicMs() < end) usleep(5000);
            sendText(k, "TextPacket", "slept");
        } else if (size_t plus = input.find('+'); plus != std::string::npos && plus > 0 &&
                                                    input.find_first_not_of("0123456789+") == std::string::npos) {
            // For "12+30", atoll stops at the plus and gives 12, the second call starts behind it
            // and gives 30, and 42 is sent. An input starting with a plus is echoed instead.
            sendText(k, "OutputNamePacket", outName);
            sendText(k, "ReturnTextPacket",
                     std::to_string(std::atoll(input.c_str()) + std::atoll(input.c_str() + plus + 1)));
        } else {
            sendText(k, "OutputNamePacket", outName);
            sendText(k, "ReturnTextPacket", input);
        }
        ++line;
        prompt();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* logPath = nullptr;
    bool mute = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) logPath = argv[++i];
        else if (std::strcmp(argv[i], "--limit-ms") == 0 && i + 1 < argc) setConsoleAnswerLimit(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--mute") == 0) mute = true;
    }
    // Appending keeps the lines of earlier runs that used the same file.
    if (logPath != nullptr) logFile = std::fopen(logPath, "a");

    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK kernelSide = TSOpenLinkFromString(environment, "-linkcreate -linkprotocol IntraProcess", &error);
    // 254 marks a failed link set-up, apart from the 0 and 255 that report the console's result.
    if (kernelSide == nullptr) return 254;
    // The kernel's end has to be opened first, because its link name is what the console's end
    // connects to.
    const std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") + TSGetLinkName(kernelSide);
    TSLINK consoleSide = TSOpenLinkFromString(environment, connect.c_str(), &error);
    if (consoleSide == nullptr) return 254;
    // Completes the kernel's end while this thread completes the console's. The join below makes
    // sure this helper is done with the link before the kernel thread takes it over.
    std::thread accept([kernelSide] { (void)TSCompleteConnectionForIO(kernelSide); });
    if (TSCompleteConnectionForIO(consoleSide) != 1) return 254;
    accept.join();

    std::thread(kernel, kernelSide, mute).detach();
    const int result = runConsole(consoleSide);
    logLine("\"console\":" + std::to_string(result));
    // _exit does not flush stdio buffers, so output still pending has to be written here.
    std::fflush(nullptr);
    // The kernel thread may still be inside a read: end without unwinding.
    _exit(result == 0 ? 0 : 255);
}
