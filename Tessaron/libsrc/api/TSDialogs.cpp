/*
 * Connects an environment's five dialog slots to functions, either the built-in terminal forms or
 * the caller's own. The public calls first ask the interact slot, through allowed, whether this
 * kind of dialog may appear, and then run the function in the matching slot. The built-in confirm
 * and argument dialogs put their questions through the environment's request slot, so replacing
 * that one changes them as well. That inner request does not pass the interact test again.
 */
#include "TSDialogs.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "TSEnvironment.h"
#include "TSLinkErrors.h"

namespace {

int builtinAlert(TSENV, const char* message) {
    if (message == nullptr)
        return 0;
    std::fprintf(stderr, "%s\n", message);
    return 1;
}

int builtinRequest(TSENV, const char* prompt, char* answer, long size) {
    if (answer != nullptr && size > 0)
        answer[0] = '\0';
    // Standard input has to be a terminal, so a program fed from a pipe or file does not lose
    // input to a dialog.
    if (prompt == nullptr || answer == nullptr || size < 2 || isatty(STDIN_FILENO) == 0)
        return 0;
    // Prefers stdout, falls back to stderr when stdout is redirected, and gives up when neither
    // would show the prompt.
    FILE* out = isatty(STDOUT_FILENO) ? stdout : isatty(STDERR_FILENO) ? stderr : nullptr;
    if (out == nullptr)
        return 0;
    std::fputs(prompt, out);
    // A prompt without a final newline could otherwise stay in the stream's buffer while fgets
    // waits.
    std::fflush(out);
    // Reads at most size - 2 characters, 254 for a buffer of 256; the rest of a longer line stays
    // in stdin for the next read.
    if (std::fgets(answer, static_cast<int>(size - 1), stdin) == nullptr) {
        answer[0] = '\0';
        return 0;
    }
    std::size_t length = std::strlen(answer);
    if (length > 0 && answer[length - 1] == '\n')
        answer[--length] = '\0';
    return length > 0 ? 1 : 0;
}

int builtinConfirm(TSENV environment, const char* question, int defaultAnswer) {
    char answer[8192];
    char prompt[8192];
    std::snprintf(prompt, sizeof prompt, "%s < yes | no > ", question != nullptr ? question : "");
    for (;;) {
        std::snprintf(answer, sizeof answer, "%s", defaultAnswer != 0 ? "yes" : "no");
        // A failed request ends the loop, so end of input cannot make it ask forever.
        if (environment == nullptr || environment->requestFunction == nullptr ||
            environment->requestFunction(environment, prompt, answer, sizeof answer) == 0)
            return 0;
        if (answer[0] == 'Y' || answer[0] == 'y')
            return 1;
        if (answer[0] == 'N' || answer[0] == 'n')
            return 0;
    }
}

// Asks for a link to create and, failing that, one to connect to.
long builtinRequestArgv(TSENV environment, char** vector, long capacity, char* buffer, long size) {
    if (vector == nullptr || capacity < 6 || buffer == nullptr || size < 2 || environment == nullptr ||
        environment->requestFunction == nullptr) {
        if (vector != nullptr && capacity > 0)
            vector[0] = nullptr;
        return 0;
    }
    static const char* const kWords[] = {"-tessaron", "-linkname", "-linkmode"};
    char answer[256] = "";
    const char* mode = nullptr;
    if (environment->requestFunction(environment, "Create link: ", answer, sizeof answer) != 0) {
        mode = "listen";
        // A leading blank or 0 stands for no name: the empty answer still takes its place as the
        // third word.
        if (answer[0] == ' ' || answer[0] == '0')
            answer[0] = '\0';
    } else {
        std::snprintf(answer, sizeof answer, "name@host");
        if (environment->requestFunction(environment, "Connect to link: ", answer, sizeof answer) ==
            0) {
            vector[0] = nullptr;
            return 0;
        }
        mode = "connect";
    }
    const char* words[5] = {kWords[0], kWords[1], answer, kWords[2], mode};
    long used = 0;
    for (int i = 0; i < 5; ++i) {
        long length = static_cast<long>(std::strlen(words[i])) + 1;
        // The words are packed into buffer and vector points into it, so buffer must live as long
        // as vector is used. For listen and the name abc that takes 10 + 10 + 4 + 10 + 7 = 41
        // bytes. When space runs out the list is made empty, not left partly filled.
        if (used + length > size) {
            vector[0] = nullptr;
            return 0;
        }
        std::memcpy(buffer + used, words[i], static_cast<std::size_t>(length));
        vector[i] = buffer + used;
        used += length;
    }
    // The closing null pointer is the sixth slot, which is why a capacity below 6 is refused at
    // the start.
    vector[5] = nullptr;
    return 5;
}

int builtinInteract(TSENV, int) { return isatty(STDIN_FILENO) != 0 ? 1 : 0; }

bool allowed(TSENV environment, int kind) {
    return environment != nullptr && environment->interactFunction != nullptr &&
           environment->interactFunction(environment, kind) != 0;
}

}  // namespace

void TSInstallBuiltinDialogs(ts_environment* environment) {
    environment->alertFunction = builtinAlert;
    environment->requestFunction = builtinRequest;
    environment->confirmFunction = builtinConfirm;
    environment->requestArgvFunction = builtinRequestArgv;
    environment->interactFunction = builtinInteract;
}

extern "C" {

int TSSetDialogFunction(TSENV environment, int kind, void* function) {
    if (environment == nullptr || kind < 1 || kind > 5)
        return 0;
    // The marker is compared as an address and not called. A null function empties the slot, and
    // the public calls treat an empty slot like a refusal.
    const bool builtin = function == TS_BUILTIN_DIALOG;
    switch (kind) {
    case 1:
        environment->alertFunction = builtin ? builtinAlert : reinterpret_cast<TSAlertFunction>(function);
        break;
    case 2:
        environment->requestFunction =
            builtin ? builtinRequest : reinterpret_cast<TSRequestFunction>(function);
        break;
    case 3:
        environment->confirmFunction =
            builtin ? builtinConfirm : reinterpret_cast<TSConfirmFunction>(function);
        break;
    case 4:
        environment->requestArgvFunction =
            builtin ? builtinRequestArgv : reinterpret_cast<TSRequestArgvFunction>(function);
        break;
    default:
        environment->interactFunction =
            builtin ? builtinInteract : reinterpret_cast<TSInteractFunction>(function);
        break;
    }
    return 1;
}

int TSMayInteract(TSENV environment, int kind) { return allowed(environment, kind) ? 1 : 0; }

int TSAlert(TSENV environment, const char* message) {
    if (environment == nullptr || environment->alertFunction == nullptr || !allowed(environment, 1))
        return 0;
    return environment->alertFunction(environment, message);
}

int TSRequest(TSENV environment, const char* prompt, char* answer, long size) {
    if (environment == nullptr || prompt == nullptr || environment->requestFunction == nullptr ||
        !allowed(environment, 2))
        return 1;
    return environment->requestFunction(environment, prompt, answer, size);
}

int TSConfirm(TSENV environment, const char* question, int defaultAnswer) {
    // A refused question counts as answered with the caller's default.
    if (environment == nullptr || environment->confirmFunction == nullptr || !allowed(environment, 3))
        return defaultAnswer;
    return environment->confirmFunction(environment, question, defaultAnswer);
}

long TSRequestArgv(TSENV environment, char** vector, long capacity, char* buffer, long size) {
    if (environment == nullptr || environment->requestArgvFunction == nullptr ||
        !allowed(environment, 4)) {
        // The list is left empty on refusal, so a caller that walks to the null pointer finds no
        // words.
        if (vector != nullptr && capacity > 0)
            vector[0] = nullptr;
        return 0;
    }
    return environment->requestArgvFunction(environment, vector, capacity, buffer, size);
}

}  // extern "C"
