/*
 * Exercises reading, unquoting, naming, ageing and id saving of profiles, using files written
 * under a TestWorld root and literal /proc texts. The fixture clears SettingsMap before each of
 * its tests, because readPoolProfile takes its mode from that map and leaves its results there; a
 * test that wants the continue branch sets continueprofile before reading. The read helper returns
 * the result code and hands back the captured standard error, so messages can be compared in full.
 */
#include "PoolProfiles.h"

#include "Settings.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
class PoolProfilesTest : public ::testing::Test {
protected:
    TestWorld world{"ks-profile"};
    const std::string root = world.root();
    void SetUp() override { SettingsMap.clear(); }
    std::string file(const std::string& name, const std::string& content) { return world.write(name, content); }
    int read(const std::string& path, bool start, std::string& err) {
        testing::internal::CaptureStderr();
        int rc = readPoolProfile(path, start);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // Moves both file times back by seconds; a negative value puts them in the future. ASSERT_EQ
    // requires the void return type.
    static void setAge(const std::string& path, long seconds) {
        struct timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};
}  // namespace

TEST(UnquoteProfileValue, Cases) {
    // The first character decides whether a text is quoted, and the last one then goes whatever it
    // is: "ab becomes a. A lone quote gives an empty string.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"4711", "4711"},     {"\"4711\"", "4711"}, {"'a\\:b'", "a:b"},  {"\"ab", "a"},
        {"\"a\\\"b\"", "a\"b"}, {"\"\\\\\"\"", "\""}, {"'", ""},         {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(unquoteProfileValue(c.in), c.out) << c.in;
}

TEST_F(PoolProfilesTest, StartProfileReadsKeysAndIsCreatedWhenMissing) {
    std::string err;
    std::string fresh = root + "/new.ini";
    EXPECT_EQ(read(fresh, true, err), 0);
    EXPECT_TRUE(exists(fresh));

    // Keys are matched with case, so the lower-case line is neither read nor a duplicate. Blanks
    // around "=" are trimmed, and kernelpath keeps its value since the profile has no such key.
    std::string p = file("p.ini", "dravserver=ignored\nDRAVSERVER=\"4711\"\nKERNELPOOL = pool\n# note\n");
    settingValue("kernelpath") = "keep";
    EXPECT_EQ(read(p, true, err), 0);
    EXPECT_EQ(settingValue("dravserver"), "4711");
    EXPECT_EQ(settingValue("kernelpool"), "pool");
    EXPECT_EQ(settingValue("kernelpath"), "keep");
}

TEST_F(PoolProfilesTest, ContinueProfile) {
    std::string err;
    std::string p = file("c.ini", "DRAVSERVER='h'\nKORVANESCRIPT_CONTINUEID=\"id7\"\nKERNELPOOL=x\n");
    settingValue("continueprofile") = p;
    EXPECT_EQ(read(p, false, err), 0);
    // The id keeps its quotes while the server loses them, and KERNELPOOL is passed over in this
    // mode.
    EXPECT_EQ(settingValue("kernelid"), "\"id7\"");
    EXPECT_EQ(settingValue("dravserver"), "h");
    EXPECT_EQ(settingValue("kernelpool"), "");
}

TEST_F(PoolProfilesTest, Failures) {
    std::string fifo = root + "/fifo";
    // Nobody holds the other end, so a blocking open would hang the test instead of failing it.
    // The two FIFO cases below reach different checks and get different messages.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing =
        "A profile for connecting to DRAVServer does not exist. A potential cause is that profiles saved in a shell "
        "session expire after three hours.\n";
    const std::string unparsable =
        "A profile for connecting to DRAVServer could not be parsed. The profile is expected to be in the INI "
        "format.\n";
    struct Case {
        std::string path;
        bool start;
        std::string continuing, message;
    } cases[] = {
        {root + "/none.ini", false, "x", missing},
        {root, false, "x", missing},
        {file("dup.ini", "A=1\nA=2\n"), true, "", unparsable},
        {file("noline.ini", "just words\n"), false, "x", unparsable},
        {file("noid.ini", "DRAVSERVER=h\n"), false, "x",
         "A profile for continuing a connection to DRAVServer did not contain the necessary information to do so.\n"},
        {root + "/no/such/folder/p.ini", true, "",
         "A profile for connecting to DRAVServer could not be created at the provided path.\n"},
        {fifo, false, "x", "A profile for connecting to DRAVServer could not be accessed.\n"},
        {fifo, true, "", "A profile for connecting to DRAVServer could not be created at the provided path.\n"},
    };
    for (auto& c : cases) {
        SettingsMap.clear();
        settingValue("continueprofile") = c.continuing;
        std::string err;
        EXPECT_EQ(read(c.path, c.start, err), -1) << c.path;
        EXPECT_EQ(err, c.message) << c.path;
    }
    std::string err;
    EXPECT_EQ(read("-", false, err), 0);
    EXPECT_EQ(read("", true, err), 0);
}

TEST_F(PoolProfilesTest, PurgeKeepsYoungAndForeignFiles) {
    std::string kept = file("profile_1_2.tmp", "");
    std::string old = file("profile_3_4.tmp", "");
    std::string future = file("profile_5_6.tmp", "");
    std::string foreign = file("profile_x.txt", "");
    // This age and the next lie on either side of the 10799 second limit, about 100 seconds away,
    // so a slow run does not tip them over.
    setAge(kept, 10700);
    setAge(old, 10900);
    setAge(future, -100000);
    // Old enough, but without the .tmp ending, so the name alone saves it.
    setAge(foreign, 100000);
    ASSERT_EQ(mkdir((root + "/profile_dir.tmp").c_str(), 0700), 0);
    EXPECT_EQ(purgeImplicitProfiles(root), 0);
    EXPECT_TRUE(exists(kept));
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(future));
    EXPECT_TRUE(exists(foreign));
    EXPECT_TRUE(exists(root + "/profile_dir.tmp"));
    EXPECT_EQ(purgeImplicitProfiles(root + "/missing"), 0);
}

TEST(ImplicitProfileName, FieldsAfterTheLastParenthesis) {
    // S is field 3, which makes 12345 field 22, the start time. The first command name below holds
    // a blank and a ")", so counting from the first parenthesis would go wrong.
    std::string fields = " S 1 2 3 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 12345 0 0";
    std::string procStat = "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n";
    std::string name;
    ASSERT_EQ(implicitProfileNameFrom("42 (my shell) x)" + fields, procStat, 100, 42, name), 0);
    EXPECT_EQ(name, "profile_1700000123_42.tmp");
    // A boot time of 0, no btime line and a stat line with too few fields are each refused.
    EXPECT_EQ(implicitProfileNameFrom("42 (sh)" + fields, "cpu 1\nbtime 0\n", 100, 42, name), -1);
    EXPECT_EQ(implicitProfileNameFrom("42 (sh)" + fields, "cpu 1\n", 100, 42, name), -1);
    EXPECT_EQ(implicitProfileNameFrom("42 (sh) S 1 2", procStat, 100, 42, name), -1);
    // The live one has the same form.
    ASSERT_EQ(implicitProfileName(name), 0);
    EXPECT_EQ(name.rfind("profile_", 0), 0u);
    EXPECT_NE(name.find("_" + std::to_string(getppid()) + ".tmp"), std::string::npos);
}

TEST_F(PoolProfilesTest, ContinueIdIsReplacedOrAppended) {
    std::string p = file("s.ini", "DRAVSERVER=h");
    ASSERT_EQ(saveContinueIdInProfile(p, "abc"), 0);
    std::ifstream in(p);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(),
              "DRAVSERVER=h\n\n#This property-value pair is used by KorvaneScript to save the ID of\n#\tthe exact "
              "kernel used by -startprofile for future use by -continueprofile\nKORVANESCRIPT_CONTINUEID=abc");
    // The new id is shorter than the old one: no part of "longold" may remain, and the next line
    // must survive.
    std::string first = file("f.ini", "KORVANESCRIPT_CONTINUEID=longold\nX=1\n");
    ASSERT_EQ(saveContinueIdInProfile(first, "n"), 0);
    std::ifstream in2(first);
    std::stringstream all2;
    all2 << in2.rdbuf();
    EXPECT_EQ(all2.str(), "KORVANESCRIPT_CONTINUEID=n\nX=1\n");
    testing::internal::CaptureStderr();
    // The line break would turn the rest of the id into an entry of its own, so the id is refused.
    // Capturing keeps the expected message out of the test output.
    EXPECT_EQ(saveContinueIdInProfile(first, "a\nDRAVSERVER=evil"), -1);
    testing::internal::GetCapturedStderr();
}
