/*
 * Remembers which environment and publisher each live service registration belongs to, in one
 * process-wide map behind a mutex. An adopted reference leaves the map by being claimed, singly or
 * with all others of its publisher, or when its environment is forgotten. Claiming removes the
 * entry, so one caller at most gets the right to end a registration.
 */
#include "TSServiceRegistrations.h"

#include <map>
#include <mutex>

namespace {

struct Entry {
    TSENV environment;
    const void* publisher;
};

struct Table {
    std::mutex mutex;
    std::map<TSSERVICEREF, Entry> entries;
};

// Never destroyed: links and servers may be closed from other static
// destructors at exit.
Table& table() {
    static Table* t = new Table();
    return *t;
}

}  // namespace

void TSServiceRegistrations::adopt(TSENV environment, TSSERVICEREF reference, const void* publisher) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    t.entries[reference] = Entry{environment, publisher};
}

bool TSServiceRegistrations::claim(TSENV environment, TSSERVICEREF reference, const void* publisher) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    auto it = t.entries.find(reference);
    // A null publisher matches any owner, but the environment must always agree. A mismatch leaves
    // the entry for its real owner.
    if (it == t.entries.end() || it->second.environment != environment ||
        (publisher != nullptr && it->second.publisher != publisher))
        return false;
    t.entries.erase(it);
    return true;
}

std::vector<std::pair<TSENV, TSSERVICEREF>> TSServiceRegistrations::claimAllOf(const void* publisher) {
    std::vector<std::pair<TSENV, TSSERVICEREF>> claimed;
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
        if (it->second.publisher == publisher) {
            // The pair is copied out before the erase destroys the entry. The caller works through
            // the returned list after the lock is gone.
            claimed.emplace_back(it->second.environment, it->first);
            it = t.entries.erase(it);
        } else {
            ++it;
        }
    }
    return claimed;
}

void TSServiceRegistrations::forgetEnvironment(TSENV environment) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    // These entries are dropped without being handed to anyone; a later claim on one of them gives
    // false.
    std::erase_if(t.entries, [&](const auto& entry) { return entry.second.environment == environment; });
}
