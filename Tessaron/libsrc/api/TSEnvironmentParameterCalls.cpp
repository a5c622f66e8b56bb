// The public calls on environment parameters records.
#include "TSApiFrame.h"
#include "TSEnvironmentParameters.h"
#include "tessaron.h"

namespace {

// 0 when the record may be changed, else the error to give.
int usable(const TSEnvironmentParameters* parameters) {
    // The null test has to come first, because valid() reads the record.
    if (parameters == nullptr || !parameters->valid())
        return kTSErrorBadParameters;
    // A stored error is handed back by each setter that asks here, so a record made from bad
    // revisions stays unchanged by them. Those setters return their own argument errors without
    // storing them in lastError, so the caller has to look at each result.
    return parameters->lastError;
}

}  // namespace

extern "C" {

TSEnvironmentParameters* TSNewEnvironmentParameters(uint64_t revision, uint64_t apiRevision) {
    // A pair of revisions that cannot be used still yields a record, not null: the constructor
    // only sets lastError, which TSParametersError then reports.
    return TSGuarded(nullptr, static_cast<TSEnvironmentParameters*>(nullptr),
                     [&] { return new TSEnvironmentParameters(revision, apiRevision); });
}

void TSDeleteEnvironmentParameters(TSEnvironmentParameters* parameters) { delete parameters; }

int TSSetBuiltinWorldsParameter(TSEnvironmentParameters* parameters, const char* text) {
    if (int error = usable(parameters))
        return error;
    // The text works as a switch on bit 0 of options: null clears it, an empty string sets it, and
    // any other text is refused with options left as they were.
    if (text == nullptr)
        parameters->options &= ~std::uint64_t(1);
    else if (text[0] == '\0')
        parameters->options |= 1;
    else
        return kTSErrorParameterValue;
    return 0;
}

int TSSetEncodingParameter(TSEnvironmentParameters* parameters, int encoding) {
    if (int error = usable(parameters))
        return error;
    // Bit encoding - 1 of a 64-bit set: anything else would shift past it.
    if (encoding < 1 || encoding > 64)
        return kTSErrorBadParameters;
    // Calls add up, since each one only sets its own bit: encoding 1 gives bit 0 and encoding 3
    // bit 2, so both together make the set 5. The 1 is widened first because a shift of a plain
    // int could not reach bit 63.
    parameters->textEncodingSet |= std::uint64_t(1) << (encoding - 1);
    parameters->textEncodingSetGiven = 1;
    return 0;
}

int TSSetThreadSafeLinksParameter(TSEnvironmentParameters* parameters) {
    if (int error = usable(parameters))
        return error;
    parameters->makeLinksThreadSafe = 1;
    return 0;
}

int TSStopHandlingSignalParameter(TSEnvironmentParameters* parameters, int signalNumber) {
    if (int error = usable(parameters))
        return error;
    if (signalNumber < 1 || signalNumber > TSSignalHandlerDispositionSet::highestSignal)
        return kTSErrorBadParameters;
    // A new record starts with every signal, so this call can only narrow the set.
    parameters->signalDispositions.removeSignal(signalNumber);
    return 0;
}

int TSGetAllocParameter(TSEnvironmentParameters* parameters, TSAllocateHook* allocate,
                        TSReleaseHook* release) {
    if (int error = usable(parameters))
        return error;
    if (allocate == nullptr || release == nullptr)
        return kTSErrorOutputMissing;
    *allocate = TSGetMallocHook();
    *release = TSGetFreeHook();
    return 0;
}

void TSSetAllocParameter(TSEnvironmentParameters* parameters, TSAllocateHook allocate,
                         TSReleaseHook release) {
    if (parameters == nullptr)
        return;
    parameters->alloc = allocate;
    parameters->dealloc = release;
}

int TSParametersError(TSEnvironmentParameters* parameters) {
    if (parameters == nullptr || !parameters->valid())
        return kTSErrorBadParameters;
    return parameters->lastError;
}

int TSParametersAnyError(TSEnvironmentParameters* parameters) {
    if (parameters == nullptr || !parameters->valid())
        return kTSErrorBadParameters;
    return parameters->lastError != 0 ? parameters->lastError : kTSErrorParameterValue;
}

}  // extern "C"
