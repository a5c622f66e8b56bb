/*
 * Turns each kind of request into one code text and hands it to `evaluateRequest`. Text comes from
 * a setting or from a file; files go through `readCodeFile`, which tries the local file first and
 * may then download. Arguments of the form file=X or url=X are replaced by contents before they
 * are packed into the code. The run functions share the settings: they read their input there and
 * set "source" once the code is ready, just before evaluation. A file that cannot be read ends the
 * request with -1 before that.
 */
#include "RequestKinds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "CloudClient.h"
#include "EvaluationProgram.h"
#include "PackForKernel.h"
#include "Settings.h"

namespace {

// Reads a local file whole; false when it cannot be opened or read, or is
// a folder.
bool readLocalFile(const std::string& path, std::string& out) {
    // Opening a folder read-only succeeds, so folders are refused by the fstat below. That check
    // uses the descriptor, not the path, and so speaks of the very file that is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string text;
    // The size only saves reallocations. A pipe or a /proc file reports no useful size, so the
    // loop reads until `read` returns 0 whatever was reserved.
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // A read interrupted by a signal (EINTR) matches no branch and is simply tried again.
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    // `out` is written only here, so a failed read leaves the caller's text as it was.
    out = std::move(text);
    return true;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

void applyScriptFileRules(std::string& text) {
    const std::size_t newline = text.find('\n');
    const bool shebang = text.compare(0, 2, "#!") == 0;
    if (shebang) {
        // The newline position was taken before this erase and is not used after it. With no line
        // break the whole text is the "#!" line, and nothing remains.
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    } else if (newline == std::string::npos) {
        // This break survives only where the text is empty or all blanks: "" becomes "\n", while
        // "1+1" becomes "1+1\n" and is trimmed back to "1+1" below.
        text += '\n';
    }
    // A text without the "#!" line already has its first line and line
    // break in place; only a missing break had to be added.
    const std::size_t last = text.find_last_not_of(" \t\n\r");
    if (last != std::string::npos)
        text.erase(last + 1);
}

bool isDownloadableName(const std::string& name) {
    return startsWithNoCase(name, "http://") || startsWithNoCase(name, "https://") ||
           isUuidText(name);
}

bool readCodeFile(const std::string& path, std::string& out, int mode) {
    bool found = readLocalFile(path, out);
    // Only an address or a cloud object id is fetched: a missing local name
    // must never turn into a request to whatever host it happens to spell.
    // The download refuses error pages, so one is never taken as code.
    if (!found && mode != kCodeFilePlain && isDownloadableName(path)) {
        // `out` serves both ways: it carries the address into the download and is taken as the
        // contents when the result is 0. On failure it may still hold the address, which the clear
        // below removes.
        out = path;
        found = downloadCloudFile(out) == 0;
    }
    if (found) {
        if (mode == kCodeFileScript)
            applyScriptFileRules(out);
        return true;
    }
    std::cerr << "Failed to open file at path: " << path << '\n';
    out.clear();
    return false;
}

bool expandFileArgument(std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return true;
    // The whole key must match, so "files=a" and "=a" stay as they are, and that counts as
    // success. The replacement is made once: contents that themselves begin with "file=" are not
    // expanded again.
    if (text.compare(0, eq, "file") != 0 && text.compare(0, eq, "url") != 0)
        return true;
    // The path is copied out because `text` is about to become the output, and the reader still
    // needs the path for its message.
    std::string path = text.substr(eq + 1);
    if (path.empty()) {
        text.clear();
        return true;
    }
    return readCodeFile(path, text, kCodeFileArgument);
}

// Pairs are appended in argument order, and repeated keys are all kept. When a value cannot be
// read, the pairs collected before it stay in `pairs`.
bool collectNamedValues(const std::vector<std::string>& arguments,
                        std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const std::string& argument : arguments) {
        const std::size_t eq = argument.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = argument.substr(eq + 1);
        if (!expandFileArgument(value))
            return false;
        pairs.emplace_back(argument.substr(0, eq), std::move(value));
    }
    return true;
}

std::string functionRequestCode(const std::string& functionText,
                                std::vector<std::string>& arguments,
                                const std::vector<std::string>& signatureTypes) {
    std::string code = functionText;
    code += '[';
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i)
            code += ',';
        // The number of arguments decides how many Interpreter calls are written: two arguments
        // with the one type "Integer" give Integer and String, and no arguments give "f[]"
        // whatever the types.
        std::string type = i < signatureTypes.size() ? signatureTypes[i] : "String";
        code += "Interpreter[";
        code += packForKernel(type);
        code += "][";
        code += packForKernel(arguments[i]);
        code += ']';
    }
    code += ']';
    return code;
}

std::string notebookGenerationCode(const std::string& templateName,
                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string name = templateName;
    std::string code = "KorvaneScript`Private`generateNotebook[";
    code += packForKernel(name);
    code += ",<|";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i)
            code += ',';
        // `pairs` is const, so key and value are packed from local copies.
        std::string key = pairs[i].first;
        std::string value = pairs[i].second;
        code += packForKernel(key);
        code += "->";
        code += packForKernel(value);
    }
    code += "|>];";
    return code;
}

int runFileRequest(std::vector<std::string>& scriptArguments) {
    std::string code;
    if (!readCodeFile(settingValue("file"), code, kCodeFileScript))
        return -1;
    settingValue("source") = "file";
    return evaluateRequest(code, scriptArguments);
}

int runFunctionRequest(std::vector<std::string>& commandLine, std::vector<std::string>& arguments,
                       std::vector<std::string>& signatureTypes) {
    std::string functionText;
    // A function given as "-" stands for the contents of the "file" setting, but only if that
    // setting was given; otherwise "-" itself is the function text.
    if (settingGiven("file") && settingValue("function") == "-") {
        if (!readCodeFile(settingValue("file"), functionText, kCodeFileScript))
            return -1;
    } else {
        functionText = settingValue("function");
    }
    if (settingValue("verbose") == "-")
        std::cerr << "Performing '-function' parsing. Function->" << functionText << '\n';

    std::string code;
    // With "ui" the function text is evaluated alone: the arguments are neither applied nor
    // expanded, so an unreadable file=X among them does not fail the request.
    if (settingGiven("ui")) {
        code = functionText;
    } else {
        for (std::string& argument : arguments)
            if (!expandFileArgument(argument))
                return -1;
        code = functionRequestCode(functionText, arguments, signatureTypes);
    }
    settingValue("source") = "function";
    return evaluateRequest(code, commandLine);
}

int runDeployedApiRequest(std::vector<std::string>& arguments) {
    std::string apiText;
    if (settingGiven("file") && settingValue("deployedapi") == "-") {
        if (!readCodeFile(settingValue("file"), apiText, kCodeFileScript))
            return -1;
    } else {
        apiText = settingValue("deployedapi");
    }
    if (settingValue("verbose") == "-")
        std::cerr << "Performing '-deployedapi' parsing.\n";
    // Unlike a function's arguments, these are not written into the code. They go to
    // `evaluateRequest` beside it, and the code "api" becomes
    // "api[KorvaneScript`Private`makeAssoc[]]".
    std::string code = apiText;
    if (!settingGiven("ui"))
        code += "[KorvaneScript`Private`makeAssoc[]]";
    settingValue("source") = "deployedapi";
    return evaluateRequest(code, arguments);
}

int runNotebookGeneration(std::vector<std::string>& commandLine,
                          std::vector<std::string>& arguments) {
    // "template" wins over "notebook" when both are given.
    const std::string templateName =
        settingGiven("template") ? settingValue("template") : settingValue("notebook");
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!collectNamedValues(arguments, pairs))
        return -1;
    std::string code = notebookGenerationCode(templateName, pairs);
    settingValue("source") = "template";
    return evaluateRequest(code, commandLine);
}
