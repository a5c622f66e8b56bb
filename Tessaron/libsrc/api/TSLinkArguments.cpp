// A program's arguments as link options: grouping them ahead of the others,
// and opening a link in an environment of its own.
#include <algorithm>
#include <memory>
#include <vector>

#include "TSApiFrame.h"
#include "TSEnvironment.h"
#include "TSLinkOptions.h"
#include "tessaron.h"

extern "C" {

char** TSGroupLinkArguments(TSENV environment, char** first, char** last) {
    if (environment == nullptr || first == nullptr || last == nullptr || last < first)
        return nullptr;
    return TSGuarded(nullptr, static_cast<char**>(nullptr), [&]() -> char** {
        const long count = static_cast<long>(last - first);
        std::unique_ptr<bool[]> taken(new bool[count + 1]());
        ts_mark_link_options(count, first, taken.get());
        // Built apart and copied back at the end: the vector is the caller's
        // and holds every word afterwards, whatever fails on the way.
        std::vector<char*> grouped;
        grouped.reserve(static_cast<std::size_t>(count));
        for (long i = 0; i < count; ++i)
            if (taken[i])
                grouped.push_back(first[i]);
        const long options = static_cast<long>(grouped.size());
        for (long i = 0; i < count; ++i)
            if (!taken[i])
                grouped.push_back(first[i]);
        std::copy(grouped.begin(), grouped.end(), first);
        return first + options;
    });
}

TSLINK TSOpenLinkInNewEnvironment(int argc, char** argv) {
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr)
        return nullptr;
    int error = 0;
    TSLINK link = TSOpenLinkFromArgs(environment, argc, argv, &error);
    // The caller can reach the environment only through the link: without
    // one it would be left running for good.
    if (link == nullptr)
        TSDestroyEnvironment(environment);
    return link;
}

}  // extern "C"
