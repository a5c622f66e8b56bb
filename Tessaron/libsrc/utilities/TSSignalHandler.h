#pragma once
// TSSignalHandler: one signal disposition in the form sigaction takes, with
// where it came from. TSSignalHandlerDispositionSet: the signals (1 to 60)
// the library may take over.

#include <signal.h>

#include <cstdint>
#include <ostream>

#include "TSObject.h"

class TSSignalHandler : public TSObject {
public:
    using Function = void (*)(int);
    using SiginfoFunction = void (*)(int, siginfo_t*, void*);

    // Every field zero (SIG_DFL, not valid).
    TSSignalHandler();
    TSSignalHandler(int number, const struct sigaction& osHandlerInfo, bool previouslyExists,
                    bool external, bool valid);
    // One-argument form: empty mask, flags SA_RESTART, so a slow system call
    // that the signal interrupts is resumed rather than failing with EINTR.
    // Example: TSSignalHandler h(SIGHUP, onHangUp, false, false, true);
    TSSignalHandler(int number, Function function, bool previouslyExists, bool external, bool valid);
    // Three-argument form: empty mask, flags SA_SIGINFO | SA_RESTART.
    TSSignalHandler(int number, SiginfoFunction function, bool previouslyExists, bool external,
                    bool valid);
    TSSignalHandler(const TSSignalHandler&) = default;
    TSSignalHandler& operator=(const TSSignalHandler&) = default;
    ~TSSignalHandler() override = default;

    int number() const { return theNumber; }
    const struct sigaction& osHandlerInfo() const { return theInfo; }
    bool previouslyExists() const { return wasThere; }
    bool external() const { return isExternal; }
    bool valid() const { return isValid; }

    bool isSiginfoForm() const { return (theInfo.sa_flags & SA_SIGINFO) != 0; }
    // The handler function's address (0 for SIG_DFL, 1 for SIG_IGN).
    std::uintptr_t handlerFunction() const;
    void invalidate() { isValid = false; }
    // Calls the function with this handler's own number; a one-argument
    // function gets the number only. SIG_DFL and SIG_IGN are never called.
    void callHandler(siginfo_t* info, void* context) const;

    // Same number, function and valid flag.
    bool operator==(const TSSignalHandler& other) const;
    bool operator!=(const TSSignalHandler& other) const { return !(*this == other); }

private:
    int theNumber = 0;
    struct sigaction theInfo {};
    bool wasThere = false;
    bool isExternal = false;
    bool isValid = false;
};

std::ostream& operator<<(std::ostream& out, const TSSignalHandler& handler);

class TSSignalHandlerDispositionSet : public TSObject {
public:
    // All 60 signals.
    TSSignalHandlerDispositionSet() = default;
    TSSignalHandlerDispositionSet(const TSSignalHandlerDispositionSet&) = default;
    TSSignalHandlerDispositionSet& operator=(const TSSignalHandlerDispositionSet&) = default;
    ~TSSignalHandlerDispositionSet() override = default;

    bool operator==(const TSSignalHandlerDispositionSet& other) const { return mask == other.mask; }
    bool operator!=(const TSSignalHandlerDispositionSet& other) const { return mask != other.mask; }

    // Signals outside 1 to 60 are ignored (never members).
    void addSignal(int signal);
    void removeSignal(int signal);
    bool containsSignal(int signal) const;
    void addAllSignals() { mask = allSignals; }
    std::uint64_t bits() const { return mask; }

    static constexpr int highestSignal = 60;

private:
    static constexpr std::uint64_t allSignals = (std::uint64_t(1) << highestSignal) - 1;
    std::uint64_t mask = allSignals;
};

// The 60 bits as characters '0' and '1', signal 60 first.
std::ostream& operator<<(std::ostream& out, const TSSignalHandlerDispositionSet& set);
