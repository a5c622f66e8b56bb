// Public calls around completing a connection: completion on demand or from
// a features line, the agreed features as a line, and the peer's
// environment identifier.
#include <cstring>

#include "TSApiFrame.h"
#include "TSEnvironment.h"
#include "TSHandshake.h"
#include "TSLink.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

extern "C" {

int TSCompleteConnection(TSLINK link) { return TSCompleteConnectionWithFeatures(link, nullptr); }

int TSCompleteConnectionWithFeatureString(TSLINK link, const char* text) {
    if (link == nullptr || text == nullptr)
        return 0;
    return TSGuarded(nullptr, 0, [&] {
        // ts_activate_link takes the same lock again further down, so TSLinkLock has to nest
        // within one thread.
        TSLinkLock hold(link);
        ts_environment* environment = link->linkSet->environment;
        TSFeatureRecord record{};
        record.level = record.levelCopy = environment->localFeatures.level;
        if (ts_parse_feature_line(environment, text, &record, true) != 0) {
            link->setError(kTSErrorAcceptFailed);
            return 0;
        }
        // Cleared after the parsing, so a value taken from the line does not count.
        record.dictionariesSet = 0;
        return TSCompleteConnectionWithFeatures(link, &record);
    });
}

long TSLinkFeatureString(TSLINK link, char* buffer, long size) {
    if (link == nullptr)
        return -1;
    return TSGuarded(nullptr, -1L, [&]() -> long {
        TSLinkLock hold(link);
        if (link->writer == nullptr)
            return -1;
        std::string text = ts_link_feature_text(link->writer->settings);
        long need = static_cast<long>(text.size()) + 1;
        // A result above 0 is the number of bytes missing: a text of 40 characters needs 41, so
        // size 30 gives 11 and a null buffer gives 41. Nothing is written then. The -1 above means
        // there is no writer yet, so nothing has been agreed.
        if (buffer == nullptr || size < need)
            return need - (buffer == nullptr || size < 0 ? 0 : size);
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return 0;
    });
}

int TSSetPeerEnvironmentID(TSLINK link, const char* line) {
    if (link == nullptr || line == nullptr)
        return 0;
    return TSGuarded(nullptr, 0, [&] {
        TSLinkLock hold(link);
        std::size_t length = std::strlen(line);
        std::string copy(line, length);
        std::string words[2];
        std::size_t i = 0;
        // Only the second word is kept: from the line "id alpha rest" the identifier is alpha. A
        // line with a single word leaves words[1] empty and so stores an empty identifier, still
        // with the result 1.
        for (int w = 0; w < 2; ++w) {
            while (i < length && (copy[i] == ' ' || copy[i] == '\t'))
                ++i;
            std::size_t start = i;
            while (i < length && copy[i] != ' ' && copy[i] != '\t')
                ++i;
            words[w] = copy.substr(start, i - start);
        }
        if (words[1].size() > 255)
            words[1].resize(255);
        link->peerEnvironmentId = TSString(words[1].c_str());
        return 1;
    });
}

int TSGetPeerEnvironmentID(TSLINK link, const char** identifier) {
    if (identifier != nullptr)
        *identifier = nullptr;
    if (link == nullptr || identifier == nullptr)
        return 0;
    TSLinkLock hold(link);
    // An empty identifier counts as success with a null pointer, unlike in
    // TSCopyPeerEnvironmentID, which gives -1 for it.
    if (link->peerEnvironmentId.empty())
        return 1;
    std::size_t length = link->peerEnvironmentId.size();
    char* copy = static_cast<char*>(link->linkSet->pair.allocate(length + 1));
    if (copy == nullptr) {
        link->setError(kTSErrorMemory);
        return 0;
    }
    std::memcpy(copy, link->peerEnvironmentId.c_str(), length + 1);
    *identifier = copy;
    return 1;
}

// Frees through the allocator pair of the link's set, the one TSGetPeerEnvironmentID allocated
// from, so it must be called while the link still exists.
void TSDisposePeerEnvironmentID(TSLINK link, const char* identifier) {
    if (link == nullptr || identifier == nullptr)
        return;
    link->linkSet->pair.deallocate(const_cast<char*>(identifier));
}

// The buffer needs room for the whole identifier and its terminator; TSSetPeerEnvironmentID stores
// at most 255 bytes of text, which makes 256.
int TSCopyPeerEnvironmentID(TSLINK link, char* buffer) {
    if (link == nullptr || buffer == nullptr)
        return -1;
    TSLinkLock hold(link);
    if (link->peerEnvironmentId.empty())
        return -1;
    std::memcpy(buffer, link->peerEnvironmentId.c_str(), link->peerEnvironmentId.size() + 1);
    return 0;
}

}  // extern "C"
