/*
 * Turns a request's code and settings into one kernel-language program, runs it in a kernel
 * session or posts it to the cloud, and gives an exit status, with -1 for a failed cloud run.
 * evaluateRequest gathers the run's values; buildEvaluationProgram wraps and packs the code and
 * assigns everything to private symbols, which the call in kScriptExecuteCall then reads. An
 * interceptor, when set, receives the program in place of both routes. Large texts are emptied
 * once they have been used, so a caller must not expect its code string back.
 */
#include "EvaluationProgram.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <utility>

#include "CloudBase.h"
#include "CloudClient.h"
#include "Configuration.h"
#include "KernelSession.h"
#include "KernelState.h"
#include "PackForKernel.h"
#include "PipedInput.h"
#include "Settings.h"
#include "TemporaryFiles.h"

namespace {

constexpr const char* kPrivate = "KorvaneScript`Private`";
// Opens an If whose last argument is the whole program, so buildEvaluationProgram must add the
// closing "]" after the execute call. The cloud body does not use this head and gets no bracket.
constexpr const char* kVersionGuardHead =
    "If[$VersionNumber < 11.0, KorvaneScript::Version = \"Requires version 11.0 or above\"; "
    "Message[KorvaneScript::Version];\"\", ";

// An absent key and an empty value look the same to callers. Unlike operator[], this adds nothing
// to the map, and the static string keeps the returned reference valid when the key is absent.
const std::string& lookup(const EvaluationSettings& settings, const char* key) {
    static const std::string empty;
    auto it = settings.find(key);
    return it == settings.end() ? empty : it->second;
}

bool given(const EvaluationSettings& settings, const char* key) {
    return !lookup(settings, key).empty();
}

// A packed copy of `text` (the original is kept).
std::string packed(std::string text) {
    packForKernel(text);
    return text;
}

// The slot is built on first use, so it exists even when an interceptor is set during static
// initialisation.
ProgramInterceptor& interceptorSlot() {
    static ProgramInterceptor slot;
    return slot;
}

// A signed base-10 integer at the start of `text` (after blanks), with
// trailing characters ignored; false when there is none or it overflows.
bool readLeadingInt32(const std::string& text, std::int32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && text[i] == '+') {
        ++i;  // from_chars takes "-" but not "+"
        // Without this test "+-5" would be read as -5, since from_chars would see only the "-5".
        if (i < text.size() && text[i] == '-')
            return false;
    }
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    // Parsing stops at the first character that is not a digit, so " +42abc" gives 42. On overflow
    // ec is set and value keeps what it held.
    auto [ptr, ec] = std::from_chars(first, last, value, 10);
    return ec == std::errc() && ptr != first;
}

// Cloud evaluation of a finished body; prints the answer as the cloud run
// prints it and gives the exit code.
int runCloudEvaluation(std::string& body, int timeout, bool verbose) {
    const std::string cloudSetting = settingValue("cloud");
    std::string base = resolveCloudBase(cloudSetting);
    if (verbose) {
        std::cerr << "Cloud Base->" << base << '\n';
        if (timeout != 0)
            std::cerr << "Timeout->" << timeout << '\n';
    }

    CloudConnection connection;
    // A negative result means no stored connection could be used, so the login is done now and its
    // connection serves the post below.
    if (loadRunCloudConnection(connection, cloudSetting) < 0) {
        // authenticateWithCloud has already said why it failed.
        if (authenticateWithCloud(connection) != 0)
            return -1;
        // A credentials file that cannot be written was reported; the
        // login itself holds for this run.
        (void)saveCloudConnection(connection, cloudSetting);
    }

    std::string answer =
        postCloudEvaluation(connection, base, body, static_cast<unsigned>(timeout),
                            settingValue("noverifypeer"));
    // The body belongs to the caller and can be large; it is released once posted, before the
    // answer is parsed.
    body.clear();
    body.shrink_to_fit();

    // No handle or a failed transfer (reported by the post itself) leaves
    // the answer empty: a failure, never an exit status of 0.
    const int exitCode = answer.empty() ? -1 : reportCloudAnswer(answer, verbose, std::cout, std::cerr);
    if (debugOutput)
        printElapsedTime();
    return exitCode;
}

}  // namespace

// The symbols here must match the ones buildEvaluationProgram assigns, so a new option needs a
// change in both places. Note that "print" takes the number in printnumeric, not the setting held
// in print. FilterRules drops the options that KorvaneScriptExecute does not declare.
const char* const kScriptExecuteCall =
    "KorvaneScript`Private`KorvaneScriptExecute[KorvaneScript`Private`code,"
    "KorvaneScript`Private`scriptargs,KorvaneScript`Private`evaltype,"
    "KorvaneScript`Private`setuptype,KorvaneScript`Private`version,"
    "FilterRules[{TimeConstraint->KorvaneScript`Private`timeout,"
    "\"source\"->KorvaneScript`Private`source,"
    "\"cloudevaluation\"->KorvaneScript`Private`cloudevaluation,"
    "\"verbose\"->KorvaneScript`Private`verbose,"
    "\"timedout\"->KorvaneScript`Private`timedout,"
    "\"charset\"->KorvaneScript`Private`charset,"
    "\"format\"->KorvaneScript`Private`format,"
    "\"formatoptions\"->KorvaneScript`Private`formatoptions,"
    "\"print\"->KorvaneScript`Private`printnumeric,"
    "\"stdoutbuffer\"->KorvaneScript`Private`stdoutbuffer,"
    "\"line\"->KorvaneScript`Private`line,"
    "\"inputfilename\"->KorvaneScript`Private`inputfilename},"
    "Options[KorvaneScript`Private`KorvaneScriptExecute]]]";

// Success "True" prints the result and "False" reports the messages and returns -1. With any other
// value the raw answer is printed, unless verbose has already printed it. Outside the "False" case
// the status is the answer's ExitCode, or 0 when that holds no readable number.
int reportCloudAnswer(const std::string& answer, bool verbose, std::ostream& out, std::ostream& err) {
    std::map<std::string, std::string> entries;
    parseCloudEvaluationResponse(entries, answer);
    if (verbose)
        out << answer << '\n';
    // This reference survives the later lookups, because inserting into a std::map does not move
    // its entries.
    const std::string& success = entries["Success"];
    if (success == "True") {
        out << entries["Result"];
    } else if (success == "False") {
        err << "Unable to evaluate expression.\n";
        if (!entries["MessagesText"].empty())
            err << "MessagesText:" << entries["MessagesText"] << '\n';
        // The cloud could not evaluate the code: a failure, whatever else
        // the answer holds.
        out.flush();
        return -1;
    } else if (!verbose) {
        out << answer << '\n';
    }
    out.flush();
    std::int32_t code = 0;
    if (readLeadingInt32(entries["ExitCode"], code))
        return code;
    return 0;
}

// "30" gives 30 and "2.5" gives 2; empty text, a negative number or one past the 32-bit range
// gives 0.
int readEvaluationTimeout(const std::string& text) {
    std::int32_t value = 0;
    if (!readLeadingInt32(text, value) || value < 0)
        return 0;
    return value;
}

int printModeNumber(const std::string& print) {
    if (print == "All")
        return 2;
    if (print == "True")
        return 1;
    return 0;
}

// Anything but "file" and "function", such as "code" or "notebook", counts as type 1.
int evaluationTypeNumber(const std::string& source) {
    if (source == "file")
        return 2;
    if (source == "function")
        return 3;
    return 1;
}

// Must run before the code is packed, since it puts kernel calls around the code as source text.
// With ui and function set, code f becomes KorvaneScript`Private`makeFunctionUI[f], followed
// inside the bracket by the window and menutheme settings as they stand; no comma is added here.
void wrapRequestCode(std::string& code, const EvaluationSettings& settings) {
    const bool ui = given(settings, "ui");
    const bool notebook = given(settings, "notebook");
    if (lookup(settings, "nbargs").empty() && lookup(settings, "source") != "template") {
        const std::string& window = lookup(settings, "window");
        const std::string& theme = lookup(settings, "menutheme");
        const char* head = nullptr;
        // The pair is tested first because either setting alone would also match a later branch.
        // With neither set, head stays null and the code is left as it is.
        if (ui && notebook) {
            // The notebook's name is a string here: it travels packed like
            // every other outside text, so a quote in it cannot end it.
            head = "openNotebook[";
            packForKernel(code);
        } else if (ui && given(settings, "function")) {
            head = "makeFunctionUI[";
        } else if (ui) {
            head = "buildNotebook[";
        } else if (notebook) {
            head = "evalNotebook[";
        }
        if (head) {
            std::string wrapped;
            // The fixed pieces come to at most 22 + 15 + 1 = 38 characters, so 64 leaves room.
            wrapped.reserve(code.size() + window.size() + theme.size() + 64);
            wrapped.append(kPrivate).append(head).append(code).append(window).append(theme).append("]");
            code = std::move(wrapped);
        }
    }
    // The version check goes in front even when nbargs or a template source has skipped the
    // wrapping above.
    if (ui || notebook) {
        code.insert(0,
                    "If[$VersionNumber<12.0, Print[\"Minimum version 12.0 required to support -ui "
                    "and -nb functionality.\"];Quit[]];");
    }
}

std::string buildEvaluationProgram(std::string& code, std::vector<std::string>& scriptArguments,
                                   const EvaluationSettings& settings,
                                   const EvaluationRunValues& run) {
    const bool cloud = given(settings, "cloud");
    const bool verbose = given(settings, "verbose");
    // 1 is a local run and 3 a cloud run; verbose adds one to either.
    const int setupType = cloud ? (verbose ? 4 : 3) : (verbose ? 2 : 1);
    const int timeout = readEvaluationTimeout(lookup(settings, "timeout"));

    wrapRequestCode(code, settings);
    packForKernel(code);

    // Builds a kernel list such as {a,b}, or {} with no arguments. The packing changes the
    // caller's strings too, so they must not be packed again.
    std::string arguments = "{";
    for (std::size_t i = 0; i < scriptArguments.size(); ++i) {
        if (i)
            arguments += ',';
        arguments += packForKernel(scriptArguments[i]);
    }
    arguments += '}';

    // The head (version guard or cloud body name) goes first so the large
    // texts are copied into the program once.
    std::string p;
    p.reserve(code.size() + arguments.size() + run.standardInput.size() * 2 + 4096);
    if (cloud)
        p.append("evaluations=");
    else
        p.append(kVersionGuardHead);
    p.append(kPrivate).append("code=").append(code);
    // The code is now in the program, so the caller's copy is released before the rest is
    // appended.
    code.clear();
    code.shrink_to_fit();
    p.append(";").append(kPrivate).append("scriptargs=").append(arguments);
    p.append(
        ";System`$ScriptInputString;Unprotect[System`$ScriptInputString];"
        "System`$ScriptInputString=");
    p.append(packed(run.standardInput));
    p.append(";Protect[System`$ScriptInputString];").append(kPrivate).append("source=\"");
    p.append(lookup(settings, "source"));
    p.append("\";").append(kPrivate).append("cloudevaluation=").append(cloud ? "True" : "False");
    p.append(";").append(kPrivate).append("verbose=").append(verbose ? "True" : "False");
    p.append(";").append(kPrivate).append("version=\"1.10.0\";");
    p.append(kPrivate).append("timeout=").append(std::to_string(timeout));
    p.append(";").append(kPrivate).append("timedout=").append(lookup(settings, "timedout"));
    p.append(";").append(kPrivate).append("charset=").append(packed(lookup(settings, "charset")));
    p.append(";").append(kPrivate).append("format=").append(packed(lookup(settings, "format")));
    p.append(";").append(kPrivate).append("formatoptions=");
    p.append(packed(lookup(settings, "formatoptions")));
    p.append(";").append(kPrivate).append("print=").append(lookup(settings, "print"));
    p.append(";").append(kPrivate).append("line=").append(lookup(settings, "linewise"));
    p.append(";").append(kPrivate).append("inputfilename=").append(packed(run.inputFileName));
    p.append(";");
    p.append(kPrivate).append("setuptype=").append(std::to_string(setupType));
    p.append(";").append(kPrivate).append("evaltype=");
    p.append(std::to_string(evaluationTypeNumber(lookup(settings, "source"))));
    p.append(";").append(kPrivate).append("printnumeric=");
    p.append(std::to_string(printModeNumber(lookup(settings, "print"))));
    p.append(";");
    // Only a local run has a buffer file to name; evaluateRequest leaves the value empty for the
    // cloud.
    if (!cloud)
        p.append(kPrivate).append("stdoutbuffer=").append(packed(run.stdoutBuffer)).append(";");
    p.append("Needs[\"KorvaneScript`\"];");
    p.append(kScriptExecuteCall);
    // Closes the If opened by the version guard.
    if (!cloud)
        p.append("]");
    return p;
}

void setProgramInterceptor(ProgramInterceptor interceptor) {
    interceptorSlot() = std::move(interceptor);
}

int runProgramInKernel(std::string& program, int mode, int timeout) {
    if (interceptorSlot())
        return interceptorSlot()(program, mode, timeout);
    // A negative timeout becomes 0 here, because the cast alone would turn -1 into 4294967295.
    return runKernelSession(program, mode, static_cast<unsigned>(timeout < 0 ? 0 : timeout));
}

int evaluateRequest(std::string& code, std::vector<std::string>& scriptArguments) {
    const bool cloud = settingGiven("cloud");
    const bool verbose = settingGiven("verbose");

    EvaluationRunValues run;
    run.inputFileName = canonicalFilePath(settingValue("file"));
    if (cloud) {
        readPipedStandardInput(run.standardInput);
    } else {
        run.standardInput = pipedStandardInputFile();
        run.stdoutBuffer = newTemporaryFilePath();
        // Also kept as a setting, so the name can be found again outside this program text.
        settingValue("stdout_buffer") = run.stdoutBuffer;
    }
    const int timeout = readEvaluationTimeout(settingValue("timeout"));

    std::string program = buildEvaluationProgram(code, scriptArguments, SettingsMap, run);
    // The piped text is inside the program now; do not hold it twice.
    run.standardInput.clear();
    run.standardInput.shrink_to_fit();

    if (!cloud)
        return runProgramInKernel(program, verbose ? 2 : 0, timeout);
    // The cloud route does not pass through runProgramInKernel, so it has to ask for the
    // interceptor itself.
    if (interceptorSlot())
        return interceptorSlot()(program, verbose ? 2 : 0, timeout);
    return runCloudEvaluation(program, timeout, verbose);
}
