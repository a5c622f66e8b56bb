/*
 * Wraps getenv, setenv and unsetenv, and keeps the process-wide choice of temporary directory. The
 * shared path is built from the environment on first use and then kept. A replacement, when set,
 * hides that path from TSTemporaryDirectory but not from TSSharedTemporaryDirectory. One mutex
 * guards both strings and the stale flag.
 */
#include "TSSystemEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "TSException.h"
#include "TSFileManager.h"

const char* const TSLibraryIdentifier = "com.korvane.tessaron";

TSString TSSystemEnvironment::valueForName(const TSString& name)
{
    const char* value = ::getenv(name.c_str());
    // An unset variable and one set to an empty string give the same empty result.
    return value ? TSString(value) : TSString();
}

void TSSystemEnvironment::setValueForName(const TSString& name, const TSString& value)
{
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        TS_THROW("setenv returned an error in TSSystemEnvironment::setValueForName", 4, errno);
}

void TSSystemEnvironment::removeNameFromEnvironment(const TSString& name)
{
    if (::unsetenv(name.c_str()) != 0)
        TS_THROW("unsetenv returned an error in TSSystemEnvironment::removeNameFromEnvironment", 4, errno);
}

void TSSystemEnvironment::appendValueForName(const TSString& name, const TSString& value)
{
    // With the variable unset the result starts with the colon, as in ":/opt/kernel/bin".
    TSString joined = valueForName(name) + ":" + value;
    if (::setenv(name.c_str(), joined.c_str(), 1) != 0)
        TS_THROW("setenv returned an error in TSSystemEnvironment::appendValueForName", 4, errno);
}

namespace {

struct TemporaryDirectoryState {
    std::mutex mutex;
    TSString directory{"/tmp"};
    TSString replacement;  // empty: the directory itself is used
    bool stale = true;
};

TemporaryDirectoryState& temporaryDirectoryState()
{
    // Never destroyed: threads may still ask for it while the process exits.
    static TemporaryDirectoryState* state = new TemporaryDirectoryState;
    return *state;
}

} // namespace

namespace {

// Under the state's mutex.
const TSString& sharedDirectory(TemporaryDirectoryState& state)
{
    if (!state.stale)
        return state.directory;
    state.stale = false;
    TSString folder = "Tessaron";
    TSString fromEnvironment = TSSystemEnvironment().valueForName("TESSARON_TMPDIR");
    if (!fromEnvironment.empty()) {
        state.directory = fromEnvironment;
        folder = TSLibraryIdentifier;
    }
    // This extends the string in place, so it may run only once per reset: a second pass would
    // give "/tmp/Tessaron/Tessaron".
    state.directory += TSPathSeparator();
    state.directory += folder;
    return state.directory;
}

} // namespace

TSString TSTemporaryDirectory()
{
    TemporaryDirectoryState& state = temporaryDirectoryState();
    std::lock_guard<std::mutex> guard(state.mutex);
    const TSString& shared = sharedDirectory(state);
    // The returned string is built before the guard unlocks, so no reference to the state outlives
    // the lock.
    return state.replacement.empty() ? shared : state.replacement;
}

TSString TSSharedTemporaryDirectory()
{
    TemporaryDirectoryState& state = temporaryDirectoryState();
    std::lock_guard<std::mutex> guard(state.mutex);
    return sharedDirectory(state);
}

void TSUseTemporaryDirectory(const TSString& directory)
{
    TemporaryDirectoryState& state = temporaryDirectoryState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // The shared path is left alone, so it can still be asked for and comes back once the
    // replacement is empty.
    state.replacement = directory;
}

void TSResetTemporaryDirectory()
{
    TemporaryDirectoryState& state = temporaryDirectoryState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // The base must be restored along with the flag, because sharedDirectory appends to whatever
    // stands here when the variable is unset.
    state.directory = "/tmp";
    state.replacement.clear();
    state.stale = true;
}
