#pragma once
// The evaluation program: one kernel-language text that assigns a request's
// settings to variables of "KorvaneScript`Private`", loads the kernel's
// script-support package and calls its entry point. Every request kind ends
// here; the program then goes to a local or pool kernel, or to the cloud.
//
// The text is built by a pure function (settings in, text out) so that its
// exact form can be checked without a kernel; `evaluateRequest` adds the
// parts that need the machine (temporary files, piped input) and runs it.
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

using EvaluationSettings = std::map<std::string, std::string>;

// What a run adds to the settings once it has made its temporary files.
struct EvaluationRunValues {
    // Cloud run: the text piped to standard input. Local or pool run: the
    // path of the temporary file that holds it ("" when none could be made).
    std::string standardInput;
    // Canonical path of the code file, "" when there is none.
    std::string inputFileName;
    // Local or pool run: the file the kernel writes printed output into.
    std::string stdoutBuffer;
};

// The entry-point call that ends every program.
extern const char* const kScriptExecuteCall;

// "timeout" setting as seconds: a base-10 integer fitting 32 signed bits,
// leading blanks and a sign accepted, trailing characters ignored. Absent,
// unreadable, out-of-range and negative texts give 0 (no time-out).
int readEvaluationTimeout(const std::string& text);

// 2 for "All", 1 for "True", 0 otherwise.
int printModeNumber(const std::string& print);

// 2 for the source "file", 3 for "function", 1 otherwise.
int evaluationTypeNumber(const std::string& source);

// Wraps `code` in place for the notebook and user-interface requests (the
// "nbargs", "source", "ui", "notebook", "function", "window" and
// "menutheme" settings) and puts the version-12 check in front when "ui"
// or "notebook" is given.
void wrapRequestCode(std::string& code, const EvaluationSettings& settings);

// The whole program for the settings (read with find: absent keys count as
// empty). `code` is wrapped and packed in place and every script argument
// packed in place, so large texts are never copied twice. A local or pool
// run (no "cloud" setting) gets the version guard around the program; a
// cloud run gets the body of the cloud post: "evaluations=" + program.
std::string buildEvaluationProgram(std::string& code, std::vector<std::string>& scriptArguments,
                                   const EvaluationSettings& settings,
                                   const EvaluationRunValues& run);

// Prints a non-empty cloud evaluation answer as a cloud run does (the
// result on `out` when "Success" is "True", the failure and its messages on
// `err` when "False", the raw answer, such as "$TimedOut", otherwise; with
// `verbose` the raw answer first) and returns the "ExitCode" entry, 0 when
// it is absent or unreadable.
int reportCloudAnswer(const std::string& answer, bool verbose, std::ostream& out, std::ostream& err);

// Builds the program for the current SettingsMap and evaluates it; returns
// the evaluation's exit code, or -1 for a failure of this step (the entry
// point turns -1 into 255). `code` and `scriptArguments` are consumed.
int evaluateRequest(std::string& code, std::vector<std::string>& scriptArguments);

// Test seam: when set, a finished program (evaluation or API call) is handed
// here with its reporting level and time-out instead of being evaluated, and
// its result becomes the request's result. A cloud body is handed over
// before any login. Never set by the program itself.
using ProgramInterceptor = std::function<int(const std::string& program, int mode, int timeout)>;
void setProgramInterceptor(ProgramInterceptor interceptor);

// `runKernelSession`(program, mode, timeout), or the interceptor when set.
int runProgramInKernel(std::string& program, int mode, int timeout);
