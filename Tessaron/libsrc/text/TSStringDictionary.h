// TSStringDictionary: a numbered table of texts that both ends of a link
// agree on, so that a symbol name or a string can travel as a 16-bit code
// ('O' and 'Q' tokens). TSStringDictionaryManager is a registry of them by
// type; the process has two, TSSymbolDictionaries and TSStringDictionaries.
//
// Our built-in tables are not a kernel's: a code read from a peer would
// decode to the wrong name unless both ends run this library, so no type is
// offered unless the process asks for it (TSSetOfferedDictionaryTypes).
//
// One process-wide recursive lock (TSDictionaryLock) guards building,
// registering, every registry read, clearAll and the lookups, so a link
// reading codes never sees a dictionary being emptied under it.
#ifndef TS_STRING_DICTIONARY_H
#define TS_STRING_DICTIONARY_H

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"
#include "TSUTF8String.h"

struct TSStringDictionaryEntry {
    const char *text;
    uint16_t code;
};

// A built-in table kept without addresses: the texts back to back, each
// ended by a NUL, with where each begins; row i has the code firstCode + i.
// Read as rows, it ends like any table, at a row whose text is null.
struct TSBuiltinDictionaryTable {
    const char *texts;
    const uint32_t *offsets;
    uint32_t rowCount;
    uint16_t firstCode;

    TSStringDictionaryEntry operator[](size_t row) const {
        if (row >= rowCount) return {nullptr, 0};
        return {texts + offsets[row], static_cast<uint16_t>(firstCode + row)};
    }
};

// Shorter texts first; equal lengths by their bytes as unsigned values.
struct TSStringDictionaryOrder {
    bool operator()(const TSSmartPointer<TSUTF8String> &a, const TSSmartPointer<TSUTF8String> &b) const;
};

class TSStringDictionary : public TSObject {
public:
    using NumberToString = std::map<uint16_t, TSSmartPointer<TSUTF8String>, std::less<uint16_t>,
                                    TSStdAllocator<std::pair<const uint16_t, TSSmartPointer<TSUTF8String>>>>;
    using StringToNumber = std::map<TSSmartPointer<TSUTF8String>, uint16_t, TSStringDictionaryOrder,
                                    TSStdAllocator<std::pair<const TSSmartPointer<TSUTF8String>, uint16_t>>>;

    NumberToString numberToStringTable;
    StringToNumber stringToNumberTable;

    TSStringDictionary() = default;
    explicit TSStringDictionary(const TSStringDictionaryEntry *table);
    explicit TSStringDictionary(const TSBuiltinDictionaryTable &table);
    ~TSStringDictionary() override = default;

    static TSSmartPointer<TSStringDictionary> createEmpty();
    static TSSmartPointer<TSStringDictionary> createFromTable(const TSStringDictionaryEntry *table);
    static TSSmartPointer<TSStringDictionary> createFromTable(const TSBuiltinDictionaryTable &table);
    void fillFromTable(const TSStringDictionaryEntry *table);
    void fillFromTable(const TSBuiltinDictionaryTable &table);
    void clear();
    void reloadFromTable(const TSStringDictionaryEntry *table);
    bool hasNumber(uint16_t code) const;
    TSSmartPointer<TSUTF8String> stringForNumber(uint16_t code) const;
    uint16_t numberForString(const TSSmartPointer<TSUTF8String> &text);
    bool isEqual(const TSStringDictionary &other) const;
    std::ostream &dump(std::ostream &out) const;

private:
    void addRow(const TSStringDictionaryEntry &row);
};

bool operator!=(const TSStringDictionary &a, const TSStringDictionary &b);
std::ostream &operator<<(std::ostream &out, const TSStringDictionary &dictionary);

// Coded output is switched off: strings and symbols always go in full.
int TSStringDictionaryPutEnabled(TSStringDictionary *dictionary, const TSSmartPointer<TSUTF8String> &text);

class TSStringDictionaryManager : public TSObject {
public:
    using key_type = uint64_t;
    using Table = std::map<key_type, TSSmartPointer<TSStringDictionary>, std::less<key_type>,
                           TSStdAllocator<std::pair<const key_type, TSSmartPointer<TSStringDictionary>>>>;
    using TypeList = std::vector<key_type, TSStdAllocator<key_type>>;

    Table dictionaryTable;

    ~TSStringDictionaryManager() override = default;

    bool hasDictionaryType(key_type type) const;
    // The types this process offers to peers (TSSetOfferedDictionaryTypes);
    // empty by default.
    TypeList dictionaryTypes() const;
    key_type largestDictionaryType() const;
    TSSmartPointer<TSStringDictionary> dictionaryForType(key_type type) const;
    TSSmartPointer<TSStringDictionary> dictionaryForLargestType() const;
    TSSmartPointer<TSStringDictionary> &entryForType(key_type type);
    void addDictionary(key_type type, const TSSmartPointer<TSStringDictionary> &dictionary);
    void clearAll();
    std::ostream &dump(std::ostream &out) const;
};

std::ostream &operator<<(std::ostream &out, const TSStringDictionaryManager &manager);

extern TSStringDictionaryManager TSSymbolDictionaries;
extern TSStringDictionaryManager TSStringDictionaries;
extern const TSBuiltinDictionaryTable TSBuiltinSymbolDictionaryTable;
extern const TSBuiltinDictionaryTable TSBuiltinStringDictionaryTable;

// The lock every dictionary operation of the process takes.
std::recursive_mutex &TSDictionaryLock();

// Which dictionary types the process offers in the handshake (type 1 is the
// only one that exists); the list is empty by default. Used by tests and by
// embedders whose peers run this library.
void TSSetOfferedDictionaryTypes(const std::vector<uint64_t> &types);

// Builds the built-in dictionary of that type once (type 1 only).
void TSSymbolDictionaryDefault(uint64_t type);
void TSStringDictionaryDefault(uint64_t type);
void TSSymbolDictionaryPrepare();
void TSStringDictionaryPrepare();

#endif
