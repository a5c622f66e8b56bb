// Permission failures, seen by a process that really lacks the permission.
// Tests run as root, which passes every permission check, so the checks run
// in a copy of this test program started through setpriv as nobody.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FileTestSupport.h"
#include "FailureSupport.h"
#include "TSData.h"
#include "TSException.h"
#include "TSFileHandle.h"
#include "TSFileManager.h"
#include "TSProcessInfo.h"

namespace ts_dropped_privileges_test {
using namespace found_test;

namespace {

constexpr const char* kFixtureVariable = "TS_FOUND_UNPRIVILEGED_FIXTURE";

} // namespace

// Runs only inside the copy started by the test below.
TEST(DroppedPrivilegesInner, PermissionFailuresNameTheOperation)
{
    const char* fixture = std::getenv(kFixtureVariable);
    if (fixture == nullptr)
        GTEST_SKIP() << "runs only in the copy started with dropped privileges";
    ASSERT_NE(::geteuid(), 0u);
    std::string dir = fixture;
    std::string secret = dir + "/secret", open = dir + "/open", shared = dir + "/shared";
    TSFileManager fm;

    expectThrows([&] { TSFileHandle::openForReading(secret.c_str()); }, "Permission error opening file for reading.",
                 23, EACCES);
    expectThrows([&] { TSFileHandle::openForWriting(open.c_str()); }, "Permission error opening file for writing.", 23,
                 EACCES);
    expectThrows([&] { TSFileHandle::openForWriting((dir + "/new").c_str()); },
                 "Permission error opening file for writing.", 23, EACCES);
    expectThrows([&] { TSFileHandle::openForReadingAndWriting(open.c_str()); },
                 "Permission error opening file for reading/writing.", 23, EACCES);
    expectThrows([&] { TSData(TSString(secret.c_str())); }, "Open error.", 4, EACCES);
    TSData bytes("x", 1);
    expectThrows([&] { bytes.writeToFile(open.c_str()); }, "Open failed.", 4, EACCES);

    TSFilePermissions p;
    p.setReadPermissions(true, false, false);
    expectThrows([&] { fm.createDirectoryAtPath((dir + "/d").c_str()); },
                 "Permission error from mkdir in TSFileManager::createDirectoryAtPath", 23, EACCES);
    expectThrows([&] { fm.createDirectoryWithPermissions((dir + "/d").c_str(), p); },
                 "Permission error from mkdir in TSFileManager::createDirectoryWithPermissions", 23, EACCES);
    expectThrows([&] { fm.lockFileAtPath(open.c_str()); }, "Open failed in TSFileManager::lockFileAtPath", 4, EACCES);
    expectThrows([&] { fm.lockFileAtPath((dir + "/new").c_str()); }, "Open failed in TSFileManager::lockFileAtPath",
                 4, EACCES);
    expectThrows([&] { fm.isFileAtPathLocked(open.c_str()); }, "Open failed in TSFileManager::isFileAtPathLocked", 4,
                 EACCES);
    // The lock can be taken (the file is writeable by all) but the folder
    // refuses the unlink; the lock is let go all the same.
    expectThrows([&] { fm.deleteFileAtPath(shared.c_str()); },
                 "Permission error from unlink in TSFileManager::deleteFileAtPath", 23, EACCES);
    EXPECT_TRUE(fm.fileExistsAtPath(shared.c_str()));
    EXPECT_FALSE(fm.isFileAtPathLocked(shared.c_str()));

    std::string hidden = dir + "/private/inner";
    EXPECT_FALSE(fm.fileExistsAtPath(hidden.c_str()));
    expectThrows([&] { fm.objectExistsAtPath(hidden.c_str()); }, "stat failed in TSFileManager::objectExistsAtPath",
                 4, EACCES);
    expectThrows([&] { fm.getAccessPermissionsForObjectAtPath(hidden.c_str()); },
                 "stat failed in TSFileManager::getAccessPermissionsForObjectAtPath", 4, EACCES);

    // Not the owner and not in the group: the others' bits decide, as they
    // do for the kernel's own access(2).
    for (const std::string& f : {secret, open, shared, dir + "/tool"}) {
        EXPECT_EQ(fm.isReadableFileAtPath(f.c_str()), ::access(f.c_str(), R_OK) == 0) << f;
        EXPECT_EQ(fm.isWriteableFileAtPath(f.c_str()), ::access(f.c_str(), W_OK) == 0) << f;
        EXPECT_EQ(fm.isExecutableFileAtPath(f.c_str()), ::access(f.c_str(), X_OK) == 0) << f;
    }
    EXPECT_FALSE(fm.isDeletableFileAtPath(shared.c_str()));
    // init is there, though we may not signal it.
    EXPECT_TRUE(TSProcessExists(1));
}

TEST(DroppedPrivileges, PermissionFailuresAsNobody)
{
    if (std::getenv(kFixtureVariable) != nullptr)
        GTEST_SKIP() << "this is the inner copy";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop privileges with setpriv";
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";

    ScratchDir dir; // root's, 0755
    dir.file("secret", "s", 0600);
    dir.file("open", "o", 0644);
    dir.file("shared", "x", 0666);
    dir.file("tool", "#!/bin/sh\n", 0755);
    dir.dir("private", 0700);
    dir.file("private/inner", "i", 0644);

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    Child child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
                 "--gtest_filter=DroppedPrivilegesInner.*"},
                childEnvironment({{kFixtureVariable, dir.path()}}));
    child.closeInput();
    std::string out = child.readAll(std::chrono::seconds(60));
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << out;
    EXPECT_NE(out.find("[       OK ] DroppedPrivilegesInner.PermissionFailuresNameTheOperation"), std::string::npos)
        << out;
    EXPECT_EQ(readWholeFile(dir / "shared"), "x");
}
}  // namespace ts_dropped_privileges_test
