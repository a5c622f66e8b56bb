// Packets: the head of each top-level expression names its kind. Also the
// replacement pairs of a link.
#include <cstring>

#include "TSCodeTable.h"
#include "TSEnvironment.h"
#include "TSLinkIO.h"
#include "TSSymbolReplacement.h"

extern "C" {

int TSNextPacket(TSLINK link) {
    if (link == nullptr || link->linkSet == nullptr || link->linkSet->environment == nullptr)
        return 0;
    int unread = 0;
    if (!TSGetRemainingExprCount(link, &unread)) {
        // A skip under way is all that may read on (the same call again).
        if (TSTokenReader::skipPending(&link->reader))
            TSSetErrorCode(link, kTSErrorGetSequence);
        return 0;
    }
    // A nonzero count means the previous packet still has parts to read. With a count of 2, for
    // example, the call sets the error and returns 0 without reading a new head, so arguments are
    // never mistaken for the next packet.
    if (unread != 0) {
        TSSetErrorCode(link, kTSErrorUnreadPacketData);
        return 0;
    }
    const char* head = nullptr;
    int count = 0;
    if (!TSGetFunctionHead(link, &head, &count))
        return 0;
    // The environment's table turns the head's name into the packet number. 0 is its answer for a
    // name it does not hold, and also this function's failure result, so no packet kind can use 0.
    int number = static_cast<int>(ts_code_table_number(link->linkSet->environment->packetHeadTable, head));
    // The head is given back only after the lookup has used it, and before the test below, so
    // known and unknown heads are both released.
    TSDisposeSymbolEscaped(link, head);
    if (number == 0)
        TSSetErrorCode(link, kTSErrorUnknownPacketHead);
    return number;
}

int64_t TSAddSymbolReplacement(TSLINK link, const char* privateName, int privateLength, const char* publicName,
                               int publicLength) {
    if (link == nullptr)
        return -1;
    return TSGuarded(nullptr, int64_t(-1), [&]() -> int64_t {
        TSLinkLock hold(link);
        // The table is made on the first add, under the link's lock, so two threads adding at once
        // share one table.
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
    // No table means no pair was added yet, so any id counts as removed and the result is 1; 0 is
    // the answer for a null link.
    if (link->symbolReplacement == nullptr)
        return 1;
    return ts_replacement_remove(static_cast<ts_replacement_table*>(link->symbolReplacement), id);
}

void TSClearSymbolReplacements(TSLINK link) {
    if (link == nullptr)
        return;
    TSLinkLock hold(link);
    // Only the table's contents go: the link keeps its pointer, and a later add uses the same
    // table.
    ts_replacement_clear(static_cast<ts_replacement_table*>(link->symbolReplacement));
}

}  // extern "C"
