// Signal calls on an environment: they change the process-wide handler
// chains, so each runs under the global environment mutex.
#include "TSApiFrame.h"
#include "TSEnvironment.h"

namespace {

// Checks the arguments, then runs change on the environment's handler manager with the global
// mutex held. A result of 0 means only that change ended without throwing; it does not tell
// whether a handler was found or a chain altered.
template <class F>
int signalCall(TSENV environment, int signalNumber, F&& change) {
    if (environment == nullptr)
        return kTSErrorNoEnvironment;
    if (signalNumber < 1 || signalNumber > TSSignalHandlerDispositionSet::highestSignal)
        return kTSErrorBadParameters;
    return TSGuardedError([&] {
        TSGlobalEnvironmentMutex().Lock();
        try {
            change(*environment->signalHandlers);
        } catch (...) {
            // The mutex is given back before the exception goes on to TSGuardedError. Without this
            // the thread would keep it, and other threads' signal calls would wait forever.
            TSGlobalEnvironmentMutex().Unlock();
            throw;
        }
        TSGlobalEnvironmentMutex().Unlock();
        return 0;
    });
}

}  // namespace

extern "C" {

int TSAddSignalFunction(TSENV environment, int signalNumber, void (*handler)(int)) {
    // Tested ahead of the environment, so a null handler gives this error even when the
    // environment is null too.
    if (handler == nullptr)
        return kTSErrorBadArgument;
    // Capturing by reference is sound here because signalCall runs the lambda before it returns.
    return signalCall(environment, signalNumber, [&](TSSignalHandlerManager& signals) {
        signals.addFunctionHandler(signalNumber, handler, true);
    });
}

int TSRemoveSignalFunction(TSENV environment, int signalNumber, void (*handler)(int)) {
    return signalCall(environment, signalNumber, [&](TSSignalHandlerManager& signals) {
        signals.removeFunctionHandler(signalNumber, handler);
    });
}

int TSStopHandlingSignal(TSENV environment, int signalNumber) {
    return signalCall(environment, signalNumber, [&](TSSignalHandlerManager& signals) {
        signals.stopHandlingSignal(signalNumber);
    });
}

int TSStartHandlingSignal(TSENV environment, int signalNumber) {
    return signalCall(environment, signalNumber, [&](TSSignalHandlerManager& signals) {
        signals.startHandlingSignal(signalNumber);
    });
}

}  // extern "C"
