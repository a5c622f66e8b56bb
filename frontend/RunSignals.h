#pragma once
// What SIGINT, SIGTERM, SIGHUP and SIGPIPE do to a run.
//
// While no kernel of ours runs, each ends the run as it would by default
// (the shell sees "killed by SIGINT"), but first the run's temporary files
// and its links' shared-memory segments and sync objects are removed and
// terminal settings that a prompt changed are put back.
// While a kernel we started runs, SIGINT is left to the kernel (Ctrl-C on
// the terminal reaches it as well), and SIGTERM and SIGHUP are passed on to
// it, so that no kernel outlives the front end that was told to stop.
// SIGPIPE (standard output lost its reader) ends the run even then, and
// stops the kernel first, with every process it started
// (stopKernelAndWhatItStarted). A signal that ends the run after a kernel
// was started stops whatever that kernel left running the same way.
//
// Everything the handler needs is recorded beforehand in fixed storage: it
// only calls unlink, tcsetattr, kill, waitpid, nanosleep, sigaction, raise,
// and the raw calls that read /proc and signal through pidfds.
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

// Installs the handler for the four signals (SA_RESTART). A signal that the
// parent left ignored (nohup, a background job) stays ignored. The first
// call, before any other set-up, also records whether SIGHUP came ignored.
void installRunSignalHandlers();

// Records a file to remove when a signal ends the run (a copy of the path is
// kept). Called from the main thread only. False when the path is too long
// or the table is full; the file is then left to the stale-file purge.
bool rememberFileForSignals(const char* path);
// Forgets every recorded file (they were removed at exit).
void forgetFilesForSignals();

// Records the terminal attributes of `fd` to put back when a signal ends the
// run, and forgets them again.
void rememberTerminalForSignals(int fd, const termios& attributes);
void forgetTerminalForSignals();

// From now on SIGINT is ignored and SIGTERM and SIGHUP are sent on to the
// kernel `pid` (> 0), until stopPassingSignalsToKernel.
void passSignalsToKernel(pid_t pid);
void stopPassingSignalsToKernel();

// Stops the kernel and every other process that descends from this one
// (what the kernel started; with this process a child subreaper, also what
// they left when their parent ended): SIGTERM to each, then SIGKILL to
// whatever still runs after 2 seconds, until nothing runs. Every ended
// child but `kernel` is reaped; the kernel's status is left to whoever
// collects it. Async-signal-safe: raw calls only, storage on the stack.
void stopKernelAndWhatItStarted(pid_t kernel);

// Whether SIGHUP came ignored (nohup): the kernel is then to ignore it too.
bool hangUpsIgnoredAtStart();

// In a forked child before exec: our handlers go back to the default, so
// that a signal for the child cannot clean up the parent's files; SIGHUP is
// ignored when it was ignored at start (whoever handles it since).
// Async-signal-safe.
void resetRunSignalsInChild();

// Blocks the four signals on this thread for its lifetime (around a fork,
// so that no signal slips between the fork and recording the child).
class RunSignalsBlocked {
public:
    RunSignalsBlocked();
    ~RunSignalsBlocked();
    RunSignalsBlocked(const RunSignalsBlocked&) = delete;
    RunSignalsBlocked& operator=(const RunSignalsBlocked&) = delete;
    // The mask from before, for a child to restore before exec.
    const sigset_t& previousMask() const { return previous_; }

private:
    sigset_t previous_;
};
