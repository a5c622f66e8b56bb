#pragma once
// What SIGINT, SIGTERM, SIGHUP and SIGPIPE do to a run.
//
// While no kernel of ours runs, each ends the run as it would by default
// (the shell sees "killed by SIGINT"), but first the run's temporary files
// and its links' shared-memory segments and sync objects are removed and
// terminal settings that a prompt changed are put back.
// Once a kernel we started runs, SIGINT is left to the kernel (Ctrl-C on
// the terminal reaches it as well), also after the kernel has ended: the
// two copies of one Ctrl-C may come in either order. SIGTERM and SIGHUP
// are sent on to the kernel and every process it started; whatever still
// runs 2 s later is killed (stopKernelAndWhatItStarted). The run then
// winds up as one whose kernel died and ends by that signal
// (endByAPendingSignal), whatever the kernel did with it; a second such
// signal ends it at once. SIGPIPE (standard output lost its reader) ends
// the run at once, its kernel's processes stopped first with SIGTERM.
// The handler does its work on the main thread (a copy of the signal is
// sent there), which makes the run's files and links.
//
// Everything the handler needs is recorded beforehand in fixed storage: it
// only calls unlink, tcsetattr, waitid, waitpid, nanosleep, clock_gettime,
// sigaction, raise, the raw calls that read /proc and signal through
// pidfds, and the link library's TSReleaseLinksAtSignal (which unlinks,
// opens, locks and closes the links' names and records).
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

// Called before a kernel is started: until passSignalsToKernel records its
// number, reapAdoptedChildren leaves every child alone.
void kernelLaunchBegins();
// From now on SIGINT is the kernel's and SIGTERM and SIGHUP stop the
// kernel `pid` (> 0) and what it started. The kernel's status is never
// reaped here: it is left to whoever collects it.
void passSignalsToKernel(pid_t pid);

// Stops every process that descends from this one (the kernel, what it
// started, and, with this process a child subreaper, what they left when
// their parent ended): SIGTERM to each, then SIGKILL to whatever still runs
// 2 s later, again every 10 ms for at most 5 s while something runs. The
// tree is found afresh in /proc each time, with no limit on its size; a
// process is told by its number and its start time, and signalled through
// a pidfd taken before it is checked, so a number freed and given to
// another process is never hit. A thread group whose leader has ended but
// whose other threads run is stopped too. Every ended child but `kernel` is
// reaped. Async-signal-safe: raw calls only, storage on the stack.
void stopKernelAndWhatItStarted(pid_t kernel);

// For the SIGCHLD handler: once a kernel has started, reaps every child
// that has ended but the kernel. Every other child of this process is one
// it adopted as a child subreaper, so they do not pile up while the run
// goes on. Async-signal-safe.
void reapAdoptedChildren();

// Called as the program ends: when a SIGTERM or SIGHUP stopped the kernel,
// the run ends by it now (files, terminal and link names as at any signal).
void endByAPendingSignal();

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
