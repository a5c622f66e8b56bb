/*
 * Answers an environment's network-address and domain-name queries as arrays of C strings. The
 * interface list is cached in the environment and rebuilt when the interfaces have changed; reads
 * and rebuilds both run under the global environment mutex. A query goes through environmentList
 * to one of the two readers, which returns a value list, and stringArray then turns that into
 * memory from the environment's allocator. The array must go back through the matching release
 * call with the same environment and count.
 */
#include "TSInterfaceList.h"

#include <cstring>
#include <set>
#include <string>

#include "TSEnvironment.h"
#include "TSHostname.h"
#include "TSLinuxInterfaceContainer.h"
#include "TSValueList.h"

struct ts_interface_list {
    TSMallocFunction allocate;
    TSFreeFunction release;
    TSInterfaceContainer* container;
};

namespace {

template <class Names>
TSValueList* textList(ts_interface_list* list, const Names& names) {
    // The value list uses the caller's allocator pair, not the hook allocator that holds the
    // ts_interface_list itself.
    TSValueList* values = TSNewValueList(list->allocate, list->release);
    if (values == nullptr)
        return nullptr;
    for (const auto& name : names) {
        int error = 0;
        TSValueListPush(values, 17, name.c_str(), static_cast<long>(name.size()), &error);
        // A failed push drops the whole list, so a caller gets every name or null, not a shortened
        // list.
        if (error != 0) {
            TSDisposeValueList(values);
            return nullptr;
        }
    }
    return values;
}

}  // namespace

ts_interface_list* ts_interface_list_create(TSMallocFunction allocate, TSFreeFunction release) {
    auto* list = static_cast<ts_interface_list*>(TSHookMalloc(sizeof(ts_interface_list)));
    if (list == nullptr)
        return nullptr;
    *list = ts_interface_list{allocate, release, nullptr};
    // The list itself is C-style memory that no destructor frees, so an exception from the
    // container is turned into null here and the block is released below.
    try {
        list->container = TSLinuxInterfaceContainer::create();
    } catch (...) {
        list->container = nullptr;
    }
    if (list->container == nullptr) {
        TSHookFree(list);
        return nullptr;
    }
    return list;
}

void ts_interface_list_dispose(ts_interface_list* list) {
    if (list == nullptr)
        return;
    delete list->container;
    TSHookFree(list);
}

bool ts_interface_list_changed(ts_interface_list* list) {
    if (list == nullptr)
        return false;
    try {
        return list->container->interfacesChanged();
    } catch (...) {
        // A failed check counts as unchanged, so environmentList keeps the list it has instead of
        // discarding it.
        return false;
    }
}

TSValueList* ts_interface_list_addresses(ts_interface_list* list) {
    if (list == nullptr)
        return nullptr;
    try {
        return textList(list, list->container->presentationNames());
    } catch (...) {
        return nullptr;
    }
}

TSValueList* ts_interface_list_domains(ts_interface_list* list) {
    if (list == nullptr)
        return nullptr;
    try {
        TSHostname host;
        list->container->lookupAddressNames();
        // The set merges a domain shared by several addresses or by the host itself: b.org, a.org
        // and b.org again give a.org, b.org.
        std::set<std::string> domains;  // ordered by bytes, a prefix first
        for (const TSString& name : list->container->domainOnlyNames())
            if (!name.empty())
                domains.insert(std::string(name.c_str(), name.size()));
        TSString own = host.domainName();
        if (!own.empty())
            domains.insert(std::string(own.c_str(), own.size()));
        return textList(list, domains);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The values of a text list as a new array of C strings from the
// environment's allocator, in the order they were pushed.
char** stringArray(TSENV environment, TSValueList* values, long* count) {
    long n = TSValueListCount(values);
    // One extra slot holds the closing null. An empty list therefore gives a non-null array with a
    // count of 0, which tells it apart from a failure.
    auto** array = static_cast<char**>(environment->alloc(sizeof(char*) * static_cast<std::size_t>(n + 1)));
    if (array == nullptr)
        return nullptr;
    long made = 0;
    TSValueListRewind(values);
    int error = 0;
    // Iteration yields the last pushed first: fill from the end.
    for (long i = n - 1; i >= 0; --i) {
        long length = 0;
        const char* text = static_cast<const char*>(TSValueListNext(values, nullptr, &length, &error));
        char* copy = text != nullptr ? static_cast<char*>(environment->alloc(static_cast<std::size_t>(length) + 1))
                                     : nullptr;
        if (copy == nullptr) {
            // Only slots above i are filled so far: with n = 3 and a failure at i = 0, slots 2 and
            // 1 are freed, then the array.
            for (long j = n - 1; j > i; --j)
                environment->dealloc(array[j]);
            environment->dealloc(array);
            return nullptr;
        }
        // The extra byte carries the terminator over from the stored text.
        std::memcpy(copy, text, static_cast<std::size_t>(length) + 1);
        array[i] = copy;
        ++made;
    }
    array[n] = nullptr;
    *count = made;
    return array;
}

char** environmentList(TSENV environment, long* count, TSValueList* (*read)(ts_interface_list*)) {
    if (environment == nullptr || count == nullptr)
        return nullptr;
    TSValueList* values = nullptr;
    // The lock is released by hand, so the catch below must swallow exceptions for Unlock to be
    // reached.
    TSGlobalEnvironmentMutex().Lock();
    try {
        auto*& list = environment->interfaces;
        if (list != nullptr && ts_interface_list_changed(list)) {
            ts_interface_list_dispose(list);
            list = nullptr;
        }
        if (list == nullptr)
            list = ts_interface_list_create(environment->alloc, environment->dealloc);
        // When creation failed, list is null here; both readers answer null for it, and the next
        // query tries again.
        values = read(list);
    } catch (...) {
        values = nullptr;
    }
    TSGlobalEnvironmentMutex().Unlock();
    if (values == nullptr)
        return nullptr;
    // The values are a separate list owned by this call, so copying them needs no lock.
    char** array = stringArray(environment, values, count);
    TSDisposeValueList(values);
    return array;
}

// The count must be the one the query returned: a smaller one leaks strings, a larger one reads
// past the array.
void releaseList(TSENV environment, char** array, long count) {
    if (environment == nullptr || array == nullptr)
        return;
    for (long i = 0; i < count; ++i)
        environment->dealloc(array[i]);
    environment->dealloc(array);
}

}  // namespace

extern "C" {

char** TSGetNetworkAddresses(TSENV environment, long* count) {
    return environmentList(environment, count, ts_interface_list_addresses);
}

char** TSGetDomainNames(TSENV environment, long* count) {
    return environmentList(environment, count, ts_interface_list_domains);
}

void TSReleaseNetworkAddresses(TSENV environment, char** addresses, long count) {
    releaseList(environment, addresses, count);
}

void TSReleaseDomainNames(TSENV environment, char** names, long count) { releaseList(environment, names, count); }

}  // extern "C"
