/*
 * Runs the configuration functions against real files below the TestWorld's root, which the
 * fixture turns into the home folder. The computed path is kept for the whole process, so the
 * fixture forgets it before each test; otherwise a later test would go on using an earlier one's
 * file. Results are checked both through the reading function and against the file's exact text.
 */
#include "Configuration.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
class ConfigurationTest : public ::testing::Test {
protected:
    TestWorld world{"ks-config"};
    // Initialised from world, so it must stay declared after it.
    const std::string root = world.root();
    void SetUp() override {
        // The trailing slash shows that userBaseDirectory adds a slash only where one is missing.
        world.setEnv("HOME", root + "/home/");
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "KORVANESCRIPT_CONFIGURATIONPATH"})
            world.setEnv(name, nullptr);
        forgetConfigurationFilePath();
    }
};
}  // namespace

TEST_F(ConfigurationTest, BaseFolders) {
    EXPECT_EQ(userBaseDirectory(false), root + "/home/.config");
    EXPECT_EQ(userBaseDirectory(true), root + "/home/.cache");
    world.setEnv("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(userBaseDirectory(false), "/x");
    world.setEnv("XDG_CONFIG_HOME", nullptr);
    world.setEnv("HOME", nullptr);
    // Without HOME the password database's home folder is used.
    EXPECT_FALSE(userBaseDirectory(false).empty());
}

TEST_F(ConfigurationTest, FirstReadCreatesDefaultsAndSetMovesKeyLast) {
    std::string path = configurationFilePath();
    EXPECT_EQ(path, root + "/home/.config/Korvane/KorvaneScript/KorvaneScript.conf");
    std::string key = "KORVANESCRIPT_CLOUDBASE";
    // The read creates the file, but the default entry is named with "//" in front and lookup is
    // by exact name: hence -1, not -3.
    EXPECT_EQ(readConfigurationValue(key), -1);
    EXPECT_EQ(key, "");
    EXPECT_EQ(readFile(path),
              "//KORVANESCRIPT_KERNELPATH=\n//KORVANESCRIPT_AUTHENTICATIONPATH=\n//KORVANESCRIPT_CLOUDBASE=\n");

    std::string k = "KORVANESCRIPT_CLOUDBASE", v = "https://c.example/";
    ASSERT_EQ(setConfigurationValue(k, v, false), 0);
    EXPECT_EQ(readFile(path),
              "//KORVANESCRIPT_KERNELPATH=\n//KORVANESCRIPT_AUTHENTICATIONPATH=\nKORVANESCRIPT_CLOUDBASE=https://c.example/\n");
    // The failed read above emptied the string, so the name is set again.
    key = "KORVANESCRIPT_CLOUDBASE";
    EXPECT_EQ(readConfigurationValue(key), 0);
    EXPECT_EQ(key, "https://c.example/");
}

TEST_F(ConfigurationTest, SuggestionsNeverOverrideAKey) {
    std::string k = "KORVANESCRIPT_KERNELPATH", v = "/a";
    ASSERT_EQ(setConfigurationValue(k, v, true), 0);
    EXPECT_EQ(k, "//KORVANESCRIPT_KERNELPATH");
    // With the "//" as part of the name, a suggestion can be read like any other key.
    std::string key = "//KORVANESCRIPT_KERNELPATH";
    ASSERT_EQ(readConfigurationValue(key), 0);
    EXPECT_EQ(key, "/a");
    k = "KORVANESCRIPT_KERNELPATH", v = "/b";
    ASSERT_EQ(setConfigurationValue(k, v, false), 0);
    k = "KORVANESCRIPT_KERNELPATH", v = "/c";
    ASSERT_EQ(setConfigurationValue(k, v, true), 0);
    // An unchanged name shows that the call returned before adding the prefix.
    EXPECT_EQ(k, "KORVANESCRIPT_KERNELPATH");
    key = "KORVANESCRIPT_KERNELPATH";
    ASSERT_EQ(readConfigurationValue(key), 0);
    EXPECT_EQ(key, "/b");
}

TEST_F(ConfigurationTest, RefusesLineBreaksAndBadFiles) {
    std::string path = configurationFilePath();
    for (const char* bad : {"a\nb", "a\rb"}) {
        std::string k = "KORVANESCRIPT_CLOUDBASE", v = bad;
        EXPECT_EQ(setConfigurationValue(k, v, false), -1);
    }
    EXPECT_EQ(readFile(path).find("KORVANESCRIPT_CLOUDBASE=a"), std::string::npos);

    // The INI parser rejects a duplicate key, so even reading A fails.
    std::ofstream(path) << "A=1\nA=2\n";
    std::string key = "A";
    EXPECT_EQ(readConfigurationValue(key), -1);
    std::string k = "KORVANESCRIPT_CLOUDBASE", v = "x";
    testing::internal::CaptureStderr();
    EXPECT_EQ(setConfigurationValue(k, v, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open configuaration file at path: " + path + "\n");
    // Parsing fails before anything is written, so the file keeps its content.
    EXPECT_EQ(readFile(path), "A=1\nA=2\n");
}

TEST_F(ConfigurationTest, ExplicitPathFoldersAreCreated) {
    std::string p = root + "/deep/er/k.conf";
    world.setEnv("KORVANESCRIPT_CONFIGURATIONPATH", p);
    EXPECT_EQ(configurationFilePath(), p);
    // Asking for the path is enough to create both missing folders.
    struct stat st;
    EXPECT_EQ(stat((root + "/deep/er").c_str(), &st), 0);
    // The path is fixed for the run.
    world.setEnv("KORVANESCRIPT_CONFIGURATIONPATH", "/elsewhere.conf");
    EXPECT_EQ(configurationFilePath(), p);
}
