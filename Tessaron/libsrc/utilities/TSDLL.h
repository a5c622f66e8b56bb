#pragma once
// TSDLL and TSDLLLoader: shared libraries (or the running program itself)
// opened with dlopen, and symbols looked up in them. Handles are never closed:
// function pointers taken from them stay valid for the life of the process.

#include "TSObject.h"
#include "TSStdAllocator.h"

class TSDLL : public TSObject {
public:
    explicit TSDLL(void* handle = nullptr) : handle(handle) {}
    TSDLL(const TSDLL&) = default;
    TSDLL& operator=(const TSDLL&) = default;
    ~TSDLL() override = default;

    // The address of a symbol. Failure throws the loader's dlerror text, or
    // "Unable to load the function reference" (code 13, errno 0).
    // Example: auto f = lib.loadFunctionReference("avahi_client_new");
    [[nodiscard]] void* loadFunctionReference(const TSString& symbol) const;
    void* nativeHandle() const { return handle; }

private:
    void* handle;
};

class TSDLLLoader : public TSObject {
public:
    TSDLLLoader() = default;
    ~TSDLLLoader() override = default;

    // dlopen(path, RTLD_LAZY). Failure throws the dlerror text, or "Unable to
    // load reference to library" (code 13, errno 0).
    [[nodiscard]] TSDLL loadReferenceToLibrary(const TSString& path) const;
    // dlopen(nullptr, RTLD_LAZY). Failure throws the dlerror text, or "Unable
    // to load reference to this process" (code 13, errno 0).
    [[nodiscard]] TSDLL loadReferenceToThisProcess() const;
};
