#pragma once
// Folders the library keeps its shared files in, reached so that no other
// user can steer where they go.
//
// A folder is trusted when it and every folder above it belong to root or
// to this process's user, and none of them can be written by its group or
// by others unless it is sticky: then no one else can rename, remove or
// replace anything on the way to it, and a path through it names what it
// named when it was checked.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "TSString.h"

// Why a folder was not used: the folder (or the link, or whatever stands
// where a folder was looked for) and the reason, for a line such as
// "Tessaron: cannot use the folder /tmp/kstmp: it belongs to user 65534, not to user 0."
struct TSFolderRefusal {
    std::string folder;
    std::string reason;
};

// Walks the path from "/" one folder at a time, each opened on the one
// before it without following a link and checked on its own descriptor.
// A symbolic link on the way is followed only when it belongs to root or
// this user (its folder being trusted, no one else can have put it
// there). Missing folders are made 0755. A relative
// path is taken from the working directory, which is walked too.
// Gives an O_PATH descriptor of the folder (close-on-exec), or -1 with
// `refusal` filled in.
// Example: int folder = TSOpenTrustedFolder("/tmp", refusal);
int TSOpenTrustedFolder(const std::string& path, TSFolderRefusal& refusal);

// The folder `name` in the folder `parent` (a descriptor), opened with
// `flags` and O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC and looked at on its
// descriptor (`status`, `found` true). -1 with errno when no folder could
// be opened; when something stands there all the same (a symbolic link, a
// file, a folder that may not be opened), `status` describes it as it
// stood (looked at without following a link) and `found` is true. What was no folder when it was opened but is one
// when looked at has been exchanged between the two: it is opened again,
// a few times.
// Example: int folder = TSOpenFolderAt(parent, "tstmp", O_RDONLY, status, found);
int TSOpenFolderAt(int parent, const std::string& name, int flags, struct stat& status, bool& found);

// What a thing that is not a folder is, as a refusal says it: "it is a
// symbolic link", "it is not a folder".
std::string TSNotAFolderProblem(const struct stat& status);

// Why a folder that stands as described cannot be trusted; empty when it
// can. The owner must be root or this user; a folder its group or others
// may write in must be sticky.
std::string TSFolderTrustProblem(const struct stat& status);

// Makes the folder `name` inside the folder `parent` (a descriptor) with
// exactly `mode`, so that it never stands at its name with another mode:
// it is made under a drawn name beside it, ".<name>~<pid>~<random>", gets
// its mode on its own descriptor, and is then renamed into place without
// replacing anything. 0 when it is in place; EEXIST when something else
// stood at the name first (our drawn folder is then removed); another
// errno when it cannot be made. A maker that dies between the two steps
// leaves an empty drawn folder, which TSRemoveLeftoverFolders removes.
// Where the file system cannot rename without replacing, the folder is
// made at its name and given its mode there.
int TSMakeFolderInPlace(int parent, const std::string& name, mode_t mode);

// Removes the drawn folders that makers of `name` (or of a name that
// begins with it) left in the folder at `parentPath` when they died: only
// this user's, only empty ones, only those whose maker no longer runs.
void TSRemoveLeftoverFolders(const std::string& parentPath, const std::string& name);
