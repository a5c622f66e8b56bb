#include "EntryPoint.h"

#include "ApiRequests.h"
#include "CloudClient.h"
#include "Console.h"
#include "EvaluationProgram.h"
#include "KernelDiscovery.h"
#include "KernelLauncher.h"
#include "KernelState.h"
#include "Options.h"
#include "PoolClient.h"
#include "RequestKinds.h"
#include "RunSignals.h"
#include "ScriptArguments.h"
#include "Settings.h"
#include "StandardOutput.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <stdio_ext.h>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <unistd.h>

namespace {
using Strings = std::vector<std::string>;

bool isSet(const char* name) { return !settingValue(name).empty(); }
bool isFlag(const char* name) { return settingValue(name) == "-"; }

void appendAllButFirst(Strings& to, const Strings& from) {
    if (from.size() > 1) to.insert(to.end(), from.begin() + 1, from.end());
}

// A request's result as an exit status: -1 (a failure of the request
// itself) becomes 255.
int exitCode(int result) { return result & 0xff; }

int noKernelFound() {
    printKernelLocationHelp();
    std::cerr << std::endl;
    return 255;
}

void prepareProcess() {
    // One malloc arena for the whole process. By default each thread's first
    // allocation maps an arena of its own (a 64 MiB reservation, trimmed
    // with munmap calls that interrupt every other CPU), and the link
    // library starts half a dozen threads that allocate little; the front
    // end's threads never allocate much at the same time.
    (void)mallopt(M_ARENA_MAX, 1);
    // Ctrl-C, SIGTERM, SIGHUP and the other signals that would end the
    // program end the run (temporary files removed, terminal restored);
    // once a kernel of ours has started, SIGINT is the kernel's and the
    // others stop it with all it started first. The kernel and what it
    // leaves are reaped as they end.
    installRunSignalHandlers();
    recordStartTime();
}

// Reads a notebook or code text: the "file" setting's content when given,
// else the setting itself. False after readCodeFile's message.
bool requestText(const char* setting, std::string& text) {
    if (isSet("file")) {
        text = settingValue("file");
        return readCodeFile(settingValue("file"), text, kCodeFileScript);
    }
    text = settingValue(setting);
    return true;
}

// "korvanescript -version" and nothing else: what the start-up and the
// option parsing would leave for this request is the banner and the profile
// clean-up, so neither the option tables nor the run's signal handling are
// set up for it. A file named "-version" holding a "#!" line makes the word
// a script, as for every run; that run, and any other spelling or company
// of -version, takes the full path.
bool printedVersionAlone(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "-version") != 0) return false;
    Strings arguments(argv, argv + argc), scriptCommandLine;
    prepareScriptArguments(arguments, scriptCommandLine);
    if (arguments.size() != 2 || arguments[1] != "-version" || !scriptCommandLine.empty()) return false;
    (void)purgeOutOfDateProfiles();
    std::cout << kVersionBanner << '\n';
    return true;
}
}  // namespace

int korvaneMain(int argc, char** argv) {
    if (printedVersionAlone(argc, argv)) return 0;
    prepareProcess();
    Strings arguments(argv, argv + argc);
    Strings scriptCommandLine, extraArguments, signatureTypes;
    std::srand(static_cast<unsigned>(static_cast<std::uint32_t>(getpid()) * static_cast<std::uint32_t>(std::time(nullptr))));

    prepareScriptArguments(arguments, scriptCommandLine);
    if (parseOptions(arguments, extraArguments, signatureTypes) != 0) return 255;
    // Everything passed on from here (script arguments for the kernel or the
    // cloud, kernel command lines, debug output) goes without passwords and
    // permissions keys.
    arguments = argumentsWithoutPasswords(arguments);

    if (isSet("help")) return 0;
    if (isSet("configure") || isSet("listdravservers") || isSet("showkernels")) return 0;
    if (isSet("version")) {
        std::cout << kVersionBanner << '\n';
        if (isSet("debug")) std::cout << "Creation ID: " << kCreationId << '\n';
        std::cout.flush();
    }
    CloudConnection connection;
    if (isFlag("disconnect")) {
        if (isFlag("verbose")) std::cerr << "Removing connection data." << std::endl;
        connection.accessToken.clear();
        connection.tokenSecret.clear();
        // The save prints its own message when it fails.
        return saveCloudConnection(connection, settingValue("cloud")) == 0 ? 0 : 255;
    }
    if (isFlag("authenticate")) {
        if (authenticateWithCloud(connection) != 0) return 255;
        std::cerr << "Success. Saving connection data." << std::endl;
        // A login that cannot be saved (the save said why) still serves the
        // request that follows it in this run; alone, it did not do its job.
        const bool requestFollows = isSet("notebook") || isSet("template") || isSet("code") || isSet("api") ||
                                    isSet("deployedapi") || isSet("function") || isSet("file");
        if (saveCloudConnection(connection, settingValue("cloud")) != 0 && !requestFollows) return 255;
    }
    if (isSet("notebook") || isSet("template")) {
        std::string notebook;
        if (!requestText("notebook", notebook)) return 255;
        settingValue("source") = "notebook";
        appendAllButFirst(extraArguments, scriptCommandLine);
        if (extraArguments.empty()) return exitCode(evaluateRequest(notebook, arguments));
        return exitCode(runNotebookGeneration(arguments, extraArguments));
    }
    if (isSet("code")) {
        std::string code;
        if (!requestText("code", code)) return 255;
        if (isFlag("verbose")) std::cerr << "Performing '-code' parsing. KorvaneLanguage->" << code << std::endl;
        settingValue("source") = "code";
        return exitCode(evaluateRequest(code, arguments));
    }
    if (isSet("api")) {
        appendAllButFirst(extraArguments, scriptCommandLine);
        return exitCode(runApiRequest(arguments, extraArguments));
    }
    if (isSet("deployedapi")) {
        extraArguments.insert(extraArguments.end(), scriptCommandLine.begin(), scriptCommandLine.end());
        return exitCode(runDeployedApiRequest(extraArguments));
    }
    if (isSet("function")) {
        appendAllButFirst(extraArguments, scriptCommandLine);
        return exitCode(runFunctionRequest(arguments, extraArguments, signatureTypes));
    }
    if (isSet("file")) {
        if (settingValue("#!").empty()) {
            scriptCommandLine.push_back(settingValue("file"));
            scriptCommandLine.insert(scriptCommandLine.end(), extraArguments.begin(), extraArguments.end());
        }
        if (isFlag("verbose")) std::cerr << "Performing '-file' parsing. File->" << settingValue("file") << std::endl;
        return exitCode(runFileRequest(scriptCommandLine));
    }
    if (isFlag("authenticate") || isSet("version")) return 0;
    if (isSet("script")) {
        if (isFlag("verbose")) std::cerr << "Passing to korvane kernel, -script found" << std::endl;
        arguments.push_back("--");
        arguments.insert(arguments.end(), scriptCommandLine.begin(), scriptCommandLine.end());
        std::string kernel = locateKernel(false);
        if (kernel.empty()) return noKernelFound();
        return exitCode(launchKernel(arguments, kernel, true, false));
    }
    if (isSet("cloud") || isSet("local")) {
        std::cerr << "Combination of options is not valid." << std::endl;
        return 0;
    }
    if (isFlag("verbose")) std::cerr << "Passing to korvane kernel" << std::endl;
    if (isSet("dravserver")) {
        TSLINK link = connectToPoolServer(isSet("verbose") ? 2 : 0);
        if (!link) return 255;
        return runConsole(link) == 0 ? 0 : 255;
    }
    std::string kernel = locateKernel(false);
    if (kernel.empty()) return noKernelFound();
    return exitCode(launchKernel(arguments, kernel, true, true));
}

int finishStandardOutput(int result) {
    // What went through stdio's own stream (the console's line editor
    // writes there) is checked as it is closed; every other write was
    // checked as it was made.
    std::cout.flush();
    const bool pending = __fpending(stdout) != 0;
    const bool failedEarlier = std::ferror(stdout) != 0;
    errno = 0;
    const bool closeFailed = std::fclose(stdout) != 0;
    const int err = errno;
    // A descriptor closed by someone else is no failure when nothing was
    // written to it.
    if (failedEarlier || (closeFailed && (pending || err != EBADF))) reportStandardOutputLost(closeFailed ? err : 0);
    if (!standardOutputLost()) return result;
    return result == 0 ? 255 : result;
}
