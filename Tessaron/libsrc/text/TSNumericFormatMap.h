// The environment's map from numeric-format row name to row.
#ifndef TS_NUMERIC_FORMAT_MAP_H
#define TS_NUMERIC_FORMAT_MAP_H

#include <functional>
#include <map>

#include "TSNumericFormats.h"
#include "TSString.h"

struct TSNumericFormatMap {
    using Map = std::map<TSString, const TSNumericFormatRow *, std::less<>,
                         TSStdAllocator<std::pair<const TSString, const TSNumericFormatRow *>>>;
    Map rows;
    void (*release)(void *);

    // A map holding every row of TSBuiltinNumericFormatTable under its name;
    // null when a function is missing, the record cannot be allocated or
    // building fails. Example:
    //   auto *m = TSNumericFormatMap::create(TSHookMalloc, TSHookFree);
    //   const TSNumericFormatRow *local = TSNumericFormatMap::lookup(m, "linux64");
    static TSNumericFormatMap *create(void *(*allocate)(size_t), void (*release)(void *));
    static void destroy(TSNumericFormatMap *map);
    // The row of that name, or null.
    static const TSNumericFormatRow *lookup(const TSNumericFormatMap *map, const char *name);
};

#endif
