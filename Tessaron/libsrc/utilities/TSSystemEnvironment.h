#ifndef TSSYSTEMENVIRONMENT_H
#define TSSYSTEMENVIRONMENT_H

#include <ostream>

#include "TSObject.h"
#include "TSString.h"

// Reading and changing the process's environment variables.  No lock of its
// own: it relies on the C library's handling of the environment.
//
// Example:
//   TSSystemEnvironment env;
//   env.appendValueForName("PATH", "/opt/kernel/bin");   // PATH=...:/opt/kernel/bin
class TSSystemEnvironment : public TSObject {
public:
    TSSystemEnvironment() = default;
    ~TSSystemEnvironment() override = default;

    // The variable's value; empty when unset.
    TSString valueForName(const TSString& name);
    // Sets or replaces the variable.  Errors: code 4 with errno (EINVAL for an
    // empty name or one holding "=").
    void setValueForName(const TSString& name, const TSString& value);
    // Removes the variable.  Errors: code 4 with errno.
    void removeNameFromEnvironment(const TSString& name);
    // name=<current value>:<value>, the current value being empty when unset.
    void appendValueForName(const TSString& name, const TSString& value);

    friend std::ostream& operator<<(std::ostream& out, const TSSystemEnvironment&) { return out << "</TSSystemEnvironment>"; }
};

// The reverse-domain identifier of the link library, the name of its folder
// under a TESSARON_TMPDIR given by the user.
extern const char* const TSLibraryIdentifier;

// The library's temporary directory: TESSARON_TMPDIR + "/" + the library
// identifier when the variable is set and not empty, else "/tmp/Tessaron".
// Fixed by the first call; the folder is not created here. When the thread
// module's set-up found that folder in another user's hands, it is the
// user's own folder beside it instead (TSUseTemporaryDirectory).
// Example: with TESSARON_TMPDIR=/run/user/1000 it is
// "/run/user/1000/com.korvane.tessaron".
TSString TSTemporaryDirectory();
// The folder every user of the machine shares, whether it is used or not.
TSString TSSharedTemporaryDirectory();
// From now on TSTemporaryDirectory gives `directory` (an empty one: the
// shared folder again), until TSResetTemporaryDirectory.
void TSUseTemporaryDirectory(const TSString& directory);
// Forgets the kept directory; the next TSTemporaryDirectory reads the
// variable again.
void TSResetTemporaryDirectory();

#endif
