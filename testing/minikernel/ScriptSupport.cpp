/*
 * Provides the builtin that runs a script's text under a request's settings and returns the values
 * to show as one string. It takes the settings from its arguments, sets the script's words and
 * input, redirects printing and sets a deadline, then parses and evaluates the text statement by
 * statement. Exit codes and the buffer path go into one state shared by the whole process, which
 * callers read afterwards. The file helpers below serve this code and the console modes.
 */
#include "ScriptSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "Evaluator.h"

namespace mk {

namespace {

const char* const kEntry = "KorvaneScript`Private`KorvaneScriptExecute";
constexpr size_t kMaxInputFile = size_t{1} << 30;

// Keys may be strings or symbols, and a symbol counts by its short name, so both spellings of
// TimeConstraint meet. Other kinds give an empty key, which is never looked up.
std::string optionKey(const ExprPtr& k) {
    if (k->isString()) return k->text;
    if (k->kind == Kind::Symbol) return shortSymbolName(k->text);
    return {};
}

// Puts back the evaluator's print sink and deadline when the entry point ends.
struct RunScope {
    Evaluator& ev;
    std::function<void(const std::string&)> savedPrint;
    bool savedHas;
    std::chrono::steady_clock::time_point savedDeadline;
    int bufferFd = -1;
    explicit RunScope(Evaluator& e)
        : ev(e), savedPrint(e.printSink), savedHas(e.hasDeadline), savedDeadline(e.deadline) {}
    // Runs on every way out, exceptions included. The old sink goes back before the descriptor is
    // closed, because the temporary sink writes to that descriptor.
    ~RunScope() {
        ev.printSink = savedPrint;
        ev.hasDeadline = savedHas;
        ev.deadline = savedDeadline;
        if (bufferFd >= 0) ::close(bufferFd);
    }
};

// KorvaneScriptExecute[code, scriptargs, evaltype, setuptype, version, options]
ExprPtr execute(Evaluator& ev, const ExprPtr& e) {
    // A call of any other shape is turned down before the shared state is touched.
    if (e->args.size() != 6 || !e->args[0]->isString()) return nullptr;
    ScriptSupportState& state = scriptSupportState();
    // The state outlives a run, so values from an earlier one are cleared first.
    state.executed = true;
    state.exitCode = 0;
    state.exitRequested = false;
    state.bufferPath.clear();

    // When a key is given twice, the later rule wins.
    std::map<std::string, ExprPtr> opts;
    if (e->args[5]->hasHead("System`List"))
        for (const auto& r : e->args[5]->args)
            if (r->hasHead("System`Rule") && r->args.size() == 2) opts[optionKey(r->args[0])] = r->args[1];
    auto opt = [&](const char* k) -> ExprPtr {
        auto it = opts.find(k);
        return it == opts.end() ? symNull() : it->second;
    };
    int64_t evaltype = 1, setuptype = 1, printMode = 0, timeout = 0;
    asInt(e->args[2], evaltype);
    asInt(e->args[3], setuptype);
    asInt(opt("print"), printMode);
    asInt(opt("TimeConstraint"), timeout);

    // $ScriptCommandLine: the script's own words.
    std::vector<ExprPtr> words;
    if (e->args[1]->hasHead("System`List"))
        for (const auto& w : e->args[1]->args)
            if (w->isString()) words.push_back(w);
    ev.setOwnValue("System`$ScriptCommandLine", mkCall("System`List", std::move(words)));

    // A local or pool run hands standard input over as the path of a file.
    if (setuptype == 1 || setuptype == 2) {
        ExprPtr in = ev.eval(mkSymbol("System`$ScriptInputString"));
        std::string text;
        // A failed read can leave part of the file in `text`, hence the clear. An empty path or a
        // value that is no string also ends as an empty input.
        if (in->isString() && !in->text.empty() && !readWholeFile(in->text, text, kMaxInputFile)) text.clear();
        ev.setOwnValue("System`$ScriptInputString", mkString(text));
    }

    // Must be created before the sink and deadline are changed, since it saves the values to put
    // back.
    RunScope scope(ev);
    ExprPtr buffer = opt("stdoutbuffer");
    if (buffer->isString() && !buffer->text.empty()) {
        // Appends to what the file already holds, refuses a symbolic link as the last path part,
        // and creates the file for its owner only. If it cannot be opened, printing stays with the
        // previous sink.
        scope.bufferFd = ::open(buffer->text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (scope.bufferFd >= 0) {
            state.bufferPath = buffer->text;
            int fd = scope.bufferFd;
            ev.printSink = [fd](const std::string& s) { writeAll(fd, s); };
        }
    }
    // Zero or less sets no new limit; a deadline the evaluator already has stays in force.
    if (timeout > 0) {
        ev.hasDeadline = true;
        ev.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    }

    bool inputForm = opt("format")->isString() && opt("format")->text == "InputForm";
    auto show = [&](const ExprPtr& v) { return (inputForm ? toInputForm(v) : toOutputForm(v)) + "\n"; };

    std::string result;
    ExprPtr last = symNull();
    try {
        // Parsing and evaluation alternate, so statements before a syntax error have already taken
        // effect when it is found.
        Parser p(e->args[0]->text, ev.resolver());
        ExprPtr stmt;
        for (;;) {
            try {
                if (!p.nextStatement(stmt)) break;
            } catch (const ParseError& err) {
                if (ev.messageSink) ev.messageSink(std::string("Syntax::sntx: ") + err.what());
                last = symFailed();
                break;
            }
            last = ev.eval(stmt);
            // Evaluation type 2 with print mode 2 collects the value of each statement, leaving
            // out Null.
            if (evaltype == 2 && printMode == 2 && !last->isSymbol("System`Null")) result += show(last);
        }
        // Type 2 shows nothing more here for print mode 0, or for 2, whose values are already
        // collected. Other combinations show only the last value.
        if (!(evaltype == 2 && (printMode == 0 || printMode == 2)) && !last->isSymbol("System`Null"))
            result += show(last);
    } catch (const ExitRequest& x) {
        // Values collected before the Exit are still returned; only the code travels through the
        // state.
        state.exitCode = x.code;
        state.exitRequested = true;
    } catch (const TimeConstraintReached&) {
        // Replaces all values collected so far.
        result = show(ev.eval(opt("timedout")));
    } catch (const AbortEvaluation&) {
        result = "$Aborted\n";
    }
    return mkString(result);
}

}  // namespace

// `out` is meaningful only on success: a read error or a file over the limit can leave the first
// part in it.
bool readWholeFile(const std::string& path, std::string& out, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        // Tested before appending, so `out` does not grow past the limit; a file of exactly
        // `limit` bytes is accepted.
        if (out.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

void writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        // After a short write the rest follows: if 4 of 10 bytes went out, the next call starts at
        // offset 4 with 6 left.
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

ScriptSupportState& scriptSupportState() {
    // Created at the first call and kept until the process ends.
    static ScriptSupportState state;
    return state;
}

// Binds the entry point to its name and gives that symbol a list of default options. execute
// itself reads only the options passed as its sixth argument.
void registerScriptSupport(Evaluator& ev) {
    ev.defineBuiltin(kEntry, execute);
    std::vector<ExprPtr> defaults;
    defaults.push_back(mkCall("System`Rule", {mkSymbol("System`TimeConstraint"), mkInt(0)}));
    for (const char* k : {"source", "cloudevaluation", "verbose", "timedout", "charset", "format", "formatoptions",
                          "print", "stdoutbuffer", "line", "inputfilename"})
        defaults.push_back(mkCall("System`Rule", {mkString(k), symNull()}));
    ev.symbol(kEntry).options = mkCall("System`List", std::move(defaults));
}

}  // namespace mk
