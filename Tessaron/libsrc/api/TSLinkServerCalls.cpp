// The public functions of the link server: create, destroy, wait for a link,
// set the callback and ask for the port, the interface and the user data.
#include <cstring>
#include <new>

#include "TSApiFrame.h"
#include "TSLinkServer.h"
#include "TSMemoryHooks.h"
#include "TSServiceRegistrations.h"
#include "tessaron.h"

namespace {

// The error word is optional, so a null pointer simply drops the code.
void setWord(int* error, int value) {
    if (error != nullptr)
        *error = value;
}

// The create functions' own reading of construction failures.
int createError(int code) {
    // These are the codes the server's constructors throw. A port already in use arrives as 59 and
    // leaves as kTSErrorNameTaken; codes without a case become kTSErrorUnknown.
    switch (code) {
    case 5: return kTSErrorMemory;
    case 59: return kTSErrorNameTaken;
    default: return kTSErrorUnknown;
    }
}

// The server is built by the make lambda, so no constructor runs until the environment has been
// checked, and whatever the constructor throws becomes an error word instead of crossing into the
// C caller.
template <class Make>
TSLinkServer* create(TSENV environment, void* userData, int* error, Make make) noexcept {
    if (environment == nullptr) {
        setWord(error, kTSErrorBadArgument);
        return nullptr;
    }
    try {
        TSLinkServer* server = make();
        if (server == nullptr) {
            setWord(error, kTSErrorMemory);
            return nullptr;
        }
        // The creators pass a null callback, so no callback can run before the user data is in
        // place.
        server->userData = userData;
        setWord(error, 0);
        return server;
    } catch (const TSException& failure) {
        setWord(error, createError(failure.code()));
    } catch (const std::bad_alloc&) {
        setWord(error, kTSErrorMemory);
    } catch (...) {
        setWord(error, kTSErrorUnknown);
    }
    return nullptr;
}

} // namespace

extern "C" {

TSLinkServer* TSCreateLinkServer(TSENV environment, void* userData, int* error) {
    return create(environment, userData, error,
                  [&] { return new TSLinkServer(environment, false, nullptr); });
}

TSLinkServer* TSCreateLinkServerWithPort(TSENV environment, unsigned short port, void* userData, int* error) {
    return create(environment, userData, error,
                  [&] { return new TSLinkServer(environment, port, false, nullptr); });
}

TSLinkServer* TSCreateLinkServerWithPortAndInterface(TSENV environment, unsigned short port,
                                                     const char* interfaceText, void* userData, int* error) {
    if (interfaceText == nullptr) {
        setWord(error, kTSErrorBadArgument);
        return nullptr;
    }
    // The TSString is built inside the lambda, so a failure to allocate it is reported like a
    // failure of the server itself.
    return create(environment, userData, error, [&] {
        return new TSLinkServer(environment, port, TSString(interfaceText), false, nullptr);
    });
}

void TSDestroyLinkServer(TSLinkServer* server) {
    // Its published services go first: they would point at a closed port.
    TSWithdrawServicesPublishedBy(server);
    // A null server is harmless here: the withdrawal returns at once and deleting null does
    // nothing.
    delete server;
}

void TSSetLinkServerCallback(TSLinkServer* server, TSLinkServerCallback callback) {
    // A null callback is ignored, so a callback once set can be replaced through this function but
    // not removed.
    if (server == nullptr || callback == nullptr)
        return;
    try {
        server->setCallback(callback);
    } catch (...) {
        // A lock or condition that fails leaves the callback as it was.
    }
}

TSLINK TSWaitForLinkServerLink(TSLinkServer* server, int* error) {
    if (server == nullptr)
        return nullptr;
    try {
        // This blocks the calling thread with no time limit, and the error word is not written
        // until the wait ends.
        TSLINK link = server->waitForLink();
        setWord(error, 0);
        return link;
    } catch (...) {
        setWord(error, kTSErrorUnknown);
        return nullptr;
    }
}

unsigned short TSGetLinkServerPort(TSLinkServer* server, int* error) {
    // Callers must judge success by the error word, as TSRegisterLinkServerService does, and not
    // by the port value.
    if (server == nullptr) {
        setWord(error, kTSErrorBadArgument);
        return 0;
    }
    return TSGuarded(error, static_cast<unsigned short>(0), [&] {
        unsigned short port = server->port();
        setWord(error, 0);
        return port;
    });
}

void* TSGetLinkServerUserData(TSLinkServer* server, int* error) {
    if (server == nullptr) {
        setWord(error, kTSErrorUnknown);
        return nullptr;
    }
    // The stored user data may itself be null, so only the error word tells that apart from a
    // failure.
    setWord(error, 0);
    return server->userData;
}

const char* TSGetLinkServerInterface(TSLinkServer* server, int* error) {
    if (server == nullptr) {
        setWord(error, kTSErrorBadArgument);
        return nullptr;
    }
    return TSGuarded(error, static_cast<const char*>(nullptr), [&]() -> const char* {
        TSString name = server->interfaceName();
        char* copy = static_cast<char*>(TSHookMalloc(name.size() + 1));
        if (copy == nullptr) {
            setWord(error, kTSErrorMemory);
            return nullptr;
        }
        std::memcpy(copy, name.c_str(), name.size() + 1);
        setWord(error, 0);
        return copy;
    });
}

// The server argument is not used, so the text can still be released after the server is
// destroyed.
void TSReleaseLinkServerInterface(TSLinkServer*, const char* text) { TSHookFree(const_cast<char*>(text)); }

} // extern "C"
