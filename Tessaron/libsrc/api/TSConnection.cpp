// Completing a deferred connection: activation of the stream and the token
// reader and writer from an agreed feature record.
#include <cstring>

#include "TSApiFrame.h"
#include "TSDeviceStream.h"
#include "TSEnvironment.h"
#include "TSHandshake.h"
#include "TSLink.h"
#include "TSLinkErrors.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

namespace {

// The reader takes plain function pointers with a data pointer, so these two adapters carry the
// set's allocator pair through data.
void* pairAllocate(void* data, size_t size) { return static_cast<TSAllocatorPair*>(data)->allocate(size); }
void pairFree(void* data, void* block) { static_cast<TSAllocatorPair*>(data)->deallocate(block); }

// Sets the stream, the writer and the reader up; 0 or an error number.
int activate(TSLINK link, const TSFeatureRecord* given) {
    TSLink_globals* set = link->linkSet;
    ts_environment* environment = set->environment;
    device_kebab* stream = link->stream;
    // The stream is activated before anything else, the handshake included. Later failures go
    // through undoStream; this one returns directly, as the activation itself did not succeed.
    if (int failed = device_kebab::activate(stream, set->pair.allocateFunction))
        return failed;
    auto undoStream = [&](int number) {
        if (stream->loopback != 0)
            device_kebab::releaseLoopbackWindow(stream, set->pair.freeFunction);
        stream->activated = 0;
        return number;
    };
    TSFeatureRecord agreed{};
    if (given == nullptr) {
        if (int failed = ts_handshake(link, &agreed))
            return undoStream(failed);
        given = &agreed;
    }

    // Only what this environment itself offers may be used.
    TSFeatureRecord record = *given;
    const TSFeatureRecord& offer = environment->localFeatures;
    for (int i = 0; i < 2; ++i) {
        // Bits survive only when both sides have them: 1110 agreed and 0111 offered leave 0110.
        // runKinds is also masked with the tokenSet just narrowed, so its line has to come after
        // this one, and no run kind outlives its token kind.
        record.tokenSet.words[i] &= offer.tokenSet.words[i];
        record.encodingSet.words[i] &= offer.encodingSet.words[i];
        record.runKinds.words[i] &= offer.runKinds.words[i] & record.tokenSet.words[i];
    }
    // These pointers come from the own environment whatever the record holds, since a peer's
    // pointers would mean nothing in this process.
    record.numberConverter = offer.numberConverter;
    record.codec = offer.codec;
    record.codecInterface = offer.codecInterface;

    const TSNumericFormatRow* peerRow = nullptr;
    environment->formatMutex->Lock();
    peerRow = TSNumericFormatMap::lookup(environment->formatMap, record.numericsId);
    // A peer format missing from the map still passes under the name UniqueID, and is then treated
    // as the local format.
    if (peerRow == nullptr && std::strcmp(record.numericsId, "UniqueID") == 0)
        peerRow = environment->localFormatRow;
    environment->formatMutex->Unlock();
    if (peerRow == nullptr)
        return undoStream(kTSErrorNumerics);

    record.sixDigitEscapes = stream->loopback != 0 ? 1 : link->peerSupportsSixDigitUnicode;
    auto* writer = static_cast<TSTokenWriter*>(set->pair.allocate(sizeof(TSTokenWriter)));
    if (writer == nullptr)
        return undoStream(kTSErrorMemory);
    TSTokenWriter::init(writer, &record, environment->localFormatRow, peerRow, record.dictionariesSet,
                        link->hasSymbolDictionary ? link->symbolDictionary.get() : nullptr,
                        link->hasStringDictionary ? link->stringDictionary.get() : nullptr);
    link->writer = writer;
    // The reader is given the writer's dictionaries, so the writer must be initialised before it.
    TSTokenReader::init(&link->reader, record.numberConverter, record.codec, record.codecInterface, pairAllocate,
                        pairFree, &set->pair, environment->localFormatRow, peerRow, record.dictionariesSet,
                        writer->symbolDictionary, writer->stringDictionary);
    stream->activated = 1;
    return 0;
}

}  // namespace

int ts_activate_link(TSLINK link, const TSFeatureRecord* record) {
    TSLinkLock hold(link);
    // Only a deferred link is activated. In another state the current error number is the result,
    // so a repeated call on a connected link succeeds without activating it twice.
    if (link->errorNumber() != kTSErrorDeferred)
        return link->errorNumber();
    int result;
    try {
        result = activate(link, record);
    } catch (...) {
        result = TSErrorOfCurrentException();
    }
    // Aborted and NotListening leave the stored error alone here, so the link can stay deferred;
    // other failures mark it ConnectionLost. The caller still receives the precise number.
    if (result == kTSErrorNone)
        link->setError(kTSErrorNone);
    else if (result != kTSErrorAborted && result != kTSErrorNotListening)
        link->setError(kTSErrorConnectionLost);
    return result;
}

int TSCompleteConnectionWithFeatures(TSLINK link, const TSFeatureRecord* record) {
    if (link == nullptr)
        return 0;
    if (link->errorNumber() != kTSErrorDeferred)
        return link->errorNumber() == kTSErrorNone ? 1 : 0;
    if (ts_activate_link(link, record) != kTSErrorNone)
        return 0;
    // A published listening link takes one peer: once it is connected its
    // service no longer offers anything.
    void* published = nullptr;
    {
        // The reference is read under the lock, and this hold ends before the service is
        // withdrawn.
        TSLinkLock hold(link);
        published = link->serviceReference;
    }
    if (published != nullptr)
        TSWithdrawLinkService(ts_link_set_environment(link->linkSet), link, static_cast<TSSERVICEREF>(published));
    return 1;
}

extern "C" int TSCompleteConnectionForIO(TSLINK link) { return TSCompleteConnectionWithFeatures(link, nullptr); }
