/*
 * Checks how a kernel is located, using real files, folders and symbolic links below the root of a
 * TestWorld. The tests go from the inside out: one candidate path is judged first, then the PATH
 * search and the settings, and last the complete lookup that remembers its answer. An empty string
 * stands for "nothing found" throughout. Configuration path and remembered lookups are state of
 * the whole process, so the fixture resets both before each test.
 */
#include "KernelDiscovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Configuration.h"
#include "TestWorld.h"

namespace fs = std::filesystem;

namespace {

class KernelDiscoveryTest : public ::testing::Test {
protected:
    TestWorld world{"ks-discovery"};
    // Must stay below world: members are initialised in declaration order, and this one reads from
    // it.
    const std::string root = world.root();

    void SetUp() override {
        // Comes before the remembered path is dropped, so that the next lookup takes up this one
        // and values set by a test land below its root.
        world.setEnv("KORVANESCRIPT_CONFIGURATIONPATH", root + "/config/KorvaneScript.conf");
        forgetConfigurationFilePath();
        // Another test of this process may have looked for a kernel first.
        forgetLocatedKernels();
    }

    // A file below the root; executable unless told otherwise.
    std::string file(const std::string& rel, const std::string& text = "#!/bin/sh\nexit 0\n", bool exec = true) {
        return world.write(rel, text, exec ? 0755 : 0644);
    }
    std::string productInfo(const std::string& folder, const std::string& text) {
        return file(folder + "/Configuration/Licensing/ProductInfo.txt", text, false);
    }
};

// The expected value comes from the realpath tool, independent of the code under test. The path
// must hold no single quote, since it is quoted that way for the shell. Gives an empty string when
// the tool cannot be run or prints nothing.
std::string realpathOf(const std::string& path) {
    std::string cmd = "realpath -- '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096] = {};
    std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
    if (p) pclose(p);
    // fgets keeps the line's newline, which is no part of the path.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST_F(KernelDiscoveryTest, CandidatesOutsideAProgramFolder) {
    std::string plain = file("plain/KorvaneKernel");
    std::string notExecutable = file("plain/Other", "x", false);
    // The Engine id may sit in any folder above; a lower file without it
    // does not stop the walk upwards.
    productInfo("eng", "ProductIDName \"KorvaneEngine\"\n");
    productInfo("eng/inner", "ProductIDName \"KorvaneDesktop\"\n");
    // Going up from here, eng/inner names KorvaneDesktop and eng names KorvaneEngine, so the
    // candidate passes with engineOnly too.
    std::string engine = file("eng/inner/Executables/KorvaneKernel");
    productInfo("near", "ProductIDName  \"KorvaneEngine\"\n");  // two blanks: not the id
    std::string nearMiss = file("near/Executables/KorvaneKernel");
    std::string folder = root + "/folder/KorvaneKernel";
    fs::create_directories(folder);

    struct Case {
        std::string candidate;
        bool engineOnly;
        bool accepted;
    } cases[] = {
        {plain, false, true},      {plain, true, false},   {notExecutable, false, false},
        {engine, false, true},     {engine, true, true},   {nearMiss, true, false},
        {root + "/missing/KorvaneKernel", false, false},   {"", false, false},
        // A folder passes the execute test but is no program.
        {folder, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate + (c.engineOnly ? " engine only" : ""));
        // An accepted candidate comes back unchanged, a refused one as an empty string.
        EXPECT_EQ(checkKernelCandidate(c.candidate, c.engineOnly, false), c.accepted ? c.candidate : "");
    }
}

// With the third argument true the names of the folders count as well: the kernel in c/Unknown/bin
// is executable like the others and is still refused.
TEST_F(KernelDiscoveryTest, ProgramFolderLayouts) {
    std::string executables = file("a/Executables/KorvaneKernel");
    std::string product = file("b/Korvane Engine/bin/KorvaneKernel");
    std::string otherFolder = file("c/Unknown/bin/KorvaneKernel");
    std::string installed = file("d/Executables/KorvaneKernel");
    // The program lives in <root>/SystemFiles/Kernel/Binaries/<system>/: the
    // kernel is <root>/Executables/KorvaneKernel even without a file beside it.
    std::string binaries = root + "/d/SystemFiles/Kernel/Binaries/Linux/KorvaneKernel";
    // Only the folder is made, so the answer can come from nowhere but d/Executables, four levels
    // above Linux and down again.
    fs::create_directories(fs::path(binaries).parent_path());

    EXPECT_EQ(checkKernelCandidate(executables, false, true), executables);
    EXPECT_EQ(checkKernelCandidate(product, false, true), product);
    EXPECT_EQ(checkKernelCandidate(otherFolder, false, true), "");
    EXPECT_EQ(checkKernelCandidate(binaries, false, true), installed);
    EXPECT_EQ(checkKernelCandidate("/KorvaneKernel", false, true), "");
}

TEST_F(KernelDiscoveryTest, PathPiecesAndCanonicalForm) {
    std::string dir = root + "/bin";
    std::string kernel = file("bin/KorvaneKernel");
    std::string found;
    {
        fs::create_directories(root + "/folder/KorvaneKernel");
        // The search has to get past two empty pieces, a folder that does not exist and one where
        // KorvaneKernel is itself a folder, before bin/ gives the match.
        ScopedEnv path("PATH", ("::" + root + "/nothing:" + root + "/folder:" + dir + "/:").c_str());
        ASSERT_TRUE(searchPathForKernel(found, false));
        EXPECT_EQ(found, kernel);  // a piece ending in "/" gets no second one
    }
    {
        ScopedEnv path("PATH", "::");
        EXPECT_FALSE(searchPathForKernel(found, false));
    }
    {
        ScopedEnv path("PATH", nullptr);
        EXPECT_FALSE(searchPathForKernel(found, false));
    }

    fs::create_directory_symlink(dir, root + "/linked");
    fs::create_symlink("../linked/KorvaneKernel", root + "/bin/alias");
    // Resolves in steps: linked leads to bin, bin/alias to ../linked/KorvaneKernel, and linked to
    // bin again, which ends at bin/KorvaneKernel.
    std::string viaLinks = root + "/linked/./alias";
    std::string canonical;
    ASSERT_TRUE(resolveKernelCandidate(viaLinks, canonical));
    // Compared with realpath's answer rather than with kernel, because the root itself may be
    // reached through a link.
    EXPECT_EQ(canonical, realpathOf(viaLinks));
    EXPECT_FALSE(resolveKernelCandidate(root + "/bin/missing", canonical));
}

TEST_F(KernelDiscoveryTest, SettingsAndTheirOrder) {
    std::string a = file("a/KorvaneKernel");
    std::string b = file("b/KorvaneKernel");
    std::string c = file("c/KorvaneKernel");
    std::string key = "KORVANESCRIPT_KERNELPATH", value = c;
    // The configuration names c for the whole test; each block below takes away one source that
    // ranks before it, so the answers go a, b, c.
    ASSERT_EQ(setConfigurationValue(key, value, false), 0);

    {
        ScopedEnv env("KORVANESCRIPT_KERNELPATH", a.c_str());
        ScopedEnv kk("KorvaneKernel", b.c_str());
        EXPECT_EQ(kernelFromSettings(false), a);
    }
    {
        ScopedEnv env("KORVANESCRIPT_KERNELPATH", nullptr);
        ScopedEnv kk("KorvaneKernel", b.c_str());
        EXPECT_EQ(kernelFromSettings(false), b);
    }
    {
        // A KorvaneKernel that cannot run is passed over without a word.
        ScopedEnv env("KORVANESCRIPT_KERNELPATH", nullptr);
        ScopedEnv kk("KorvaneKernel", file("x/notexec", "x", false).c_str());
        EXPECT_EQ(kernelFromSettings(false), c);
        // For an Engine-only lookup a working kernel of another edition
        // named by the configuration is no error: nothing is found here.
        EXPECT_EQ(kernelFromSettings(true), "");
    }
}

TEST_F(KernelDiscoveryTest, UnusableSettingEndsTheProgram) {
    std::string notExecutable = file("x/KorvaneKernel", "x", false);
    ScopedEnv kk("KorvaneKernel", nullptr);
    {
        ScopedEnv env("KORVANESCRIPT_KERNELPATH", notExecutable.c_str());
        // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The
        // text is matched as a regular expression against the child's standard error.
        EXPECT_EXIT(kernelFromSettings(false), ::testing::ExitedWithCode(255),
                    "Unable to use path provided by environment variable KORVANESCRIPT_KERNELPATH: " + notExecutable);
    }
    // With both variables out of the way the lookup reaches the configuration file, whose message
    // names a different source.
    ScopedEnv env("KORVANESCRIPT_KERNELPATH", nullptr);
    std::string key = "KORVANESCRIPT_KERNELPATH", value = notExecutable;
    ASSERT_EQ(setConfigurationValue(key, value, false), 0);
    EXPECT_EXIT(kernelFromSettings(false), ::testing::ExitedWithCode(255),
                "Unable to use path provided by configuration file setting KORVANESCRIPT_KERNELPATH: " +
                    notExecutable);
}

TEST_F(KernelDiscoveryTest, FirstAnswerIsKept) {
    std::string kernel = file("k/KorvaneKernel");
    ScopedEnv kk("KorvaneKernel", nullptr);
    // PATH is the only source left that can lead to the kernel.
    ScopedEnv path("PATH", (root + "/k").c_str());
    ScopedEnv env("KORVANESCRIPT_KERNELPATH", nullptr);
    EXPECT_EQ(locateKernel(false), kernel);
    // A new search would now find nothing, so an equal second answer must be the remembered one.
    fs::remove(kernel);
    EXPECT_EQ(locateKernel(false), kernel);
    // The search recorded what it found as a suggestion only.
    std::string suggestion = "//KORVANESCRIPT_KERNELPATH";
    // The string goes in as the key, slashes included, and comes back holding the value.
    ASSERT_EQ(readConfigurationValue(suggestion), 0);
    EXPECT_EQ(suggestion, kernel);
}
