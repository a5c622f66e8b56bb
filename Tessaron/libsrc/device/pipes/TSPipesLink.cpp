/*
 * Connects two processes by pipes and carries bytes and short messages between them.
 * ts_pipes_link_open either takes over inherited descriptors (takeOver) or starts a program on
 * fresh pipes (launch); ts_pipes_link_close gives the record back to the registry's allocator. A
 * handshake of one "Y" each way comes before the data, which then goes through ts_pipes_link_read
 * and ts_pipes_link_write. Messages use their own pipes when the protocol lists them, otherwise
 * signals. Child states are shared with the registry thread, so they are looked up and changed
 * under TSPipesRegistryHold.
 */
#include "TSPipesLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "TSDescriptorHelpers.h"
#include "TSDeviceRequest.h"
#include "TSException.h"
#include "TSFileManager.h"
#include "TSLinkSigpipe.h"
#include "TSDecimalText.h"
#include "TSYieldRecord.h"
#include "tessaron.h"

namespace {

// The launch and parent values are tested as bits, and launching wins: 16 takes over, while 8 and
// 24 both launch. Mode 2 alone is refused.
constexpr std::uint64_t kModeListen = 2;
constexpr std::uint64_t kModeLaunch = 8;
constexpr std::uint64_t kModeParentConnect = 16;
// With the 100 microsecond sleep after each check, a new child is watched for at least 10
// milliseconds.
constexpr int kStartChecks = 100;

// The child's descriptor numbers: link input, link output, message input,
// message output.
struct DescriptorList {
    // A value of -1 means that this pipe does not exist. By default there is a link on 0 and 1 and
    // no message pipe, so messages travel as signals.
    int numbers[4] = {0, 1, -1, -1};
    // Set once a usable list was read. takeOver then uses the numbers as they stand and leaves the
    // standard descriptors alone.
    bool given = false;
};

// "Pipes" in any letter case, then an optional ":" list.
bool readProtocol(const char* protocol, DescriptorList& list) {
    // A missing or empty protocol counts as plain "Pipes".
    const char* text = (protocol == nullptr || *protocol == '\0') ? "Pipes" : protocol;
    if (::strncasecmp(text, "Pipes", 5) != 0)
        return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return true;
    char buffer[256];
    // A list that cannot be used does not refuse the protocol: here and in the checks below the
    // answer is true and the default numbers stay.
    if (std::strlen(colon + 1) >= sizeof buffer)
        return true;
    // One slot more than the four allowed numbers, so a fifth word is noticed and not silently
    // dropped.
    char* words[5] = {};
    long count = TSSplitCommandLineOn(colon + 1, ", \t", buffer, words, 5);
    if (count < 1 || count > 4 || ts_all_decimal_strings(int(count), words, 0) != 1)
        return true;
    // At most seven digits, so the largest value is 9999999 and atoi below cannot overflow. All
    // words are checked before any number is stored, so a bad list leaves no half-changed record.
    for (long i = 0; i < count; ++i) {
        // A descriptor number has a ceiling; a longer run of digits is no list.
        if (std::strlen(words[i]) > 7)
            return true;
    }
    // A short list changes the leading entries alone: "Pipes:5" gives {5, 1, -1, -1}, and
    // "Pipes:0,1,3,4" fills all four.
    for (long i = 0; i < count; ++i)
        list.numbers[i] = std::atoi(words[i]);
    list.given = true;
    return true;
}

// Returns null when either allocation fails, with nothing left behind. The record and its name
// both come from the registry's allocator, so freeRecord must be the one to return them.
ts_pipes_link* newRecord(ts_pipes_registry* registry, const char* name) {
    auto* link = static_cast<ts_pipes_link*>(registry->allocate(sizeof(ts_pipes_link)));
    if (link == nullptr)
        return nullptr;
    std::memset(link, 0, sizeof *link);
    // Zero is a valid descriptor, so the cleared record needs -1 here; otherwise closing a
    // half-made link would close standard input.
    link->readDescriptor = link->writeDescriptor = -1;
    link->messageReadDescriptor = link->messageWriteDescriptor = -1;
    link->childProcessId = -1;
    link->registry = registry;
    const std::size_t length = std::strlen(name);
    link->name = static_cast<char*>(registry->allocate(length + 1));
    if (link->name == nullptr) {
        registry->release(link);
        return nullptr;
    }
    std::memcpy(link->name, name, length + 1);
    return link;
}

void freeRecord(ts_pipes_link* link) {
    // Fetched before anything is released, because the way to it leads through the record that is
    // about to go.
    TSPipesFree release = link->registry->release;
    release(link->name);
    release(link);
}

// The number is set to -1 after closing, so a second call does nothing and cannot hit a descriptor
// that was given the same number since.
void closeIfOpen(int& descriptor) {
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

// A duplicate of the inherited descriptor for the link, and the standard
// descriptor itself reopened on /dev/null so nothing else reads or writes
// the link by accident.
int takeStandardDescriptor(int number, int flags) {
    // Numbers from 3 up keep the copy clear of the standard descriptors, and close-on-exec keeps
    // it out of programs this process starts later.
    int duplicate = ::fcntl(number, F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0)
        return -1;
    // The temporary descriptor is close-on-exec, but the copy placed on the standard number is
    // not, so later programs still find that number open.
    int null = ::open("/dev/null", flags | O_CLOEXEC);
    if (null < 0 || ::dup2(null, number) < 0) {
        if (null >= 0)
            ::close(null);
        ::close(duplicate);
        return -1;
    }
    ::close(null);
    return duplicate;
}

// Builds the child's side of a link from descriptors that are already open. Refusals after the
// record was made free it again and give up the signal claim if one was taken.
ts_pipes_link* takeOver(ts_pipes_registry* registry, const DescriptorList& list, const char* name,
                        std::uint64_t options, std::int64_t* error) {
    ts_pipes_link* link = newRecord(registry, (name != nullptr && *name != '\0') ? name : "ParentLink");
    if (link == nullptr) {
        *error = kTSDeviceOutOfMemory;
        return nullptr;
    }
    // Without a message input, messages arrive as signals, and the link must first be accepted as
    // the one that receives them.
    const bool signalMessaged = list.numbers[2] < 0;
    // Checked before any descriptor is touched, so a refused open leaves
    // standard input and output as they were.
    if (signalMessaged && ts_pipes_claim_signal_link(link) == 0) {
        freeRecord(link);
        *error = kTSDeviceProtocolUnavailable;
        return nullptr;
    }
    int numbers[4] = {list.numbers[0], list.numbers[1], list.numbers[2], list.numbers[3]};
    bool failed = false;
    // With the default list, {0, 1} may become {3, 4} while 0 and 1 now lead to /dev/null. A given
    // list skips this step.
    if (!list.given) {
        if (numbers[0] == 0 && (numbers[0] = takeStandardDescriptor(0, O_RDONLY)) < 0)
            failed = true;
        if (!failed && numbers[1] == 1 && (numbers[1] = takeStandardDescriptor(1, O_WRONLY)) < 0)
            failed = true;
        if (!failed && numbers[3] == 2 && (numbers[3] = takeStandardDescriptor(2, O_WRONLY)) < 0)
            failed = true;
    }
    if (failed) {
        if (signalMessaged)
            ts_pipes_release_signal_link(link);
        freeRecord(link);
        *error = kTSDeviceFailed;
        return nullptr;
    }
    link->readDescriptor = numbers[0];
    link->writeDescriptor = numbers[1];
    link->messageReadDescriptor = numbers[2];
    link->messageWriteDescriptor = numbers[3];
    // Zero marks the launched side. The parent's id is kept so that ts_pipes_link_write_message
    // can signal it when there is no message pipe.
    link->childProcessId = 0;
    link->parentProcessId = ::getppid();
    link->forceYield = (options & kTSPipesForceYieldBit) != 0;
    TSIgnoreSigpipeForLinks();
    // With a message pipe, an interrupt need not arrive as a signal. SIGINT is ignored just when
    // its default action is in force, so a handler installed by the host program stays.
    if (!signalMessaged) {
        struct sigaction current {};
        if (::sigaction(SIGINT, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            (void)::sigaction(SIGINT, &ignore, nullptr);
        }
    }
    return link;
}

// Everything the forked child needs, made before fork: after it the child
// calls only async-signal-safe functions and allocates nothing.
struct ChildPlan {
    const char* file = nullptr;
    char* const* argv = nullptr;
    // The first count entries are filled and belong together by index: sources[i] is the pipe end
    // that must appear in the child as targets[i].
    int sources[4] = {-1, -1, -1, -1};
    int targets[4] = {-1, -1, -1, -1};
    int count = 0;
    // The targets again in rising order, so the child can close the gaps between them in one pass.
    int sortedTargets[4] = {};
    // Grows to the highest number among targets, sources and the status pipe. Temporary copies in
    // the child are placed above it.
    int highest = 2;
    int execStatus = -1;  // close-on-exec: end of file once exec succeeded
    // What SIGPIPE did before links began to ignore it. An ignored signal stays ignored across
    // exec, so the child has to restore this first.
    struct sigaction pipeDisposition {};
};

[[noreturn]] void runChild(const ChildPlan& plan) {
    // This setting survives exec, so the program starts with SIGINT ignored. Its own process
    // group, set below, also keeps it apart from signals the terminal sends to the launcher's
    // group.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGINT, &ignore, nullptr);
    (void)::sigaction(SIGPIPE, &plan.pipeDisposition, nullptr);
    (void)::setpgid(0, 0);
    // Every end first goes above all targets, then onto its target: no end
    // can be overwritten before it moved, whatever the numbers are.
    int lifted[4];
    // Example: with sources 3 and 4 meant for targets 4 and 3, a direct dup2 of the first would
    // destroy the second. With highest at 10 they are first copied to numbers from 11 up.
    for (int i = 0; i < plan.count; ++i) {
        lifted[i] = ::fcntl(plan.sources[i], F_DUPFD, plan.highest + 1);
        if (lifted[i] < 0)
            ::_exit(1);
    }
    for (int i = 0; i < plan.count; ++i)
        if (::dup2(lifted[i], plan.targets[i]) < 0)
            ::_exit(1);
    // Everything from 3 up goes, except the placed ends and the status pipe
    // (close-on-exec, so exec takes it).
    int keep[5];
    int kept = 0;
    for (int i = 0; i < plan.count; ++i)
        keep[kept++] = plan.sortedTargets[i];
    // Slides the status pipe into its place among the sorted targets. Targets 0, 1, 3, 4 and
    // status 10 give 0, 1, 3, 4, 10.
    int at = kept++;
    while (at > 0 && keep[at - 1] > plan.execStatus) {
        keep[at] = keep[at - 1];
        --at;
    }
    keep[at] = plan.execStatus;
    // Continuing that example: 0 and 1 lie below 3 and are skipped, 3 and 4 move the lower bound
    // to 5, then 5 to 9 are closed and the bound becomes 11.
    unsigned lower = 3;
    for (int i = 0; i < kept; ++i) {
        const unsigned target = unsigned(keep[i]);
        if (target < lower)
            continue;
        // When close_range is refused, for instance by an older kernel, the gap is closed one
        // number at a time.
        if (target > lower && ::close_range(lower, target - 1, 0) != 0)
            for (unsigned fd = lower; fd < target; ++fd)
                ::close(int(fd));
        lower = target + 1;
    }
    // Closes the rest, including the temporary copies made above. The fallback loop stops at
    // 65535.
    if (::close_range(lower, ~0U, 0) != 0)
        for (unsigned fd = lower; fd < 65536; ++fd)
            ::close(int(fd));
    ::execv(plan.file, plan.argv);
    // Reached just when exec failed. The error number sent through the status pipe is how the
    // launcher tells this from a successful exec, which closes the pipe without a byte.
    const int failure = errno;
    (void)!::write(plan.execStatus, &failure, sizeof failure);
    ::_exit(1);
}

// Waits until the child has executed its program (the status pipe ends) or
// reported that it could not; true when it executed.
bool executed(int statusRead) {
    pollfd entry{statusRead, POLLIN, 0};
    // At most 500 polls of 10 milliseconds, about five seconds. An interrupted poll uses up a
    // round like any other.
    for (int waited = 0; waited < 5000; waited += 10) {
        int ready = ::poll(&entry, 1, 10);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            int failure = 0;
            ssize_t got;
            do {
                got = ::read(statusRead, &failure, sizeof failure);
            } while (got < 0 && errno == EINTR);
            // No bytes means that exec closed the writing end; received bytes carry the error
            // number, whose value is not used further.
            return got == 0;
        }
    }
    return true;  // still on its way: the start check decides
}

bool wordsMention(char* const* words, long count, const char* first, const char* second) {
    // Starts at 1 because word 0 is the program. The search looks for the text anywhere in a word,
    // not for an equal word.
    for (long i = 1; i < count; ++i) {
        if (std::strstr(words[i], first) != nullptr || (second != nullptr && std::strstr(words[i], second) != nullptr))
            return true;
    }
    return false;
}

// Splits a command line into a fresh vector of words (the array grows until
// the words fit with a slot to spare).
struct SplitWords {
    // The words point into this buffer, so the two must live equally long and the buffer must not
    // change while the words are in use.
    TSVector<char> buffer;
    TSVector<char*> words;
    long count = 0;
};

void split(const TSString& text, SplitWords& out) {
    out.buffer.assign(text.size() + 1, '\0');
    long capacity = 2;
    for (;;) {
        out.words.assign(std::size_t(capacity), nullptr);
        out.count = TSSplitCommandLine(text.c_str(), out.buffer.data(), out.words.data(), capacity);
        // A count that reaches the capacity may mean that words were cut off, so the split is
        // repeated with more room until a slot is left over.
        if (out.count < capacity)
            break;
        capacity = out.count + 1;
    }
    // Cut to the words found plus one null pointer, the form that execv needs to find the end of
    // the list.
    out.words.resize(std::size_t(out.count) + 1);
    out.words[std::size_t(out.count)] = nullptr;
}

// After fork: the status of a child of the world's, reaped here or by the
// registry thread; 0 while it runs, 1 when it has ended (status in *status,
// -1 when another waiter took it).
int childEnded(ts_pipes_registry* registry, pid_t child, int* status) {
    // Held across both the table lookup and waitpid, so the registry thread cannot reap the child
    // between the two steps.
    TSPipesRegistryHold hold;
    int state = ts_child_table_state(registry->children, child);
    if (state == kTSChildExited || state == kTSChildKilled) {
        // Rebuilds a wait status from the table so that callers can use the usual macros: exit
        // value 3 becomes 768, and a kill by signal 9 becomes 9.
        const int value = ts_child_table_value(registry->children, child);
        *status = state == kTSChildExited ? (value & 0xFF) << 8 : value & 0x7F;
        return 1;
    }
    int raw = 0;
    pid_t found;
    do {
        found = ::waitpid(child, &raw, WNOHANG);
    } while (found < 0 && errno == EINTR);
    if (found == child) {
        // Recorded in the table because a child can be reaped once; later calls find the answer
        // there.
        ts_child_table_record(registry->children, child, raw);
        *status = raw;
        return 1;
    }
    // waitpid no longer knows the child, so it has ended, but how it ended is not known.
    if (found < 0) {
        *status = -1;
        return 1;
    }
    return 0;
}

void stopChild(ts_pipes_registry* registry, pid_t child) {
    (void)::kill(child, SIGTERM);
    int status = 0;
    // About half a second to end after SIGTERM, then SIGKILL, then about as long again to collect
    // it. Sleeping outside the registry hold lets other threads use the table meanwhile.
    for (int i = 0; i < 1000; ++i) {
        if (childEnded(registry, child, &status))
            return;
        if (i == 500)
            (void)::kill(child, SIGKILL);
        ::usleep(1000);
    }
}

void forgetChild(ts_pipes_registry* registry, pid_t child) {
    // Comes after the last question about the child's status, since an erased entry can no longer
    // answer it.
    TSPipesRegistryHold hold;
    (void)ts_child_table_erase(registry->children, child);
}

// Goes from command text to running child: find the program, add missing link words, plan the
// child, make the pipes, fork, watch the start, and list the link. A failure returns null with
// *error set.
ts_pipes_link* launch(ts_pipes_registry* registry, const DescriptorList& list, const char* command,
                      std::uint64_t options, std::int64_t* error) {
    if (command == nullptr || *command == '\0') {
        *error = kTSDeviceNameMalformed;
        return nullptr;
    }
    if (list.numbers[0] < 0 && list.numbers[1] < 0 && list.numbers[2] < 0 && list.numbers[3] < 0) {
        *error = kTSDeviceProtocolUnavailable;
        return nullptr;
    }
    try {
        // The program: the whole command (without enclosing quotes) when that
        // names a file, else its first word.
        const TSString whole(command);
        TSString unquoted = whole;
        // Quotes are removed when the first and last characters are the same quote mark and there
        // are at least two characters, so a lone quote stays.
        if (whole.size() >= 2 && (whole[0] == '\'' || whole[0] == '"') && whole.back() == whole[0])
            unquoted = whole.substr(1, whole.size() - 2);
        TSString program = TSFileManager::programPathFromCommandLine(whole);
        bool wholeIsProgram = false;
        // Example: for "/opt/my app/run" the first word is "/opt/my". If the whole text names a
        // regular file, it is the program and there are no arguments.
        if (ts_regular_file_in_path(unquoted.c_str()) == 1 && unquoted != program) {
            program = unquoted;
            wholeIsProgram = true;
        } else if (ts_regular_file_in_path(program.c_str()) != 1) {
            *error = kTSPipesNotFound;
            return nullptr;
        }
        // Gives the path that is executed, which may come from the search path. An existing file
        // without an executable match gets an error of its own, apart from not found.
        std::optional<TSString> executable = TSFileManager().executableFileAtPathOrInSearchPath(program);
        if (!executable) {
            *error = kTSPipesNotExecutable;
            return nullptr;
        }

        // The link options the program needs, unless its arguments (not its
        // path) already ask for them.
        SplitWords given;
        split(whole, given);
        // When the whole text is the path, its pieces after a blank are not arguments. A count of
        // 1 makes wordsMention look at none of them.
        const long argumentCount = wholeIsProgram ? 1 : given.count;
        TSString added;
        if (!wordsMention(given.words.data(), argumentCount, "ParentConnect", "parentconnect"))
            added += " -LinkMode ParentConnect";
        // Unlike the other two checks, this one accepts a single spelling, so "-linkprotocol
        // pipes" still gets the option appended.
        if (!wordsMention(given.words.data(), argumentCount, "Pipes", nullptr))
            added += " -LinkProtocol Pipes";
        if (!wordsMention(given.words.data(), argumentCount, "tessaron", "drav"))
            added += " -tessaron";

        // All bits of the mask must be set; with part of them the command still goes through the
        // shell.
        const bool directExec = (options & kTSPipesDirectExecBits) == kTSPipesDirectExecBits;
        // These objects are declared outside the branches below because the plan keeps pointers
        // into them that must hold until the child has called exec.
        SplitWords argv;
        TSString shellText;
        char shellName[] = "sh";
        char shellOption[] = "-c";
        char* shellArgv[4] = {shellName, shellOption, nullptr, nullptr};
        TSString programText = whole;
        if (wholeIsProgram) {
            // A path with blanks stays one word for the shell and the splitter.
            const char* word = program.c_str();
            TSVector<char> quoted(program.size() * 4 + 8, '\0');
            if (TSJoinCommandLine(quoted.data(), long(quoted.size()), 1, &word) != 0) {
                *error = kTSDeviceOutOfMemory;
                return nullptr;
            }
            programText = quoted.data();
        }
        ChildPlan plan;
        if (directExec) {
            // The added words go through the same splitter as the command, so each becomes an
            // argument of its own.
            split(programText + added, argv);
            plan.file = executable->c_str();
            plan.argv = argv.words.data();
        } else {
            // With exec the shell replaces itself by the program, so the process id kept here, its
            // signals and its exit status belong to the program.
            shellText = "exec " + programText + added;
            shellArgv[2] = shellText.data();
            plan.file = "/bin/sh";
            plan.argv = shellArgv;
        }
        struct sigaction beforeLinks {};
        (void)::sigaction(SIGPIPE, nullptr, &plan.pipeDisposition);
        TSIgnoreSigpipeForLinks();
        // An earlier link may already have made SIGPIPE ignored, in which case the value just read
        // is not the original. The saved earlier one then takes its place.
        if (TSLinkSigpipeEarlier(&beforeLinks))
            plan.pipeDisposition = beforeLinks;

        // The record is named after the command as given, before any link words were added.
        ts_pipes_link* link = newRecord(registry, command);
        if (link == nullptr) {
            *error = kTSDeviceOutOfMemory;
            return nullptr;
        }
        // Pipe i: the child reads pipes 0 and 2, writes pipes 1 and 3.
        int ends[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
        auto closeAll = [&] {
            for (auto& pair : ends) {
                closeIfOpen(pair[0]);
                closeIfOpen(pair[1]);
            }
        };
        for (int i = 0; i < 4; ++i) {
            if (list.numbers[i] < 0)
                continue;
            // Close-on-exec keeps these ends out of programs started by other threads. The copies
            // the child puts on its targets do not have the flag.
            if (::pipe2(ends[i], O_CLOEXEC) != 0) {
                closeAll();
                freeRecord(link);
                *error = kTSDeviceFailed;
                return nullptr;
            }
            const bool childReads = i == 0 || i == 2;
            // The child's end of each pipe goes into the plan; the other end stays here. Skipped
            // pipes leave no gap, since count moves only for pipes that exist.
            plan.sources[plan.count] = childReads ? ends[i][0] : ends[i][1];
            plan.targets[plan.count] = list.numbers[i];
            if (list.numbers[i] > plan.highest)
                plan.highest = list.numbers[i];
            ++plan.count;
        }
        std::memcpy(plan.sortedTargets, plan.targets, sizeof plan.targets);
        int status[2] = {-1, -1};
        if (::pipe2(status, O_CLOEXEC) != 0) {
            closeAll();
            freeRecord(link);
            *error = kTSDeviceFailed;
            return nullptr;
        }
        plan.execStatus = status[1];
        // Sorts the used entries alone; the unused -1 values stay behind them and are not read by
        // the child.
        for (int i = 1; i < plan.count; ++i)
            for (int j = i; j > 0 && plan.sortedTargets[j - 1] > plan.sortedTargets[j]; --j)
                std::swap(plan.sortedTargets[j - 1], plan.sortedTargets[j]);
        for (int i = 0; i < plan.count; ++i)
            if (plan.sources[i] > plan.highest)
                plan.highest = plan.sources[i];
        if (plan.execStatus > plan.highest)
            plan.highest = plan.execStatus;

        pid_t child;
        {
            // Filed before anything can reap it: the registry thread then
            // records its status rather than losing it.
            TSPipesRegistryHold hold;
            // Children that ended are collected here too, so the table stays
            // flat even where no SIGCHLD reaches the world.
            (void)ts_child_table_reap(registry->children);
            (void)ts_child_table_prune(registry->children);
            // The child is forked while the hold is taken and never returns from runChild, so it
            // does not run this function's cleanup.
            child = ::fork();
            if (child == 0)
                runChild(plan);
            // A child that could not be filed is killed and reaped at once, still under the hold.
            // The value -2 then separates this from a failed fork, which is -1.
            if (child > 0 && ts_child_table_add(registry->children, child) != 2) {
                (void)::kill(child, SIGKILL);
                int status = 0;
                (void)::waitpid(child, &status, 0);
                child = -2;
            }
        }
        ::close(status[1]);
        // The writing end had to be closed here first; while this process held it, the status pipe
        // would not end and a successful exec could not be seen.
        const bool started = child > 0 && executed(status[0]);
        ::close(status[0]);
        if (child < 0) {
            closeAll();
            freeRecord(link);
            *error = child == -2 ? kTSPipesChildEnded : kTSDeviceFailed;
            return nullptr;
        }
        // The child's ends must be closed here as well. A writing end left open in this process
        // would keep the end of file from showing when the child goes.
        for (int i = 0; i < 4; ++i) {
            const bool childReads = i == 0 || i == 2;
            closeIfOpen(childReads ? ends[i][0] : ends[i][1]);
        }
        // The directions cross over: this side reads what the child writes to pipe 1 and writes
        // what the child reads from pipe 0. Pipes that were not asked for remain -1.
        link->readDescriptor = ends[1][0];
        link->writeDescriptor = ends[0][1];
        link->messageReadDescriptor = ends[3][0];
        link->messageWriteDescriptor = ends[2][1];
        link->childProcessId = child;
        link->parentProcessId = 0;
        // From here on ts_pipes_link_close also removes the link from the registry, and
        // ts_pipes_link_read asks for the child's status at the end of the pipe.
        link->launched = 1;

        for (int check = 0; check < kStartChecks; ++check) {
            int status = 0;
            if (!started) {
                // exec failed: the child ends with status 1 at once.
                for (int wait = 0; wait < 1000 && !childEnded(registry, child, &status); ++wait)
                    ::usleep(1000);
                ts_pipes_link_close(link);
                forgetChild(registry, child);
                *error = kTSPipesChildEnded;
                return nullptr;
            }
            // A program that ends during the check counts as not started, even with exit status 0.
            // Status 126, a shell's answer for a command it cannot execute, is reported as not
            // found.
            if (childEnded(registry, child, &status)) {
                ts_pipes_link_close(link);
                forgetChild(registry, child);
                *error = (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 126) ? kTSPipesNotFound
                                                                                           : kTSPipesChildEnded;
                return nullptr;
            }
            ::usleep(100);
        }
        // Listed after the start check, so a program that ended at once never appears among the
        // world's links.
        if (ts_pipes_registry_add_link(registry, link) != 1) {
            // A child the world cannot list would never hear from its link.
            link->launched = 0;
            // The pipes close first, which gives the child a chance to end by itself before it is
            // signalled. Its table entry goes last because stopChild still asks for the status.
            ts_pipes_link_close(link);
            stopChild(registry, child);
            forgetChild(registry, child);
            *error = kTSPipesChildEnded;
            return nullptr;
        }
        link->forceYield = (options & kTSPipesForceYieldBit) != 0;
        link->directExec = directExec ? 1 : 0;
        return link;
    } catch (const std::bad_alloc&) {
        *error = kTSDeviceOutOfMemory;
        return nullptr;
    } catch (const TSException&) {
        *error = kTSDeviceFailed;
        return nullptr;
    }
}

bool sigioHandled() {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0)
        return false;
    // With SA_SIGINFO the handler is kept in another field, so the flag alone decides. An ignored
    // signal counts as not handled, since nobody would pick up the message.
    return (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
}

// Fits ts_pipes_link_read_message to the form the descriptor watcher calls; the key given at
// registration is the link itself.
int readWatchedMessage(void* key, std::uint64_t* code, std::uint64_t* argument) {
    return ts_pipes_link_read_message(static_cast<ts_pipes_link*>(key), code, argument);
}

int pollNow(int descriptor) {
    // Three answers are possible: 1 ready, 0 nothing yet, -1 no descriptor or a failed poll. A
    // pipe whose other side has closed also counts as ready, so the following read finds the end.
    if (descriptor < 0)
        return -1;
    pollfd entry{descriptor, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

}  // namespace

extern "C" {

ts_pipes_link* ts_pipes_link_open(ts_pipes_registry* registry, const char* protocol, std::uint64_t mode,
                                  const char* name, std::uint64_t options, std::int64_t* error) {
    std::int64_t ignored = 0;
    // Lets the rest of the function write the error without asking whether the caller wanted it.
    std::int64_t& err = error != nullptr ? *error : ignored;
    err = 0;
    if (registry == nullptr) {
        err = kTSPipesNoWorld;
        return nullptr;
    }
    DescriptorList list;
    if (!readProtocol(protocol, list)) {
        err = kTSDeviceProtocolUnavailable;
        return nullptr;
    }
    const bool named = name != nullptr && *name != '\0';
    // Mode 0 is decided by the name: without one the process joins its parent's link, with one it
    // launches that command.
    if ((mode == 0 && !named) || ((mode & kModeParentConnect) != 0 && (mode & kModeLaunch) == 0))
        return takeOver(registry, list, name, options, &err);
    if ((mode & kModeLaunch) != 0 || (mode == 0 && named))
        return launch(registry, list, name, options, &err);
    (void)kModeListen;
    // Reached by a mode that is not 0 and has neither the launch nor the parent bit, such as 2.
    err = kTSDeviceModeUnavailable;
    return nullptr;
}

// Closes this side without waiting for a launched child or signalling it; the child notices by the
// end of its pipe. A null link is accepted.
void ts_pipes_link_close(ts_pipes_link* link) {
    if (link == nullptr)
        return;
    // Comes first because it still needs the open message descriptor to stop watching it, and must
    // run while the link still holds its signal claim.
    ts_pipes_link_set_message_handler(link, nullptr, nullptr);
    ts_pipes_release_signal_link(link);
    if (link->launched)
        ts_pipes_registry_remove_link(link->registry, link);
    closeIfOpen(link->readDescriptor);
    closeIfOpen(link->writeDescriptor);
    closeIfOpen(link->messageReadDescriptor);
    closeIfOpen(link->messageWriteDescriptor);
    freeRecord(link);
}

long ts_pipes_link_write(ts_pipes_link* link, const void* bytes, long count) {
    if (link == nullptr || link->writeDescriptor < 0)
        return -1;
    return ts_write_descriptor(link->writeDescriptor, bytes, count);
}

int ts_pipes_link_yield_due(ts_pipes_link* link) {
    // Uses the same pace record as ts_pipes_link_read, so questions asked here and during a read
    // count together.
    return link == nullptr ? 0 : link->yieldPace.askIfDue(link->yieldFunction, link->yieldCookie, nullptr);
}

// Returns the byte count, 0 when the yield function backed out, -2 at the end of the pipe and -1
// when the connection was lost.
long ts_pipes_link_read(ts_pipes_link* link, void* buffer, long size) {
    if (link == nullptr || link->readDescriptor < 0)
        return -1;
    TSYieldRecord record;
    TSYieldRecordPrepare(&record);
    TSYieldRecordInit(&record, 3);
    TSYieldRecordSetTimeout(&record, 12);
    long got = ts_read_descriptor_paced(link->readDescriptor, buffer, size, link->yieldFunction, link->yieldCookie,
                                        link->forceYield, &record, &link->yieldPace);
    TSYieldRecordDone(&record);
    // The end of the pipe needs a second look just on the launching side, which can ask how its
    // child ended.
    if (got != -2 || !link->launched || link->childProcessId <= 0)
        return got;
    // The end of the pipe: wait (briefly) for the child's status, so a child
    // that was killed is told from one that closed its side.
    for (int i = 0; i < 200; ++i) {
        // Waits up to 200 rounds of half a millisecond, about a tenth of a second. A child killed
        // by a signal turns the end into -1; a normal exit, an unknown status or a child still
        // running leaves it at -2.
        int status = 0;
        if (childEnded(link->registry, link->childProcessId, &status))
            return (status >= 0 && WIFSIGNALED(status)) ? -1 : -2;
        ::usleep(500);
    }
    return -2;
}

int ts_pipes_link_write_message(ts_pipes_link* link, std::uint64_t code, std::uint64_t argument) {
    if (link == nullptr)
        return 0;
    // With a message pipe both values are cut to 32 bits, and any code can be sent.
    if (link->messageWriteDescriptor >= 0)
        return ts_write_int_pair(link->messageWriteDescriptor, std::uint32_t(code), std::uint32_t(argument));
    const pid_t peer =
        link->childProcessId > 0 ? link->childProcessId : (link->parentProcessId > 0 ? link->parentProcessId : 0);
    // A signal cannot carry an argument, so a message that has one is refused and not sent without
    // it.
    if (peer == 0 || argument != 0)
        return 0;
    // Codes 1, 2 and 3 become SIGTERM, SIGINT and SIGABRT. Any other code cannot be expressed and
    // gives 0.
    const int signal = code == 1 ? SIGTERM : code == 2 ? SIGINT : code == 3 ? SIGABRT : 0;
    if (signal == 0)
        return 0;
    return ::kill(peer, signal) == 0 ? 1 : 0;
}

int ts_pipes_link_read_message(ts_pipes_link* link, std::uint64_t* code, std::uint64_t* argument) {
    if (link == nullptr)
        return 0;
    if (ts_pipes_is_signal_link(link))
        return ts_pipes_take_pending_message(code, argument);
    // Asked first so that the read below does not wait for a message that has not come. A link
    // without a message pipe ends here too, since the answer is then -1.
    if (pollNow(link->messageReadDescriptor) != 1)
        return 0;
    return ts_read_int_pair(link->messageReadDescriptor, code, argument);
}

int ts_pipes_link_has_message(ts_pipes_link* link) {
    if (link == nullptr)
        return -1;
    // Messages sent as signals are noted outside the link, so there is no descriptor to poll.
    if (ts_pipes_is_signal_link(link))
        return ts_pipes_message_pending();
    return pollNow(link->messageReadDescriptor);
}

int ts_pipes_link_has_data(ts_pipes_link* link) {
    if (link == nullptr)
        return -1;
    // On the launched side, before the handshake, the pipe is not asked and the answer is 1. Once
    // the handshake has begun, or on the launching side, the pipe itself decides.
    if (link->handshakeState != 0 || link->launched)
        return pollNow(link->readDescriptor);
    return 1;
}

void ts_pipes_link_set_message_handler(ts_pipes_link* link, TSMessageHandler handler, void* cookie) {
    if (link == nullptr)
        return;
    // The handler of the signal link is kept with the signal code, not in this record, so the
    // fields below stay unused for it.
    if (ts_pipes_is_signal_link(link)) {
        ts_pipes_set_signal_link_handler(handler, cookie);
        return;
    }
    {
        TSPipesRegistryHold hold;
        // The count follows the step between none and some: setting the first handler adds one,
        // removing it takes one away, and replacing one handler by another changes nothing.
        if (link->launched) {
            if (link->messageHandler == nullptr && handler != nullptr)
                ts_pipes_count_taker(1);
            else if (link->messageHandler != nullptr && handler == nullptr)
                ts_pipes_count_taker(-1);
        }
        // Handler and cookie change under one hold, so a reader that takes the hold never sees a
        // new handler with an old cookie.
        link->messageHandler = handler;
        link->messageCookie = cookie;
    }
    if (link->messageReadDescriptor < 0)
        return;
    // Messages on the message pipe reach the handler through the SIGIO
    // dispatcher, and only while someone handles SIGIO: its default action
    // would end the process.
    if (handler != nullptr && sigioHandled()) {
        // SIGIO is switched on after the watch was accepted, so a signal finds the descriptor
        // already registered.
        if (ts_watch_descriptor(link, &readWatchedMessage, handler, cookie, link->messageReadDescriptor, -1) == 1) {
            link->watched = 1;
            (void)ts_enable_sigio(link->messageReadDescriptor, -1);
        }
    } else if (link->watched) {
        (void)ts_disable_sigio(link->messageReadDescriptor);
        (void)ts_unwatch_descriptor(link);
        // Cleared so that a second removal, such as the one ts_pipes_link_close makes, does not
        // undo the watch twice.
        link->watched = 0;
    }
}

void ts_pipes_link_message_handler(ts_pipes_link* link, TSMessageHandler* handler, void** cookie) {
    if (link == nullptr)
        return;
    if (ts_pipes_is_signal_link(link)) {
        ts_pipes_signal_link_handler(handler, cookie);
        return;
    }
    // Both values are copied under the hold and so belong together. Either output pointer may be
    // null.
    TSPipesRegistryHold hold;
    if (handler != nullptr)
        *handler = link->messageHandler;
    if (cookie != nullptr)
        *cookie = link->messageCookie;
}

// Returns 1 when connected, 0 on failure and -2 when interrupted. The state is 0 before the start,
// 1 when done, -1 after a failure and 2 while a wait can be resumed; a finished or failed state is
// answered without touching the pipes.
int ts_pipes_link_handshake(ts_pipes_link* link) {
    if (link == nullptr)
        return 0;
    if (link->handshakeState == -1)
        return 0;
    if (link->handshakeState == 1)
        return 1;
    const bool resumed = link->handshakeState == 2;
    // Set to failed in advance, so each early return below leaves the right state. Success and
    // interruption overwrite it.
    link->handshakeState = -1;
    // A resumed handshake skips this write; a second "Y" would reach the peer as data.
    if (!resumed && ts_pipes_link_write(link, "Y", 1) != 1)
        return 0;
    for (;;) {
        char byte = 0;
        // One byte at a time, so nothing that follows the peer's "Y" is taken from the pipe here.
        long got = ts_pipes_link_read(link, &byte, 1);
        if (got == 0) {
            // The yield function backed out: "Y" is out, the wait may resume.
            link->handshakeState = 2;
            return -2;
        }
        if (got < 0)
            return 0;
        // Other bytes are dropped and the wait goes on: of "hi" followed by "Y", the first two are
        // skipped and the third connects.
        if (byte == 'Y') {
            link->handshakeState = 1;
            return 1;
        }
    }
}

}  // extern "C"
