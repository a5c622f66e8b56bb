// The connection handshake: both ends run the same text exchange on a fresh
// device stream to agree on a level and on what the token layer may use.
#include "TSHandshake.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TSApiFrame.h"
#include "TSDeviceStream.h"
#include "TSEnvironment.h"
#include "TSLinkErrors.h"
#include "TSLinkOptions.h"
#include "TSStringDictionary.h"
#include "tessaron.h"

namespace {

constexpr char kBanner[] = "Tess Aron";
constexpr std::size_t kLineLimit = 512;
constexpr int kMaxLineWords = 24;
constexpr int kMaxListEntries = 32;

// The members of a set in increasing order, "," between them.
std::string listText(const std::uint64_t words[2]) {
    std::string text;
    for (unsigned n = 0; n < 128; ++n) {
        if ((words[n / 64] >> (n % 64)) & 1u) {
            if (!text.empty())
                text += ',';
            text += std::to_string(n);
        }
    }
    return text;
}

// An empty list goes as "0", the type that stands for no dictionary, so
// that the peer still finds a word after each keyword.
template <class List>
std::string typeListText(const List& types) {
    if (types.empty())
        return "0";
    std::string text;
    for (auto type : types) {
        if (!text.empty())
            text += ',';
        text += std::to_string(type);
    }
    return text;
}

// Calls add(n) for each decimal entry of a list split at commas and blanks
// (an empty entry counts as 0 when emptyIsZero); entries outside 0..127
// name nothing a set can hold and are passed over.
template <class Add>
void forEachListEntry(const char* list, bool emptyIsZero, Add add) {
    int entries = 0;
    const char* p = list;
    while (entries < kMaxListEntries) {
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t')
            ++p;
        std::string entry(start, static_cast<std::size_t>(p - start));
        ++entries;
        if (entry.empty()) {
            if (emptyIsZero)
                add(0u);
        } else if (entry.find_first_not_of("0123456789") == std::string::npos) {
            // Leading zeros are still a decimal number; more than three
            // digits after them is out of range whatever they say.
            std::size_t first = entry.find_first_not_of('0');
            std::string digits = first == std::string::npos ? "0" : entry.substr(first);
            unsigned long n = digits.size() <= 3 ? std::strtoul(digits.c_str(), nullptr, 10) : 128;
            if (n < 128)
                add(static_cast<unsigned>(n));
        }
        if (*p == '\0')
            break;
        ++p;
    }
}

// The words of a line, unquoted as the joining side quoted them.
std::vector<std::string> splitWords(const char* line) {
    std::size_t length = std::strlen(line);
    std::vector<char> buffer(length + 1);
    char* vector[kMaxLineWords];
    long count = TSSplitCommandLine(line, buffer.data(), vector, kMaxLineWords);
    std::vector<std::string> words;
    for (long i = 0; i < count && i < kMaxLineWords; ++i)
        words.emplace_back(vector[i]);
    return words;
}

void clearRecord(TSFeatureRecord* record, bool keepLevel) {
    std::uint64_t level = record->level;
    record->features = 0;
    record->tokenSet = TSBitSet128{};
    record->runKinds = TSBitSet128{};
    record->encodingSet = TSTextEncodingSet{};
    std::strcpy(record->numericsId, "UniqueID");
    record->level = record->levelCopy = keepLevel ? level : 0;
    record->dictionariesSet = 0;
}

void onlyMemberSeven(TSFeatureRecord* record) {
    record->encodingSet = TSTextEncodingSet{};
    record->encodingSet.words[0] = std::uint64_t(1) << 7;
}

class Exchange {
public:
    explicit Exchange(TSLINK link) : stream(link->stream), buffer(link->cursor.base) {}

    // Writes and flushes; false for a short write or a failed flush.
    bool write(const std::string& text) {
        int error = 0;
        std::int64_t put = device_kebab::putBytes(stream, buffer, text.data(), static_cast<std::int64_t>(text.size()),
                                                  &error);
        if (error != 0 || put != static_cast<std::int64_t>(text.size()))
            return false;
        return device_kebab::flush(stream, buffer) == 0;
    }
    // The next byte, -1 at the end of input.
    int byte() {
        int error = 0;
        return device_kebab::getByte(stream, buffer, &error);
    }
    // A line up to a newline or carriage return: 0, or 9 for the end of
    // input or a line that fills the reader's buffer.
    int line(std::string* text) {
        text->clear();
        for (;;) {
            int c = byte();
            if (c < 0)
                return kTSErrorAcceptFailed;
            if (c == '\n' || c == '\r')
                return 0;
            text->push_back(static_cast<char>(c));
            if (text->size() >= kLineLimit - 1)
                return kTSErrorAcceptFailed;
        }
    }

private:
    device_kebab* stream;
    TSChunkBuffer* buffer;
};

// The words of a line we send, joined with quoting, or "" when they do not
// fit the 512 bytes the peer's reader holds.
std::string joinedLine(const std::vector<std::string>& words) {
    std::vector<const char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(word.c_str());
    char joined[kLineLimit];
    if (TSJoinCommandLine(joined, sizeof joined, static_cast<long>(pointers.size()), pointers.data()) != 0)
        return {};
    std::string line = joined;
    line += '\n';
    return line.size() < kLineLimit ? line : std::string();
}

// The type both lists agree on last, position by position; 0 when none.
std::uint64_t chooseDictionaryType(const std::string& peerList, const TSStringDictionaryManager& manager) {
    std::vector<std::uint64_t> peer;
    std::string entry;
    for (std::size_t i = 0; i <= peerList.size(); ++i) {
        if (i == peerList.size() || peerList[i] == ',') {
            if (!entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos && entry.size() < 19)
                peer.push_back(std::strtoull(entry.c_str(), nullptr, 10));
            else
                peer.push_back(~std::uint64_t(0));
            entry.clear();
        } else {
            entry += peerList[i];
        }
    }
    auto ours = manager.dictionaryTypes();
    std::uint64_t chosen = 0;
    std::size_t i = 0;
    for (auto type : ours) {
        if (i >= peer.size())
            break;
        if (peer[i] == static_cast<std::uint64_t>(type))
            chosen = type;
        ++i;
    }
    return chosen;
}

// The word after a keyword of the line; empty when the keyword is missing
// or its list is (the next word is then another keyword).
std::string listAfter(const std::vector<std::string>& words, const char* keyword) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == keyword)
            return words[i + 1].rfind('-', 0) == 0 ? std::string() : words[i + 1];
    return {};
}

int setupDictionaries(TSLINK link, const char* line, TSFeatureRecord* record) {
    if (line == nullptr)
        return kTSErrorAcceptFailed;
    std::vector<std::string> words = splitWords(line);
    std::uint64_t symbolType = chooseDictionaryType(listAfter(words, "-symboldicts"), TSSymbolDictionaries);
    std::uint64_t stringType = chooseDictionaryType(listAfter(words, "-stringdicts"), TSStringDictionaries);
    if (symbolType != 0) {
        TSSymbolDictionaryDefault(symbolType);
        link->symbolDictionary = TSSymbolDictionaries.dictionaryForType(symbolType);
        link->hasSymbolDictionary = link->symbolDictionary.get() != nullptr;
    }
    if (stringType != 0) {
        TSStringDictionaryDefault(stringType);
        link->stringDictionary = TSStringDictionaries.dictionaryForType(stringType);
        link->hasStringDictionary = link->stringDictionary.get() != nullptr;
    }
    record->dictionariesSet = 1;
    return 0;
}

}  // namespace

int ts_parse_feature_line(ts_environment* environment, const char* line, TSFeatureRecord* record,
                          bool levelMayRise) {
    if (environment == nullptr || line == nullptr || record == nullptr)
        return kTSErrorAcceptFailed;
    std::size_t length = std::strlen(line);
    std::vector<char> buffer(length + 1);
    char* argv[kMaxLineWords + 1] = {};
    long count = TSSplitCommandLine(line, buffer.data(), argv, kMaxLineWords);
    if (count > kMaxLineWords)
        count = kMaxLineWords;

    std::uint64_t level = ~std::uint64_t(0);
    std::uint64_t decoders = ~std::uint64_t(0);
    const char* numerics = "UniqueID";
    const char* tokens = "";
    const char* textId = "UniqueID";
    const char* formats = "1";
    TSOptionRow rows[] = {
        {"Tessaron", kTSOptionFlags, 1, nullptr, 0, &level},
        {"-numericsid", kTSOptionText, 1, nullptr, 0, &numerics},
        {"-tokens", kTSOptionText, 1, nullptr, 0, &tokens},
        {"-textid", kTSOptionText, 1, nullptr, 0, &textId},
        {"-formats", kTSOptionText, 1, nullptr, 0, &formats},
        {"-decoders", kTSOptionFlags, 1, nullptr, 0, &decoders},
    };
    TSMutexHandle& tableMutex = TSHandshakeTableMutex();
    tableMutex.Lock();
    ts_parse_options_simple(count, argv, rows, static_cast<int>(sizeof rows / sizeof rows[0]));
    tableMutex.Unlock();

    if (level != ~std::uint64_t(0) && (levelMayRise || level < record->level))
        record->level = record->levelCopy = level;

    const TSFeatureRecord& local = environment->localFeatures;
    const bool sameNumerics = std::strcmp(numerics, "UniqueID") != 0 && std::strcmp(numerics, local.numericsId) == 0;
    forEachListEntry(tokens, true, [&](unsigned n) {
        if (sameNumerics || (n & 0x20) != 0)
            record->tokenSet.add(n);
    });
    std::strncpy(record->numericsId, numerics, sizeof record->numericsId - 1);
    record->numericsId[sizeof record->numericsId - 1] = '\0';

    const bool sameCodec = std::strcmp(textId, "UniqueID") != 0 && std::strcmp(textId, environment->codecName) == 0;
    auto addEncoding = [&](unsigned n) {
        if (sameCodec || n < 8)
            record->encodingSet.words[n / 64] |= std::uint64_t(1) << (n % 64);
    };
    if (formats[0] != '\0')
        forEachListEntry(formats, true, addEncoding);
    else
        addEncoding(7);
    record->features = decoders != ~std::uint64_t(0) ? decoders : 0x70000;
    // A peer reads runs of the binary kinds it reads one by one; whether it
    // takes runs at all is the runs bit of its "-decoders" word (set when it
    // names no word), so the kinds it announced are the run kinds.
    record->runKinds = record->tokenSet;
    return 0;
}

int ts_handshake(TSLINK link, TSFeatureRecord* record) {
    ts_environment* environment = link->linkSet->environment;
    const TSFeatureRecord& local = environment->localFeatures;
    Exchange wire(link);

    if (!wire.write(kBanner))
        return kTSErrorAcceptFailed;
    char peer[9];
    for (char& c : peer) {
        int b = wire.byte();
        if (b < 0)
            return kTSErrorAcceptFailed;
        c = static_cast<char>(b);
    }
    if (peer[0] != 'T')
        return kTSErrorAcceptFailed;
    const bool currentForm = std::memcmp(peer, kBanner, 9) == 0;
    if (!currentForm && !(std::memcmp(peer, "Tessaron", 8) == 0 && (peer[8] == ' ' || peer[8] == '\t')))
        return kTSErrorAcceptFailed;
    const std::uint64_t ownLevel = local.level < 6 ? local.level : 6;
    if (!wire.write(std::string(" ") + static_cast<char>('0' + ownLevel)))
        return kTSErrorAcceptFailed;

    std::string line;
    std::uint64_t level = 0;
    bool noLimit = false;
    if (!currentForm) {
        // The one-word form: the rest of our side is the banner; the peer's
        // lines follow after one separating byte, whatever its level.
        if (wire.byte() < 0)
            return kTSErrorAcceptFailed;
        clearRecord(record, false);
        link->peerSupportsSixDigitUnicode = 0;
        noLimit = true;
    } else {
        int first = wire.byte();
        int second = first < 0 ? -1 : wire.byte();
        if (second < 0)
            return kTSErrorAcceptFailed;
        std::uint64_t peerLevel = static_cast<std::uint64_t>((first & 0x0F) * 10 + (second & 0x0F));
        level = peerLevel < ownLevel ? peerLevel : ownLevel;
        record->level = record->levelCopy = level;
        if (level <= 1) {
            link->peerSupportsSixDigitUnicode = 0;
            clearRecord(record, true);
            onlyMemberSeven(record);
            return 0;
        }

        // Every line is made before any is sent, so one that would not fit
        // the peer's reader fails the handshake with nothing half written.
        std::string text = "\n-libraryid '!&*' -decoders 0\n";
        if (level >= 3) {
            std::string line3 = joinedLine({"-numericsid", local.numericsId, "-tokens", listText(local.tokenSet.words),
                                            "-textid", environment->codecName, "-formats",
                                            listText(local.encodingSet.words)});
            if (line3.empty())
                return kTSErrorAcceptFailed;
            text += line3;
        }
        if (level >= 4) {
            std::string line4 = joinedLine({"-envid", environment->environmentId});
            if (line4.empty())
                return kTSErrorAcceptFailed;
            text += line4;
        }
        if (level >= 5) {
            std::string line5 = "-symboldicts " + typeListText(TSSymbolDictionaries.dictionaryTypes()) +
                                " -stringdicts " + typeListText(TSStringDictionaries.dictionaryTypes()) + "\n";
            if (line5.size() >= kLineLimit)
                return kTSErrorAcceptFailed;
            text += line5;
        }
        if (level >= 6)
            text += "Support6digitAsciiUnicode\n";
        else
            link->peerSupportsSixDigitUnicode = 0;
        if (!wire.write(text))
            return kTSErrorAcceptFailed;

        clearRecord(record, true);
        onlyMemberSeven(record);
        int next = wire.byte();
        if (next != '\n' && next != '\r')
            return 0;
        // The library-id line; its end also ends an exchange with an old peer.
        line.clear();
        for (;;) {
            int c = wire.byte();
            if (c < 0 || c == '\n' || c == '\r' || line.size() >= kLineLimit - 1)
                break;
            line.push_back(static_cast<char>(c));
        }
        record->features = 0x70000;
        if (level == 2)
            return 0;
    }

    record->encodingSet = TSTextEncodingSet{};
    if (wire.line(&line) != 0)
        return kTSErrorAcceptFailed;
    if (ts_parse_feature_line(environment, line.c_str(), record, noLimit) != 0)
        return kTSErrorAcceptFailed;
    if (!noLimit && level == 3)
        return 0;

    if (wire.line(&line) != 0)
        return kTSErrorAcceptFailed;
    std::vector<std::string> words = splitWords(line.c_str());
    std::string id = words.size() > 1 ? words[1] : std::string();
    if (id.size() > 255)
        id.resize(255);
    link->peerEnvironmentId = TSString(id.c_str());
    record->dictionariesSet = 0;
    if (!noLimit && level == 4)
        return 0;

    if (wire.line(&line) != 0 || setupDictionaries(link, line.c_str(), record) != 0)
        return kTSErrorAcceptFailed;
    if (!noLimit && level == 5)
        return 0;

    if (wire.line(&line) != 0)
        return kTSErrorAcceptFailed;
    if (line.rfind("Support6digitAsciiUnicode", 0) != 0)
        link->peerSupportsSixDigitUnicode = 0;
    return 0;
}

std::string ts_link_feature_text(const TSFeatureRecord& record) {
    std::vector<std::string> words = {"Tessaron", std::to_string(record.level),
                                      "-tokens", listText(record.tokenSet.words),
                                      "-formats", listText(record.encodingSet.words),
                                      "-decoders", std::to_string(record.features)};
    std::vector<const char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(word.c_str());
    std::vector<char> joined(4096);
    TSJoinCommandLine(joined.data(), static_cast<long>(joined.size()), static_cast<long>(pointers.size()),
                      pointers.data());
    return joined.data();
}
