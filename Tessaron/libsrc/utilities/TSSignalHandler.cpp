/*
 * Wraps handler functions of either form in a sigaction record, compares, calls and prints such
 * records, and keeps a set of signals as bits. The SA_SIGINFO flag alone tells which form a record
 * holds, so building, address lookup, calling and printing all go by it. In the set, signal n is
 * bit n - 1.
 */
#include "TSSignalHandler.h"

namespace {

struct sigaction actionFor(void* function, int flags) {
    struct sigaction info {};
    sigemptyset(&info.sa_mask);
    info.sa_flags = flags;
    // sa_handler and sa_sigaction share their storage; the flag says which.
    if ((flags & SA_SIGINFO) != 0)
        info.sa_sigaction = reinterpret_cast<TSSignalHandler::SiginfoFunction>(function);
    else
        info.sa_handler = reinterpret_cast<TSSignalHandler::Function>(function);
    return info;
}

}  // namespace

TSSignalHandler::TSSignalHandler() { sigemptyset(&theInfo.sa_mask); }

TSSignalHandler::TSSignalHandler(int number, const struct sigaction& osHandlerInfo,
                                 bool previouslyExists, bool external, bool valid)
    : theNumber(number), theInfo(osHandlerInfo), wasThere(previouslyExists), isExternal(external),
      isValid(valid) {}

// SIG_DFL and SIG_IGN have this function type too, so they can be wrapped here like a real
// handler.
TSSignalHandler::TSSignalHandler(int number, Function function, bool previouslyExists, bool external,
                                 bool valid)
    : theNumber(number), theInfo(actionFor(reinterpret_cast<void*>(function), SA_RESTART)),
      wasThere(previouslyExists), isExternal(external), isValid(valid) {}

TSSignalHandler::TSSignalHandler(int number, SiginfoFunction function, bool previouslyExists,
                                 bool external, bool valid)
    : theNumber(number),
      theInfo(actionFor(reinterpret_cast<void*>(function), SA_SIGINFO | SA_RESTART)),
      wasThere(previouslyExists), isExternal(external), isValid(valid) {}

// Reads the union member that the flag names, giving both forms one integer to compare or use as a
// key.
std::uintptr_t TSSignalHandler::handlerFunction() const {
    if (isSiginfoForm())
        return reinterpret_cast<std::uintptr_t>(theInfo.sa_sigaction);
    return reinterpret_cast<std::uintptr_t>(theInfo.sa_handler);
}

void TSSignalHandler::callHandler(siginfo_t* info, void* context) const {
    std::uintptr_t function = handlerFunction();
    // These are marker values, not code, so calling one would jump to address 0 or 1. The valid
    // flag is not looked at here; a caller that cares tests it first.
    if (function == reinterpret_cast<std::uintptr_t>(SIG_DFL) ||
        function == reinterpret_cast<std::uintptr_t>(SIG_IGN))
        return;
    if (isSiginfoForm())
        theInfo.sa_sigaction(theNumber, info, context);
    else
        theInfo.sa_handler(theNumber);
}

// Mask, flags and origin are left out: the same function registered as previously existing or not
// compares equal.
bool TSSignalHandler::operator==(const TSSignalHandler& other) const {
    return theNumber == other.theNumber && handlerFunction() == other.handlerFunction() &&
           isValid == other.isValid;
}

std::ostream& operator<<(std::ostream& out, const TSSignalHandler& handler) {
    const char* tag = handler.isSiginfoForm() ? "sigaction" : "handler";
    // The function shows only as 1 or 0, not as its address; SIG_IGN therefore prints 1 and
    // SIG_DFL 0.
    out << "<TSSignalHandler><number>" << handler.number() << "</number><osHandlerInfo><" << tag
        << '>' << (handler.handlerFunction() != 0 ? 1 : 0) << "</" << tag << "><flags>"
        << handler.osHandlerInfo().sa_flags << "</flags></osHandlerInfo><previouslyExists>"
        << (handler.previouslyExists() ? 1 : 0) << "</previouslyExists><external>"
        << (handler.external() ? 1 : 0) << "</external><valid>" << (handler.valid() ? 1 : 0)
        << "</valid></TSSignalHandler>";
    return out;
}

void TSSignalHandlerDispositionSet::addSignal(int signal) {
    // Signal 15 sets bit 14 (0x4000). Without the bounds, 0 would shift by a negative amount, and
    // 61 would set a bit outside the full set and upset equality.
    if (signal >= 1 && signal <= highestSignal)
        mask |= std::uint64_t(1) << (signal - 1);
}

void TSSignalHandlerDispositionSet::removeSignal(int signal) {
    if (signal >= 1 && signal <= highestSignal)
        mask &= ~(std::uint64_t(1) << (signal - 1));
}

bool TSSignalHandlerDispositionSet::containsSignal(int signal) const {
    // The range tests come first, so the shift is never evaluated for an out-of-range signal.
    return signal >= 1 && signal <= highestSignal && (mask >> (signal - 1) & 1) != 0;
}

std::ostream& operator<<(std::ostream& out, const TSSignalHandlerDispositionSet& set) {
    out << "<TSSignalHandlerDispositionSet>";
    // Counting down puts signal 1 last: a set holding only signal 1 prints 59 zeros, then a 1.
    for (int signal = TSSignalHandlerDispositionSet::highestSignal; signal >= 1; --signal)
        out << (set.containsSignal(signal) ? '1' : '0');
    return out << "</TSSignalHandlerDispositionSet>";
}
