/*
 * Runs the life of a text codec context and chooses the converter for each text.
 * TSTextCodecInterface initialises, resets, copies, restores and releases contexts. The
 * dispatchers pick a member by encoding letter and store it in resume, so that a conversion
 * interrupted at a buffer's end continues there. The rest writes length prefixes and manages what
 * a context may hold: an accumulator, a heap block or a lent block. A context owns its accumulator
 * and heap block, so copies duplicate these instead of sharing pointers.
 */
#include "TSTextCodec.h"

#include <cstring>

#include "TSEscape.h"
#include "TSTextCodecMembers.h"

namespace {

// Build date and time in the stamp's form, "Jul 19 2023, 05:04:55".
const char *buildStamp() {
    // Room for 11 date characters, a comma and space, 8 time characters and the NUL. A zero first
    // byte means it is not filled yet.
    static char stamp[22];
    if (!stamp[0]) {
        std::memcpy(stamp, __DATE__, 11);
        stamp[11] = ',';
        stamp[12] = ' ';
        std::memcpy(stamp + 13, __TIME__, 8);
        stamp[21] = 0;
    }
    return stamp;
}

// Kind bit of member n (1..7 are 'A'..'G').
inline uint8_t kindOfMember(int n) { return uint8_t(1u << n); }

// Has no range check, so n must be 0 to 127.
bool hasMember(const TSTextEncodingSet *set, int n) { return (set->words[n / 64] >> (n % 64)) & 1u; }
void addMember(TSTextEncodingSet *set, int n) { set->words[n / 64] |= uint64_t(1) << (n % 64); }

}  // namespace

TSTextCodec *TSTextCodecCreate(TSAllocateFunction allocate, TSReleaseFunction release,
                               int (**interfaceOut)(TSTextCodec *, int, TSTextCodecContext *,
                                                    TSTextCodecContext *, const TSTextEncodingSet *),
                               TSTextEncodingSet *setOut, char *stamp, int64_t *stampLength) {
    if (!allocate || !release) return nullptr;
    auto *codec = static_cast<TSTextCodec *>(allocate(sizeof(TSTextCodec)));
    if (!codec) return nullptr;
    codec->allocate = allocate;
    codec->free = release;
    if (interfaceOut) *interfaceOut = TSTextCodecInterface;
    if (setOut) {
        setOut->words[0] = setOut->words[1] = 0;
        for (int n = 1; n <= 7; ++n) addMember(setOut, n);
    }
    // stampLength is the room on entry. With 30, the 21 characters are followed by 9 zero bytes
    // and the length becomes 21; with 10, only the first 10 are copied, without a NUL, and it
    // stays 10.
    if (stamp && stampLength && *stampLength > 0) {
        const char *text = buildStamp();
        int64_t length = *stampLength;
        int64_t textLength = 21;
        int64_t copied = length < textLength ? length : textLength;
        std::memcpy(stamp, text, size_t(copied));
        if (length > copied) std::memset(stamp + copied, 0, size_t(length - copied));
        if (length > textLength) *stampLength = textLength;
    }
    return codec;
}

int TSTextCodecInterface(TSTextCodec *codec, int request, TSTextCodecContext *context,
                         TSTextCodecContext *other, const TSTextEncodingSet *set) {
    switch (request) {
    case TSTextCodecInit:
        if (!context) return -1;
        context->codec = codec;
        // The held pointers are overwritten, not freed, so Init is for a context that holds
        // nothing.
        context->accumulator = nullptr;
        context->heapSlot = nullptr;
        context->chunkTail = nullptr;
        context->lentBlock = nullptr;
        context->lentAt = nullptr;
        context->lentRelease = nullptr;
        context->lentData = nullptr;
        context->growsInPlace = 0;
        context->lendsBlocks = 0;
        context->failure = 0;
        context->holdCount = 0;
        context->sixDigitEscapes = 1;
        // A set of accepted encodings makes this a writing context; without one it reads.
        if (set) {
            context->resume = TSTextWriteDispatch;
            // Bit 0 marks a writer, and bits 1 to 7 stand for the letters A to G. A set of members
            // 1 and 4 gives 0x01 | 0x02 | 0x10 = 0x13.
            uint8_t kinds = 0x01;
            for (int n = 1; n <= 7; ++n)
                if (hasMember(set, n)) kinds |= kindOfMember(n);
            context->wireKinds = kinds;
        } else {
            context->resume = TSTextReadDispatch;
            context->wireKinds = 0;
        }
        return 0;
    case TSTextCodecReset:
        if (!context) return -1;
        TSTextCodecInterface(codec, TSTextCodecRelease, context, nullptr, nullptr);
        // Must follow the release, which points resume at the function that only fails.
        context->resume = (context->wireKinds & 1) ? TSTextWriteDispatch : TSTextReadDispatch;
        context->state = TSTextStateBetween;
        return 0;
    case TSTextCodecCopy:
        if (!context || !other) return -1;
        context->resume = other->resume;
        // Set before the held data is copied, because that copy allocates through the context's
        // codec.
        context->codec = other->codec;
        return TSTextCodecCopyHeld(context, other);
    case TSTextCodecRestore:
        if (!context || !other) return -1;
        // Restoring a context from itself would release the very data to be copied.
        if (context == other) return 0;
        TSTextCodecInterface(codec, TSTextCodecRelease, context, nullptr, nullptr);
        {
            // The plain fields come with the restore; what is held is copied.
            TSTextCodecContext saved = *other;
            saved.accumulator = nullptr;
            saved.heapSlot = nullptr;
            saved.chunkTail = nullptr;
            saved.lentBlock = nullptr;
            *context = saved;
        }
        return TSTextCodecCopyHeld(context, other);
    case TSTextCodecRelease:
        if (!context) return -1;
        // A later call through resume gets TSTextFailed instead of reaching a converter whose data
        // is gone.
        context->resume = TSTextReleasedResume;
        TSTextCodecFreeHeld(context);
        return 0;
    case TSTextCodecDestroy:
        if (codec) codec->free(codec);
        return 0;
    default:
        return -1;
    }
}

int TSTextEncodingFlagsToSet(const uint8_t *flags, TSTextEncodingSet *set) {
    if (!set) return 0;
    set->words[0] = set->words[1] = 0;
    // Missing flags give an empty set and still count as success; only a missing set returns 0.
    if (!flags) return 1;
    // Flag bits do not follow member order: 0x18 gives members 7 and 4. Bit 0x40 has no member and
    // is ignored.
    static const struct { uint8_t bit; int member; } table[] = {
        {0x01, 1}, {0x02, 2}, {0x04, 3}, {0x08, 7}, {0x10, 4}, {0x20, 5}, {0x80, 6}};
    for (auto &row : table)
        if (*flags & row.bit) addMember(set, row.member);
    return 1;
}

int TSTextEncodingBitSetToSet(TSTextEncodingSet *set) {
    if (!set) return 0;
    // The result replaces the input, so the input is copied before the words are cleared.
    TSTextEncodingSet in = *set;
    set->words[0] = set->words[1] = 0;
    // Bit n here matches bit n - 1 of the flags byte above, so {4, 5} becomes {7, 4}. Bit 7 is
    // dropped.
    static const struct { int bit; int member; } table[] = {{1, 1}, {2, 2}, {3, 3}, {4, 7}, {5, 4}, {6, 5}, {8, 6}};
    for (auto &row : table)
        if (hasMember(&in, row.bit)) addMember(set, row.member);
    return 1;
}

bool TSTextCodecUserKindIs(const TSTextCodecContext *context, uint8_t kind) { return context->userKind == kind; }
bool TSTextCodecAcceptsBit(const TSTextCodecContext *context, int bit) {
    return bit >= 0 && bit < 8 && ((context->wireKinds >> bit) & 1);
}
bool TSTextCodecIsWriting(const TSTextCodecContext *context) { return context->wireKinds & 1; }

int TSTextReleasedResume(TSTextCodecContext *, uint8_t **, uint8_t *, uint8_t **, uint8_t *) { return TSTextFailed; }

int TSTextSkipPayload(TSTextCodecContext *c, uint8_t **, uint8_t *, uint8_t **wireCursor, uint8_t *wireEnd) {
    // Uses up what remains of the payload, over several calls if need be. With 10 bytes left and 4
    // present, it takes 4, keeps 6 and stays in resume for the next call.
    int64_t left = c->payloadLeft > 0 ? c->payloadLeft : 0;
    int64_t have = (wireCursor && *wireCursor && wireEnd > *wireCursor) ? wireEnd - *wireCursor : 0;
    if (have < left) {
        if (have) *wireCursor += have;
        c->payloadLeft = left - have;
        c->resume = TSTextSkipPayload;
        return TSTextWireBoundary;
    }
    if (left) *wireCursor += left;
    c->payloadLeft = 0;
    // The payload is used up, so the context is made ready for the next text.
    c->state = TSTextStateBetween;
    c->charsLeft = 0;
    c->resume = TSTextReadDispatch;
    return TSTextComplete;
}

int TSTextReadFailure(TSTextCodecContext *c, int code) {
    TSTextCodecFreeHeld(c);
    // The rest of the payload is still on the wire; skipping it on the next call keeps the reader
    // in step with the tokens that follow.
    c->resume = TSTextSkipPayload;
    // Nothing of the payload is delivered any more: no straight copy is
    // under way, and a later call on it hears the same answer.
    if (c->state > TSTextStateOpenWrite && c->state != TSTextStateBetween) c->state = TSTextStateFailed;
    c->failure = int8_t(code);
    return code;
}

// --- dispatch ---------------------------------------------------------------

namespace {

bool accepts(const TSTextCodecContext *c, char letter) {
    // 'G' passes whether or not its bit is set. Other letters use their distance from 0x40, so 'A'
    // tests bit 1 and 'F' bit 6.
    return letter == 'G' || (c->wireKinds >> (letter - 0x40)) & 1;
}

int passTo(TSTextCodecContext *c, TSTextCodecResume member, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
    if (!member) return TSTextFailed;
    // Later calls through resume then go straight to the member and do not choose again.
    c->resume = member;
    return member(c, uc, ue, wc, we);
}

// Units of user text between the cursors, for the "whole text present" rule.
int64_t unitsPresent(const uint8_t *cursor, const uint8_t *end, int size) {
    return (cursor && end > cursor) ? (end - cursor) / size : 0;
}

}  // namespace

int TSTextWriteDispatch(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
    // A text must have been opened for writing before the first call.
    if (c->state != TSTextStateOpenWrite) return TSTextFailed;
    c->flags = 0;
    c->holdCount = 0;
    c->charCount = 0;
    c->dataLeft = 0;
    c->pendingCount = 0;
    c->pendingIndex = 0;
    c->swapUnits = 0;
    const char *row = nullptr;
    // Each row lists the wire letters for one user encoding in order of preference, and the first
    // accepted one wins. For UTF-8 text and a peer taking A and C, "DEFCBAG" gives C.
    switch (c->userKind) {
    case TSEncodingUCS2: row = "CDEFAG"; break;
    case TSEncodingUTF8: row = "DEFCBAG"; break;
    case TSEncodingUTF16: row = "EDFCBAG"; break;
    case TSEncodingUTF32: row = "FCDEBAG"; break;
    case TSEncodingBytes: {
        // 'A' comes right after 'B' only if the whole text lies between the cursors; otherwise C
        // to F are tried before it.
        bool whole = unitsPresent(*uc, ue, 1) >= c->charsLeft;
        row = whole ? "BACDEFG" : "BCDEFAG";
        break;
    }
    case TSEncodingEscaped: {
        // A negative count means the length is not known yet, so the characters up to the first
        // NUL or the end are counted here.
        if (c->charsLeft < 0) {
            if (!*uc && ue) return passTo(c, TSEscapedTextCollector, uc, ue, wc, we);
            const char *p = reinterpret_cast<const char *>(*uc);
            const uint8_t *nul = *uc ? static_cast<const uint8_t *>(std::memchr(*uc, 0, size_t(ue - *uc))) : nullptr;
            const char *end = reinterpret_cast<const char *>(nul ? nul : ue);
            int64_t r = p ? TSSkipEscapedChars(&p, end, -1) : ~int64_t(0);
            // A text with an invalid escape is refused rather than sent empty.
            if (r == -1 || (p && p != end)) return TSTextNotRepresentable;
            // The count arrives complemented: a result of -6 gives ~-6 = 5 characters.
            c->charsLeft = ~r;
            c->flags |= 0x80;  // the whole text lies between the cursors
        }
        // With 'A' accepted the choice ends in this block, which is why the row below has no 'A'.
        if (accepts(c, 'A')) {
            if (c->kind2ToEscaped) return passTo(c, TSTextWriterMember(TSEncodingEscaped, 'A'), uc, ue, wc, we);
            if (accepts(c, 'D')) return passTo(c, TSTextWriterMember(TSEncodingEscaped, 'D'), uc, ue, wc, we);
            return TSTextFailed;
        }
        row = "CDEFBG";
        break;
    }
    default:
        return TSTextFailed;
    }
    for (const char *l = row; *l; ++l) {
        // 'G' closes every row and is always accepted, but an accepted 'B' met earlier ends the
        // search with a refusal for the Unicode encodings that list it.
        if (!accepts(c, *l)) continue;
        // Unicode text is never narrowed to bytes for a peer that takes bytes.
        if (*l == 'B' && c->userKind != TSEncodingBytes && c->userKind != TSEncodingEscaped)
            return TSTextNotRepresentable;
        return passTo(c, TSTextWriterMember(c->userKind, *l), uc, ue, wc, we);
    }
    return TSTextFailed;
}

int TSTextReadDispatch(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
    if (c->state != TSTextStateBetween) return TSTextFailed;
    c->flags = 0;
    c->holdCount = 0;
    c->charCount = 0;
    c->dataLeft = 0;
    c->markDelivered = 0;
    c->pendingIndex = 0;
    c->pendingCount = 0;
    // The mask ignores bits 0 and 3, so kinds 0x22, 0x23, 0x2A and 0x2B match. Their payload
    // begins with an encoding letter; other kinds go to the reader for letter 0.
    if ((c->tokenKind & 0xF6) == 0x22) {
        // Nothing has been consumed and the state is unchanged, so the same call can be repeated
        // once bytes arrive.
        if (!*wc || *wc >= we) return TSTextWireBoundary;
        if (c->payloadLeft < 1) return TSTextReadFailure(c, TSTextFailed);
        uint8_t letter = **wc;
        ++*wc;
        // The letter counts as payload: of 6 bytes, 5 remain for the text.
        --c->payloadLeft;
        // From here on only the bit of the letter just read is set; 'C' gives 0x08.
        c->wireKinds = uint8_t(1u << ((letter - 0x40) & 7));
        c->state = TSTextStateLetterRead;
        c->convertedLength = 0;
        if (letter < 'A' || letter > 'G') return TSTextReadFailure(c, TSTextFailed);
        return passTo(c, TSTextLetterReader(char(letter)), uc, ue, wc, we);
    }
    c->state = TSTextStateLetterRead;
    c->convertedLength = 0;
    c->wireKinds = 0x80;
    return passTo(c, TSTextLetterReader(0), uc, ue, wc, we);
}

// --- prefixes ---------------------------------------------------------------

uint8_t *TSTextDecimalPrefix(uint64_t n, uint8_t *end) {
    // Digits are written backwards from end and the start is returned. The caller needs up to 21
    // free bytes before end: 20 digits and the space.
    uint8_t *p = end;
    *--p = ' ';
    // The body runs at least once, so zero is written as "0 ".
    do {
        *--p = uint8_t('0' + n % 10);
        n /= 10;
    } while (n);
    return p;
}

uint8_t *TSTextLengthPrefix(uint64_t n, uint8_t *end) {
    // Small lengths take one byte from 0x40 to 0x7F, which cannot be mistaken for a digit. Thus 5
    // becomes 0x45, while 64 becomes "64 ".
    if (n < 64) {
        end[-1] = uint8_t(0x40 | n);
        return end - 1;
    }
    return TSTextDecimalPrefix(n, end);
}

int TSTextLengthPrefixSize(uint64_t n) {
    // Must agree with TSTextLengthPrefix: 63 needs 1 byte, 64 needs 3 and 1000 needs 5.
    if (n < 64) return 1;
    int digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits + 1;
}

const uint8_t *ts_find_byte(const uint8_t *bytes, uint8_t c, size_t n) {
    const void *p = std::memchr(bytes, c, n);
    // A miss returns the end of the range, so callers can subtract pointers without testing for
    // null.
    return p ? static_cast<const uint8_t *>(p) : bytes + n;
}

// --- held data ----------------------------------------------------------------

TSTextHeapBlock *TSTextHeapBlockCreate(TSTextCodec *codec, int64_t capacity) {
    // The upper bound keeps the size sum below from overflowing.
    if (capacity < 0 || capacity > (int64_t(1) << 40)) return nullptr;
    auto *b = static_cast<TSTextHeapBlock *>(codec->allocate(sizeof(TSTextHeapBlock) + size_t(capacity) + 1));
    if (!b) return nullptr;
    b->capacity = capacity;
    b->size = 0;
    b->pos = 0;
    b->nested = nullptr;
    // One byte beyond the capacity is allocated for this NUL, so even a full block is terminated.
    b->data()[capacity] = 0;
    return b;
}

void TSTextHeapBlockFree(TSTextCodec *codec, TSTextHeapBlock *block) {
    if (!block) return;
    if (block->nested) {
        // The nested context may hold a block of its own, so this can recurse. Its contents must
        // go before the context itself.
        TSTextCodecFreeHeld(block->nested);
        codec->free(block->nested);
    }
    codec->free(block);
}

void TSTextCodecForgetLent(TSTextCodecContext *c) {
    // Drops the pointers without calling lentRelease, for a context that does not own the block,
    // such as a fresh copy.
    c->lentBlock = nullptr;
    c->lentAt = nullptr;
    c->lentRelease = nullptr;
    c->lentData = nullptr;
}

void TSTextCodecFreeLent(TSTextCodecContext *c) {
    if (c->lentBlock && c->lentRelease) c->lentRelease(c->lentData, c->lentBlock);
    // Clearing the pointers makes a second call harmless, so the block is released only once.
    TSTextCodecForgetLent(c);
}

void TSTextCodecFreeHeld(TSTextCodecContext *c) {
    TSTextCodecFreeLent(c);
    if (c->accumulator) TSTextAccumulator::destroy(c->accumulator);
    c->accumulator = nullptr;
    // Heap blocks are freed through the codec, so it must outlive the data held by its contexts.
    if (c->heapSlot && c->codec) TSTextHeapBlockFree(c->codec, static_cast<TSTextHeapBlock *>(c->heapSlot));
    c->heapSlot = nullptr;
    c->chunkTail = nullptr;
}

namespace {

TSTextAccumulator *copyAccumulator(const TSTextAccumulator *src) {
    TSTextAccumulator *dst = TSTextAccumulator::create(src->allocate, src->free);
    if (!dst) return nullptr;
    dst->byteCount = src->byteCount;
    dst->characterCount = src->characterCount;
    dst->pending = src->pending;
    int error = 0;
    // The source is read through a clone, because copying must leave the original accumulator as
    // it is.
    TSChunkBuffer *view = TSChunkBuffer::clone(src->buffer, &error);
    if (!view) {
        TSTextAccumulator::destroy(dst);
        return nullptr;
    }
    uint8_t piece[4096];
    bool ok = true;
    for (;;) {
        int64_t n = TSChunkBuffer::read(view, piece, sizeof piece);
        if (n <= 0) break;
        // A short write counts as failure, and the partial copy is destroyed instead of returned.
        if (TSChunkBuffer::write(dst->buffer, piece, n) != n) {
            ok = false;
            break;
        }
    }
    TSChunkBuffer::release(view);
    if (!ok) {
        TSTextAccumulator::destroy(dst);
        return nullptr;
    }
    return dst;
}

}  // namespace

int TSTextCodecCopyHeld(TSTextCodecContext *c, const TSTextCodecContext *other) {
    // After a plain struct copy these pointers still belong to the other context. They are
    // cleared, not freed, so anything c owned must have been released before.
    c->accumulator = nullptr;
    c->heapSlot = nullptr;
    c->chunkTail = nullptr;
    TSTextCodecForgetLent(c);
    // The copy cannot share a lent block: it keeps what the block holds.
    if (other->lentBlock) return TSTextReaderSuspend(c, other->lentAt);
    if (other->accumulator) {
        c->accumulator = copyAccumulator(other->accumulator);
        if (!c->accumulator) return TSTextNoMemory;
    }
    if (other->heapSlot) {
        auto *src = static_cast<const TSTextHeapBlock *>(other->heapSlot);
        // A block with a cursor is copied from the cursor on; a block being
        // filled keeps room for the rest.
        int64_t from = src->pos;
        // With capacity 100, pos 30 and size 80, the copy gets capacity 70 and size 50, and its
        // own pos starts at 0.
        TSTextHeapBlock *dst = TSTextHeapBlockCreate(c->codec, src->capacity - from);
        if (!dst) {
            // Also frees the accumulator that may have been copied just above.
            TSTextCodecFreeHeld(c);
            return TSTextNoMemory;
        }
        dst->size = src->size - from;
        std::memcpy(dst->data(), const_cast<TSTextHeapBlock *>(src)->data() + from, size_t(src->capacity - from));
        if (src->nested) {
            auto *nested = static_cast<TSTextCodecContext *>(c->codec->allocate(sizeof(TSTextCodecContext)));
            if (!nested) {
                TSTextHeapBlockFree(c->codec, dst);
                TSTextCodecFreeHeld(c);
                return TSTextNoMemory;
            }
            *nested = *src->nested;
            dst->nested = nested;
            // The block is attached before the nested copy, so on failure one call on c frees
            // everything. The nested copy clears its borrowed pointers first, so the source's data
            // is not freed with it.
            c->heapSlot = dst;
            if (TSTextCodecCopyHeld(nested, src->nested) != 0) {
                TSTextCodecFreeHeld(c);
                return TSTextNoMemory;
            }
        }
        c->heapSlot = dst;
    }
    return 0;
}

// --- text chunk lists ---------------------------------------------------------

uint8_t *TSTextChunk::append(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail, int64_t capacity,
                             uint64_t tag) {
    if (capacity < 0) return nullptr;
    auto *node = static_cast<TSTextChunk *>(codec->allocate(sizeof(TSTextChunk) + size_t(capacity)));
    if (!node) return nullptr;
    node->next = nullptr;
    node->tag = tag;
    // The full capacity counts as unread from the start, so the caller has to fill all the
    // returned bytes.
    node->capacity = capacity;
    node->consumed = 0;
    // An empty list is recognised by its head alone; the old tail value is not read.
    if (*head) (*tail)->next = node;
    else *head = node;
    *tail = node;
    return node->data();
}

int64_t TSTextChunk::listUnread(const TSTextChunk *head) {
    int64_t n = 0;
    for (; head; head = head->next) n += head->capacity - head->consumed;
    return n;
}

uint64_t TSTextChunk::listTagTotal(const TSTextChunk *head) {
    uint64_t n = 0;
    for (; head; head = head->next) n += head->tag;
    return n;
}

uint8_t *TSTextChunk::readPointer(TSTextChunk *node) { return node ? node->data() + node->consumed : nullptr; }

int64_t TSTextChunk::unread(const TSTextChunk *node) { return node ? node->capacity - node->consumed : 0; }

void TSTextChunk::consume(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail, int64_t n) {
    TSTextChunk *node = *head;
    if (!node) return;
    // Only the head node is affected. With 5 bytes unread, n = 8 frees it and the extra 3 are not
    // taken from the next node.
    if (n >= unread(node)) {
        *head = node->next;
        // Otherwise tail would still point at the node freed below.
        if (!*head) *tail = nullptr;
        codec->free(node);
    } else {
        node->consumed += n;
    }
}

uint8_t *TSTextChunk::copyList(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail, const TSTextChunk *source) {
    // Joins all unread bytes of the source in a single new node whose tag is the sum of the
    // source's tags. An empty source still adds a node, with capacity 0.
    uint8_t *out = append(codec, head, tail, listUnread(source), listTagTotal(source));
    if (!out) return nullptr;
    uint8_t *p = out;
    for (; source; source = source->next) {
        int64_t n = unread(source);
        std::memcpy(p, const_cast<TSTextChunk *>(source)->data() + source->consumed, size_t(n));
        p += n;
    }
    return out;
}

void TSTextChunk::freeList(TSTextCodec *codec, TSTextChunk **head, TSTextChunk **tail) {
    TSTextChunk *node = *head;
    while (node) {
        // Read before the node is freed, as the link is stored inside it.
        TSTextChunk *next = node->next;
        codec->free(node);
        node = next;
    }
    *head = nullptr;
    *tail = nullptr;
}
