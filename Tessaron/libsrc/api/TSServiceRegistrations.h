#pragma once
// TSServiceRegistrations: the services the publishing calls made, each with
// its environment and what it publishes (a link or a link server).
//
// A registration can be withdrawn three ways: by its caller, by closing the
// link (or destroying the server) it publishes, and by the environment's
// teardown. Whichever comes first claims the entry here and alone withdraws
// it; the others find nothing, so a reference is never used after it was
// freed and a reused address never withdraws somebody else's service.

#include <utility>
#include <vector>

#include "tessaron.h"

class TSServiceRegistrations {
public:
    static void adopt(TSENV environment, TSSERVICEREF reference, const void* publisher);
    // True, and forgotten, when the reference is a live registration of the
    // environment (and of this publisher, when one is given).
    [[nodiscard]] static bool claim(TSENV environment, TSSERVICEREF reference, const void* publisher);
    // Every live registration of the publisher, forgotten.
    [[nodiscard]] static std::vector<std::pair<TSENV, TSSERVICEREF>> claimAllOf(const void* publisher);
    // The environment's manager goes away with every reference it made.
    static void forgetEnvironment(TSENV environment);
};

// Withdraws every service published for the link server (or link), with
// the callbacks' event 2 first; nothing when there is none.
void TSWithdrawServicesPublishedBy(const void* publisher);
