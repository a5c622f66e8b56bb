/*
 * Swaps the context of a symbol name, the part before its first grave accent, for the other name
 * of a stored pair. A table holds either one pair directly or several in a map under its lock;
 * adding a second pair moves it to the map, and removal that leaves one moves it back. A rewrite
 * normalises the text's byte order, looks the context up and builds a new block from the table's
 * allocator, which must go back through the release function of a table with the same allocator.
 * The getters' variant copies that block into one from their own allocator.
 */
#include "TSSymbolReplacement.h"

#include <cstring>
#include <new>
#include <vector>

#include "TSLinkErrors.h"
#include "TSTextCodec.h"

namespace {

// An embedded zero is refused as well as bytes above 127, so the length given is the whole name.
// Length 0 passes: a pair with an empty name matches names that begin with the grave accent.
bool plainASCII(const char* name, int length) {
    if (name == nullptr || length < 0)
        return false;
    for (int i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) > 127 || name[i] == '\0')
            return false;
    return true;
}

// The 16-bit case works in int and the cast cuts the result back: 0xFEFF gives 0xFE | 0xFEFF00 =
// 0xFEFFFE, cut to 0xFFFE.
template <class Unit>
Unit swapped(Unit u) {
    if constexpr (sizeof(Unit) == 1)
        return u;
    else if constexpr (sizeof(Unit) == 2)
        return static_cast<Unit>((u >> 8) | (u << 8));
    else
        return __builtin_bswap32(u);
}

// The pair whose side (private for direction 0) equals the context; the
// one with the smallest id when several do.
std::shared_ptr<ts_replacement_pair> findPair(ts_replacement_table* table, const std::string& context, int direction) {
    // The result is a shared pointer, so the names stay valid for the caller after the lock is
    // released, even when the pair is removed meanwhile.
    auto matches = [&](const ts_replacement_pair& pair) {
        return (direction == 0 ? pair.privateName : pair.publicName) == context;
    };
    if (table->singleMode)
        return table->single && matches(*table->single) ? table->single : nullptr;
    std::lock_guard<std::mutex> hold(table->lock);
    // The map runs in ascending id order, so the first match has the smallest id.
    for (auto& [id, pair] : table->map)
        if (matches(*pair))
            return pair;
    return nullptr;
}

// Rewrites units of one width. Marked forms (UTF-16, UTF-32) take a leading
// native mark off, read text without one in the swapped order, and give the
// result in native order behind a mark.
template <class Unit>
void* rewriteUnits(ts_replacement_table* table, const Unit* input, std::int64_t n, bool marked, int direction,
                   std::int64_t* size) {
    std::vector<Unit> text(input, input + n);
    constexpr Unit kMark = sizeof(Unit) > 1 ? Unit(0xFEFF) : Unit(0);
    if (marked && sizeof(Unit) > 1) {
        if (!text.empty() && text[0] == kMark) {
            text.erase(text.begin());
        } else {
            // Tested before the loop, because the loop turns a swapped mark into a native one:
            // 0xFFFE, 0x6100 becomes 0xFEFF, 0x0061, and the mark is then erased so that it does
            // not become part of the context.
            bool swappedMark = !text.empty() && text[0] == swapped<Unit>(kMark);
            for (Unit& u : text)
                u = swapped(u);
            if (swappedMark)
                text.erase(text.begin());
        }
    }
    std::size_t mark = 0;
    while (mark < text.size() && text[mark] != 0x60)
        ++mark;
    // With no accent, mark equals the size; with the accent last, it is one less. For "a`b" mark
    // is 1 and 2 < 3, so the name goes on to the lookup.
    if (mark + 1 >= text.size())
        return nullptr;  // no context, or the mark ends the name
    std::string context;
    for (std::size_t i = 0; i < mark; ++i) {
        if (text[i] > 127)
            return nullptr;  // pairs are plain ASCII; this context cannot match
        context.push_back(static_cast<char>(text[i]));
    }
    std::shared_ptr<ts_replacement_pair> pair = findPair(table, context, direction);
    if (!pair)
        return nullptr;
    const std::string& other = direction == 0 ? pair->publicName : pair->privateName;
    std::vector<Unit> out;
    if (marked && sizeof(Unit) > 1)
        out.push_back(kMark);
    for (char c : other)
        out.push_back(static_cast<Unit>(static_cast<unsigned char>(c)));
    // The tail starts at the accent itself, so the accent and what follows are carried over
    // unchanged. With the pair (Old, New1) and direction 0, "Old`x" becomes "New1`x".
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(mark), text.end());
    std::size_t units = out.size();
    // The two extra units become zero terminators; they are not counted in *size.
    auto* block = static_cast<Unit*>(table->owner->allocate((units + 2) * sizeof(Unit)));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, out.data(), units * sizeof(Unit));
    block[units] = 0;
    block[units + 1] = 0;
    *size = static_cast<std::int64_t>(units * sizeof(Unit));
    return block;
}

}  // namespace

ts_replacement_table* ts_replacement_table_create(const TSAllocatorPair* owner) {
    auto* table = new (std::nothrow) ts_replacement_table;
    if (table != nullptr)
        table->owner = owner;
    return table;
}

void ts_replacement_table_destroy(ts_replacement_table* table) { delete table; }

// The map copy duplicates the pointers, not the pairs, while adding to or removing from one table
// later leaves the other alone.
ts_replacement_table* ts_replacement_table_clone(ts_replacement_table* table) {
    if (table == nullptr)
        return nullptr;
    auto* copy = ts_replacement_table_create(table->owner);
    if (copy == nullptr)
        return nullptr;
    copy->singleMode = table->singleMode;
    copy->single = table->single;
    copy->nextId = table->nextId;
    if (!table->singleMode) {
        std::lock_guard<std::mutex> hold(table->lock);
        copy->map = table->map;
        // Numbering goes on one past the highest id copied: ids 2 and 5 give 6.
        copy->nextId = copy->map.empty() ? 0 : copy->map.rbegin()->first + 1;
    }
    return copy;
}

// In single mode nextId is the id of the one pair and is not advanced; in map mode it is the next
// free id. On a new table the first add returns 0, the second moves the first pair to the map
// under 0 and returns 1 with nextId 2, and the third returns 2.
std::int64_t ts_replacement_add(ts_replacement_table* table, const char* privateName, int privateLength,
                                const char* publicName, int publicLength) {
    if (table == nullptr || !plainASCII(privateName, privateLength) || !plainASCII(publicName, publicLength))
        return -1;
    std::shared_ptr<ts_replacement_pair> pair(new (std::nothrow) ts_replacement_pair);
    if (!pair)
        return -1;
    pair->privateName.assign(privateName, static_cast<std::size_t>(privateLength));
    pair->publicName.assign(publicName, static_cast<std::size_t>(publicLength));
    if (table->singleMode && !table->single) {
        table->single = pair;
        return table->nextId;
    }
    std::lock_guard<std::mutex> hold(table->lock);
    if (table->singleMode) {
        table->map[table->nextId] = table->single;
        table->map[table->nextId + 1] = pair;
        table->single.reset();
        table->singleMode = false;
        table->nextId += 2;
        return table->nextId - 1;
    }
    std::int64_t id = table->nextId++;
    table->map[id] = pair;
    return id;
}

// Returns 1 for an unknown id too; 0 means only that there was no table.
int ts_replacement_remove(ts_replacement_table* table, std::int64_t id) {
    if (table == nullptr)
        return 0;
    if (table->singleMode) {
        if (table->single && id == table->nextId)
            table->single.reset();
        return 1;
    }
    std::lock_guard<std::mutex> hold(table->lock);
    table->map.erase(id);
    // The last pair left keeps its id by way of nextId, so the id its owner holds still removes
    // it. Ids given out later start again after it: if pair 1 is left of 0, 1 and 2, the next add
    // returns 2.
    if (table->map.size() == 1) {
        table->nextId = table->map.begin()->first;
        table->single = table->map.begin()->second;
        table->map.clear();
        table->singleMode = true;
    }
    return 1;
}

// The mode and nextId stay as they are, so a cleared table in map mode goes on numbering and does
// not reuse earlier ids.
void ts_replacement_clear(ts_replacement_table* table) {
    if (table == nullptr)
        return;
    table->single.reset();
    if (!table->singleMode) {
        std::lock_guard<std::mutex> hold(table->lock);
        table->map.clear();
    }
}

bool ts_replacement_has_pairs(ts_replacement_table* table) {
    if (table == nullptr)
        return false;
    if (table->singleMode)
        return static_cast<bool>(table->single);
    std::lock_guard<std::mutex> hold(table->lock);
    return !table->map.empty();
}

void* ts_replacement_rewrite(ts_replacement_table* table, const void* name, std::int64_t* size, std::int64_t* count,
                             int form, int direction) {
    if (table == nullptr || name == nullptr || size == nullptr || count == nullptr || !ts_replacement_has_pairs(table))
        return nullptr;
    void* result = nullptr;
    // Kept because a successful rewrite overwrites *size, and the count below needs both sizes.
    std::int64_t before = *size;
    switch (form) {
    case TSEncodingUCS2:
        result = rewriteUnits(table, static_cast<const std::uint16_t*>(name), before / 2, false, direction, size);
        break;
    case TSEncodingUTF16:
        result = rewriteUnits(table, static_cast<const std::uint16_t*>(name), before / 2, true, direction, size);
        break;
    case TSEncodingUTF32:
        result = rewriteUnits(table, static_cast<const std::uint32_t*>(name), before / 4, true, direction, size);
        break;
    // Bytes, UTF-8 and escaped text are compared byte by byte; an ASCII context and the accent
    // look the same in all three.
    default:
        result = rewriteUnits(table, static_cast<const std::uint8_t*>(name), before, false, direction, size);
        break;
    }
    if (result != nullptr) {
        // Only the context changed: the count moves by the difference of
        // the two context names, in units.
        std::int64_t width = form == TSEncodingUTF32 ? 4 : (form == TSEncodingUCS2 || form == TSEncodingUTF16 ? 2 : 1);
        // Both contexts are ASCII, one unit to a character, so the unit difference is also the
        // character difference. "Old`x" to "New1`x" in UTF-16 without a mark goes from 5 units to
        // 7; counting the added mark makes it 6 to 7, and the count grows by 1.
        std::int64_t unitsBefore = before / width, unitsAfter = *size / width;
        if (form == TSEncodingUTF16 || form == TSEncodingUTF32) {
            const bool hadMark = before >= width && (width == 2 ? static_cast<const std::uint16_t*>(name)[0] == 0xFEFF
                                                                 : static_cast<const std::uint32_t*>(name)[0] == 0xFEFF);
            const bool hadSwappedMark =
                before >= width && (width == 2 ? static_cast<const std::uint16_t*>(name)[0] == 0xFFFE
                                               : static_cast<const std::uint32_t*>(name)[0] == 0xFFFE0000u);
            if (!hadMark && !hadSwappedMark)
                ++unitsBefore;  // the result gained a mark
        }
        *count += unitsAfter - unitsBefore;
    }
    return result;
}

void ts_replacement_release(ts_replacement_table* table, void* name) {
    if (table == nullptr || name == nullptr)
        return;
    table->owner->deallocate(name);
}

int ts_replacement_apply(ts_replacement_table* table, const TSAllocatorPair* allocator, int form, int direction,
                         std::uint8_t** data, std::int64_t* bytes) {
    // A 0 does not tell whether a pair applied; the caller sees that from *data and *bytes, which
    // then stay unchanged.
    if (table == nullptr || *data == nullptr)
        return 0;
    std::int64_t size = *bytes, count = 0;
    void* rewritten = ts_replacement_rewrite(table, *data, &size, &count, form, direction);
    if (rewritten == nullptr)
        return 0;
    // The caller frees *data through this allocator, so the table's block cannot be handed over
    // directly. The 16 zero bytes cover two units of the widest form, 8 bytes.
    auto* block = static_cast<std::uint8_t*>(allocator->allocateWithSize(static_cast<std::size_t>(size + 16)));
    if (block == nullptr) {
        ts_replacement_release(table, rewritten);
        return kTSErrorMemory;
    }
    std::memcpy(block, rewritten, static_cast<std::size_t>(size));
    std::memset(block + size, 0, 16);
    ts_replacement_release(table, rewritten);
    // The old block is freed only once the new one is complete, so a memory failure leaves the
    // caller's data as it was.
    allocator->deallocateWithSize(*data);
    *data = block;
    *bytes = size;
    return 0;
}
