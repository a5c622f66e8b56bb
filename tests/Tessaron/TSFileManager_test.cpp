/*
 * Checks TSFileManager and TSFilePermissions against the real system, taking many expected results
 * from chmod, stat(1), /bin/sh and errno instead of from the manager itself. Tests that need files
 * build a tree in a ScratchDir, point a manager at it and compare what it returns or throws with a
 * table of cases. Failures go through expectThrows with the message, the code and the errno value.
 * The umask and PATH belong to the whole process, so tests that change them put a value back
 * before they end, and the descriptor test does its closing in a forked child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "FileTestSupport.h"
#include "FailureSupport.h"
#include "TSException.h"
#include "TSFileHandle.h"
#include "TSFileManager.h"

namespace ts_file_manager_test {
using namespace found_test;
using namespace std::chrono_literals;

namespace {

// Sets the umask for one scope and checks nobody else changed it meanwhile.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : mask_(mask), old_(::umask(mask)) {}
    ~UmaskScope()
    {
        // umask can only be read by setting it, so this one call both restores the old mask and
        // reveals which mask was in force until now.
        mode_t seen = ::umask(old_);
        EXPECT_EQ(seen, mask_) << "the process umask was changed";
    }

private:
    mode_t mask_;
    mode_t old_;
};

// The newline that stat prints stays in the result, so callers compare with strings such as
// "750\n".
std::string statMode(const std::string& path)
{
    // coreutils' own reading of the mode, in octal.
    return run({"/usr/bin/stat", "-c", "%a", path}).output;
}

} // namespace

TEST(TSFilePermissions, FlagsMatchTheModeBitsBothWays)
{
    ScratchDir dir;
    TSFileManager fm;
    // Each flag against its POSIX bit, set through chmod and read back, then
    // written through the manager and read back by stat(1).
    for (mode_t mode : {0000, 0640, 0755, 0421, 0777, 0012}) {
        std::string f = dir.file("m", "", mode);
        TSFilePermissions p = fm.getAccessPermissionsForObjectAtPath(f.c_str());
        EXPECT_EQ(p.userRead(), (mode & 0400) != 0) << std::oct << mode;
        EXPECT_EQ(p.userWrite(), (mode & 0200) != 0) << std::oct << mode;
        EXPECT_EQ(p.userExecute(), (mode & 0100) != 0) << std::oct << mode;
        EXPECT_EQ(p.groupRead(), (mode & 040) != 0) << std::oct << mode;
        EXPECT_EQ(p.groupWrite(), (mode & 020) != 0) << std::oct << mode;
        EXPECT_EQ(p.groupExecute(), (mode & 010) != 0) << std::oct << mode;
        EXPECT_EQ(p.allRead(), (mode & 04) != 0) << std::oct << mode;
        EXPECT_EQ(p.allWrite(), (mode & 02) != 0) << std::oct << mode;
        EXPECT_EQ(p.allExecute(), (mode & 01) != 0) << std::oct << mode;

        // The file starts with no bits at all, so any bit that stat finds later was put there by
        // the manager.
        std::string g = dir.file("g", "", 0);
        ASSERT_TRUE(fm.setAccessPermissionsForObjectAtPath(g.c_str(), p));
        char expected[8];
        // %o prints no leading zeros, which matches stat's %a: mode 0640 gives "640\n" and mode
        // 0012 gives "12\n".
        std::snprintf(expected, sizeof expected, "%o\n", static_cast<unsigned>(mode));
        EXPECT_EQ(statMode(g), expected);
    }

    // The setters take user, group, others in that order. The execute flags are never set here, so
    // their zeros in the dump show that a new object starts with them clear.
    TSFilePermissions rw;
    rw.setReadPermissions(true, true, false);
    rw.setWritePermissions(true, false, false);
    std::ostringstream dump;
    dump << rw;
    EXPECT_EQ(dump.str(),
              "<TSFilePermissions><userWrite>1</userWrite><groupWrite>0</groupWrite><allWrite>0</allWrite>"
              "<userRead>1</userRead><groupRead>1</groupRead><allRead>0</allRead><userExecute>0</userExecute>"
              "<groupExecute>0</groupExecute><allExecute>0</allExecute></TSFilePermissions>");
    // A missing path is reported in two ways: the setter returns false, while the getter throws
    // code 6 with errno 0.
    EXPECT_FALSE(fm.setAccessPermissionsForObjectAtPath((dir / "missing").c_str(), rw));
    expectThrows([&] { fm.getAccessPermissionsForObjectAtPath((dir / "missing").c_str()); }, "File does not exist", 6, 0);
}

TEST(TSFileManager, ObjectKindsThroughLinksAndBadPaths)
{
    ScratchDir dir;
    std::string file = dir.file("file", "x");
    std::string folder = dir.dir("folder");
    ::symlink(file.c_str(), (dir / "to-file").c_str());
    ::symlink(folder.c_str(), (dir / "to-folder").c_str());
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    ::symlink((dir / "loop").c_str(), (dir / "loop").c_str());
    TSFileManager fm;

    // Links are followed: a link to a folder counts as a directory, and a link whose target is
    // gone counts as nothing there. "object" is true for files and folders alike, "file" is false
    // for folders.
    struct Case {
        std::string path;
        bool file, object, directory;
    } cases[] = {
        {file, true, true, false},
        {folder, false, true, true},
        {dir / "missing", false, false, false},
        {file + "/below", false, false, false}, // ENOTDIR: a path through a regular file
        {dir / "to-file", true, true, false},
        {dir / "to-folder", false, true, true},
        {dir / "dangling", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fm.fileExistsAtPath(c.path.c_str()), c.file);
        // For a path below a regular file stat gives ENOTDIR. fileExistsAtPath takes that as "not
        // there", but objectExistsAtPath throws, as checked further down, so this case must stay
        // out of the plain comparisons.
        if (c.path != file + "/below") {
            EXPECT_EQ(fm.objectExistsAtPath(c.path.c_str()), c.object);
            EXPECT_EQ(fm.objectAtPathIsDirectory(c.path.c_str()), c.directory);
        }
    }
    // Failures other than "not there" name the operation and keep errno.
    TSString loop = (dir / "loop").c_str();
    // The link points to itself, so resolving it can never finish and stat fails with ELOOP, which
    // is a real error and not a sign of absence.
    expectThrows([&] { fm.fileExistsAtPath(loop); }, "Stat failed in TSFileManager::fileExistsAtPath", 4, ELOOP);
    expectThrows([&] { fm.objectExistsAtPath(loop); }, "stat failed in TSFileManager::objectExistsAtPath", 4, ELOOP);
    expectThrows([&] { fm.objectExistsAtPath((file + "/below").c_str()); },
                 "stat failed in TSFileManager::objectExistsAtPath", 4, ENOTDIR);
    expectThrows([&] { fm.objectAtPathIsDirectory(loop); }, "stat failed in TSFileManager::objectAtPathIsDirectory",
                 4, ELOOP);
    expectThrows([&] { fm.isReadableFileAtPath(loop); }, "stat failed in TSFileManager::isReadableFileAtPath", 4,
                 ELOOP);
    expectThrows([&] { fm.getAccessPermissionsForObjectAtPath(loop); },
                 "stat failed in TSFileManager::getAccessPermissionsForObjectAtPath", 4, ELOOP);

    TSVector<TSString> entries = fm.entriesOfDirectoryAtPath(dir.path().c_str());
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.emplace_back(e.c_str());
    // Directory entries come in no defined order, so they are sorted before comparing. The list
    // holds "." and ".." as well as the dangling and looping links, so callers must filter out
    // what they don't want.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "dangling", "file", "folder", "loop", "to-file", "to-folder"}));
    // A path that is no directory, or does not exist, gives an empty list and no exception. A real
    // directory has at least "." and "..", so the two cases can be told apart.
    EXPECT_TRUE(fm.entriesOfDirectoryAtPath(file.c_str()).empty());
    EXPECT_TRUE(fm.entriesOfDirectoryAtPath((dir / "missing").c_str()).empty());
}

TEST(TSFileManager, ParentDirectory)
{
    TSFileManager fm;
    // The parent is the text before the last slash, without looking at the disk: "a/b/" gives
    // "a/b" because its last slash is at the end. With no slash, or with the last one at position
    // 0 as in "/usr", there is no parent.
    struct Case {
        const char* path;
        std::optional<std::string> parent;
    } cases[] = {
        {"/usr/local/bin", "/usr/local"}, {"/usr", std::nullopt}, {"name", std::nullopt},
        {"a/b", "a"},                     {"a/b/", "a/b"},        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<TSString> got = fm.parentDirectoryOfPath(c.path);
        EXPECT_EQ(got.has_value(), c.parent.has_value()) << c.path;
        // EXPECT_EQ does not stop the test, so both optionals are checked again before they are
        // dereferenced.
        if (got && c.parent) {
            EXPECT_EQ(std::string(got->c_str()), *c.parent) << c.path;
        }
    }
    expectThrows([&] { fm.parentDirectoryOfPath(""); }, "File path is empty", 26, 0);
}

TEST(TSFileManager, CreatesFoldersWithExactModesAndLeavesTheUmaskAlone)
{
    ScratchDir dir;
    TSFileManager fm;
    // Under this mask a plain mkdir with 0755 would yield 0700. The expected 750 and 755 therefore
    // need the mode to be applied in spite of the mask, and the destructor checks that this was
    // not done by leaving another umask behind.
    UmaskScope mask(077);

    // User gets 4+2+1 and group gets 4+1, which makes 750. The intermediate folder "one" must get
    // the same mode as the last one.
    TSFilePermissions p;
    p.setReadPermissions(true, true, false);
    p.setWritePermissions(true, false, false);
    p.setExecutePermissions(true, true, false);
    std::string deep = dir / "one/two";
    fm.createDirectoriesWithPermissions(deep.c_str(), p);
    EXPECT_EQ(statMode(dir / "one"), "750\n");
    EXPECT_EQ(statMode(deep), "750\n");

    std::string plain = dir / "a/b/c";
    fm.createDirectoriesAtPath(plain.c_str());
    EXPECT_EQ(statMode(dir / "a"), "755\n");
    EXPECT_EQ(statMode(plain), "755\n");
    fm.createDirectoryAtPath(plain.c_str()); // exists: nothing

    std::string file = dir.file("file");
    // An existing folder is accepted silently, but an existing regular file of that name is an
    // error with code 24.
    expectThrows([&] { fm.createDirectoryAtPath(file.c_str()); },
                 "Object exists error from mkdir in TSFileManager::createDirectoryAtPath", 24, EEXIST);
    expectThrows([&] { fm.createDirectoryWithPermissions(file.c_str(), p); },
                 "Object exists error from mkdir in TSFileManager::createDirectoryWithPermissions", 24, EEXIST);
    // The single-folder call does not create missing parents; that is left to
    // createDirectoriesAtPath. ENOENT has its own code 25, while ENOTDIR below falls under the
    // general code 4.
    expectThrows([&] { fm.createDirectoryAtPath((dir / "no/such").c_str()); },
                 "The path or a component of the path does not exist in TSFileManager::createDirectoryAtPath", 25,
                 ENOENT);
    expectThrows([&] { fm.createDirectoryAtPath((file + "/sub").c_str()); },
                 "mkdir failed in TSFileManager::createDirectoryAtPath", 4, ENOTDIR);
    expectThrows([&] { fm.createDirectoryWithPermissions((file + "/sub").c_str(), p); }, "Mkdir error", 4, ENOTDIR);
}

TEST(TSFileManager, SearchPathDirectories)
{
    const char* saved = std::getenv("PATH");
    // The value is copied because the pointer from getenv may become invalid once setenv or
    // unsetenv runs.
    std::string keep = saved ? saved : "";
    TSFileManager fm;
    // Splitting keeps empty entries, so n colons give n + 1 directories: "/a::/b:" has three
    // colons and gives four. An empty PATH gives one empty entry, an unset PATH gives none.
    struct Case {
        std::optional<std::string> path;
        std::vector<std::string> dirs;
    } cases[] = {
        {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
        {"/usr/bin", {"/usr/bin"}},
        {"/a::/b:", {"/a", "", "/b", ""}},
        {"", {""}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        if (c.path)
            ::setenv("PATH", c.path->c_str(), 1);
        else
            ::unsetenv("PATH");
        std::vector<std::string> got;
        for (const auto& d : fm.searchPathDirectories())
            got.emplace_back(d.c_str());
        EXPECT_EQ(got, c.dirs) << (c.path ? *c.path : "(unset)");
    }
    ::setenv("PATH", keep.c_str(), 1);
}

TEST(TSFileManager, FindsProgramsAsTheShellDoes)
{
    ScratchDir dir;
    // d1 holds a non-executable "prog" and an executable "only1"; d2 a folder
    // named "prog"; d3 the executable "prog".  cwd (an empty PATH entry for
    // the shell) is a folder without any of them.
    std::string d1 = dir.dir("d1"), d2 = dir.dir("d2"), d3 = dir.dir("d3"), cwd = dir.dir("cwd");
    dir.file("d1/prog", "#!/bin/sh\n", 0644);
    dir.file("d1/only1", "#!/bin/sh\n", 0755);
    dir.dir("d2/prog");
    dir.file("d3/prog", "#!/bin/sh\n", 0755);
    dir.file("d3/data", "", 0644);
    std::string searchPath = d1 + "::" + d2 + ":" + d3;

    const char* saved = std::getenv("PATH");
    std::string keep = saved ? saved : "";
    ::setenv("PATH", searchPath.c_str(), 1);
    TSFileManager fm;
    // The bare "prog" must pass over d1 (no execute bit) and d2 (a folder) and end at d3. "data"
    // exists but is not executable, so it is not found.
    for (const std::string& name : std::vector<std::string>{"prog", "only1", "data", "missing", d3 + "/prog", d1 + "/prog", "/no/where/prog"}) {
        SCOPED_TRACE(name);
        // A path that is no executable file itself is looked up by its last
        // component, as a program name would be.
        std::string lookup = name;
        // For example, d1 + "/prog" fails access and becomes "prog", which the search then finds
        // in d3, whereas d3 + "/prog" passes and is looked up as it stands.
        if (name.find('/') != std::string::npos && ::access(name.c_str(), X_OK) != 0)
            lookup = name.substr(name.rfind('/') + 1);
        // The argument after the script becomes $0, so the name reaches the shell as data and
        // needs no quoting inside the script.
        RunResult shell = run({"/bin/sh", "-c", "command -v \"$0\"", lookup},
                              childEnvironment({{"PATH", searchPath}}), "", cwd.c_str());
        // command -v ends its answer with a newline, which is cut off; a failed lookup becomes an
        // empty string, matching an empty optional from the manager.
        std::string theirs = shell.status == 0 ? shell.output.substr(0, shell.output.size() - 1) : "";
        std::optional<TSString> ours = fm.executableFileAtPathOrInSearchPath(name.c_str());
        EXPECT_EQ(ours ? std::string(ours->c_str()) : "", theirs);
        EXPECT_EQ(fm.isExecutableFileAtPathOrInSearchPath(name.c_str()), ours.has_value());
    }
    // Presence alone: d1's non-executable prog counts, a folder does not.
    EXPECT_TRUE(fm.fileExistsAtPathOrInSearchPath("prog"));
    // The full path does not exist, so the last component "data" is searched for and found in d3,
    // even without an execute bit.
    EXPECT_TRUE(fm.fileExistsAtPathOrInSearchPath("/elsewhere/data"));
    EXPECT_FALSE(fm.fileExistsAtPathOrInSearchPath("cwd"));

    // An empty entry is skipped; it never turns into "/" + name.
    std::string rootFile = "/ts-found-probe-" + std::to_string(::getpid());
    // Only root can normally create a file in "/", so open is tried just for that user, and close
    // on a failed open gives -1 and leaves the flag false. The process id keeps parallel runs from
    // sharing a name.
    bool madeRootFile = ::geteuid() == 0 && ::close(::open(rootFile.c_str(), O_CREAT | O_WRONLY, 0755)) == 0;
    ::setenv("PATH", "", 1);
    // Dropping the leading slash leaves a bare name. Joining it to the empty entry with "/" would
    // rebuild the path of the probe file and find it.
    EXPECT_FALSE(fm.fileExistsAtPathOrInSearchPath(rootFile.substr(1).c_str()));
    EXPECT_FALSE(fm.isExecutableFileAtPathOrInSearchPath(rootFile.substr(1).c_str()));
    if (madeRootFile)
        ::unlink(rootFile.c_str());
    ::setenv("PATH", keep.c_str(), 1);
}

TEST(TSFileManager, ProgramPathFromCommandLine)
{
    // The program ends at the first space that is neither quoted nor escaped, so leading spaces
    // give an empty result. Quotes are removed even in the middle of a word, as in a'b c'd, but
    // one that never closes ends the program there. A backslash escapes a space; before the "p" of
    // C:\path or at the end of the line it is kept.
    struct Case {
        const char* line;
        const char* program;
    } cases[] = {
        {"'/opt/my kernel/bin/kernel' -mathlink", "/opt/my kernel/bin/kernel"},
        {"/opt/my\\ kernel/bin/kernel -mathlink", "/opt/my kernel/bin/kernel"},
        {"\"/opt/k\" -x", "/opt/k"},
        {"/usr/bin/kernel 'never closed", "/usr/bin/kernel"},
        {"/usr/bin/ker'nel -x", "/usr/bin/ker"},
        {"C:\\path -x", "C:\\path"},
        {"a'b c'd e", "ab cd"},
        {"'mixed\" quotes' x", "mixed"}, // either quote closes the other
        {"trailing\\", "trailing\\"},
        {"", ""},
        {"   leading", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(TSFileManager::programPathFromCommandLine(c.line).c_str()), c.program) << c.line;
}

TEST(TSFileManager, AccessTestsFollowTheRealIds)
{
    ScratchDir dir;
    TSFileManager fm;
    // As root the owner's bits decide; the alternatives also pass through the
    // group's and others' bits.
    struct Case {
        // Any matching class is enough: 0070 counts as accessible although the owner has no bits,
        // where the kernel would stop at the owner's. Mode 0000 gives false even for root, whom
        // access(2) would let read.
        mode_t mode;
        bool r, w, x;
    } cases[] = {
        {0700, true, true, true}, {0070, true, true, true}, {0007, true, true, true},
        {0444, true, false, false}, {0000, false, false, false}, {0111, false, false, true},
    };
    for (const Case& c : cases) {
        std::string f = dir.file("f", "", c.mode);
        EXPECT_EQ(fm.isReadableFileAtPath(f.c_str()), c.r) << std::oct << c.mode;
        EXPECT_EQ(fm.isWriteableFileAtPath(f.c_str()), c.w) << std::oct << c.mode;
        EXPECT_EQ(fm.isExecutableFileAtPath(f.c_str()), c.x) << std::oct << c.mode;
    }
    EXPECT_FALSE(fm.isReadableFileAtPath((dir / "missing").c_str()));

    // Whether a file can be deleted depends on its folder being writable, not on the file, which
    // need not exist: "x" is never created in any of these cases.
    std::string locked = dir.dir("locked", 0555);
    EXPECT_FALSE(fm.isDeletableFileAtPath((locked + "/x").c_str()));
    EXPECT_TRUE(fm.isDeletableFileAtPath((dir / "x").c_str()));
    EXPECT_FALSE(fm.isDeletableFileAtPath((dir / "missing/x").c_str()));
    // "/x" has no parent according to parentDirectoryOfPath, so the root folder is a case of its
    // own, and the answer follows the real user id.
    EXPECT_EQ(fm.isDeletableFileAtPath("/x"), ::getuid() == 0);
}

TEST(TSFileManager, ClosesInheritedDescriptorsInAForkedChild)
{
    // F_DUPFD gives the lowest free descriptor from 700 up, which leaves a wide gap above the low
    // one. Closing that stopped at the first unused number would miss it. The call fails if the
    // descriptor limit is 700 or less.
    int high = ::fcntl(0, F_DUPFD, 700);
    ASSERT_GE(high, 700);
    int low = ::dup(0);
    ASSERT_GE(low, 3);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Assertions made in the child would not reach the parent's test results, so the verdict
    // travels as the exit status. _exit is used so that the child neither runs exit handlers nor
    // flushes stdio buffers copied from the parent.
    if (pid == 0) {
        TSFileManager::closeInheritedDescriptors();
        // F_GETFD changes nothing and fails on a closed descriptor, so it serves as the test for
        // being open.
        bool standardOpen = ::fcntl(0, F_GETFD) != -1 && ::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1;
        bool othersClosed = ::fcntl(low, F_GETFD) == -1 && ::fcntl(high, F_GETFD) == -1;
        ::_exit(standardOpen && othersClosed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(descriptorIsOpen(low)) << "only the child's copies go";
    ::close(low);
    ::close(high);

    std::ostringstream dump;
    dump << TSFileManager();
    EXPECT_EQ(dump.str(), "</TSFileManager>");
}
}  // namespace ts_file_manager_test
