#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LinkHandle.h"

// The interactive console on a pool kernel's link: 0 when the link ends, -1
// when set-up fails or a packet cannot be read. No line from the editor
// (Ctrl-D on an empty line, the terminal gone) and a kernel that stops
// answering during set-up or an input check end the process with status 1.
int runConsole(TSLINK link);

// Fills the table of editor entry points and binds the terminal; the
// outcome is kept as the terminal-ready state (1 bound, 0 failed).
void bindConsoleTerminal();

// SIGINT: only sets the two interrupt flags (async-signal-safe).
void onConsoleInterrupt(int signalNumber);

// The editor's idle poll: 2 (abandon the read) once per interrupt, else 0.
int consolePollInterrupt();

// The editor's end-of-input hook: Ctrl-D on an empty line, or the terminal
// gone. The line read that it ends counts as no line.
void consoleEndOfInput();

// The editor's completeness check on Enter: the typed text in UTF-16 units
// (one per wchar_t). 1 complete, 0 incomplete (the kernel says "sntxi").
int consoleInputComplete(const wchar_t* units, int count);

// Tells the kernel the terminal's width (width set) or height, then waits
// for its prompt; a link failure ends the process with status 1.
void setConsolePageSize(bool width, int size);

// Reads packets up to the kernel's next prompt and leaves that prompt to be
// read again; the link ending ends the process with status 1.
void waitForConsolePrompt();

// How long set-up and completeness checks wait for the kernel's answer
// (60 s). In raw mode Ctrl-C cannot end these waits, so they need a limit
// of their own; tests shorten it.
void setConsoleAnswerLimit(int milliseconds);

// --- The pure parts of the console, apart for testing -----------------------

// UTF-16 units (one per element) to code points: a high and a low surrogate
// become one code point, a lone surrogate becomes U+FFFD.
std::vector<uint32_t> joinSurrogates(const wchar_t* units, int count);

// One line of kernel text (Latin-1 bytes) as UTF-8 for the terminal: tab,
// printables, Latin-1 letters and colour sequences (SGR) pass; other C0
// controls, DEL and C1 controls show in caret form ("^[", "^?", "M-^[") so
// that the kernel cannot move the cursor, clear the screen or retitle the
// window. A reset follows the text when it set colours, so the prompt
// stays plain.
std::string kernelTextForTerminal(std::string_view latin1);

// What the console shows for a text: `print` entries go to term_print, an
// entry with `lineBreak` set is term_print_line with the empty text.
struct ConsoleOutput {
    bool lineBreak = false;
    std::string text;
    bool operator==(const ConsoleOutput&) const = default;
};

// A TextPacket's text: each line followed by a line break, and one more
// line break when no menu waits for its text.
std::vector<ConsoleOutput> textPacketOutput(std::string_view latin1, bool menuPending);

// The packet readers: the current packet's escaped string, its string as
// bytes (characters past Latin-1 become `substitution`), and an input
// prompt (the escaped string with every control byte in caret form, since
// the editor measures it). Nothing when the link cannot give it.
std::optional<std::string> takeConsoleEscaped(TSLINK link);
std::optional<std::string> takeConsoleBytes(TSLINK link, int substitution);
std::optional<std::string> takeConsolePrompt(TSLINK link);

// A ReturnTextPacket's text: each line followed by a line break, a tab
// before every following line that does not begin with ">", and one more
// line break at the end.
std::vector<ConsoleOutput> returnTextPacketOutput(std::string_view latin1);
