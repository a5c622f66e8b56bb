// Packets: the head of each top-level expression names its kind. Also the
// skip of a whole expression and the replacement pairs of a link.
#include <cstring>

#include "TSLinkIO.h"
#include "TSSymbolReplacement.h"

namespace {

struct PacketHead {
    const char* name;
    int number;
};

// Looked up by exact name; the first match wins. Two heads share 14 and
// two share 10; 0 means no packet.
constexpr PacketHead kPacketHeads[] = {
    {"CallPacket", 7},           {"EvaluatePacket", 13},       {"ReturnPacket", 3},
    {"InputNamePacket", 8},      {"Enter", 14},                {"EnterTextPacket", 14},
    {"EnterExpressionPacket", 15}, {"OutputNamePacket", 9},    {"ReturnTextPacket", 4},
    {"ReturnExpressionPacket", 16}, {"DisplayPacket", 11},     {"DisplayEndPacket", 12},
    {"MessagePacket", 5},        {"TextPacket", 2},            {"InputPacket", 1},
    {"InputStringPacket", 21},   {"MenuPacket", 6},            {"SyntaxPacket", 10},
    {"ErrorPacket", 10},         {"SuspendPacket", 17},        {"ResumePacket", 18},
    {"BeginDialogPacket", 19},   {"EndDialogPacket", 20},
};

}  // namespace

int ts_packet_number(const char* head) {
    if (head == nullptr)
        return 0;
    for (const PacketHead& row : kPacketHeads)
        if (std::strcmp(row.name, head) == 0)
            return row.number;
    return 0;
}

extern "C" {

int TSNextPacket(TSLINK link) {
    if (link == nullptr || link->linkSet == nullptr || link->linkSet->environment == nullptr)
        return 0;
    int unread = 0;
    if (!TSGetRemainingExprCount(link, &unread))
        return 0;
    if (unread != 0) {
        TSSetErrorCode(link, kTSErrorUnreadPacketData);
        return 0;
    }
    const char* head = nullptr;
    int count = 0;
    if (!TSGetFunctionHead(link, &head, &count))
        return 0;
    int number = ts_packet_number(head);
    TSDisposeSymbolEscaped(link, head);
    if (number == 0)
        TSSetErrorCode(link, kTSErrorUnknownPacketHead);
    return number;
}

int TSCopyExpression(TSLINK destination, TSLINK source) {
    if (source == nullptr || !ts_link_usable(source))
        return 0;
    if (destination == nullptr)
        return ts_reader_frame(source, [&] { return TSTokenReader::skipExpressions(TS_READER(source), 1); });
    if (!ts_link_writable(destination, true))
        return 0;
    int readError = 0, writeError = 0;
    {
        TSLinkLock holdSource(source);
        TSLinkLock holdDestination(destination);
        int code = TSGuardedError([&] {
            return TSTokenWriter::transferExpressions(TS_WRITER(destination), TS_READER(source), 1);
        });
        if (code == 0)
            return 1;
        readError = static_cast<int>(source->reader.errorCode);
        writeError = destination->writer != nullptr ? static_cast<int>(destination->writer->errorCode) : 0;
        if (readError == 0 && writeError == 0)
            writeError = code;
    }
    if (destination == source) {
        source->setError(readError != 0 ? readError : writeError);
    } else {
        if (readError != 0)
            source->setError(readError);
        if (writeError != 0)
            destination->setError(writeError);
    }
    return 0;
}

int64_t TSAddSymbolReplacement(TSLINK link, const char* privateName, int privateLength, const char* publicName,
                               int publicLength) {
    if (link == nullptr)
        return -1;
    return TSGuarded(nullptr, int64_t(-1), [&]() -> int64_t {
        TSLinkLock hold(link);
        if (link->symbolReplacement == nullptr)
            link->symbolReplacement = ts_replacement_table_create(&link->linkSet->pair);
        auto* table = static_cast<ts_replacement_table*>(link->symbolReplacement);
        return ts_replacement_add(table, privateName, privateLength, publicName, publicLength);
    });
}

int TSRemoveSymbolReplacement(TSLINK link, int64_t id) {
    if (link == nullptr)
        return 0;
    TSLinkLock hold(link);
    if (link->symbolReplacement == nullptr)
        return 1;
    return ts_replacement_remove(static_cast<ts_replacement_table*>(link->symbolReplacement), id);
}

void TSClearSymbolReplacements(TSLINK link) {
    if (link == nullptr)
        return;
    TSLinkLock hold(link);
    ts_replacement_clear(static_cast<ts_replacement_table*>(link->symbolReplacement));
}

}  // extern "C"
