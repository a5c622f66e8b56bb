#include "ScriptArguments.h"

#include "SafeFiles.h"

#include "Settings.h"

#include <boost/program_options/parsers.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool readScriptFirstLine(const std::string& path, std::string& line, std::size_t limit) {
    // Only regular files are read: opening a FIFO or a device could block or
    // have effects of its own.
    std::string head;
    if (!readRegularFile(path, head, limit, false)) {
        line.clear();
        return false;
    }
    line = head.substr(0, head.find('\n'));
    return true;
}

void prepareScriptArguments(std::vector<std::string>& arguments, std::vector<std::string>& scriptCommandLine) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string word = arguments[i];
        if (word == "-script") break;
        if (arguments[i - 1] == "-script") continue;
        std::string line;
        if (!readScriptFirstLine(word, line)) continue;
        if (line.compare(0, 2, "#!") != 0) continue;

        // A line the splitter refuses (a trailing backslash, or an escape it
        // does not know such as \q) makes this word no script: it is passed
        // over like any unreadable file, before anything is recorded for it.
        std::vector<std::string> lineWords;
        try {
            lineWords = boost::program_options::split_unix(line.substr(2), " \t", "'\"", "\\");
        } catch (const std::exception&) {
            continue;
        }
        lineWords.erase(std::remove(lineWords.begin(), lineWords.end(), std::string()), lineWords.end());
        settingValue("#!") = word;
        scriptCommandLine.insert(scriptCommandLine.end(), arguments.begin() + static_cast<long>(i), arguments.end());

        const std::string& before = arguments[i - 1];
        if (before == "-file" || before == "-f") {
            if (lineWords.size() > 1) arguments.insert(arguments.end(), lineWords.begin() + 1, lineWords.end());
        } else {
            if (lineWords.empty() || lineWords.back() != "-script") lineWords.push_back("-file");
            lineWords.push_back(word);
            arguments = lineWords;
        }
        if (std::find(arguments.begin(), arguments.end(), "-function") != arguments.end() ||
            std::find(arguments.begin(), arguments.end(), "-fun") != arguments.end())
            arguments.push_back("-args");
        break;
    }
    if (!settingValue("#!").empty()) return;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != "-script") continue;
        scriptCommandLine.insert(scriptCommandLine.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
        arguments.resize(i + 2);
        break;
    }
}
