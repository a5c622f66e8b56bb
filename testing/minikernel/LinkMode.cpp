/*
 * Turns a kernel process into the connecting end of a front end's link, with its faults chosen
 * through environment variables. The variables are read once into a LinkHooks value, which then
 * steers both the start and end of the process here and the serving loop in serveKernelLink.
 * Control runs one way: hooks, SIGTERM handler, log entry, start-up texts, link words,
 * environment, link, serving, closing. The returned number is the process's exit status. The log
 * and JSON helpers are shared with the serving side, which writes its own entries through them.
 */
#include "LinkMode.h"

#include <signal.h>

#include "EndBySignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "LinkServe.h"
#include "ScriptSupport.h"
#include "tessaron.h"

namespace mk {

namespace {

// Yields -1 for unset, empty, malformed or out of range, because 0 is a real request here (exit
// with status 0). The upper bound is that of an exit status: "7" gives 7, while "7x" and "300"
// both give -1.
int numberFromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return -1;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end == '\0' && n >= 0 && n <= 255) ? static_cast<int>(n) : -1;
}

// Here 0 means no trickling, so "0" counts as unset. An overflowing number comes back from strtol
// as the largest or smallest long and so fails the range test.
long rateFromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end == '\0' && n > 0 && n <= 1000000) ? n : 0;
}

// Only the exact text "0" switches a flag off; "00" or "no" switches it on.
bool flagFromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

}  // namespace

LinkHooks LinkHooks::fromEnvironment() {
    LinkHooks h;
    if (const char* log = std::getenv("MINIKERNEL_LINK_LOG")) h.logPath = log;
    h.logProgram = flagFromEnvironment("MINIKERNEL_LOG_PROGRAM");
    h.exitBeforeConnect = numberFromEnvironment("MINIKERNEL_EXIT_BEFORE_CONNECT");
    h.exitAfterLink = numberFromEnvironment("MINIKERNEL_EXIT_AFTER_LINK");
    h.neverAnswer = flagFromEnvironment("MINIKERNEL_NEVER_ANSWER");
    h.dropLinkSeconds = numberFromEnvironment("MINIKERNEL_DROP_LINK");
    h.trickleFirst = rateFromEnvironment("MINIKERNEL_TRICKLE_FIRST");
    h.trickleAnswer = rateFromEnvironment("MINIKERNEL_TRICKLE_ANSWER");
    h.textList = flagFromEnvironment("MINIKERNEL_TEXT_LIST");
    h.stayAfterClose = flagFromEnvironment("MINIKERNEL_STAY_AFTER_CLOSE");
    // Silent wins when both variables are set.
    if (flagFromEnvironment("MINIKERNEL_SILENT"))
        h.silence = LinkHooks::Silence::Silent;
    else if (flagFromEnvironment("MINIKERNEL_DEAF"))
        h.silence = LinkHooks::Silence::Deaf;
    return h;
}

// Each entry opens the file anew in append mode, so no descriptor is shared with the message
// handler and entries go to the end of the file. A log that cannot be opened is skipped without a
// word: logging must not change how the kernel behaves.
void appendLinkLog(const LinkHooks& hooks, const std::string& object) {
    if (hooks.logPath.empty()) return;
    int fd = ::open(hooks.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    writeAll(fd, object + "\n");
    ::close(fd);
}

// The leading comma means that the result can only follow another field inside an object.
std::string monotonicField() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return ",\"monotonic\":" + std::to_string(std::chrono::duration<double>(now).count());
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            char buf[8];
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Pass valid UTF-8 sequences through; other bytes become U+FFFD.
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        // The chain above gives bytes from 0xF5 on a length of 3, since they also pass its test
        // for 0xE0, so they are reset here.
        if (c >= 0xF5) len = 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\\ufffd";
            // Only the lead byte is consumed, so the next byte is judged afresh: a text ending in
            // the cut sequence E2 82 yields two replacement characters.
            ++i;
        }
    }
    return out + "\"";
}

namespace {

// A kernel told to stop leaves nothing of its link behind: its name record
// and the names it made go before it ends by the signal.
void onStop(int sig) { releaseLinksAndEndBySignal(sig); }

}  // namespace

int runLinkMode(Evaluator& ev, int argc, char** argv, const std::vector<std::string>& runFirst) {
    LinkHooks hooks = LinkHooks::fromEnvironment();
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    struct sigaction before {};
    // The present setting is asked for first, so that a SIGTERM ignored by whoever started the
    // kernel stays ignored.
    if (sigaction(SIGTERM, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) (void)sigaction(SIGTERM, &stop, nullptr);
    std::string args = "[";
    for (int i = 0; i < argc; ++i) args += (i ? "," : "") + jsonString(argv[i]);
    appendLinkLog(hooks, "{\"argv\":" + args + "]" + monotonicField() + ",\"pid\":" + std::to_string(::getpid()) + "}");
    try {
        for (const auto& code : runFirst) ev.evaluateText(code);
    } catch (const ExitRequest& x) {
        return x.code;
    } catch (...) {
        // A failing start-up text does not keep the kernel from serving.
    }
    // Comes after the log entry and the start-up texts, so both have taken effect although no link
    // is opened.
    if (hooks.exitBeforeConnect >= 0) return hooks.exitBeforeConnect;

    // The link is opened from the link words alone: the kernel's other
    // words (-runfirst code, -run code) are not link options.
    std::vector<std::string> words;
    // The bound leaves out an option that stands last without a value, and the inner increment
    // keeps a value from being read as an option. "-linkmode Connect -linkname NAME -tessaron"
    // gives four words.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "-linkmode" || a == "-linkname" || a == "-linkprotocol" || a == "-linkhost" || a == "-linkoptions") {
            words.push_back(a);
            words.push_back(argv[++i]);
        }
    }
    // These pointers lead into the strings of `words`, which must not change or go away while they
    // are used. The closing null is not part of the count passed on.
    std::vector<char*> vector;
    for (auto& w : words) vector.push_back(w.data());
    vector.push_back(nullptr);

    TSENV environment = TSCreateEnvironment(nullptr);
    if (!environment) {
        writeAll(2, "minikernel: cannot create a link environment.\n");
        return 1;
    }
    int error = 0;
    TSLINK link = TSOpenLinkFromArgs(environment, static_cast<int>(words.size()), vector.data(), &error);
    if (!link || error != 0) {
        writeAll(2, "minikernel: cannot open the link (error " + std::to_string(error) + ").\n");
        if (link) TSCloseLink(link);
        TSDestroyEnvironment(environment);
        return 1;
    }
    if (!TSCompleteConnection(link)) {
        writeAll(2, "minikernel: cannot connect the link (error " + std::to_string(TSGetErrorCode(link)) + ").\n");
        TSCloseLink(link);
        TSDestroyEnvironment(environment);
        return 1;
    }
    ServeOutcome outcome = serveKernelLink(ev, link, hooks);
    appendLinkLog(hooks, "{\"ended\":" + std::to_string(outcome.linkError) + "}");
    // On this path neither the link nor the environment is closed. sleep returns the seconds left
    // when a signal cuts it short, so the loop resumes with the remainder.
    if (hooks.stayAfterClose) {
        // 120 s at most, should nobody stop it.
        (void)signal(SIGTERM, SIG_IGN);
        for (unsigned left = 120; left > 0;) left = ::sleep(left);
        ::_exit(0);
    }
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    if (outcome.linkDropped) {
        // A kernel that lets its link go but lives on: the front end must
        // not take the closed link for an answer.
        ::sleep(static_cast<unsigned>(hooks.dropLinkSeconds));
        return outcome.exitCode;
    }
    // An Exit[n] evaluated outside the entry point takes precedence over the exit status set by
    // the hook.
    if (outcome.exitRequested) return outcome.exitCode;
    return hooks.exitAfterLink >= 0 ? hooks.exitAfterLink : 0;
}

}  // namespace mk
