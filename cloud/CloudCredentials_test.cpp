/*
 * Exercises the credentials files on a real file system, inside a folder that the fixture makes
 * the home directory. The fixture unsets the variables that would lead elsewhere and fixes the
 * cloud base, so the folder and the hashed file name are known in advance. Tests that plant
 * something at the credentials path ask for the path first, because that call creates the folder.
 */
#include "CloudCredentials.h"
#include "Configuration.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
class CredentialsTest : public ::testing::Test {
protected:
    TestWorld world{"ks-cred"};
    // Initialised from world, so it has to be declared after it.
    const std::string root = world.root();
    void SetUp() override {
        world.setEnv("HOME", root);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "KORVANESCRIPT_CONFIGURATIONPATH",
                                 "KORVANESCRIPT_AUTHENTICATIONPATH"})
            world.setEnv(name, nullptr);
        world.setEnv("KORVANESCRIPT_CLOUDBASE", "https://cloud.example.org");
        forgetConfigurationFilePath();
    }
};
}  // namespace

TEST(CloudBaseHash, KnownValues) {
    // The three inputs take different routes: the empty text only reaches the final mixing, "abc"
    // is all remainder, and the address has 26 bytes, three blocks of eight and two left over. The
    // last value is the number in the file names expected below.
    EXPECT_EQ(cloudBaseHash(""), 6142509188972423790ULL);
    EXPECT_EQ(cloudBaseHash("abc"), 3663726644998027833ULL);
    EXPECT_EQ(cloudBaseHash("https://cloud.example.org/"), 2392018890097907197ULL);
}

TEST(RandomAlphanumeric, LengthAndAlphabet) {
    EXPECT_EQ(randomAlphanumericString(0), "");
    EXPECT_EQ(randomAlphanumericString(-3), "");
    std::string s = randomAlphanumericString(500);
    ASSERT_EQ(s.size(), 500u);
    // isalnum is undefined for negative values other than EOF, hence the cast.
    for (char c : s) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
}

TEST_F(CredentialsTest, DefaultFolderIsRecordedInTheConfiguration) {
    std::string folder = authenticationDirectory();
    EXPECT_EQ(folder, root + "/.cache/Korvane/KorvaneScript/");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string key = "KORVANESCRIPT_AUTHENTICATIONPATH";
    ASSERT_EQ(readConfigurationValue(key), 0);
    EXPECT_EQ(key, folder);
    // The configuration now holds the default folder, so this also shows that the environment goes
    // first.
    setenv("KORVANESCRIPT_AUTHENTICATIONPATH", (root + "\\creds").c_str(), 1);
    EXPECT_EQ(authenticationDirectory(), root + "/creds/");
}

TEST_F(CredentialsTest, SaveLoadRoundTripAndValidity) {
    std::string path = cloudConnectionFilePath("-");
    EXPECT_EQ(path, authenticationDirectory() + "connection_2392018890097907197");
    CloudConnection c;
    // Nothing has been saved yet, which differs from a file whose texts are too short (-1).
    EXPECT_EQ(loadCloudConnection(c, "-"), -2);

    struct Case {
        std::string token, secret;
        int expected;
    } cases[] = {
        {std::string(20, 't'), std::string(20, 's'), 0},
        {std::string(20, 't'), std::string(19, 's'), -1},
        {std::string(19, 't'), std::string(20, 's'), -1},
        {"", "", -1},
    };
    for (auto& k : cases) {
        // Saved under the full address, loaded with an empty setting and located with "-": all
        // three resolve to the same base and so to one file.
        ASSERT_EQ(saveCloudConnection({k.token, k.secret}, "https://cloud.example.org/"), 0);
        EXPECT_EQ(readFile(path), k.token + "\n" + k.secret + "\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        CloudConnection loaded;
        EXPECT_EQ(loadCloudConnection(loaded, ""), k.expected);
        // The texts are filled in even when the result is -1.
        EXPECT_EQ(loaded.accessToken, k.token);
        EXPECT_EQ(loaded.tokenSecret, k.secret);
    }
    // With a single line the secret stays empty, so a token that is long enough does not help.
    std::ofstream(path) << std::string(25, 'a') << "\n";
    EXPECT_EQ(loadCloudConnection(c, "-"), -1);
}

TEST_F(CredentialsTest, SaveReplacesASymbolicLinkInsteadOfFollowingIt) {
    std::string path = cloudConnectionFilePath("-");
    std::string target = root + "/victim";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // Saving has no minimum length; the limit of 20 characters applies only on loading.
    ASSERT_EQ(saveCloudConnection({"a", "b"}, "-"), 0);
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_EQ(readFile(path), "a\nb\n");
}

TEST_F(CredentialsTest, UnusableFolderReportsThePath) {
    // A folder path through a regular file cannot be written, even by root.
    std::ofstream(root + "/plainfile") << "x";
    // The slash at the end is already there, so the expected message can join folder and file name
    // directly.
    std::string folder = root + "/plainfile/";
    setenv("KORVANESCRIPT_AUTHENTICATIONPATH", folder.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(saveCloudConnection({"a", "b"}, "-"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open authentication file at path: " + folder + "connection_2392018890097907197\n");
}

TEST_F(CredentialsTest, LoadReadsOnlyARegularFileOfItsOwn) {
    // A link planted at the credentials path, or a FIFO there, is never read:
    // the link could hand someone else's tokens in, the FIFO would hang.
    std::string path = cloudConnectionFilePath("-");
    // Both texts are long enough to load, so -2 can only come from the kind of file at the path.
    // The same content in a regular file loads at the end.
    std::string good = std::string(25, 't') + "\n" + std::string(25, 's') + "\n";
    std::string target = root + "/elsewhere";
    std::ofstream(target) << good;
    CloudConnection c;
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(loadCloudConnection(c, "-"), -2);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(loadCloudConnection(c, "-"), -2);
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(path) << good;
    EXPECT_EQ(loadCloudConnection(c, "-"), 0);
    EXPECT_EQ(c.accessToken, std::string(25, 't'));
    EXPECT_EQ(c.tokenSecret, std::string(25, 's'));
}

TEST_F(CredentialsTest, WhatCountsAsStorableIsWhatLoadingReadsBack) {
    // The largest storable connection survives a save and a load whole; one
    // byte more, or a line break, and it is not storable.
    const std::size_t secretSize = 40;
    // The two line breaks count towards the limit: 65536 - 40 - 2 leaves 65494 characters for the
    // token, and the file is exactly 65536 bytes.
    CloudConnection largest{std::string(kCredentialsFileLimit - secretSize - 2, 't'), std::string(secretSize, 's')};
    ASSERT_TRUE(isStorableCloudConnection(largest));
    ASSERT_EQ(saveCloudConnection(largest, "-"), 0);
    CloudConnection loaded;
    ASSERT_EQ(loadCloudConnection(loaded, "-"), 0);
    EXPECT_EQ(loaded.accessToken, largest.accessToken);
    EXPECT_EQ(loaded.tokenSecret, largest.tokenSecret);

    CloudConnection longer = largest;
    longer.accessToken += 't';
    EXPECT_FALSE(isStorableCloudConnection(longer));
    // Each text is tried in the token and in the secret, since both are checked.
    for (const char* bad : {"tok\nen", "tok\ren", "tok\x7f"}) {
        EXPECT_FALSE(isStorableCloudConnection({std::string(bad) + std::string(20, 't'), std::string(20, 's')})) << bad;
        EXPECT_FALSE(isStorableCloudConnection({std::string(20, 't'), std::string(bad) + std::string(20, 's')})) << bad;
    }
}
