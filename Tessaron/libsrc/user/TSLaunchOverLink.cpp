/*
 * Opens a listening link, starts a program that is told to connect to it, and hands the link back
 * to the caller. The order matters: the program is checked before there is a link to clean up, the
 * link is opened before the launch because its name goes on the child's command line, and it is
 * renamed only afterwards. Once the link is open, a launch exception or a failed rename closes it.
 * ts_launch_over_link wraps this path and turns exceptions into error numbers, and
 * TSLaunchOverLink calls that with options 0.
 */
#include "TSLaunchOverLink.h"

#include <cstring>
#include <new>
#include <optional>

#include "TSEnvironment.h"
#include "TSException.h"
#include "TSFileManager.h"
#include "TSLinkErrors.h"
#include "TSProcessManager.h"

namespace {

// Both bits must be set: options 3 executes directly, while 1 or 2 alone still goes through the
// shell.
constexpr std::uint64_t kDirectExecBits = 0x3;

// The words of a command line (quotes and escapes resolved).
TSVector<TSString> wordsOf(const TSString& text) {
    TSVector<char> buffer(text.size() + 1, '\0');
    TSVector<char*> vector(2, nullptr);
    long count = 0;
    for (;;) {
        // The vector must be larger than the word count, or the split is repeated. With three
        // words the first pass has 2 slots, the vector grows to 4, and the second pass ends the
        // loop.
        count = TSSplitCommandLine(text.c_str(), buffer.data(), vector.data(), long(vector.size()));
        if (count < long(vector.size()))
            break;
        vector.assign(std::size_t(count) + 1, nullptr);
    }
    TSVector<TSString> words;
    // The pointers lead into the local buffer, so the words are copied before it goes away.
    for (long i = 0; i < count; ++i)
        words.emplace_back(vector[std::size_t(i)]);
    return words;
}

// One word written so that the shell (and the splitter) read it back as is.
TSString quoted(const TSString& word) {
    const char* text = word.c_str();
    // Leaves room for quotes and escapes to lengthen the word. If joining still fails, code 5 is
    // thrown, which ts_launch_over_link reports as kTSErrorUnknown.
    TSVector<char> buffer(word.size() * 4 + 8, '\0');
    if (TSJoinCommandLine(buffer.data(), long(buffer.size()), 1, &text) != 0)
        TS_THROW("Unable to quote a launch word", 5, 0);
    return TSString(buffer.data());
}

// Whether an argument (not the program path) already holds the text.
bool argumentsMention(const TSVector<TSString>& words, const char* first, const char* second) {
    // The text may stand anywhere inside an argument, so "x-tessaron" counts as well.
    for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i].find(first) != TSString::npos || words[i].find(second) != TSString::npos)
            return true;
    return false;
}

}  // namespace

TSLINK TSLaunchOverLinkWithOptions(TSENV environment, const char* protocol, const char* commandLine,
                                   std::uint64_t options, int* error) {
    const TSString command(commandLine != nullptr ? commandLine : "");
    const TSString program = TSFileManager::programPathFromCommandLine(command);
    TSFileManager files;
    // A folder exists (and is then refused as no executable).
    if (program.empty() || !(files.objectExistsAtPath(program) || files.fileExistsAtPathOrInSearchPath(program)))
        TS_THROW("File does not exist", 19, 0);
    std::optional<TSString> executable = files.executableFileAtPathOrInSearchPath(program);
    if (!executable)
        TS_THROW("File is not an executable", 67, 0);

    // Writable arrays, because the opener takes char* words and string literals are const.
    char protocolOption[] = "-linkprotocol";
    char modeOption[] = "-linkmode";
    char listen[] = "listen";
    char optionsOption[] = "-linkoptions";
    char dontInteract[] = "256";
    TSString protocolText(protocol != nullptr ? protocol : "");
    char* words[] = {protocolOption, protocolText.data(), modeOption, listen, optionsOption, dontInteract};
    TSLINK link = TSOpenArgv(environment, words, words + 6, error);
    if (link == nullptr)
        return nullptr;

    try {
        // Copied now, since the link is renamed below and the child needs the name it listens
        // under.
        const TSString name(TSGetLinkName(link) != nullptr ? TSGetLinkName(link) : "");
        const TSVector<TSString> given = wordsOf(command);
        const bool marked = argumentsMention(given, "-tessaron", "-drav");
        pid_t child;
        if ((options & kDirectExecBits) == kDirectExecBits) {
            TSVector<TSString> argv = given;
            if (!marked)
                argv.emplace_back("-tessaron");
            // These words reach the program as separate arguments, so they need no quoting here,
            // unlike in the shell text below.
            for (const char* word : {"-linkprotocol", protocolText.c_str(), "-linkconnect", "-linkname", name.c_str()})
                argv.emplace_back(word);
            child = TSLaunchProgram(*executable, argv);
        } else {
            TSString text = command + (marked ? "" : " -tessaron") + " -linkprotocol " + quoted(protocolText) +
                            " -linkconnect -linkname " + quoted(name);
            child = TSLaunchProcess(text);
        }
        // Without a process manager the child runs unwatched; that is no failure.
        if (TSProcessManager* manager = TSProcessManagerOf())
            manager->watchProcess(child);
    } catch (const TSException& failure) {
        // Closed before the exception goes on, so the caller, who never received the link, has
        // nothing left to release.
        TSCloseLink(link);
        throw TSException(failure);
    }
    if (TSSetLinkName(link, command.c_str()) == nullptr) {
        TSCloseLink(link);
        if (error != nullptr)
            *error = kTSErrorMemory;
        return nullptr;
    }
    return link;
}

TSLINK ts_launch_over_link(TSENV environment, const char* protocol, const char* commandLine,
                           std::uint64_t options, int* error) {
    auto fail = [error](int number) -> TSLINK {
        if (error != nullptr)
            *error = number;
        return nullptr;
    };
    try {
        // A null result for a link that could not be opened passes straight through, with the
        // opener's own number in *error.
        return TSLaunchOverLinkWithOptions(environment, protocol, commandLine, options, error);
    } catch (const TSException& failure) {
        return fail(failure.code() == 19   ? kTSErrorNoExecutable
                    : failure.code() == 67 ? kTSErrorNotExecutable
                                           : kTSErrorUnknown);
    } catch (const std::bad_alloc&) {
        return fail(kTSErrorMemory);
    }
}

extern "C" TSLINK TSLaunchOverLink(TSENV environment, const char* protocol, const char* commandLine, int* error) {
    return ts_launch_over_link(environment, protocol, commandLine, 0, error);
}
