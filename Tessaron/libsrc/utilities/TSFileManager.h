#ifndef TSFILEMANAGER_H
#define TSFILEMANAGER_H

#include <optional>
#include <ostream>
#include <vector>

#include "TSFilePermissions.h"
#include "TSObject.h"
#include "TSString.h"

using TSStringList = TSVector<TSString>;

// "/" as a new string; paths are joined as directory + separator + name.
TSString TSPathSeparator();

// Path operations of the link library.  Stateless: make one on the stack.
// Every stat follows symbolic links.  Failures throw TSException whose
// message names the operation, with the errno of the failed call.
//
// Example:
//   TSFileManager fm;
//   fm.lockFileAtPath(recordPath);      // other processes now wait
//   ... open, read, write, close recordPath as often as needed ...
//   fm.unlockFileAtPath(recordPath);
class TSFileManager : public TSObject {
public:
    TSFileManager() = default;
    ~TSFileManager() override = default;

    // Waits for and takes a whole-file write lock on the file, creating it
    // (mode 0666) when missing.  The lock belongs to a descriptor the manager
    // keeps until unlockFileAtPath, so the caller may open and close the file
    // in between without losing it.  A path the process already holds locked
    // returns at once.  Errors: "Open failed in ..." / "Fcntl F_SETLKW failed
    // in ..." (code 4).  A symbolic link as last component is refused (ELOOP).
    void lockFileAtPath(const TSString& path);
    // Releases the lock taken by lockFileAtPath for the same path text.  Never
    // creates the file.
    void unlockFileAtPath(const TSString& path);
    // True when another process holds a lock that conflicts with a whole-file
    // write lock.  A missing file is not locked; our own lock is not reported.
    bool isFileAtPathLocked(const TSString& path);

    // True only for an existing regular file.
    bool fileExistsAtPath(const TSString& path);
    bool objectExistsAtPath(const TSString& path);
    bool objectAtPathIsDirectory(const TSString& path);
    // Takes the file's lock (waiting for other processes to let go), unlinks
    // the file and lets go.  Nothing for a missing file.  Errors: code 23 for
    // EACCES/EPERM, code 4 otherwise.
    void deleteFileAtPath(const TSString& path);

    // Access by mode bits for the process's real user and group ids.
    bool isReadableFileAtPath(const TSString& path);
    bool isWriteableFileAtPath(const TSString& path);
    bool isExecutableFileAtPath(const TSString& path);
    // Whether the folder holding the path is writeable by the real ids.
    bool isDeletableFileAtPath(const TSString& path);

    // chmod to the given permissions; false when chmod fails.
    bool setAccessPermissionsForObjectAtPath(const TSString& path, const TSFilePermissions& permissions);
    // Errors: "File does not exist" (code 6) for a missing object.
    TSFilePermissions getAccessPermissionsForObjectAtPath(const TSString& path);

    // mkdir of one level (0755, or the given permissions, exactly: the
    // process umask is not consulted and not changed).  Nothing when the
    // folder exists.  Errors: code 23 permission, 24 exists, 25 missing
    // component, 27 read-only (second form), 4 otherwise.
    void createDirectoryAtPath(const TSString& path);
    void createDirectoryWithPermissions(const TSString& path, const TSFilePermissions& permissions);
    // Text before the last "/"; none when there is no "/" or the only one is
    // the first character.  Errors: "File path is empty" (code 26).
    std::optional<TSString> parentDirectoryOfPath(const TSString& path);
    // As above, creating missing parents first.
    void createDirectoriesAtPath(const TSString& path);
    void createDirectoriesWithPermissions(const TSString& path, const TSFilePermissions& permissions);

    // PATH split at every ":", empty entries kept; unset PATH gives none.
    TSStringList searchPathDirectories();
    // Every entry name ("." and ".." included) of a folder that opens; an
    // empty list otherwise.
    TSStringList entriesOfDirectoryAtPath(const TSString& path);

    // True when the path is a regular file, or a file of the path's last
    // component exists in one of the PATH folders (empty entries skipped).
    bool fileExistsAtPathOrInSearchPath(const TSString& path);
    // The same for an executable regular file.
    bool isExecutableFileAtPathOrInSearchPath(const TSString& path);
    // The file isExecutableFileAtPathOrInSearchPath finds: the path itself or
    // folder + "/" + last component; none when nothing qualifies.
    std::optional<TSString> executableFileAtPathOrInSearchPath(const TSString& path);

    // The first word of a launch command line, with shell-like quotes and
    // backslash-blank escapes removed.  Example: "'/opt/my kernel' -x" gives
    // "/opt/my kernel".
    static TSString programPathFromCommandLine(const TSString& commandLine);

    // Closes every descriptor from 3 up; for a freshly forked child before
    // exec.  Async-signal-safe.
    static void closeInheritedDescriptors();

    friend std::ostream& operator<<(std::ostream& out, const TSFileManager&) { return out << "</TSFileManager>"; }
};

#endif
