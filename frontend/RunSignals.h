#pragma once
// What SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD and the other signals
// that would end the program do to a run.
//
// While no kernel of ours runs, each of the first four ends the run as it
// would by default (the shell sees "killed by SIGINT"), but first the run's
// temporary files and its links' shared-memory segments and sync objects
// are removed and terminal settings that a prompt changed are put back.
// Once a kernel we started runs, SIGINT is left to the kernel (Ctrl-C on
// the terminal reaches it as well), also after the kernel has ended: the
// two copies of one Ctrl-C may come in either order. SIGTERM and SIGHUP
// are sent on to the kernel and every process it started; whatever still
// runs 2 s later is killed. The run then winds up as one whose kernel died
// and ends by that signal (endByAPendingSignal), whatever the kernel did
// with it. A second such signal, also while that stop goes on, ends the
// run at once: what still runs is killed, and the run ends by it.
// SIGPIPE (standard output lost its reader) ends the run without winding
// it up, once its kernel's processes have been stopped (SIGTERM, SIGKILL
// 2 s later to what stays). Every other signal whose default ends the
// process and that comes from outside (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGXCPU, the real-time ones, ...) does what SIGTERM does (the kernel's
// processes are sent SIGTERM); the run ends by it, with a core where its
// default makes one. Faults and SIGABRT keep their default; SIGIO is the
// link library's (its TCP/IP links raise it).
//
// The handlers only record the signal (atomic stores) and wake the run's
// signal thread (a write to a pipe); they never wait, so a signal may land
// on any thread holding any lock. The signal thread does all the rest: it
// reaps, stops the kernel's tree and ends the run, where any call is
// allowed and a further signal is seen while a stop goes on. A run that
// ends there never ends in the middle of a start or of a name being made:
// those hold the run's end back (RunEndHeld), and whatever must not happen
// once a signal has ended the run waits on that hold. Where no signal
// thread runs in the process (none could be started; a child forked
// without exec), the handler ends the run itself, async-signal-safe.
//
// The kernel's end is seen through a pidfd of it (every 100 ms where there
// is none), whatever mask or SIGCHLD disposition the program started with.
// Only what is ours is reaped: the kernel, and the processes that came back
// to us as their subreaper, at once while the kernel runs; a child that
// another part of the program waits for keeps its status (see reapAdopted
// in ChildReaper.h).
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

// Installs the handlers (SA_RESTART) and starts the signal thread. A
// signal that the parent left ignored (nohup, a background job) stays
// ignored; the other ending signals are handled only where they have their
// default. The signals handled and SIGCHLD are unblocked in the calling
// thread (and so in the threads it starts later). The first call in a
// process, before any other set-up, records the signal dispositions and
// mask the program started with: the kernel gets them.
void installRunSignalHandlers();

// Records a file to remove when a signal ends the run (a copy of the path is
// kept). Called under RunEndHeld. False when the path is too long or the
// table is full; the file is then left to the stale-file purge.
bool rememberFileForSignals(const char* path);
// Forgets every recorded file (they were removed at exit).
void forgetFilesForSignals();

// Records the terminal attributes of `fd` to put back when a signal ends the
// run, and forgets them again.
void rememberTerminalForSignals(int fd, const termios& attributes);
void forgetTerminalForSignals();

// Called under RunEndHeld before a kernel is started: no child is reaped
// until passSignalsToKernel records the kernel's number. Starts the signal
// thread if none runs yet. Puts the SIGCHLD recorder over a default or
// ignored SIGCHLD; over another handler it calls that one after recording.
// False, with errno, when no signal thread could be started (a limit on
// processes or descriptors): no kernel may be started then, since nothing
// would see its end.
[[nodiscard]] bool kernelLaunchBegins();
// From now on SIGINT is the kernel's and SIGTERM and SIGHUP stop the
// kernel `pid` (> 0) and what it started. The kernel is reaped as it ends,
// its status recorded (recordKernelStatus in KernelState.h) for whoever
// collects it, and so is what its processes leave to us. `pid` <= 0: no
// kernel could be started, and children are reaped again.
void passSignalsToKernel(pid_t pid);

// Stops every process that descends from this one (the kernel, what it
// started, and, with this process a child subreaper, what they left when
// their parent ended), on the signal thread; returns once all have ended.
// The first signal goes to each in the order they started (a parent before
// its child, so a shell has it before its foreground job); SIGKILL follows
// 2 s later to whatever still runs, and again every 10 ms for at most 5 s
// while something runs. A process is told by its number and its start time
// and signalled through a pidfd taken before it is checked, so a number
// freed and given to another process is never hit; where no pidfd can be
// had, only a child of ours is signalled (its number stays ours until we
// reap it), and the rest are reached as they come back to us. A thread
// group whose leader has ended but whose other threads run is stopped too.
// Every ended child is reaped, the kernel's status recorded.
void stopKernelAndWhatItStarted();

// Called as the program ends: when a signal that ends the run stopped the
// kernel, the run ends by it now (files, terminal and link names as at any
// signal). Waits for the signal thread's decision on every such signal
// that has come; one that comes later ends the run in its handler, so that
// none is lost to the program's exit.
void endByAPendingSignal();

// Whether a signal is ending the run (it stopped the kernel, and the run
// winds up to end by it): a failure that follows is the signal's doing.
[[nodiscard]] bool aSignalEndsTheRun();

// The program's start: which signals were ignored and the mask, for a
// kernel started by posix_spawn. `ignored` holds every signal that came
// ignored; `toDefault` every other one.
void startSignalDispositions(sigset_t& ignored, sigset_t& toDefault, sigset_t& mask);

// In a forked child before exec: every signal gets the disposition it had
// at the program's start (ignored or default: a handler of ours or of the
// link library never reaches the child), and the mask it had then.
// Async-signal-safe.
void resetRunSignalsInChild();

// Holds the run's end by a signal back for its lifetime: around a start of
// the kernel (until its number is recorded) and around the making and
// recording of a file or a link's names, so that a signal ends the run
// before or after, never between. Nests.
class RunEndHeld {
public:
    RunEndHeld();
    ~RunEndHeld();
    RunEndHeld(const RunEndHeld&) = delete;
    RunEndHeld& operator=(const RunEndHeld&) = delete;
};
