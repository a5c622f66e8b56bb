#include "KernelLauncher.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "KernelDiscovery.h"
#include "KernelState.h"
#include "RunSignals.h"
#include "Settings.h"

extern char** environ;

namespace {

const char* const kDownloadAddress = "https://www.korvane.example/products/engine/free";

void removeDoubleQuotes(std::string& s) { std::erase(s, '"'); }

// Writes a message about a failed start (also in a forked child: only
// async-signal-safe calls).
void childError(const char* prefix, int err) {
    const char* text = strerrordesc_np(err);
    if (!text) text = "Unknown error";
    auto put = [](const char* s) {
        size_t n = std::strlen(s);
        while (n > 0) {
            ssize_t w = ::write(2, s, n);
            if (w <= 0) return;
            s += w;
            n -= static_cast<size_t>(w);
        }
    };
    put(prefix);
    put(": ");
    put(text);
    put("\n");
}

}  // namespace

std::vector<std::string> kernelCommandWords(const std::vector<std::string>& arguments,
                                            const std::string& kernelPath, bool foreground) {
    std::vector<std::string> words{kernelPath};
    if (foreground) words.push_back("-klbanner");
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string word = arguments[i];
        // The -runfirst code of a detached session was once wrapped in
        // single quotes for a shell; started without one, the kernel must
        // get the code itself. In the foreground every word is the user's.
        if (!foreground && i > 1 && arguments[i - 1] == "-runfirst" && word.size() >= 2 && word.front() == '\'' &&
            word.back() == '\'')
            word = word.substr(1, word.size() - 2);
        words.push_back(std::move(word));
    }
    return words;
}

std::string shellQuotedCommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) line += ' ';
        const std::string& w = words[i];
        bool plain = !w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                       "0123456789_@%+=:,./-") == std::string::npos;
        if (plain) {
            line += w;
            continue;
        }
        line += '\'';
        for (char c : w) {
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += '\'';
    }
    return line;
}

void printKernelLocationHelp() {
    std::fprintf(stderr,
                 "\n"
                 "A KorvaneKernel location could not be determined.\n"
                 "\n"
                 "Use -configure to set KORVANESCRIPT_KERNELPATH.\n"
                 "Alternatively, export KorvaneKernel=/yourpath/KorvaneKernel.\n"
                 "\n"
                 "If you have no Korvane product currently installed,\n"
                 " the free Korvane Engine for developers can be downloaded\n"
                 " at %s.\n",
                 kDownloadAddress);
    std::fflush(stderr);
}

void printKernelExitMessage(int status, bool engineEdition) {
    const char* who = engineEdition ? "The Korvane Engine" : "The product";
    if (status == 2)
        std::fprintf(stderr, "%s exited because an attempt to start the kernel via DRAV failed.\n", who);
    else if (status == 3)
        std::fprintf(stderr, "%s exited because of an interrupt.\n", who);
    std::fflush(stderr);
}

int detectProductEdition(const std::string& kernelPath) {
    std::string path = kernelPath;
    for (char& c : path)
        if (c == '\\') c = '/';
    removeDoubleQuotes(path);
    for (int cut = 0; cut < 2; ++cut) {
        size_t slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    std::string info = path + "/Configuration/Licensing/ProductInfo.txt";
    std::string text;
    if (::access(info.c_str(), R_OK) == 0) {
        std::ifstream in(info, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (text.find("Engine") != std::string::npos) return 1;
    if (text.find("KorvaneDesktop") != std::string::npos) return 2;
    if (text.find("Ostrandelle") != std::string::npos) return 3;
    return 0;
}

int launchKernel(std::vector<std::string> arguments, const std::string& kernelPath, bool wait,
                 bool exitMessages) {
    std::string path = kernelPath.empty() ? locateKernel(false) : kernelPath;
    removeDoubleQuotes(path);
    if (path.empty()) {
        std::fprintf(stderr, "KorvaneKernel not found.\n");
        printKernelLocationHelp();
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
        return -1;
    }
    std::vector<std::string> words = kernelCommandWords(arguments, path, wait);
    if (debugOutput.load()) {
        std::fprintf(stderr, "(debug) Kernel command line: %s\n", shellQuotedCommandLine(words).substr(0, 500).c_str());
        std::fflush(stderr);
    }
    // Everything the child needs is prepared before it starts: a forked
    // child only calls execv, write and _exit.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // What this program has printed so far comes before the kernel's output.
    std::cout.flush();
    std::fflush(nullptr);
    int result = 0;
    // No signal may end the run between starting the kernel and recording
    // it: the kernel would run on without it.
    std::optional<RunEndHeld> held(std::in_place);
    // The kernel is stopped by us with all it started: what its processes
    // leave behind when their parent ends (a start script's kernel, a
    // double fork, a job in a session of its own) comes back to us rather
    // than to init.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!kernelLaunchBegins()) {
        // Nothing would see the kernel's end: it is not started.
        const int err = errno;
        held.reset();
        std::fprintf(stderr, "Unable to start the kernel: no thread could be started to watch it: %s.\n",
                     std::strerror(err));
        std::fflush(stderr);
        return wait ? 255 : -1;
    }
    pid_t pid = -1;
    int execError = 0;
    // The kernel starts with the signal dispositions and mask this program
    // started with: neither our handlers nor the link library's reach it,
    // and what came ignored (a hang-up under nohup) stays ignored.
    sigset_t ignored, toDefault, mask;
    startSignalDispositions(ignored, toDefault, mask);
    bool spawnGivesThem = true;
    for (int sig = 1; sig < NSIG && spawnGivesThem; ++sig) {
        struct sigaction now {};
        if (sigismember(&ignored, sig) == 1 && ::sigaction(sig, nullptr, &now) == 0)
            spawnGivesThem = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
    }
    if (!spawnGivesThem) {
        // A signal that came ignored is handled now (the link library's
        // dispatcher on SIGHUP): only a child that sets it up itself can
        // ignore it again.
        // Every signal is blocked across the fork: a handler of ours must
        // never run in the child, which sets the dispositions and then the
        // mask of the start.
        sigset_t all, before;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, &before);
        pid = ::fork();
        if (pid != 0) (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (pid == 0) {
            resetRunSignalsInChild();
            ::execv(argv[0], argv.data());
            int err = errno;
            childError("exec", err);
            ::_exit(err == ENOENT ? 127 : 126);
        }
    } else {
        // Otherwise the kernel is spawned: a fork would copy the page tables
        // of this process (the link library's threads and mappings are up by
        // now), and every page either side wrote afterwards would fault.
        // What is ignored now but did not come ignored goes back to the
        // default with everything else.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setsigdefault(&attributes, &toDefault);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        execError = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (execError == EAGAIN || execError == ENOMEM) {
            // The process could not be made: as a failed fork.
            errno = execError;
            execError = 0;
            pid = -1;
        } else if (execError != 0) {
            // The program could not be started in the child, which ended
            // (and was collected) with the status a failed exec gives.
            childError("exec", execError);
            pid = 0;
        }
    }
    if (pid <= 0) passSignalsToKernel(0);  // none started: children are reaped again
    if (pid < 0) {
        held.reset();
        std::perror("fork");
        if (!wait) return -1;
        result = 255;
    } else if (pid == 0) {
        const int status = execError == ENOENT ? 127 : 126;
        held.reset();
        if (!wait) {
            // The session sees a kernel that ended at once.
            recordKernel(0);
            recordKernelStatus(status);
            return 0;
        }
        result = status;
    } else {
        // Reaped by the run's signal thread, which records its status.
        passSignalsToKernel(pid);
        held.reset();
        if (!wait) return 0;
        (void)waitForKernelStatus(std::nullopt);
        // When the run ends, all of it ends: what the kernel left running.
        stopKernelAndWhatItStarted();
        result = kernelExitStatus.load();
    }
    if (debugOutput.load()) {
        std::fprintf(stderr, "(debug) Kernel exit code: %d\n", result);
        std::fflush(stderr);
    }
    if (result != 0 && exitMessages) printKernelExitMessage(result, detectProductEdition(path) == 1);
    return result;
}
