#pragma once
// Temporary files of one run (the kernel's standard-output buffer, piped
// input): created owner-only in a private folder inside the authentication
// folder, listed in TemporaryFileRegistry and removed at normal exit. Files
// of runs that ended abnormally are purged once they are six hours old.
#include <string>
#include <vector>

// The temporary folder: authenticationDirectory() + "KorvaneScriptTemporary/".
std::string temporaryDirectory();

// Removes entries of the temporary folder whose modification time is more
// than six hours away from now (either way). Runs at most once per run.
void purgeTemporaryFiles();

// A fresh path "tmp_" + 10 random characters in the temporary folder. The
// file is created empty (0600, exclusively, never through a symbolic link)
// so the name cannot be taken by anyone else; it is registered for removal.
// "" when no file can be created there.
std::string newTemporaryFilePath();

// Like newTemporaryFilePath, also giving the open descriptor (or -1).
std::string newTemporaryFile(int& fd);

// The paths registered in this run, in order (for tests).
const std::vector<std::string>& temporaryFileRegistry();

// Removes every registered file; registered to run at exit.
void removeTemporaryFiles();
