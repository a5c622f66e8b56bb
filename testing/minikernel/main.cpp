// minikernel: a small stand-in for the computation kernel.
//
//   minikernel [-klbanner] [-run CODE] -script FILE [-- WORDS...]
//       evaluates FILE statement by statement; Print goes to standard output,
//       messages to standard error; the exit status comes from Exit[n]/Quit[n]
//       (0 at the end of the file, 1 after a syntax error, 3 after an interrupt);
//       $ScriptCommandLine holds the words after "--".
//   minikernel [-klbanner] [-run CODE]
//       interactive: "In[n]:= " prompts, "Out[n]= " results, Quit[] or the end
//       of input ends it; an interrupt (SIGINT) aborts the running evaluation.
//   minikernel -batch
//       reads one evaluation program on standard input and writes one JSON
//       object on standard output (see README.md in this folder).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Evaluator.h"
#include "LinkMode.h"
#include "ScriptSupport.h"

namespace {

// The handler may interrupt any instruction, so the flag has the type the language allows it to
// write. The evaluator gets its address in setUpConsole and batchMode.
volatile std::sig_atomic_t gInterrupted = 0;

// Only sets the flag; the reaction happens in ordinary code, outside the signal handler.
void onInterrupt(int) { gInterrupted = 1; }

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a read at the prompt returns so the prompt is shown again
    sigaction(SIGINT, &sa, nullptr);
}

struct Options {
    enum class Mode { Interactive, Script, Batch, Link } mode = Mode::Interactive;
    std::string scriptFile;
    std::vector<std::string> scriptWords;
    // Tells "--" with no words after it, which gives an empty list, from no "--" at all, where
    // scriptMode uses the file name.
    bool sawDoubleDash = false;
    bool banner = false;
    std::vector<std::string> runFirst;
};

// When several options choose a mode, the last one wins: "-script f -batch" runs in batch mode.
Options parseArguments(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last is ignored like an unknown one.
        bool hasNext = i + 1 < argc;
        if (a == "--") {
            o.sawDoubleDash = true;
            // Everything after "--" belongs to the script, even words that look like options.
            for (++i; i < argc; ++i) o.scriptWords.push_back(argv[i]);
            break;
        }
        if (a == "-script" && hasNext) {
            o.mode = Options::Mode::Script;
            o.scriptFile = argv[++i];
        } else if (a == "-batch") {
            o.mode = Options::Mode::Batch;
        } else if (a == "-klbanner") {
            o.banner = true;
        } else if ((a == "-run" || a == "-runfirst") && hasNext) {
            o.runFirst.push_back(argv[++i]);
        } else if (a == "-linkmode" || a == "-linkname" || a == "-tessaron") {
            o.mode = Options::Mode::Link;
        }
        // Anything else is an option of the front end that ran us: ignored.
    }
    return o;
}

// 1 GiB, for a script file as well as for a program on standard input.
constexpr size_t kMaxInput = size_t{1} << 30;

// Appends until the end of the input. On a false return `out` may hold the part read so far.
bool readAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal does not end the read; gInterrupted keeps its value for whoever checks it
        // later.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > kMaxInput) return false;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Both sinks write straight to the descriptors. Messages get a line end added, while printed text
// goes out as it comes.
void setUpConsole(mk::Evaluator& ev) {
    ev.printSink = [](const std::string& s) { mk::writeAll(1, s); };
    ev.messageSink = [](const std::string& s) { mk::writeAll(2, s + "\n"); };
    ev.interruptFlag = &gInterrupted;
}

void setCommandLine(mk::Evaluator& ev, const std::vector<std::string>& words) {
    std::vector<mk::ExprPtr> items;
    for (const auto& w : words) items.push_back(mk::mkString(w));
    ev.setOwnValue("System`$ScriptCommandLine", mk::mkCall("System`List", std::move(items)));
}

// -run and -runfirst texts, evaluated before anything else.
void runFirst(mk::Evaluator& ev, const Options& o) {
    // Exceptions pass through to the caller: scriptMode turns them into an exit status,
    // interactiveMode lets only ExitRequest end the session.
    for (const auto& code : o.runFirst) ev.evaluateText(code);
}

// Returns the exit status of the process. Statements are parsed one at a time, so those ahead of a
// syntax error have run before status 1 is returned.
int scriptMode(mk::Evaluator& ev, const Options& o) {
    std::string text;
    int fd = ::open(o.scriptFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !readAll(fd, text)) {
        if (fd >= 0) ::close(fd);
        mk::writeAll(2, "Get::noopen: Cannot open " + o.scriptFile + ".\n");
        return 1;
    }
    ::close(fd);
    // The "#!" line belongs to the system, not to the language.
    if (text.compare(0, 2, "#!") == 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n'));
    // Without "--" the command line list holds just the script's file name.
    std::vector<std::string> words = o.sawDoubleDash ? o.scriptWords : std::vector<std::string>{o.scriptFile};
    setCommandLine(ev, words);
    try {
        // Inside the try block, so an Exit in a -run text ends the program before the script
        // starts.
        runFirst(ev, o);
        mk::Parser p(text, ev.resolver());
        mk::ExprPtr stmt;
        for (;;) {
            try {
                if (!p.nextStatement(stmt)) break;
            } catch (const mk::ParseError& err) {
                mk::writeAll(2, std::string("Syntax::sntx: ") + err.what() + "\n");
                return 1;
            }
            try {
                ev.eval(stmt);
            } catch (const mk::AbortEvaluation& a) {
                // Only an interrupt ends the script; a runaway recursion
                // ends just its own statement.
                if (a.interrupted) throw;
            }
        }
    } catch (const mk::ExitRequest& x) {
        return x.code;
    } catch (const mk::AbortEvaluation&) {
        mk::writeAll(2, "$Aborted\n");
        return 3;
    } catch (const mk::TimeConstraintReached&) {
        return 1;
    }
    return 0;
}

// Reads one line (without its line end) from standard input. Returns 1 for
// a line, 0 at the end of input, -1 when an interrupt arrived first.
int readLine(std::string& pending, std::string& line) {
    for (;;) {
        // One read can bring several lines; the surplus waits in `pending`, so the caller must
        // pass the same string each time.
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return 1;
        }
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            // Only an interrupt noted by the handler gives up the line, and the flag is cleared as
            // it is reported. After other signals the read is repeated.
            if (gInterrupted) {
                gInterrupted = 0;
                return -1;
            }
            continue;
        }
        if (n <= 0) {
            // A last line without a line end still counts: "a", line feed, "b" gives two lines,
            // and then 0.
            if (pending.empty()) return 0;
            line.swap(pending);
            pending.clear();
            return 1;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

// Each round shows a prompt, gathers lines until they parse as complete statements, evaluates them
// and shows the value.
int interactiveMode(mk::Evaluator& ev, const Options& o) {
    if (o.banner) mk::writeAll(1, "Minikernel 13.0 for Linux (a stand-in kernel)\n\n");
    setCommandLine(ev, {});
    try {
        runFirst(ev, o);
    } catch (const mk::ExitRequest& x) {
        return x.code;
    } catch (...) {
    }
    std::string pending;
    // n grows only after an evaluation, so a blank or interrupted input gets the same number
    // again.
    for (int n = 1;;) {
        mk::writeAll(1, "In[" + std::to_string(n) + "]:= ");
        std::string input, line;
        bool more = true;
        int r = 1;
        while (more) {
            r = readLine(pending, line);
            if (r <= 0) break;
            input += line + "\n";
            try {
                // A trial parse that evaluates nothing: it finds out whether the input is
                // complete, and evaluateText then gets the same text.
                mk::Parser probe(input, ev.resolver());
                mk::ExprPtr stmt;
                while (probe.nextStatement(stmt)) {
                }
                more = false;
            } catch (const mk::ParseError& err) {
                // Only text that ran out asks for another line. Any other error ends the gathering
                // and leaves the input to evaluateText.
                more = err.incomplete;
            }
        }
        // End of input with nothing typed. If it comes in the middle of an expression, the text so
        // far is evaluated and the check after the output ends the session.
        if (r == 0 && input.empty()) {
            mk::writeAll(1, "\n");
            return 0;
        }
        // An interrupt at the prompt throws away the lines gathered so far.
        if (r < 0) {
            mk::writeAll(1, "\n");
            continue;
        }
        if (input.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        // Clears an interrupt left over from before, which would otherwise abort this new
        // evaluation.
        gInterrupted = 0;
        mk::ExprPtr value;
        try {
            value = ev.evaluateText(input);
        } catch (const mk::ExitRequest& x) {
            return x.code;
        } catch (const mk::AbortEvaluation&) {
            value = mk::mkSymbol("System`$Aborted");
        } catch (const mk::TimeConstraintReached&) {
            value = mk::mkSymbol("System`$Aborted");
        }
        if (!value->isSymbol("System`Null"))
            mk::writeAll(1, "\nOut[" + std::to_string(n) + "]= " + mk::toOutputForm(value) + "\n\n");
        else
            mk::writeAll(1, "\n");
        ++n;
        if (r == 0) {
            mk::writeAll(1, "\n");
            return 0;
        }
    }
}

// Three bytes make four characters of six bits each; a shorter rest is padded with "=". For
// example "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(const std::string& in) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The casts through uint8_t keep bytes above 127 from being sign-extended into the other
        // bits.
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    size_t rest = in.size() - i;
    // One leftover byte fills two characters and two bytes fill three; the unused low bits are
    // zero.
    if (rest) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Once the program is read the status returned is 0, even for failed evaluations: their outcome is
// told in the JSON object.
int batchMode(mk::Evaluator& ev) {
    std::string program;
    if (!readAll(0, program)) {
        mk::writeAll(2, "minikernel: cannot read the evaluation program from standard input.\n");
        return 2;
    }
    static const std::string kPrefix = "evaluations=";
    // The prefix is optional; the rest is taken as it stands, with no decoding.
    if (program.compare(0, kPrefix.size(), kPrefix) == 0) program.erase(0, kPrefix.size());

    std::string output, messages;
    // Output is collected so that standard output carries nothing but the JSON object. The sinks
    // refer to local strings, while `ev` outlives this function, so nothing may print through it
    // after the return.
    ev.printSink = [&output](const std::string& s) { output += s; };
    ev.messageSink = [&messages](const std::string& s) { messages += s + "\n"; };
    ev.interruptFlag = &gInterrupted;

    bool success = true;
    int exitCode = 0;
    mk::ExprPtr value = mk::symNull();
    try {
        mk::Parser p(program, ev.resolver());
        mk::ExprPtr stmt;
        for (;;) {
            try {
                if (!p.nextStatement(stmt)) break;
            } catch (const mk::ParseError& err) {
                messages += std::string("Syntax::sntx: ") + err.what() + "\n";
                // Output and messages of the statements before the error are still reported.
                success = false;
                value = mk::symFailed();
                break;
            }
            value = ev.eval(stmt);
        }
    } catch (const mk::ExitRequest& x) {
        // Leaving through Exit still counts as success, with an empty result.
        exitCode = x.code;
        value = mk::symNull();
    } catch (const mk::AbortEvaluation&) {
        value = mk::mkSymbol("System`$Aborted");
        success = false;
    } catch (const mk::TimeConstraintReached&) {
        // A time limit leaves `success` true, unlike an abort.
        value = mk::mkSymbol("System`$TimedOut");
    }
    // The script entry point catches Exit itself and leaves the code in the shared state, so it is
    // fetched from there. A nonzero code from an Exit caught above takes precedence.
    if (mk::scriptSupportState().executed && exitCode == 0) exitCode = mk::scriptSupportState().exitCode;
    // A string is reported by its bare text and Null as nothing; other values appear in output
    // form.
    std::string result = value->isString() ? value->text : value->isSymbol("System`Null") ? "" : mk::toOutputForm(value);
    std::string json = "{\"Success\":" + std::string(success ? "true" : "false") + ",\"Result\":" + mk::jsonString(result) +
                       ",\"ResultBase64\":\"" + base64(result) + "\",\"OutputLog\":" + mk::jsonString(output) +
                       ",\"MessagesText\":" + mk::jsonString(messages) + ",\"ExitCode\":" + std::to_string(exitCode) +
                       "}\n";
    mk::writeAll(1, json);
    return 0;
}

// Carries the arguments to the evaluating thread and its status back. It lives on main's stack,
// which is sound because main joins the thread before using or leaving it.
struct Job {
    int argc;
    char** argv;
    int status = 0;
};

// Has the signature pthread_create asks for; the result travels in job.status, not in the return
// value.
void* run(void* p) {
    Job& job = *static_cast<Job*>(p);
    Options o = parseArguments(job.argc, job.argv);
    mk::Evaluator ev;
    switch (o.mode) {
        case Options::Mode::Script:
            installInterruptHandler();
            setUpConsole(ev);
            job.status = scriptMode(ev, o);
            break;
        case Options::Mode::Interactive:
            installInterruptHandler();
            setUpConsole(ev);
            job.status = interactiveMode(ev, o);
            break;
        case Options::Mode::Batch:
            job.status = batchMode(ev);
            break;
        case Options::Mode::Link:
            // Link mode gets the raw arguments, because parseArguments notes only that link
            // options were present and not their values.
            job.status = mk::runLinkMode(ev, job.argc, job.argv, o.runFirst);
            break;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // Deeply nested expressions recurse deeply: evaluate on a thread with a
    // large stack rather than the main thread's default one.
    Job job{argc, argv};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 512 MiB.
    pthread_attr_setstacksize(&attr, size_t{512} << 20);
    pthread_t t;
    if (pthread_create(&t, &attr, run, &job) != 0) {
        // If the thread cannot be started, the work is done here, with the ordinary stack size.
        run(&job);
    } else {
        // Interrupts go to the evaluating thread, so its reads return early.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        // Blocked only after the thread exists: a new thread inherits its creator's signal mask,
        // so blocking earlier would shut interrupts out there too.
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        // job.status may be read only after this, when the thread has finished writing it.
        pthread_join(t, nullptr);
    }
    pthread_attr_destroy(&attr);
    return job.status;
}
