#pragma once
// TSSignalHandlerManager: one process-wide table of handlers per signal.
//
// While the library handles signals, a single dispatcher of its own is the
// system handler of every signal that has handlers; it runs the registered
// handlers in turn, including the handler the process had before (recorded
// with previouslyExists and external set), so an embedding program's handlers
// keep working. The disposition each signal had before the dispatcher took it
// over is kept exactly (function, mask and flags) and put back when handling
// stops or the last manager goes, so nothing the process set up is lost: a
// SIGCHLD that was SIG_DFL is SIG_DFL again, not SIG_IGN.
//
// SIGHUP, SIGBUS and SIGSEGV end the process: the library's handlers (the
// worlds' clean-up) run, then the default action. When the program had a
// handler of its own for one of them, that handler alone decides: it runs,
// and only when it ends the process the standard way (its default action
// back in place and the signal raised again) do the library's handlers run
// after it, before the end lands. Not when the program
// ignored the signal before the dispatcher took it over (a hang-up under
// nohup, a SIGBUS or SIGSEGV sent by another process): then nothing runs and
// every link carries on.
//
// Every manager object is a view of the same state; the environment keeps one,
// launchers make one on the stack.
//
// Example:
//   TSSignalHandlerManager signals;
//   signals.addFunctionHandler(SIGCHLD, onChild, false);
//   signals.startHandlingSignals();
//   ...
//   signals.removeFunctionHandler(SIGCHLD, onChild);
//   signals.stopHandlingSignals();

#include <signal.h>

#include <ostream>

#include "TSSignalHandler.h"
#include "TSStdAllocator.h"

class TSSignalHandlerManager : public TSObject {
public:
    // The dispatcher's view of the table: no lock and no manager count, only
    // what is safe inside a signal handler.
    class SafeManager : public TSObject {
    public:
        SafeManager() = default;
        ~SafeManager() override = default;
        void dispatch(int signal, siginfo_t* info, void* context) const;
    };

    TSSignalHandlerManager();
    ~TSSignalHandlerManager() override;
    TSSignalHandlerManager(const TSSignalHandlerManager&) = delete;
    TSSignalHandlerManager& operator=(const TSSignalHandlerManager&) = delete;

    // Installs the handler in the system; returns the action it replaced
    // (previouslyExists, external and valid set). A failing sigaction throws
    // "installHandlerInSystem caught an error from sigaction." (code 4, errno).
    static TSSignalHandler installHandlerInSystem(const TSSignalHandler& handler);
    // SIG_IGN straight into the system (the table is not touched); the caller
    // puts the returned action back with installHandlerInSystem.
    // Example: TSSignalHandler before = TSSignalHandlerManager::ignoreSignal(SIGPIPE);
    static TSSignalHandler ignoreSignal(int signal);
    static void setDispositionSet(const TSSignalHandlerDispositionSet& set);
    static TSSignalHandlerDispositionSet dispositionSet();
    static void setSignalDisposition(int signal, bool handle);
    static bool isSignalInDispositionSet(int signal);
    static TSSignalHandler dispatcherHandler(int signal);
    static TSSignalHandler ignoreHandler(int signal);
    static TSSignalHandler defaultHandler(int signal);

    // Handlers of signals outside the disposition set are ignored. A second
    // handler with the same function for a signal leaves the first in place.
    void addHandler(const TSSignalHandler& handler);
    void addHandlers(const TSList<TSSignalHandler>& handlers);
    void addSigactionHandler(int signal, const struct sigaction& action, bool previouslyExists);
    void addFunctionHandler(int signal, TSSignalHandler::Function function, bool previouslyExists);
    void addSiginfoHandler(int signal, TSSignalHandler::SiginfoFunction function,
                           bool previouslyExists);
    void removeHandler(const TSSignalHandler& handler);
    void removeHandlers(const TSList<TSSignalHandler>& handlers);
    void removeFunctionHandler(int signal, TSSignalHandler::Function function);
    void removeSiginfoHandler(int signal, TSSignalHandler::SiginfoFunction function);

    void startHandlingSignal(int signal);
    void stopHandlingSignal(int signal);
    void startHandlingSignals();
    void stopHandlingSignals();
    // Puts back every disposition the dispatcher took over, exactly as it was.
    void restoreEarlierHandlers();

    static void dispatchSignal(int signal, siginfo_t* info, void* context);
    // The disposition the dispatcher replaced for the signal; false while the
    // dispatcher has not taken the signal over. Async-signal-safe (a plain
    // read), for handlers that must fall back to what the process had.
    static bool earlierDisposition(int signal, struct sigaction* action);
    // While the dispatcher holds the signal and what it replaced is SIG_DFL:
    // `action` takes that place, so it is what the process has once the
    // dispatcher lets go (network links' SIGPIPE ignore). False otherwise.
    static bool replaceEarlierDefault(int signal, const struct sigaction& action);

    static bool currentlyHandlingSignals();
    static int numberOfManagers();
    // The handlers registered for a signal, in the order the dispatcher runs them.
    TSList<TSSignalHandler> handlersForSignal(int signal) const;

    std::ostream& Dump(std::ostream& out) const;
};

std::ostream& operator<<(std::ostream& out, const TSSignalHandlerManager& manager);
