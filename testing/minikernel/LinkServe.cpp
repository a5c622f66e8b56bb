/*
 * Answers a front end's evaluation packets on a connected link, or misbehaves in the way the hooks
 * ask for. A request is read token by token into an expression tree, logged by its shape,
 * evaluated, and its value written back by the mirror-image recursion; printed output and messages
 * leave as packets of their own while the evaluation runs. The message handler reaches the
 * evaluation only through the process-wide abort flag and log pointer, so one process can serve
 * just one link at a time. The fault hooks are tested in a fixed order after the evaluation, and
 * several of them end the serving without an answer.
 */
#include "LinkServe.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <thread>

#include "Flood.h"
#include "ScriptSupport.h"

namespace mk {

namespace {

// Packet numbers and link errors this side reads.
constexpr int kEvaluatePacket = 13;
constexpr int kErrorUnreadPacketData = 22;
constexpr int kErrorUnknownPacketHead = 23;
// Out-of-band message kinds that end the running evaluation.
constexpr int kMessageInterrupt = 2;
constexpr int kMessageAbort = 3;
// Deeper nesting than any request of a front end: refused, not recursed.
constexpr int kMaxDepth = 4096;

// Set by the message handler on the device's thread, read by the
// evaluation's limit checks.
volatile std::sig_atomic_t gAbortRequested = 0;
// The handler has no cookie of its own: the log it writes to.
std::atomic<const LinkHooks*> gMessageLog{nullptr};

// Does no more than log and raise the flag; the evaluation notices it at its next check. Other
// kinds of message are logged without further effect, and outside a serving the log pointer is
// null, so nothing is written.
void onMessage(void*, int kind, int argument) {
    if (const LinkHooks* hooks = gMessageLog.load()) {
        std::string entry = "{\"message\":" + std::to_string(kind) + ",\"argument\":" + std::to_string(argument);
        if (hooks->stampMessages) entry += monotonicField();
        appendLinkLog(*hooks, entry + "}");
    }
    if (kind == kMessageInterrupt || kind == kMessageAbort) gAbortRequested = 1;
}

// Reads depth first, and a null from any level makes the whole expression null. The packet may
// then be half read, which is why the serving loop recovers and discards before it goes on.
ExprPtr readAt(TSLINK link, int depth) {
    if (depth > kMaxDepth) return nullptr;
    switch (TSNextTokenKind(link)) {
        case '"': {
            const unsigned char* bytes = nullptr;
            int count = 0;
            if (!TSGetStringBytes(link, &bytes, &count, 0)) return nullptr;
            // The bytes are copied before they are handed back to the link, and a negative count
            // is taken as an empty string.
            std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count < 0 ? 0 : count));
            TSDisposeStringBytes(link, bytes);
            return mkString(std::move(text));
        }
        case '#': {
            const unsigned char* bytes = nullptr;
            int count = 0;
            if (!TSGetSymbolBytes(link, &bytes, &count, 0)) return nullptr;
            std::string name(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count < 0 ? 0 : count));
            TSDisposeSymbolBytes(link, bytes);
            // A name without a context is the front end's shorthand for a
            // built-in one.
            if (name.find('`') == std::string::npos) name = "System`" + name;
            // "List" becomes System`List, while "Global`x" keeps its own context.
            return mkSymbol(name);
        }
        case '+': {
            int64_t value = 0;
            return TSGetInt64(link, &value) ? mkInt(value) : nullptr;
        }
        case '*': {
            double value = 0;
            return TSGetDouble(link, &value) ? mkReal(value) : nullptr;
        }
        case 'F': {
            int count = 0;
            // The link delivers the argument count first, then the head, then the arguments; the
            // head may itself be a whole expression, hence the recursion for it.
            if (!TSGetArgumentCount(link, &count) || count < 0) return nullptr;
            ExprPtr head = readAt(link, depth + 1);
            if (!head) return nullptr;
            std::vector<ExprPtr> args;
            for (int i = 0; i < count; ++i) {
                ExprPtr a = readAt(link, depth + 1);
                if (!a) return nullptr;
                args.push_back(std::move(a));
            }
            return mkNormal(std::move(head), std::move(args));
        }
        default:
            return nullptr;
    }
}

bool putSymbol(TSLINK link, const std::string& fullName) {
    return TSPutSymbolBytes(link, reinterpret_cast<const unsigned char*>(fullName.data()),
                            static_cast<int>(fullName.size())) != 0;
}

bool putString(TSLINK link, const std::string& text) {
    return TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) != 0;
}

// The argument count is announced before the arguments, so a failure in between leaves an
// unfinished packet on the link. The flush matters as much as the packet's end: without it the
// packet could sit in the output buffer while the front end waits.
bool sendPacket(TSLINK link, const char* head, const std::vector<ExprPtr>& args) {
    if (!TSPutFunctionHead(link, head, static_cast<int>(args.size()))) return false;
    for (const auto& a : args)
        if (!putExpression(link, a)) return false;
    return TSEndPacket(link) && TSFlushOutput(link);
}

// "sym::tag: text" as MessagePacket[sym, "tag"] and TextPacket[text].
void sendMessage(TSLINK link, const std::string& line) {
    // For "Power::infy: Infinite expression" the symbol is "Power" and the tag "infy", and the
    // packet names System`Power. A line without "::" goes out under General with an empty tag; in
    // either case the full line follows as text.
    size_t colons = line.find("::");
    size_t colon = colons == std::string::npos ? std::string::npos : line.find(": ", colons + 2);
    std::string symbol = colons == std::string::npos ? "General" : line.substr(0, colons);
    std::string tag = colon == std::string::npos ? "" : line.substr(colons + 2, colon - colons - 2);
    if (symbol.find('`') == std::string::npos) symbol = "System`" + symbol;
    (void)sendPacket(link, "MessagePacket", {mkSymbol(symbol), mkString(tag)});
    (void)sendPacket(link, "TextPacket", {mkString(line)});
}

// The log entry for a request: EvaluatePacket[ToString[ToExpression[s]]]
// with s one string or StringJoin of pieces.
std::string requestShape(const ExprPtr& request, const LinkHooks& hooks) {
    // Stays null unless both wrappers are present with exactly one argument each; the shape is
    // then "other" with no pieces.
    const ExprPtr* inner = nullptr;
    if (request->hasHead("System`ToString") && request->args.size() == 1 &&
        request->args[0]->hasHead("System`ToExpression") && request->args[0]->args.size() == 1)
        inner = &request->args[0]->args[0];
    std::vector<const Expr*> pieces;
    std::string shape = "other";
    if (inner && (*inner)->isString()) {
        shape = "string";
        pieces.push_back(inner->get());
    } else if (inner && (*inner)->hasHead("System`StringJoin")) {
        shape = "StringJoin";
        for (const auto& p : (*inner)->args) {
            // One piece that is not a string makes the whole request "other", and the pieces
            // gathered so far are dropped.
            if (!p->isString()) {
                shape = "other";
                pieces.clear();
                break;
            }
            pieces.push_back(p.get());
        }
    }
    std::string sizes, program;
    for (const Expr* p : pieces) {
        // Sizes are in bytes: a StringJoin of a 3-byte and a 5-byte string logs
        // "pieces":2,"sizes":[3,5].
        sizes += (sizes.empty() ? "" : ",") + std::to_string(p->text.size());
        if (hooks.logProgram) program += p->text;
    }
    std::string entry = "{\"request\":\"" + shape + "\",\"pieces\":" + std::to_string(pieces.size()) + ",\"sizes\":[" +
                        sizes + "]";
    if (hooks.logProgram) entry += ",\"program\":" + jsonString(program);
    return entry + "}";
}

}  // namespace

ExprPtr readExpression(TSLINK link) { return readAt(link, 0); }

// Announces the string's full length first, so the reader knows how much is to come and waits for
// the rest. If `stop` ends it midway the token stays incomplete and nothing sensible can follow on
// this link; the serving loop therefore ends on false.
bool trickleString(TSLINK link, const char* head, const std::string& text, long rate,
                   const std::function<bool()>& stop) {
    if (head != nullptr && !TSPutFunctionHead(link, head, 1)) return false;
    if (!TSPutTokenKind(link, '"') || !TSPutTokenLength(link, static_cast<int>(text.size()))) return false;
    // A rate of 4 gives a step of 250 ms; a rate of 0 or less is taken as 1, which avoids a
    // division by zero.
    const auto step = std::chrono::nanoseconds(1'000'000'000 / (rate > 0 ? rate : 1));
    auto next = std::chrono::steady_clock::now();
    for (char c : text) {
        if (stop && stop()) return false;
        const unsigned char byte = static_cast<unsigned char>(c);
        if (!TSPutTokenBytes(link, &byte, 1) || !TSFlushOutput(link)) return false;
        // Deadlines are counted from the start and not from the last write, so a slow write does
        // not lower the average rate.
        next += step;
        std::this_thread::sleep_until(next);
    }
    return head == nullptr ? TSFlushOutput(link) != 0 : TSEndPacket(link) && TSFlushOutput(link);
}

// "In[1]:= " has 8 bytes, so at 10 bytes a second for 120 seconds it gets 1192 blanks. A text that
// is already long enough is left uncut.
std::string paddedToLast(std::string text, long rate, long seconds) {
    const std::size_t wanted = static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds);
    if (text.size() < wanted) text.append(wanted - text.size(), ' ');
    return text;
}

bool putExpression(TSLINK link, const ExprPtr& e) {
    switch (e->kind) {
        case Kind::Integer: return TSPutInteger64(link, e->num) != 0;
        // Travels as the call Rational[num, den], so 1/3 is sent as a head and two integers.
        case Kind::Rational:
            return TSPutFunctionHead(link, "Rational", 2) && TSPutInteger64(link, e->num) &&
                   TSPutInteger64(link, e->den);
        case Kind::Real: return TSPutReal64(link, e->real) != 0;
        case Kind::String: return putString(link, e->text);
        case Kind::Symbol: return putSymbol(link, e->text);
        case Kind::Normal:
            // A symbol head goes out in one call with the argument count. Any other head needs the
            // bare function token first: f[1][2] is sent as a count of 1, then f[1], then 2.
            if (e->head->kind == Kind::Symbol) {
                if (!TSPutFunctionHead(link, e->head->text.c_str(), static_cast<int>(e->args.size()))) return false;
            } else if (!TSPutFunctionToken(link, static_cast<int>(e->args.size())) || !putExpression(link, e->head)) {
                return false;
            }
            for (const auto& a : e->args)
                if (!putExpression(link, a)) return false;
            return true;
    }
    return false;
}

namespace {

// The link is left alone: nothing is read from it and nothing sent.
void keepSilent(const LinkHooks& hooks, const char* when) {
    appendLinkLog(hooks, std::string("{\"silent\":\"") + when + "\"}");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 20 ms, so `endSilence` takes effect promptly although the wait may last two
    // minutes.
    while (std::chrono::steady_clock::now() < until && !(hooks.endSilence && hooks.endSilence()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

ServeOutcome serveKernelLink(Evaluator& ev, TSLINK link, const LinkHooks& hooks) {
    ServeOutcome outcome;
    // A destructor clears the log pointer on every way out, the many early returns included,
    // because the hooks belong to the caller.
    struct LogScope {
        explicit LogScope(const LinkHooks& h) { gMessageLog.store(&h); }
        ~LogScope() { gMessageLog.store(nullptr); }
    } logScope(hooks);
    (void)TSSetDeviceMessageHandler(link, &onMessage);
    ev.interruptFlag = &gAbortRequested;
    // Both sinks write to the link during the evaluation, so their packets arrive ahead of the
    // ReturnPacket.
    ev.printSink = [link](const std::string& s) { (void)sendPacket(link, "TextPacket", {mkString(s)}); };
    ev.messageSink = [link](const std::string& line) { sendMessage(link, line); };

    if (hooks.silence == LinkHooks::Silence::Silent) {
        keepSilent(hooks, "connected");
        return outcome;
    }
    const bool greeted = hooks.trickleFirst > 0
                             ? trickleString(link, "InputNamePacket", paddedToLast("In[1]:= ", hooks.trickleFirst, 120),
                                             hooks.trickleFirst, hooks.endSilence)
                             : sendPacket(link, "InputNamePacket", {mkString("In[1]:= ")});
    // Also reached when `endSilence` cut a trickled greeting short, not just when the link failed.
    if (!greeted) {
        outcome.linkError = TSGetErrorCode(link);
        return outcome;
    }
    if (hooks.silence == LinkHooks::Silence::Deaf) {
        keepSilent(hooks, "first expression sent");
        return outcome;
    }
    for (;;) {
        int packet = TSNextPacket(link);
        if (packet == 0) {
            int error = TSGetErrorCode(link);
            // A packet this kernel does not know is dropped; anything else
            // means the link has ended.
            if (error == kErrorUnknownPacketHead || error == kErrorUnreadPacketData) {
                TSRecoverFromError(link);
                TSDiscardPacket(link);
                // Discarding can itself raise an error, so the state is checked again and one more
                // recovery is tried; if that fails too, the newer error is the one reported.
                if (TSGetErrorCode(link) == 0 || TSRecoverFromError(link)) continue;
                error = TSGetErrorCode(link);
            }
            outcome.linkError = error;
            break;
        }
        if (packet != kEvaluatePacket) {
            // 0 and 1 have the same effect here, since the rest of the packet is discarded either
            // way. A negative result ends the serving with no link error recorded.
            const int handled = hooks.otherPacket ? hooks.otherPacket(link, packet) : 0;
            if (handled < 0) break;
            TSDiscardPacket(link);
            continue;
        }
        ExprPtr request = readExpression(link);
        if (!request) {
            appendLinkLog(hooks, "{\"request\":\"unreadable\",\"error\":" + std::to_string(TSGetErrorCode(link)) + "}");
            // A request that cannot be read still gets an answer, a failure value, as long as the
            // link recovers; otherwise the front end would wait for its ReturnPacket in vain.
            if (!TSRecoverFromError(link)) {
                outcome.linkError = TSGetErrorCode(link);
                break;
            }
            TSDiscardPacket(link);
            (void)sendPacket(link, "ReturnPacket", {symFailed()});
            continue;
        }
        appendLinkLog(hooks, requestShape(request, hooks));
        // The request has been logged but is not evaluated; the loop goes on reading.
        if (hooks.neverAnswer) continue;

        ScriptSupportState& state = scriptSupportState();
        // These are leftovers of the previous request. Without the reset an old exit code would be
        // reported again, and an abort that arrived between two requests would end the next one at
        // once.
        state.executed = false;
        state.exitRequested = false;
        gAbortRequested = 0;
        ExprPtr value;
        try {
            value = ev.eval(request);
        } catch (const ExitRequest& x) {
            // Exit outside the entry point ends the kernel itself.
            outcome.exitRequested = true;
            // Returns without a ReturnPacket; the caller turns this code into the process's exit
            // status.
            outcome.exitCode = x.code;
            return outcome;
        } catch (const AbortEvaluation&) {
            value = mkSymbol("System`$Aborted");
        } catch (const TimeConstraintReached&) {
            value = mkSymbol("System`$Aborted");
        }
        if (hooks.textList) {
            (void)sendPacket(link, "TextPacket", {mkCall("System`List", {mkInt(1), mkInt(2)})});
            keepSilent(hooks, "text list sent");
            return outcome;
        }
        if (const char* v = std::getenv("MINIKERNEL_FLOOD_PACKETS"); v && *v && std::string(v) != "0") {
            // A kernel that answers with text packets without end, as fast as
            // the link takes them, until the link ends or two minutes pass.
            appendLinkLog(hooks, "{\"flood\":\"packets\"}");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (std::chrono::steady_clock::now() < until && !(hooks.endSilence && hooks.endSilence()))
                if (!sendPacket(link, "TextPacket", {mkString("flood")})) break;
            outcome.linkError = TSGetErrorCode(link);
            return outcome;
        }
        // Goes ahead of the answer and does not replace it: on success control falls through to
        // the cases below.
        if (const std::int64_t reals = packedRealsFromEnvironment();
            reals > 0 && !sendPackedReals(link, "DisplayPacket", reals)) {
            outcome.linkError = TSGetErrorCode(link);
            return outcome;
        }
        if (const std::int64_t bytes = floodStringFromEnvironment(); bytes > 0) {
            appendLinkLog(hooks, "{\"flood\":\"string\"}");
            // With 0 seconds asked for, this moment has already come at the loop's first test, so
            // no DisplayPacket is sent and only the ReturnPacket follows.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(floodStringSecondsFromEnvironment());
            bool sent = true;
            while (sent && std::chrono::steady_clock::now() < until)
                sent = floodString(link, "DisplayPacket", bytes, hooks.endSilence);
            if (!sent || !floodString(link, "ReturnPacket", bytes, hooks.endSilence)) {
                outcome.linkError = TSGetErrorCode(link);
                return outcome;
            }
            // The flooded string stood in for the value, so the usual answer is skipped.
            continue;
        }
        // Until an evaluation has named a buffer file, requests are answered as usual even when a
        // rate is set.
        if (const int rate = floodRateFromEnvironment(); rate > 0 && !state.bufferPath.empty()) {
            appendLinkLog(hooks, "{\"flood\":" + jsonString(state.bufferPath) + "}");
            floodBufferFile(state.bufferPath, rate, hooks.endSilence);
            return outcome;
        }
        if (state.executed && state.exitRequested)
            (void)sendPacket(link, "TextPacket", {mkString(kExitCodeMarker + std::to_string(state.exitCode))});
        // Comes after the exit-code text, so the front end may already have that when the link
        // goes. 0 is a valid setting, hence the test against -1 and not for truth.
        if (hooks.dropLinkSeconds >= 0) {
            outcome.linkDropped = true;
            outcome.exitCode = state.executed && state.exitRequested ? state.exitCode : 0;
            break;
        }
        // Only a string value can be trickled; any other kind is sent whole even when a rate is
        // set.
        const bool answered = hooks.trickleAnswer > 0 && value->kind == Kind::String
                                  ? trickleString(link, "ReturnPacket", value->text, hooks.trickleAnswer,
                                                  hooks.endSilence)
                                  : sendPacket(link, "ReturnPacket", {value});
        if (!answered) {
            outcome.linkError = TSGetErrorCode(link);
            break;
        }
    }
    return outcome;
}

}  // namespace mk
