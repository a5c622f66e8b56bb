#pragma once
// Small file helpers for the files this program writes: configuration,
// credentials, profiles and temporary files.
#include <cstddef>
#include <string>
#include <sys/types.h>

// Creates `path` and every missing folder above it with `mode` (before the
// umask). Existing folders are left as they are. Returns false on failure,
// with errno set. Refuses "" and "/".
bool createDirectories(const std::string& path, mode_t mode);

// Replaces the file at `path` by `content`: written to a fresh file in the
// same folder (O_EXCL, O_NOFOLLOW), flushed, then renamed over `path`, so
// readers see the old or the new content and a symbolic link at `path` is
// replaced, never followed. The new file gets `mode`; with `keepMode` and an
// existing regular file, that file's permission bits instead.
bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         bool keepMode);

// Opens a new file `path` for writing: O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC,
// `mode`. Returns the descriptor or -1 with errno set.
int createExclusiveFile(const std::string& path, mode_t mode);

// True when `path` names a regular file (symbolic links followed).
bool isRegularFile(const std::string& path);

// Reads at most `limit` bytes of the regular file at `path` into `out`.
// FIFOs, devices and folders are refused without blocking (a FIFO would hang
// the run, a device might never end); with `noFollow` a symbolic link at
// `path` is refused too. Returns false, with errno set, when the file cannot
// be opened or read or is not a regular file.
bool readRegularFile(const std::string& path, std::string& out, std::size_t limit, bool noFollow);

// The file that the chain of symbolic links at `path` ends in (`path` itself
// when it is no link); the last target need not exist. A relative target is
// taken from the link's own folder. "" with errno set when a link cannot be
// read or the chain has more than 40 links.
std::string finalLinkTarget(const std::string& path);
