/*
 * Feeds whole command lines to parseOptions and checks its return code, the global SettingsMap,
 * the surplus words, the signature types and the text on standard error. The parser writes to
 * globals that outlive a test, so a fixture saves and empties them beforehand and puts them back
 * afterwards. Its parse helper empties only the two output vectors, so a test that parses more
 * than once clears SettingsMap, and the kernel descriptor maps where they matter, between calls.
 * Help text, format splitting and the removal of secrets are also checked by direct calls.
 */
#include "Options.h"

#include "Configuration.h"
#include "Settings.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <fstream>
#include <unistd.h>

namespace {
using Strings = std::vector<std::string>;

class OptionsTest : public ::testing::Test {
protected:
    TestWorld world{"ks-options"};
    // Must stay declared after world: members are initialized in declaration order, and this one
    // reads from it.
    const std::string root = world.root();
    Strings extra, signature;
    // Standard error of the latest parse call, replaced by the next one.
    std::string err;

    void SetUp() override {
        world.confineUserFolders();
        // The copies are taken before the clears below; in the other order TearDown would restore
        // empty maps.
        saved_[0] = SettingsMap;
        saved_[1] = KernelIdentityDescriptors;
        saved_[2] = KernelPropertyDescriptors;
        savedDebug_ = debugOutput;
        SettingsMap.clear();
        KernelIdentityDescriptors.clear();
        KernelPropertyDescriptors.clear();
        debugOutput = 0;
    }
    // What the options parsed stays with the test: the sessions other tests
    // of this process run read the same settings.
    void TearDown() override {
        SettingsMap = saved_[0];
        KernelIdentityDescriptors = saved_[1];
        KernelPropertyDescriptors = saved_[2];
        debugOutput = savedDebug_;
    }
    // Index 0 holds the settings, 1 the identity and 2 the property descriptors; SetUp and
    // TearDown must agree on this.
    SettingsMapType saved_[3];
    unsigned char savedDebug_ = 0;
    // Takes the words by value so that it can put the program path in front, which parseOptions
    // expects as the first word. Settings and descriptors from an earlier call stay in place.
    int parse(Strings words) {
        words.insert(words.begin(), "korvanescript");
        extra.clear();
        signature.clear();
        // Only one capture of standard error can be open at a time, so nothing may return between
        // this call and the matching read.
        testing::internal::CaptureStderr();
        int rc = parseOptions(words, extra, signature);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string& s(const char* key) { return settingValue(key); }
};
}  // namespace

TEST_F(OptionsTest, ValuesFlagsAndSurplusWords) {
    // -code keeps one value, so "a" and "b" are surplus, and "-v" ends the list because it starts
    // a new option.
    ASSERT_EQ(parse({"-code", "1+1", "a", "b", "-v"}), 0);
    EXPECT_EQ(s("code"), "1+1");
    EXPECT_EQ(extra, (Strings{"a", "b"}));
    // A flag given without a value is stored as "-", while one that was not given reads as empty.
    // The two checks after that show defaults filled in with no option on the command line.
    EXPECT_EQ(s("verbose"), "-");
    EXPECT_EQ(s("disconnect"), "");
    EXPECT_EQ(s("linewise"), "False");
    EXPECT_EQ(s("timedout"), "$TimedOut");

    SettingsMap.clear();
    // Once -args is present its values alone make up the extra arguments, and the surplus "s1" is
    // dropped.
    ASSERT_EQ(parse({"--code", "x", "s1", "-args", "p", "q", "-signature", "Integer"}), 0);
    EXPECT_EQ(extra, (Strings{"p", "q"}));
    EXPECT_EQ(signature, (Strings{"Integer"}));

    SettingsMap.clear();
    // Even an -args without values displaces the surplus word, so the list ends up empty rather
    // than holding "s1".
    ASSERT_EQ(parse({"-c", "x", "s1", "-args"}), 0);
    EXPECT_TRUE(extra.empty());

    SettingsMap.clear();
    // An unknown option does not fail the run, and the options after it still take effect.
    ASSERT_EQ(parse({"-nosuchoption", "-c", "x"}), 0);
    EXPECT_EQ(s("code"), "x");
}

TEST_F(OptionsTest, WordsAfterADoubleDashBecomeArgs) {
    // The double dash collects values like -args, so it does not shield words that begin with a
    // dash: "-z" ends the list and "c" is not collected.
    ASSERT_EQ(parse({"-c", "x", "--", "a", "b", "-z", "c"}), 0);
    EXPECT_EQ(s("code"), "x");
    EXPECT_EQ(extra, (Strings{"a", "b"}));
}

// A missing value is an error with a usage message, yet "-code" without one passes when "-file f"
// follows, and so does any command line here that starts with -help. The alias -fun is reported
// under its full name, -function.
TEST_F(OptionsTest, MissingValues) {
    struct Case {
        Strings words;
        int rc;
        std::string message;
    } cases[] = {
        {{"-code"}, -1, "Error: -code called with no argument.\nExample format is 'korvanescript -code code'\n"},
        {{"-code", "-file", "f"}, 0, ""},
        {{"-file"}, -1,
         "Error: -file called with no argument.\nExample format is 'korvanescript -file FilePath/FileName'\n"},
        {{"-api"}, -1,
         "Error: -api called with no argument.\nExample format is 'korvanescript -api UUID|URL -args Key=Value'\n"},
        {{"-fun"}, -1,
         "Error: -function called with no argument.\nExample format is 'korvanescript -function "
         "Function[KorvaneLanguage] -signature Type -args Value'\n"},
        {{"-version=1"}, -1, "Error: Parsing of options failed.\n"},
        {{"-help", "-code"}, 0, ""},
    };
    for (auto& c : cases) {
        SettingsMap.clear();
        // Swallows the help text of the -help row; the captured text is thrown away because only
        // standard error is compared.
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse(c.words), c.rc) << c.words[0];
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, c.message) << c.words[0];
    }
}

// Covers settings worked out from other options or from aliases. For -print, "all" and "All" give
// "All" but "ALL" gives "True". The full name -function beats -fun even when -fun comes later. A
// window size of 800 and 600 becomes one fragment with a leading comma, and it also switches on
// "ui".
TEST_F(OptionsTest, DerivedSettings) {
    struct Case {
        Strings words;
        const char* key;
        std::string value;
    } cases[] = {
        {{"-c", "x"}, "print", "False"},
        {{"-c", "x", "-print"}, "print", "True"},
        {{"-c", "x", "-print", "all"}, "print", "All"},
        {{"-c", "x", "-print", "All"}, "print", "All"},
        {{"-c", "x", "-print", "ALL"}, "print", "True"},
        {{"-c", "x", "-linewise"}, "linewise", "True"},
        {{"-fun", "F"}, "function", "F"},
        {{"-function", "G", "-fun", "F"}, "function", "G"},
        {{"-nb", "N"}, "notebook", "N"},
        {{"-username", "u", "-c", "x"}, "authenticate", "-"},
        {{"-authenticate", "u", "pw"}, "password", "pw"},
        {{"-auth", "u"}, "username", "u"},
        {{"-c", "x", "-charset", "ISO8859-1"}, "charset", "ISO8859-1"},
        {{"-windowsize", "800", "600"}, "window", ",WindowSize->{800,600}"},
        {{"-windowsize", "800", "600"}, "ui", "-"},
        {{"-window", "Full"}, "window", ",WindowSize->Full"},
        {{"-menutheme", "Palette"}, "window", ",WindowSize->Fit"},
        {{"-menutheme", "minimal"}, "menutheme",
         ",WindowElements->{\"VerticalScrollBar\", \"HorizontalScrollBar\"},ClosingAutoSave->False"},
        {{"-function", "F", "-ui"}, "menutheme", ",WindowFrame->\"ModelessDialog\",StyleDefinitions->\"Dialog.nb\""},
    };
    for (auto& c : cases) {
        // Without this, a value left by one row could decide the next: "print" is expected as
        // False, True and All in neighbouring rows.
        SettingsMap.clear();
        ASSERT_EQ(parse(c.words), 0) << c.words[0] << " " << err;
        EXPECT_EQ(s(c.key), c.value) << c.words[0] << " " << c.key;
    }
}

// The charset comes from the user's locale, except in a run that only
// prints the version, which loads no locale at all.
TEST_F(OptionsTest, CharsetFromTheLocaleUnlessOnlyTheVersionIsAsked) {
    struct Case {
        Strings words;
        bool fromLocale;
    } cases[] = {{{"-c", "x"}, true}, {{"-version", "-c", "x"}, true}, {{"-version"}, false}};
    for (auto& c : cases) {
        SettingsMap.clear();
        ASSERT_EQ(parse(c.words), 0) << c.words[0] << " " << err;
        if (c.fromLocale) {
            // nl_langinfo answers for the process's current locale, so the locale is taken from
            // the environment here and the expected codeset does not depend on what the parser
            // left set.
            std::setlocale(LC_ALL, "");
            EXPECT_EQ(s("charset"), nl_langinfo(CODESET)) << c.words.size();
        } else {
            EXPECT_EQ(s("charset"), "");
        }
    }
}

// -timeout takes up to two values: the limit, then the result that replaces the default
// "$TimedOut". The third word is surplus.
TEST_F(OptionsTest, TimeoutWords) {
    ASSERT_EQ(parse({"-c", "x", "-timeout", "10", "Failed", "x"}), 0);
    EXPECT_EQ(s("timeout"), "10");
    EXPECT_EQ(s("timedout"), "Failed");
    EXPECT_EQ(extra, (Strings{"x"}));
}

// Options come out in braces as Key->Value joined by commas, and as "{}" when there are none. In
// "CSV:CharacterEncoding:UTF8" the bare words pair up as key and value. The hyphen in "UTF-8" does
// not split, and "=" is rewritten to "->". Some format names are mapped, such as "KL" to
// "InputForm".
TEST_F(OptionsTest, FormatSplitting) {
    struct Case {
        Strings values;
        std::string format, options;
    } cases[] = {
        {{"unix"}, "ScriptForm", "{}"},
        {{"KL"}, "InputForm", "{}"},
        {{"Numeric"}, "numeric", "{}"},
        {{"CSV", "CharacterEncoding->UTF8"}, "CSV", "{CharacterEncoding->UTF8}"},
        {{"CSV:CharacterEncoding->UTF8"}, "CSV", "{CharacterEncoding->UTF8}"},
        {{"CSV:CharacterEncoding->UTF-8"}, "CSV", "{CharacterEncoding->UTF-8}"},
        {{"Table", "CharacterEncoding=UTF-8", "Alignment->1.5"}, "Table",
         "{CharacterEncoding->UTF-8,Alignment->1.5}"},
        {{"CSV:CharacterEncoding:UTF8"}, "CSV", "{CharacterEncoding->UTF8}"},
        {{}, "", "{}"},
    };
    for (auto& c : cases) {
        std::string format, options;
        splitFormatValues(c.values, format, options);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(options, c.options);
    }
    // Unlike -code, a bare -format is accepted and leaves the format empty.
    ASSERT_EQ(parse({"-c", "x", "-format"}), 0);
    EXPECT_EQ(s("format"), "");
    EXPECT_EQ(s("formatoptions"), "{}");
    SettingsMap.clear();
    ASSERT_EQ(parse({"-c", "x", "-v", "-format", "CSV", "CharacterEncoding->UTF-8"}), 0);
    // With -v the split result is reported on standard error; the exact comparison also shows that
    // nothing else was printed there.
    EXPECT_EQ(err, "Using format: CSV with options: {CharacterEncoding->UTF-8}.\n");
}

TEST_F(OptionsTest, PoolAddressAndDescriptorConflicts) {
    ASSERT_EQ(parse({"-dravserver", "drav://host:4000/abc"}), 0) << err;
    // The address is turned round to port@host, and its path "abc" becomes the kernel id, which is
    // also recorded as an identity descriptor.
    EXPECT_EQ(s("dravserver"), "4000@host");
    EXPECT_EQ(s("kernelid"), "abc");
    EXPECT_EQ(KernelIdentityDescriptors, (SettingsMapType{{"kernelid", "abc"}}));

    SettingsMap.clear();
    // The "abc" of the first address is still in this map and would count as a descriptor of the
    // next kernel.
    KernelIdentityDescriptors.clear();
    ASSERT_EQ(parse({"-dravserver", "drav://host", "w"}), 0) << err;
    // An address without a port gets 31415.
    EXPECT_EQ(s("dravserver"), "31415@host");
    EXPECT_EQ(extra, (Strings{"w"}));

    // A kernel id from the address conflicts with a pool criterion from a profile.
    SettingsMap.clear();
    KernelIdentityDescriptors.clear();
    std::string profile = root + "/p.ini";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the parser reads it.
    std::ofstream(profile) << "KERNELPATH=/k\n";
    EXPECT_EQ(parse({"-startprofile", profile, "-dravserver", "drav://h/abc"}), -1);
    EXPECT_EQ(err,
              "An ID or a pool name cannot be combined with other descriptors when describing a DRAVServer kernel to "
              "obtain.\n");

    SettingsMap.clear();
    KernelIdentityDescriptors.clear();
    KernelPropertyDescriptors.clear();
    // An id together with a pool name has its own message, distinct from the one for other
    // descriptors.
    EXPECT_EQ(parse({"-dravserver", "x", "-kernelid", "a", "-kernelpool", "b"}), -1);
    EXPECT_EQ(err, "An ID and a pool name cannot be used together when describing a DRAVServer kernel to obtain.\n");

    SettingsMap.clear();
    KernelIdentityDescriptors.clear();
    // Opening the file again truncates it, so the KERNELPATH line is gone and only the bad Boolean
    // can cause the failure.
    std::ofstream(profile) << "KEEPALIVE=Maybe\n";
    EXPECT_EQ(parse({"-startprofile", profile}), -1);
    EXPECT_EQ(err, "A setting expected a Boolean value and did not receive one.\n");
}

TEST_F(OptionsTest, HelpTextForm) {
    std::string help = helpText();
    // The leading spaces and the trailing space pin each entry to its whole form: short name
    // first, then the long name and its values.
    for (const char* line : {"  -h, -help ", "  -c, -code KL ", "  -fun, -function KL ", "  --, -args ARGS... ",
                             "  -o, -cloud [CLOUDBASE] ", "  -authenticate [ID PASS] "})
        EXPECT_NE(help.find(line), std::string::npos) << line;
    EXPECT_EQ(help.find(" ]"), std::string::npos);
    EXPECT_EQ(help.find("--args"), std::string::npos);
}

// The option name stays and only the secret goes. For -authenticate that is the second value, so
// "me" and the surplus "x3" remain. After a bare "--" the words are plain arguments and are kept,
// even "-password".
TEST_F(OptionsTest, PasswordsAreDroppedFromPassedArguments) {
    struct Case {
        Strings in, out;
    } cases[] = {
        {{"ks", "-password", "secret", "-c", "x"}, {"ks", "-password", "-c", "x"}},
        {{"ks", "--password", "secret", "more"}, {"ks", "--password", "more"}},
        {{"ks", "-authenticate", "me", "secret", "x3"}, {"ks", "-authenticate", "me", "x3"}},
        {{"ks", "-auth", "me"}, {"ks", "-auth", "me"}},
        {{"ks", "-connect", "me", "secret"}, {"ks", "-connect", "me"}},
        {{"ks", "-c", "x", "--", "-password", "y"}, {"ks", "-c", "x", "--", "-password", "y"}},
        // A permissions key opens a deployed API: a secret like a password.
        {{"ks", "-api", "u", "-permissionskey", "K", "x"}, {"ks", "-api", "u", "-permissionskey", "x"}},
        {{"ks", "--permissionskey=K", "-c", "x"}, {"ks", "--permissionskey", "-c", "x"}},
    };
    for (auto& c : cases) EXPECT_EQ(argumentsWithoutPasswords(c.in), c.out);
}

TEST_F(OptionsTest, PasswordsWithAnAttachedValueAreDroppedToo) {
    // Whatever form the parser takes a password from, the words passed on
    // must not hold it.
    const Strings forms[] = {
        {"-password=hunter2", "-c", "x"},
        {"--password=hunter2"},
        {"-authenticate=me", "hunter2", "-c", "x"},
        {"--auth=me", "hunter2"},
        {"-connect=me", "hunter2", "more"},
        {"-password", "hunter2"},
        {"-permissionskey", "hunter2", "-api", "u"},
        {"-permissionskey=hunter2"},
    };
    for (const Strings& form : forms) {
        SettingsMap.clear();
        ASSERT_EQ(parse(form), 0) << form[0];
        // Shows that the parser did take the secret from this form; otherwise the search below
        // could pass without proving anything. Joining both settings covers either kind of secret,
        // since the other one is empty.
        ASSERT_EQ(s("password") + s("permissionskey"), "hunter2") << form[0];
        Strings words = form;
        words.insert(words.begin(), "korvanescript");
        // Searches inside each word, so a secret still attached to its option is caught too.
        for (const std::string& w : argumentsWithoutPasswords(words))
            EXPECT_EQ(w.find("hunter2"), std::string::npos) << form[0] << ": " << w;
    }
}

TEST_F(OptionsTest, ConfigureSaysWhyAKeyWasNotWritten) {
    // No configuration file can be made below a regular file.
    const std::string path = world.write("blocker", "") + "/ks.conf";
    world.setEnv("KORVANESCRIPT_CONFIGURATIONPATH", path);
    forgetConfigurationFilePath();
    EXPECT_EQ(parse({"-configure", "KORVANESCRIPT_CLOUDBASE=https://c.example/"}), -1);
    EXPECT_EQ(err.find("Configured:"), std::string::npos) << err;
    // rfind from position 0 tests for a prefix, so further text may follow this message.
    EXPECT_EQ(err.rfind("Failed to open configuaration file at path: " + path + "\n", 0), 0u) << err;
}
