/*
 * Builds a lookup from format name to built-in row, inside memory from the caller's allocator. The
 * map points at the static table's rows and does not own them.
 */
#include "TSNumericFormatMap.h"

#include <new>
#include <string_view>

#include "TSException.h"

TSNumericFormatMap *TSNumericFormatMap::create(void *(*allocate)(size_t), void (*release)(void *)) {
    if (!allocate || !release) return nullptr;
    void *block = allocate(sizeof(TSNumericFormatMap));
    if (!block) return nullptr;
    auto *map = new (block) TSNumericFormatMap();
    // Set before filling, because destroy needs it if an insertion throws.
    map->release = release;
    try {
        for (const TSNumericFormatRow *row = TSBuiltinNumericFormatTable; row->name; ++row)
            map->rows.emplace(TSString(row->name), row);
    } catch (const TSException &) {
        destroy(map);
        return nullptr;
    } catch (const std::bad_alloc &) {
        destroy(map);
        return nullptr;
    }
    return map;
}

void TSNumericFormatMap::destroy(TSNumericFormatMap *map) {
    if (!map) return;
    // The function pointer lives in the record, so it is read out before the record is destroyed.
    void (*release)(void *) = map->release;
    map->~TSNumericFormatMap();
    release(map);
}

const TSNumericFormatRow *TSNumericFormatMap::lookup(const TSNumericFormatMap *map, const char *name) {
    if (!map || !name) return nullptr;
    auto it = map->rows.find(std::string_view(name));
    return it == map->rows.end() ? nullptr : it->second;
}
