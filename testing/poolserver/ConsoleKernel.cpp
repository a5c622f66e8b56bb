/*
 * Answers the two packets a console enters input with, an expression or a line of text, over the
 * link they came from. onPacket routes by packet number: enterExpression handles page-size and
 * completeness requests itself and evaluates the rest, while enterText passes its string to
 * command, which runs a built-in word or evaluates the line. Unless muted, a finished answer ends
 * with prompt. The input number and evaluator sit in the Kernel, so they outlast this object, and
 * only command advances the number. Handlers return 1 when done, 0 for input passed over, -1 when
 * the link fails or the kernel ends.
 */
#include "ConsoleKernel.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "LinkServe.h"

namespace pool {

namespace {

constexpr int kEnterTextPacket = 14;
constexpr int kEnterExpressionPacket = 15;

// The head announces args.size() arguments, so exactly that many expressions must follow. The
// first failed put stops the packet half written, and callers turn the false into -1. The flush
// pushes the packet out before the kernel goes back to reading.
bool send(TSLINK link, const char* head, const std::vector<mk::ExprPtr>& args) {
    if (!TSPutFunctionHead(link, head, static_cast<int>(args.size()))) return false;
    for (const auto& a : args)
        if (!mk::putExpression(link, a)) return false;
    return TSEndPacket(link) && TSFlushOutput(link);
}

// "\n" in a command's text stands for a line feed.
std::string unescapeLines(const std::string& text) {
    // A backslash before any other character stays as it is, and there is no escape for the
    // backslash itself: two backslashes and an n give one backslash and a line feed.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Blanks are dropped before pairing, so "4 1" equals "41" and gives 4 * 16 + 1 = 65. An odd digit
// count or a non-hex character returns false, and bytes may then already hold the earlier pairs.
// Empty input succeeds with no bytes.
bool fromHex(const std::string& hex, std::string& bytes) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        int high = digit(digits[i]), low = digit(digits[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

}  // namespace

// The stack holds the closers still expected, innermost last. "f[{1}" pushes ] and }, pops }, and
// is left with ], so more input is needed. True does not mean well formed, since "a]" gives true
// as well.
bool bracketsBalanced(const std::string& text) {
    std::vector<char> open;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            if (i >= text.size()) return false;
        } else if (c == '(' && i + 1 < text.size() && text[i + 1] == '*') {
            // The search starts after the opening pair, so "(*)" does not close itself with its
            // own star.
            const size_t end = text.find("*)", i + 2);
            if (end == std::string::npos) return false;
            // Leaves i on the comment's closing parenthesis, which the loop then steps over;
            // otherwise it would count as a stray closer.
            i = end + 1;
        } else if (c == '[' || c == '{' || c == '(') {
            open.push_back(c == '[' ? ']' : c == '{' ? '}' : ')');
        } else if (c == ']' || c == '}' || c == ')') {
            // A stray closer is an error the parser reports, not more input.
            if (open.empty() || open.back() != c) return true;
            open.pop_back();
        }
    }
    return open.empty();
}

void ConsoleKernel::note(const std::string& object) { mk::appendLinkLog(log_, object); }

bool ConsoleKernel::prompt(TSLINK link) {
    return send(link, "InputNamePacket", {mk::mkString("In[" + std::to_string(kernel_.line) + "]:= ")});
}

// The label takes the current number, so result must run before command raises it: input 3 shows
// Out[3]= and then the prompt In[4]:=.
bool ConsoleKernel::result(TSLINK link, const std::string& text) {
    return send(link, "OutputNamePacket", {mk::mkString("Out[" + std::to_string(kernel_.line) + "]= ")}) &&
           send(link, "ReturnTextPacket", {mk::mkString(text)});
}

int ConsoleKernel::onPacket(TSLINK link, int packet) {
    if (packet == kEnterExpressionPacket) return enterExpression(link);
    if (packet == kEnterTextPacket) return enterText(link);
    note("{\"packet\":" + std::to_string(packet) + ",\"ignored\":true}");
    return 0;
}

int ConsoleKernel::enterExpression(TSLINK link) {
    mk::ExprPtr e = mk::readExpression(link);
    if (!e) return -1;
    note("{\"packet\":\"EnterExpressionPacket\",\"expr\":" + mk::jsonString(mk::toInputForm(e)) + "}");
    // Tested only after the read, so a muted kernel still takes the packet off the link.
    if (mute_) return 1;
    // The front end wraps its requests with Decrement[$Line] so that they
    // do not count as inputs; only the first part is looked at.
    mk::ExprPtr request = e;
    // The Decrement part is never evaluated. None is needed, because this path leaves the input
    // number alone and the closing prompt repeats it.
    if (e->hasHead("System`CompoundExpression") && !e->args.empty()) request = e->args[0];
    mk::ExprPtr answer;
    if (request->hasHead("System`SetOptions") && request->args.size() == 2 &&
        request->args[1]->hasHead("System`Rule") && request->args[1]->args.size() == 2) {
        const mk::ExprPtr& name = request->args[1]->args[0];
        const mk::ExprPtr& size = request->args[1]->args[1];
        // The size is only logged and the rule handed back in a list; no page size is applied
        // here.
        note("{\"page\":" + mk::jsonString(mk::shortSymbolName(name->text)) + ",\"size\":" + mk::toInputForm(size) +
             "}");
        answer = mk::mkCall("System`List", {request->args[1]});
    } else if (request->hasHead("System`ToExpression") && !request->args.empty() && request->args[0]->isString()) {
        std::string text = request->args[0]->text;
        const bool complete = bracketsBalanced(text);
        note("{\"check\":" + mk::jsonString(text) + ",\"complete\":" + (complete ? "true" : "false") + "}");
        if (!complete) {
            // As a kernel writes a symbol of its own context path: without
            // the context, which is what the front end compares.
            if (!send(link, "MessagePacket", {mk::mkSymbol("ToExpression"), mk::mkString("sntxi")}) ||
                !send(link, "TextPacket",
                      {mk::mkString("ToExpression::sntxi: Incomplete expression; more input is needed.")}))
                return -1;
            answer = mk::symFailed();
        } else {
            // The text goes back as an unparsed string inside Hold, so only its brackets have been
            // checked.
            answer = mk::mkCall("System`Hold", {mk::mkString(text)});
        }
    } else {
        try {
            // ExitRequest needs its own clause ahead of the catch-all, which would otherwise turn
            // a request to quit into $Aborted.
            answer = kernel_.ev.eval(request);
        } catch (const mk::ExitRequest&) {
            return -1;
        } catch (...) {
            answer = mk::mkSymbol("System`$Aborted");
        }
    }
    return send(link, "ReturnExpressionPacket", {answer}) && prompt(link) ? 1 : -1;
}

int ConsoleKernel::enterText(TSLINK link) {
    // The line as UTF-8, so that the log shows what was typed.
    std::string line;
    if (TSNextTokenKind(link) == '"') {
        const unsigned char* text = nullptr;
        int bytes = 0, characters = 0;
        if (!TSGetStringUTF8(link, &text, &bytes, &characters)) return -1;
        // Copied before the link's buffer is given back below; a negative count becomes an empty
        // line.
        line.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes < 0 ? 0 : bytes));
        TSDisposeStringUTF8(link, text);
    } else {
        note("{\"packet\":\"EnterTextPacket\",\"text\":null}");
        return 0;
    }
    note("{\"packet\":\"EnterTextPacket\",\"text\":" + mk::jsonString(line) + "}");
    if (mute_) return 1;
    return command(link, line);
}

// Sends `head`[what], reads the console's answer (whatever shape it has)
// and shows it as the output of this input.
bool ConsoleKernel::askAndShow(TSLINK link, const char* head, const std::string& what) {
    if (!send(link, head, {mk::mkString(what)})) return false;
    mk::ExprPtr answer = mk::readExpression(link);
    if (!answer) return false;
    // Drops whatever is left of the answer's packet, so that the next read starts at a new one.
    TSDiscardPacket(link);
    const std::string shown = mk::toInputForm(answer);
    note("{\"answer\":" + mk::jsonString(shown) + "}");
    return result(link, shown);
}

// While the kernel is not reading, messages wait on the link: they are
// taken here, in slices of 10 ms, and logged as the link's handler logs them.
bool ConsoleKernel::sleepUnlessInterrupted(TSLINK link, long milliseconds) {
    // Clears an interrupt left from earlier input, which would end this wait at once. The flag
    // pointer may be null, hence the test before each use.
    if (kernel_.ev.interruptFlag) *kernel_.ev.interruptFlag = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (kernel_.ev.interruptFlag && *kernel_.ev.interruptFlag) return true;
        int kind = 0, argument = 0;
        if (TSMessageReady(link) == 1 && TSReceiveMessage(link, &kind, &argument) == 1) {
            note("{\"message\":" + std::to_string(kind) + ",\"argument\":" + std::to_string(argument) +
                 mk::monotonicField() + "}");
            // Other kinds of message are logged and the wait goes on.
            if (kind == 2 || kind == 3) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ConsoleKernel::command(TSLINK link, const std::string& line) {
    // Only the exact first word selects a command: "sleep 500" splits into "sleep" and "500",
    // while "sleep[1]" is evaluated as an expression. Without a blank, substr takes the whole
    // line.
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    bool ok = true;
    if (word == "quit") {
        return -1;
    } else if (word == "mute") {
        mute_ = true;
        return 1;
    } else if (word == "output") {
        ok = result(link, unescapeLines(rest));
    } else if (word == "input") {
        ok = askAndShow(link, "InputPacket", rest);
    } else if (word == "inputstring") {
        ok = askAndShow(link, "InputStringPacket", rest);
    } else if (word == "menu") {
        const size_t space = rest.find(' ');
        // "menu 1 Go on?" gives code 1 and the prompt "Go on?". Text that is not a number gives 0,
        // which also sends the extra TextPacket.
        const int code = std::atoi(rest.substr(0, space).c_str());
        const std::string menuPrompt = space == std::string::npos ? "" : rest.substr(space + 1);
        ok = send(link, "MenuPacket", {mk::mkInt(code), mk::mkString(menuPrompt)});
        if (ok && code != 1)
            ok = send(link, "TextPacket", {mk::mkString("Interrupt menu: continue or abort")});
        if (ok) {
            mk::ExprPtr answer = mk::readExpression(link);
            ok = answer != nullptr;
            if (ok) {
                TSDiscardPacket(link);
                const std::string shown = mk::toInputForm(answer);
                note("{\"answer\":" + mk::jsonString(shown) + "}");
                ok = result(link, shown);
            }
        }
    } else if (word == "sleep") {
        const long milliseconds = std::strtol(rest.c_str(), nullptr, 10);
        note("{\"sleeping\":" + std::to_string(milliseconds) + "}");
        const bool interrupted = sleepUnlessInterrupted(link, milliseconds);
        note("{\"sleep\":" + std::to_string(milliseconds) + ",\"interrupted\":" + (interrupted ? "true" : "false") +
             "}");
        // A sleep that runs its full time shows no output, just the next prompt.
        if (interrupted) ok = result(link, "$Aborted");
    } else if (word == "raw") {
        std::string bytes;
        if (fromHex(rest, bytes))
            ok = send(link, "TextPacket", {mk::mkString(bytes)});
        else
            ok = send(link, "TextPacket", {mk::mkString("raw: not hexadecimal")});
    } else {
        mk::ExprPtr value;
        if (kernel_.ev.interruptFlag) *kernel_.ev.interruptFlag = 0;
        try {
            value = kernel_.ev.evaluateText(line);
        } catch (const mk::ExitRequest&) {
            return -1;
        } catch (...) {
            value = mk::mkSymbol("System`$Aborted");
        }
        // Null prints nothing, yet the input still counts and the number moves on.
        if (!value->isSymbol("System`Null")) ok = result(link, mk::toOutputForm(value));
    }
    // Raised after the output and before the prompt, which announces the next input. quit, mute
    // and an ExitRequest return earlier and leave the number unchanged.
    ++kernel_.line;
    return ok && prompt(link) ? 1 : -1;
}

}  // namespace pool
