/*
 * Holds tables that turn 16-bit codes into texts and back, and two process-wide registries that
 * keep such tables by type. The Prepare functions load the built-in tables as type 1 when it is
 * absent. What is offered to peers is a separate list, so a registered type need not be offered.
 * Registry methods take the one recursive lock themselves; the methods of a single dictionary take
 * none, so a caller sharing one must hold TSDictionaryLock.
 */
#include "TSStringDictionary.h"

#include <cstring>
#include <new>

TSStringDictionaryManager TSSymbolDictionaries;
TSStringDictionaryManager TSStringDictionaries;

namespace {

// The offered types, guarded by TSDictionaryLock.
std::vector<uint64_t> &offeredTypes() {
    // Built on the first call, so it can be used while other static objects are still being
    // constructed.
    static std::vector<uint64_t> types;
    return types;
}

}  // namespace

std::recursive_mutex &TSDictionaryLock() {
    // Recursive because registry methods call each other with it held, as dictionaryForLargestType
    // does.
    static std::recursive_mutex lock;
    return lock;
}

void TSSetOfferedDictionaryTypes(const std::vector<uint64_t> &types) {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    offeredTypes() = types;
}

// --- order ------------------------------------------------------------------

bool TSStringDictionaryOrder::operator()(const TSSmartPointer<TSUTF8String> &a,
                                         const TSSmartPointer<TSUTF8String> &b) const {
    // A null pointer counts as length 0, so null and the empty text are the same key.
    uint64_t la = a ? a->lengthOfBytes : 0, lb = b ? b->lengthOfBytes : 0;
    if (la != lb) return la < lb;
    // Two empty keys are equivalent; returning here also keeps null pointers from being
    // dereferenced below.
    if (la == 0) return false;
    // Length decides before content, so "b" sorts ahead of "aa".
    return std::memcmp(a->theBytes, b->theBytes, size_t(la)) < 0;
}

// --- dictionary -------------------------------------------------------------

TSStringDictionary::TSStringDictionary(const TSStringDictionaryEntry *table) { fillFromTable(table); }
TSStringDictionary::TSStringDictionary(const TSBuiltinDictionaryTable &table) { fillFromTable(table); }

TSSmartPointer<TSStringDictionary> TSStringDictionary::createEmpty() {
    return TSSmartPointer<TSStringDictionary>(new TSStringDictionary, true);
}

TSSmartPointer<TSStringDictionary> TSStringDictionary::createFromTable(const TSStringDictionaryEntry *table) {
    // A throwing fill destroys the half-built dictionary on the way out.
    return TSSmartPointer<TSStringDictionary>(new TSStringDictionary(table), true);
}

TSSmartPointer<TSStringDictionary> TSStringDictionary::createFromTable(const TSBuiltinDictionaryTable &table) {
    return TSSmartPointer<TSStringDictionary>(new TSStringDictionary(table), true);
}

void TSStringDictionary::fillFromTable(const TSStringDictionaryEntry *table) {
    if (!table) return;
    for (const TSStringDictionaryEntry *row = table; row->text; ++row) addRow(*row);
}

void TSStringDictionary::fillFromTable(const TSBuiltinDictionaryTable &table) {
    for (size_t row = 0; row < table.rowCount; ++row) addRow(table[row]);
}

void TSStringDictionary::addRow(const TSStringDictionaryEntry &row) {
    if (numberToStringTable.count(row.code)) return;  // the first text of a code stays
    numberToStringTable.emplace(row.code, TSUTF8String::createFromCString(row.text));
}

void TSStringDictionary::clear() {
    numberToStringTable.clear();
    stringToNumberTable.clear();
}

void TSStringDictionary::reloadFromTable(const TSStringDictionaryEntry *table) {
    // Without clearing first, addRow would keep the old text of every code present in both tables.
    clear();
    fillFromTable(table);
}

bool TSStringDictionary::hasNumber(uint16_t code) const { return numberToStringTable.count(code) != 0; }

// An unknown code gives a null pointer, not an empty text.
TSSmartPointer<TSUTF8String> TSStringDictionary::stringForNumber(uint16_t code) const {
    auto it = numberToStringTable.find(code);
    return it == numberToStringTable.end() ? TSSmartPointer<TSUTF8String>() : it->second;
}

// Returns 0 for a text without a number and also records it with 0. A lookup can therefore grow
// the table and change what isEqual and dump see.
uint16_t TSStringDictionary::numberForString(const TSSmartPointer<TSUTF8String> &text) {
    auto it = stringToNumberTable.find(text);
    if (it != stringToNumberTable.end()) return it->second;
    stringToNumberTable.emplace(text, uint16_t(0));
    return 0;
}

bool TSStringDictionary::isEqual(const TSStringDictionary &other) const {
    if (this == &other) return true;
    // Equal sizes let the loops below advance both iterators while testing only one for its end.
    // Both maps sort alike, so equal contents stand at equal places.
    if (numberToStringTable.size() != other.numberToStringTable.size() ||
        stringToNumberTable.size() != other.stringToNumberTable.size())
        return false;
    auto same = [](const TSSmartPointer<TSUTF8String> &a, const TSSmartPointer<TSUTF8String> &b) {
        if (a.get() == b.get()) return true;
        return a && b && a->isEqual(*b);
    };
    for (auto i = numberToStringTable.begin(), j = other.numberToStringTable.begin(); i != numberToStringTable.end();
         ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
    for (auto i = stringToNumberTable.begin(), j = other.stringToNumberTable.begin(); i != stringToNumberTable.end();
         ++i, ++j)
        if (i->second != j->second || !same(i->first, j->first)) return false;
    return true;
}

std::ostream &TSStringDictionary::dump(std::ostream &out) const {
    out << "<TSStringDictionary>" << "<numberToStringTable>";
    for (const auto &entry : numberToStringTable)
        out << "<number>" << entry.first << "</number>" << "<string>" << entry.second << "</string>";
    out << "</numberToStringTable>" << "<stringToNumberTable>";
    for (const auto &entry : stringToNumberTable)
        out << "<string>" << entry.first << "</string>" << "<number>" << entry.second << "</number>";
    return out << "</stringToNumberTable>" << "</TSStringDictionary>";
}

bool operator!=(const TSStringDictionary &a, const TSStringDictionary &b) { return !a.isEqual(b); }
std::ostream &operator<<(std::ostream &out, const TSStringDictionary &d) { return d.dump(out); }

int TSStringDictionaryPutEnabled(TSStringDictionary *, const TSSmartPointer<TSUTF8String> &) { return 0; }

// --- registries -------------------------------------------------------------

bool TSStringDictionaryManager::hasDictionaryType(key_type type) const {
    // Asks what is registered, which may differ from what dictionaryTypes offers.
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    return dictionaryTable.count(type) != 0;
}

TSStringDictionaryManager::TypeList TSStringDictionaryManager::dictionaryTypes() const {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    TypeList list;
    // Copied one by one because the two vectors have different allocator types.
    for (uint64_t t : offeredTypes()) list.push_back(t);
    return list;
}

TSStringDictionaryManager::key_type TSStringDictionaryManager::largestDictionaryType() const {
    // Stays 0 when no type is offered.
    key_type largest = 0;
    for (key_type t : dictionaryTypes())
        if (t > largest) largest = t;
    return largest;
}

TSSmartPointer<TSStringDictionary> TSStringDictionaryManager::dictionaryForType(key_type type) const {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    auto it = dictionaryTable.find(type);
    return it == dictionaryTable.end() ? TSSmartPointer<TSStringDictionary>() : it->second;
}

TSSmartPointer<TSStringDictionary> TSStringDictionaryManager::dictionaryForLargestType() const {
    // Held over both steps, so the offered list and the table cannot change between choosing the
    // type and finding it.
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    return dictionaryForType(largestDictionaryType());
}

TSSmartPointer<TSStringDictionary> &TSStringDictionaryManager::entryForType(key_type type) {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    // Indexing adds a null entry for a missing type, and hasDictionaryType then answers true for
    // it.
    return dictionaryTable[type];
}

void TSStringDictionaryManager::addDictionary(key_type type, const TSSmartPointer<TSStringDictionary> &d) {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    // emplace leaves an existing entry alone, so the first dictionary registered for a type stays.
    dictionaryTable.emplace(type, d);
}

void TSStringDictionaryManager::clearAll() {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    // Every dictionary in the table is emptied, whether offered or not, so a
    // link still holding one sees it empty.
    for (auto &entry : dictionaryTable)
        if (entry.second && entry.second.hasCountAndFlag()) entry.second->clear();
    // Once the entries are gone, the next Prepare call builds type 1 afresh.
    dictionaryTable.clear();
}

std::ostream &TSStringDictionaryManager::dump(std::ostream &out) const {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    out << "<TSStringDictionaryManager>" << "<dictionaryTable>";
    for (const auto &entry : dictionaryTable)
        out << "<key_type>" << entry.first << "</key_type>" << "<dictionary_table>" << entry.second
            << "</dictionary_table>";
    return out << "</dictionaryTable>" << "</TSStringDictionaryManager>";
}

std::ostream &operator<<(std::ostream &out, const TSStringDictionaryManager &m) { return m.dump(out); }

namespace {

void buildDefault(TSStringDictionaryManager &registry, const TSBuiltinDictionaryTable &table, uint64_t type) {
    // Type 1 is the only built-in one; other types are ignored.
    if (type != 1) return;
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    // Checked under the lock, so two threads asking at once build the table only once.
    if (registry.dictionaryTable.count(1)) return;
    // Filled completely before it is registered, so an exception while building leaves the
    // registry as it was.
    TSSmartPointer<TSStringDictionary> built = TSStringDictionary::createFromTable(table);
    registry.addDictionary(1, built);
}

}  // namespace

void TSSymbolDictionaryDefault(uint64_t type) { buildDefault(TSSymbolDictionaries, TSBuiltinSymbolDictionaryTable, type); }
void TSStringDictionaryDefault(uint64_t type) { buildDefault(TSStringDictionaries, TSBuiltinStringDictionaryTable, type); }

void TSSymbolDictionaryPrepare() {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    // Cheap to call repeatedly: when type 1 is registered, nothing is built.
    if (!TSSymbolDictionaries.dictionaryTable.count(1)) TSSymbolDictionaryDefault(1);
}

void TSStringDictionaryPrepare() {
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    if (!TSStringDictionaries.dictionaryTable.count(1)) TSStringDictionaryDefault(1);
}
