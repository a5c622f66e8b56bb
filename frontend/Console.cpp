// The interactive console: a read-evaluate-print loop in the terminal that
// plays the kernel's text front end over a pool kernel's link. It runs on
// the main thread; the only other context is the SIGINT handler, which just
// sets two lock-free flags.
#include "Console.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tessaron.h"
#include "varaveza_term.h"

namespace {

// Packet numbers the console reads.
constexpr int kInputPacket = 1;
constexpr int kTextPacket = 2;
constexpr int kReturnTextPacket = 4;
constexpr int kMenuPacket = 6;
constexpr int kInputNamePacket = 8;
constexpr int kOutputNamePacket = 9;
constexpr int kInputStringPacket = 21;
constexpr int kInterruptMessage = 2;

// The wait for the kernel is cut into slices this long, so that an interrupt
// reaches the kernel within one slice of Ctrl-C.
constexpr long kWaitSliceMicroseconds = 125000;

// Set by the SIGINT handler; taken (read and cleared in one step) by the
// idle poll and the main loop, so one Ctrl-C is acted on once.
std::atomic<int> idleInterrupt{0};
std::atomic<int> interruptSeen{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

// Set by the editor's end-of-input hook during a line read.
bool endOfInput = false;

term_ops_t opsTable;
term_ops_t* ops = nullptr;
int terminalReady = -1;
// While set, every text counts as complete (answers to Input, InputString
// and menu packets are not checked by the kernel).
bool rawInput = false;
TSLINK consoleLink = nullptr;
TSENV consoleEnvironment = nullptr;
std::chrono::milliseconds answerLimit{60000};

[[noreturn]] void endProcess(const char* message) {
    if (message != nullptr) {
        // The terminal may be in raw mode here (inside the completeness
        // check): start and end the line by hand.
        std::fprintf(stderr, "\r\n%s\r\n", message);
        std::fflush(stderr);
    }
    std::fflush(stdout);
    std::exit(1);
}

// Waits until the kernel's answer can be read; a kernel that stays silent
// for the whole limit ends the process (Ctrl-C cannot end this wait while
// the editor holds the terminal in raw mode).
void awaitAnswer() {
    const auto deadline = std::chrono::steady_clock::now() + answerLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            char message[128];
            std::snprintf(message, sizeof message, "The kernel did not answer within %lld seconds.",
                          static_cast<long long>((answerLimit.count() + 999) / 1000));
            endProcess(message);
        }
        TSLINK one[1] = {consoleLink};
        const long slice = left.count() < kWaitSliceMicroseconds ? static_cast<long>(left.count()) : kWaitSliceMicroseconds;
        if (TSPollLinks(consoleEnvironment, one, 1, 0, slice) != -2) return;
    }
}

// Reads packets until the kernel's prompt (InputNamePacket); the link
// ending on the way ends the process.
void drainToPrompt() {
    for (;;) {
        (void)TSHasPendingInput(consoleLink);
        (void)TSDiscardPacket(consoleLink);
        awaitAnswer();
        const int packet = TSNextPacket(consoleLink);
        if (packet == 0) endProcess("The kernel link failed while the console was talking to the kernel.");
        if (packet == kInputNamePacket) return;
    }
}

bool putSymbol(const char* name) { return TSPutSymbolEscaped(consoleLink, name) != 0; }

// One line from the editor with `prompt`; none for end of input. A read that
// Ctrl-C ended starts again with the same prompt.
std::optional<std::string> readConsoleLine(const char* prompt) {
    for (;;) {
        idleInterrupt.store(0);
        interruptSeen.store(0);
        endOfInput = false;
        char* line = ops->term_readline(0, prompt);
        if (interruptSeen.exchange(0) != 0) {
            if (line != nullptr) ops->term_free_string(line);
            continue;
        }
        if (line == nullptr) return std::nullopt;
        std::string text(line);
        ops->term_free_string(line);
        if (endOfInput) return std::nullopt;
        return text;
    }
}

std::string readLineOrExit(const char* prompt) {
    std::optional<std::string> line = readConsoleLine(prompt);
    if (!line) endProcess(nullptr);
    return *line;
}

void show(const std::vector<ConsoleOutput>& output) {
    for (const ConsoleOutput& o : output) {
        if (o.lineBreak)
            ops->term_print_line("");
        else
            ops->term_print(o.text.c_str());
    }
}

void sendLine(const char* head, const std::string& line) {
    // A failed put leaves its error on the link; the next packet read
    // reports the link's end.
    if (head != nullptr) (void)TSPutFunctionHead(consoleLink, head, 1);
    (void)TSPutStringEscaped(consoleLink, line.c_str());
    (void)TSFlushOutput(consoleLink);
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The lines of a text with a line feed appended: each one up to a line feed.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

void printText(std::vector<ConsoleOutput>& out, std::string_view line) {
    if (!line.empty()) out.push_back({false, kernelTextForTerminal(line)});
}

}  // namespace

// --- Pure parts ---------------------------------------------------------------

std::vector<uint32_t> joinSurrogates(const wchar_t* units, int count) {
    std::vector<uint32_t> out;
    if (units == nullptr || count <= 0) return out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto u = static_cast<uint32_t>(units[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            const auto low = static_cast<uint32_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        out.push_back((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF ? 0xFFFD : u);
    }
    return out;
}

std::string kernelTextForTerminal(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() + 8);
    bool coloured = false;
    for (size_t i = 0; i < latin1.size(); ++i) {
        const auto b = static_cast<unsigned char>(latin1[i]);
        if (b == 0x1B && i + 1 < latin1.size() && latin1[i + 1] == '[') {
            // A colour sequence: ESC [ digits and separators m.
            size_t j = i + 2;
            while (j < latin1.size() && j - i < 64 &&
                   ((latin1[j] >= '0' && latin1[j] <= '9') || latin1[j] == ';' || latin1[j] == ':'))
                ++j;
            if (j < latin1.size() && latin1[j] == 'm') {
                out.append(latin1.substr(i, j - i + 1));
                coloured = true;
                i = j;
                continue;
            }
        }
        if (b == '\t' || b == '\n' || (b >= 0x20 && b < 0x7F)) {
            out += static_cast<char>(b);
        } else if (b < 0x20) {
            out += '^';
            out += static_cast<char>(b + 0x40);
        } else if (b == 0x7F) {
            out += "^?";
        } else if (b < 0xA0) {
            out += "M-^";
            out += static_cast<char>(b - 0x80 + 0x40);
        } else {
            appendUtf8(out, b);
        }
    }
    if (coloured) out += "\x1b[0m";
    return out;
}

std::vector<ConsoleOutput> textPacketOutput(std::string_view latin1, bool menuPending) {
    std::vector<ConsoleOutput> out;
    const std::vector<std::string_view> lines = linesOf(latin1);
    // The line feed appended to the text ends the last line.
    for (std::string_view line : lines) {
        printText(out, line);
        out.push_back({true, {}});
    }
    if (!menuPending) out.push_back({true, {}});
    return out;
}

std::vector<ConsoleOutput> returnTextPacketOutput(std::string_view latin1) {
    std::vector<ConsoleOutput> out;
    const std::vector<std::string_view> lines = linesOf(latin1);
    for (size_t i = 0; i < lines.size(); ++i) {
        printText(out, lines[i]);
        out.push_back({true, {}});
        if (i + 1 < lines.size() && !(lines[i + 1].size() > 0 && lines[i + 1][0] == '>'))
            out.push_back({false, "\t"});
    }
    out.push_back({true, {}});
    return out;
}

std::optional<std::string> takeConsoleEscaped(TSLINK link) {
    const char* text = nullptr;
    if (!TSGetStringEscaped(link, &text)) return std::nullopt;
    std::string copy(text);
    TSDisposeStringEscaped(link, text);
    return copy;
}

std::optional<std::string> takeConsoleBytes(TSLINK link, int substitution) {
    const unsigned char* text = nullptr;
    int count = 0;
    if (!TSGetStringBytes(link, &text, &count, substitution)) return std::nullopt;
    std::string copy(reinterpret_cast<const char*>(text), static_cast<size_t>(count < 0 ? 0 : count));
    TSDisposeStringBytes(link, text);
    return copy;
}

std::optional<std::string> takeConsolePrompt(TSLINK link) {
    if (TSNextTokenKind(link) == 0) return std::nullopt;
    std::optional<std::string> prompt = takeConsoleEscaped(link);
    // The editor measures the prompt to place the cursor: no control bytes,
    // not even colours, reach it.
    if (prompt) {
        std::string shown;
        for (char c : *prompt) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7F) {
                shown += '^';
                shown += static_cast<char>(b == 0x7F ? '?' : b + 0x40);
            } else {
                shown += c;
            }
        }
        prompt = shown;
    }
    return prompt;
}

// --- The console ----------------------------------------------------------------

void setConsoleAnswerLimit(int milliseconds) { answerLimit = std::chrono::milliseconds(milliseconds); }

void onConsoleInterrupt(int) {
    idleInterrupt.store(1);
    interruptSeen.store(1);
}

int consolePollInterrupt() { return idleInterrupt.exchange(0) != 0 ? 2 : 0; }

void consoleEndOfInput() { endOfInput = true; }

int consoleInputComplete(const wchar_t* units, int count) {
    if (rawInput) return 1;
    TSLINK l = consoleLink;
    (void)TSHasPendingInput(l);
    std::vector<unsigned int> text;
    try {
        const std::vector<uint32_t> points = joinSurrogates(units, count);
        text.reserve(points.size() + 1);
        text.push_back(0xFEFF);
        text.insert(text.end(), points.begin(), points.end());
    } catch (...) {
        endProcess("Out of memory while checking the input.");
    }
    const bool put = TSPutFunctionHead(l, "EnterExpressionPacket", 1) && TSPutFunctionHead(l, "CompoundExpression", 2) &&
                     TSPutFunctionHead(l, "ToExpression", 3) &&
                     TSPutStringUTF32(l, text.data(), static_cast<int>(text.size())) && putSymbol("InputForm") &&
                     putSymbol("Hold") && TSPutFunctionHead(l, "Decrement", 1) && putSymbol("$Line");
    if (!put) endProcess("The kernel link failed while checking the input.");

    awaitAnswer();
    TSLinkMark* mark = TSPlaceMark(l);
    if (mark == nullptr) endProcess("The kernel link failed while checking the input.");
    bool incomplete = false;
    int arguments = 0;
    if (TSMatchHead(l, "MessagePacket", &arguments) && arguments == 2 && TSTestSymbol(l, "ToExpression") &&
        TSTestString(l, "sntxi"))
        incomplete = true;
    if (!incomplete) {
        // Any other answer is read again by the drain below.
        (void)TSRecoverFromError(l);
        if (TSRewindToMark(l, mark, 0) == nullptr) endProcess("The kernel link failed while checking the input.");
    }
    TSDisposeMark(l, mark);
    drainToPrompt();
    (void)TSHasPendingInput(l);
    (void)TSCopyExpression(nullptr, l);
    (void)TSHasPendingInput(l);
    return incomplete ? 0 : 1;
}

void waitForConsolePrompt() {
    TSLINK l = consoleLink;
    for (;;) {
        (void)TSHasPendingInput(l);
        (void)TSDiscardPacket(l);
        TSLinkMark* mark = TSPlaceMark(l);
        if (mark == nullptr) endProcess("The kernel link failed while the console was being set up.");
        awaitAnswer();
        const int packet = TSNextPacket(l);
        if (packet == kInputNamePacket) {
            const bool back = TSReturnToMark(l, mark, 0) != nullptr;
            TSDisposeMark(l, mark);
            if (!back) endProcess("The kernel link failed while the console was being set up.");
            return;
        }
        TSDisposeMark(l, mark);
        if (packet == 0) endProcess("The kernel link failed while the console was being set up.");
    }
}

void setConsolePageSize(bool width, int size) {
    TSLINK l = consoleLink;
    // Decrement[$Line]: the set-up evaluations leave the input numbers alone.
    const bool put = TSPutFunctionHead(l, "EnterExpressionPacket", 1) && TSPutFunctionHead(l, "CompoundExpression", 2) &&
                     TSPutFunctionHead(l, "SetOptions", 2) && putSymbol("$Output") && TSPutFunctionHead(l, "Rule", 2) &&
                     putSymbol(width ? "PageWidth" : "PageHeight") && TSPutInt(l, size) &&
                     TSPutFunctionHead(l, "Decrement", 1) && putSymbol("$Line");
    if (!put) endProcess("The kernel link failed while the console was being set up.");
    drainToPrompt();
    (void)TSCopyExpression(nullptr, l);
    waitForConsolePrompt();
}

void bindConsoleTerminal() {
    opsTable = term_ops_t{term_init,    term_save_history, term_read_key,      term_insert_char, term_readline,
                          term_readline_raw, term_free_string, term_print,   term_print_line,  term_insert_blanks,
                          term_columns, term_rows,         term_set_callbacks, term_load_history};
    ops = &opsTable;
    // No history folder: the console keeps no history file.
    const term_options_t options{nullptr, 1};
    if (ops->term_init(&options) == 0) {
        ops = nullptr;
        terminalReady = 0;
        return;
    }
    term_callbacks_t callbacks{};
    callbacks.idle = consolePollInterrupt;
    callbacks.complete = consoleInputComplete;
    callbacks.end_hook = consoleEndOfInput;
    (void)ops->term_set_callbacks(&callbacks);
    if (ops->term_load_history != nullptr) (void)ops->term_load_history();
    terminalReady = 1;
}

namespace {

// The main loop; 0 when the link ends, -1 when a packet cannot be read.
int consoleLoop(TSLINK link) {
    bool needsLineBreak = false;
    bool menuPending = false;
    int menuCode = 0;
    std::string menuPrompt;

    auto answerMenu = [&] {
        rawInput = true;
        const std::string line = readLineOrExit(menuPrompt.c_str());
        menuPending = false;
        rawInput = false;
        needsLineBreak = true;
        sendLine("TextPacket", line);
    };

    for (;;) {
        TSLINK one[1] = {link};
        for (;;) {
            if (interruptSeen.exchange(0) != 0) (void)TSSendMessage(link, kInterruptMessage);
            if (TSPollLinks(consoleEnvironment, one, 1, 0, kWaitSliceMicroseconds) != -2) break;
        }
        (void)TSDiscardPacket(link);
        const int packet = TSNextPacket(link);
        if (packet == 0) return 0;
        if (needsLineBreak) ops->term_print_line("");

        switch (packet) {
            case kInputNamePacket: {
                std::optional<std::string> prompt = takeConsolePrompt(link);
                if (!prompt) return -1;
                const std::string line = readLineOrExit(prompt->c_str());
                sendLine("EnterTextPacket", line);
                needsLineBreak = true;
                break;
            }
            case kInputPacket:
            case kInputStringPacket: {
                std::optional<std::string> prompt = takeConsolePrompt(link);
                if (!prompt) return -1;
                rawInput = true;
                const std::string line = readLineOrExit(prompt->c_str());
                rawInput = false;
                sendLine(packet == kInputPacket ? "EnterTextPacket" : nullptr, line);
                needsLineBreak = false;
                break;
            }
            case kTextPacket: {
                std::optional<std::string> text = takeConsoleBytes(link, ' ');
                if (!text) return -1;
                show(textPacketOutput(*text, menuPending));
                needsLineBreak = false;
                menuCode = 1;
                break;
            }
            case kReturnTextPacket: {
                std::optional<std::string> text = takeConsoleBytes(link, '\t');
                if (!text) return -1;
                show(returnTextPacketOutput(*text));
                needsLineBreak = false;
                break;
            }
            case kOutputNamePacket: {
                std::optional<std::string> name = takeConsoleEscaped(link);
                if (!name) return -1;
                ops->term_print(kernelTextForTerminal(*name).c_str());
                needsLineBreak = false;
                break;
            }
            case kMenuPacket: {
                int code = 0;
                if (!TSGetInt(link, &code)) return -1;
                std::optional<std::string> prompt = takeConsoleEscaped(link);
                if (!prompt) return -1;
                menuCode = code;
                menuPrompt = *prompt;
                menuPending = true;
                if (code == 1) {
                    answerMenu();
                } else {
                    needsLineBreak = false;
                }
                continue;
            }
            default:
                needsLineBreak = false;
                break;
        }
        if (menuPending && menuCode == 1) answerMenu();
    }
}

}  // namespace

int runConsole(TSLINK link) {
    ops = nullptr;
    terminalReady = -1;
    bindConsoleTerminal();
    if (terminalReady != 1) {
        std::fprintf(stderr, "The console needs a terminal on its standard input and output.\n");
        return -1;
    }
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        std::fprintf(stderr, "The console could not create a link environment.\n");
        return -1;
    }

    // Installed after the environment: creating one puts the link library's
    // own SIGINT handler in place, whose fallback for a signal nobody in the
    // library takes is the default action, which would end the console.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = onConsoleInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGINT, &action, &previous);
    consoleEnvironment = environment;
    consoleLink = link;

    setConsolePageSize(true, ops->term_columns());
    setConsolePageSize(false, ops->term_rows());
    ops->term_print_line("");

    const int result = consoleLoop(link);
    consoleEnvironment = nullptr;
    consoleLink = nullptr;
    TSDestroyEnvironment(environment);
    (void)sigaction(SIGINT, &previous, nullptr);
    return result;
}
