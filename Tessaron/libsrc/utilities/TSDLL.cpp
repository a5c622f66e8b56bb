/*
 * Turns dlopen and dlsym results into handles and addresses, throwing a TSException when one of
 * them comes back null. Each call clears dlerror, asks the loader once, and leaves the text of a
 * failure to a shared helper.
 */
#include "TSDLL.h"

#include <dlfcn.h>

#include "TSException.h"

namespace {

[[noreturn]] void throwLoaderError(const char* fallback, const char* file, int line) {
    const char* text = dlerror();
    throw TSException(TSString(text != nullptr ? text : fallback), TSSourcePath(file), line, 13, 0);
}

}  // namespace

void* TSDLL::loadFunctionReference(const TSString& symbol) const {
    dlerror();  // forget any earlier failure, so the text below is this lookup's
    void* address = dlsym(handle, symbol.c_str());
    // A symbol whose value really is null counts as a failure too; dlerror then has no text and
    // the fallback is used.
    if (address == nullptr)
        throwLoaderError("Unable to load the function reference", __FILE__, __LINE__);
    return address;
}

TSDLL TSDLLLoader::loadReferenceToLibrary(const TSString& path) const {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr)
        throwLoaderError("Unable to load reference to library", __FILE__, __LINE__);
    return TSDLL(handle);
}

TSDLL TSDLLLoader::loadReferenceToThisProcess() const {
    dlerror();
    void* handle = dlopen(nullptr, RTLD_LAZY);
    if (handle == nullptr)
        throwLoaderError("Unable to load reference to this process", __FILE__, __LINE__);
    return TSDLL(handle);
}
