/*
 * Turns the command line into entries of the settings map and into lists of extra arguments and
 * signature types. parseOptions drives the work: Boost parses the words, Parse copies the results
 * into the map, and helpers then settle profiles, pool descriptors, format and window settings. In
 * the map an empty entry means "not given" and "-" means "given without a value". Later steps read
 * what earlier ones stored, so their order matters. Requests such as help or configuration end the
 * parse early, and failures return -1. Help text, the output charset and a copy of the arguments
 * without passwords are made here too.
 */
#include "Options.h"

#include "CloudBase.h"
#include "Configuration.h"
#include "KernelDiscovery.h"
#include "PoolClient.h"
#include "PoolProfiles.h"
#include "Settings.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <iostream>
#include <langinfo.h>
#include <locale>
#include <sstream>

namespace po = boost::program_options;

namespace {
using Strings = std::vector<std::string>;

// handleConfiguration accepts only these keys. printConfigurationFormat prints them by index, so a
// key added here has to be added there as well.
const char* const kConfigurationKeys[] = {"KORVANESCRIPT_KERNELPATH", "KORVANESCRIPT_AUTHENTICATIONPATH",
                                          "KORVANESCRIPT_CLOUDBASE"};

// Valued options take any number of following words, none included.
po::typed_value<Strings>* valued(const char* valueName = nullptr) {
    // An option given without words is stored as an empty list rather than being an error, which
    // is how Parse::values tells a bare option from an absent one.
    auto* v = po::value<Strings>()->multitoken()->zero_tokens();
    if (valueName) v->value_name(valueName);
    return v;
}

// bool_switch gives the option a default of false, so a flag is in the parsed map even when it was
// not typed. Test flags with flagSet, because holds is true for them either way.
po::typed_value<bool>* flag() { return po::bool_switch()->implicit_value(true); }

po::options_description& visibleOptions() {
    // Built on the first call and then shared by the parser and the help text. Lines wrap at 80
    // columns with at least 40 for the description, and reformatHelpText works on exactly that
    // layout.
    static po::options_description visible = [] {
        po::options_description d("OPTIONS", 80, 40);
        const std::string cloudHelp =
            std::string("Execute code in the cloud, using the specified cloud base. By default, cloud base is ") +
            kPublicCloudBase;
        d.add_options()
            ("help,h", flag(), "Print help text.")
            ("code,c", valued("KL"), "Give Korvane Language code to execute.")
            ("file,f", valued("PATH"), "Give a file containing Korvane Language code to execute.")
            ("api,a", valued("URL|UUID"),
             "Use an API at the specified URL, or coming from a cloud or local object with the specified UUID. "
             "Provide arguments in the form 'key=value' following '-args'.")
            ("function", valued("KL"),
             "Use a function whose arguments are the strings given using '-args' interpreted as the types given "
             "using '-signature'")
            ("cloud,o", valued("[CLOUDBASE]"), cloudHelp.c_str())
            ("local,l", valued("[KERNELPATH]"),
             "Execute code locally, using the specified path to the Korvane Engine kernel. By default, KernelPath "
             "uses the most recent version of the Korvane Language found on the local system.")
            ("args,-", valued("ARGS..."), "Used with '-api' or '-function' to provide arguments.")
            ("signature,s", valued("TYPE..."),
             "Used with '-function' and '-args' to specify interpreter types for provided arguments.")
            ("verbose,v", flag(), "Print additional information during execution.")
            ("authenticate", valued("[ID PASS]"),
             "Authenticate with the cloud, specifying a particular Korvane ID and password, and prompting if they "
             "are not given. Different authentication can be specified for different clouds.")
            ("disconnect", flag(), "Disconnect from the cloud, removing authentication information.")
            ("configure", valued("[KEY=VAL...]"),
             "Configure KorvaneScript by specifying values for particular configuration variable keys. If no keys "
             "are given, this prints the current configuration.")
            ("version", flag(), "Print version of KorvaneScript.")
            ("username", valued("USERNAME"), "Give username for authentication.")
            ("password", valued("PASSWORD"), "Give password for authentication.")
            ("permissionskey", valued("KEY"),
             "Give a permissions key used to authorize access to a cloud deployed API.")
            ("noverifypeer,k", flag(), "Disable peer certificate verification when interacting with the cloud.")
            ("timeout", valued("SECONDS [VALUE]"),
             "Specify the number of seconds to allow for execution. Return value if time is exceeded.")
            ("charset", valued("ENCODING"),
             "Use encoding for output. Encodings can be None to output raw bytes, or any entry in "
             "$CharacterEncodings except \"Unicode\". The default is to infer the value from the terminal's "
             "language settings.")
            ("format", valued("TYPE"),
             "Specify the format in which to give output. Any format understood by Export can be used.")
            ("print", valued("[all]"),
             "When running a script, print the result from executing the last line of the script, or each line "
             "if all is given.")
            ("linewise", flag(), "Execute code on each line of standard input that is read.")
            ("script", valued("ARGS..."), "Counterpart to korvane -script, additionally sets up $ScriptCommandLine.");
        return d;
    }();
    return visible;
}

// Adds the options that parse like the others but do not appear in the help, which prints
// visibleOptions alone.
po::options_description allOptions() {
    po::options_description all;
    all.add(visibleOptions());
    po::options_description hidden;
    for (const char* name : {"connect", "deployedapi", "template", "notebook", "nb", "ui", "nbargs", "window",
                             "windowsize", "menutheme", "fun", "auth", "run"})
        hidden.add_options()(name, valued());
    hidden.add_options()("debug", flag());
    for (const char* name : {"config", "dravserver", "kernelid", "kernelpool", "startprofile", "continueprofile",
                             "listdravservers", "showkernels"})
        hidden.add_options()(name, valued());
    all.add(hidden);
    return all;
}

// After a lone "--" (followed by at least one word), every word up to the
// first one beginning with "-" becomes a value of "args". It removes no
// words: the library's own "--" handling then drops them as positional.
std::vector<po::option> collectArgsAfterDoubleDash(std::vector<std::string>& words) {
    // The library passes the words it has not parsed yet, so words[0] is the next one. For "--",
    // "a", "b", "-x" the result is args=a and args=b, and the loop stops at "-x".
    std::vector<po::option> result;
    if (words.size() < 2 || words[0] != "--") return result;
    for (std::size_t i = 1; i < words.size() && words[i].compare(0, 1, "-") != 0; ++i) {
        po::option o;
        o.string_key = "args";
        o.value.push_back(words[i]);
        o.original_tokens.push_back(words[i]);
        result.push_back(o);
    }
    return result;
}

// Links the parsed options to the settings map. The store methods write one entry for each option,
// and appendOptionValues gathers the words of options that need more than their first value.
struct Parse {
    po::variables_map vm;
    // The caller's own list, held by reference; it receives the words an option was given beyond
    // those it uses.
    Strings& extraArguments;

    bool holds(const char* name) const { return vm.count(name) > 0; }
    // Null when the option is absent, an empty list when it was given without words. The option
    // must be one declared with valued(), since as() throws for another type.
    const Strings* values(const char* name) const {
        auto it = vm.find(name);
        if (it == vm.end() || it->second.empty()) return nullptr;
        return &it->second.as<Strings>();
    }
    bool flagSet(const char* name) const {
        auto it = vm.find(name);
        return it != vm.end() && !it->second.empty() && it->second.as<bool>();
    }

    // Stores the first word and hands the rest on: "-file a b" sets file to "a" and appends "b" to
    // the extra arguments. Returns -1 only for an option given without words, so callers that
    // require a value can report it; an absent option leaves its entry untouched and returns 0.
    int storeOptionValue(const char* name, bool keepExisting = false) {
        const Strings* v = values(name);
        if (!v) return 0;
        if (!v->empty()) {
            settingValue(name) = v->front();
            extraArguments.insert(extraArguments.end(), v->begin() + 1, v->end());
            return 0;
        }
        std::string& entry = settingValue(name);
        // With keepExisting, a bare option leaves alone an entry that already holds a real value,
        // instead of replacing it with "-".
        if (!(keepExisting && !entry.empty() && entry != "-")) entry = "-";
        return -1;
    }
    // A flag that was not typed still has its default in the map, so its entry is reset to empty
    // here.
    void storeFlag(const char* name) {
        if (vm.find(name) == vm.end()) return;
        settingValue(name) = flagSet(name) ? "-" : "";
    }
    // Called for several option names in turn, this merges them into one list. The order is that
    // of the calls, not that of the command line.
    void appendOptionValues(Strings& list, const char* name) const {
        if (const Strings* v = values(name)) list.insert(list.end(), v->begin(), v->end());
    }
};

// Gives callers the message and the -1 result in one return statement.
int fail(const std::string& message) {
    if (!message.empty()) std::cerr << message << std::endl;
    return -1;
}

// Ends without a line break because the callers print the file path right after it.
void printConfigurationFormat() {
    std::cerr << "Configuration format: korvanescript -configure KEY=VALUE\nAvailable keys: " << kConfigurationKeys[0]
              << ", " << kConfigurationKeys[1] << ", " << kConfigurationKeys[2]
              << "\nConfiguration file location: ";
}

const char kImplicitProfileFailure[] =
    "An implicit profile for connecting to DRAVServer could not be determined. Implicit profiles can only be used "
    "when running KorvaneScript in a shell.";

// Stores the pool options, fills in the implicit profile where one is needed and reads the
// profiles. It runs before the other pool options are stored, so that words typed for those
// replace entries already made.
int preparePoolProfiles(Parse& p) {
    const std::string folder = purgeOutOfDateProfiles();
    p.storeOptionValue("dravserver");
    p.storeOptionValue("startprofile");
    p.storeOptionValue("continueprofile");
    std::string& start = settingValue("startprofile");
    std::string& cont = settingValue("continueprofile");
    // Naming a profile asks for a pool connection too. This also overwrites an address typed with
    // -dravserver, which parseOptions restores by storing that option a second time.
    if (!start.empty() || !cont.empty()) settingValue("dravserver") = "-";
    // The implicit profile serves a bare -startprofile or -continueprofile, and a -dravserver with
    // neither of them. A profile named explicitly, with the other one absent, skips this block.
    if (!settingValue("dravserver").empty() && (cont == "-" || start == "-" || (start.empty() && cont.empty()))) {
        std::string name;
        if (implicitProfileName(name) != 0) return fail(kImplicitProfileFailure);
        if (debugOutput) std::cerr << "Using the implicit profile with the name \"" << name << "\"" << std::endl;
        std::string path = folder + "/" + name;
        // A bare -continueprofile takes the path; in the remaining cases it becomes the profile to
        // start from.
        if (cont == "-")
            cont = path;
        else
            start = path;
    }
    // Runs without any profile option get here as well, with empty paths, and a non-zero result
    // ends the whole parse.
    if (readPoolProfile(settingValue("startprofile"), true) != 0) return -1;
    if (readPoolProfile(settingValue("continueprofile"), false) != 0) return -1;
    return 0;
}

// Normalizes the pool settings, then sorts them into identity descriptors (which kernel) and
// property descriptors (what kind of kernel), and rejects combinations of the two. It needs the
// profiles and the pool options to be stored already.
int checkPoolSettings() {
    for (const char* name : {"keepalive", "reserve"}) {
        std::string& v = settingValue(name);
        std::string lower;
        // The lower-case form is written back, so "True" is accepted and code that reads the entry
        // later sees "true".
        for (char c : v) lower += std::tolower(c, std::locale());
        v = lower;
        if (v != "-" && !v.empty() && v != "true" && v != "on" && v != "false" && v != "off")
            return fail("A setting expected a Boolean value and did not receive one.");
    }
    // The address comes first so that a kernel id given in a drav:// address
    // takes part in the descriptor checks like one from a profile.
    std::string& server = settingValue("dravserver");
    if (!server.empty() && server != "-" && server.compare(0, 7, "drav://") == 0) {
        std::string rest = server.substr(7);
        std::string::size_type slash = rest.find('/');
        std::string host = rest;
        if (slash != std::string::npos) {
            settingValue("kernelid") = rest.substr(slash + 1);
            // The id in the address replaces a pool name set elsewhere; if both stayed, the check
            // for two identities below would fail.
            settingValue("kernelpool") = "";
            host = rest.substr(0, slash);
        }
        std::string::size_type colon = host.find(':');
        if (colon != std::string::npos)
            server = host.substr(colon + 1) + "@" + host.substr(0, colon);
        else
            server = "31415@" + host;
    }
    // Entries that are empty or "-" describe nothing, so a bare -kernelid does not count as an
    // identity.
    for (const auto& [key, value] : SettingsMap) {
        if (value.empty() || value == "-") continue;
        if (key == "kernelid" || key == "kernelpool") KernelIdentityDescriptors.emplace(key, value);
    }
    for (const auto& [key, value] : SettingsMap) {
        if (value.empty() || value == "-") continue;
        if (key == "kernelpath" || key == "keepalive" || key == "reserve") KernelPropertyDescriptors.emplace(key, value);
    }
    // More than one identity means that both kernelid and kernelpool have a value.
    if (KernelIdentityDescriptors.size() > 1)
        return fail("An ID and a pool name cannot be used together when describing a DRAVServer kernel to obtain.");
    // A kernelid together with keepalive=true fails here, while keepalive=true and reserve=on
    // without an identity pass.
    if (KernelIdentityDescriptors.size() == 1 && !KernelPropertyDescriptors.empty())
        return fail("An ID or a pool name cannot be combined with other descriptors when describing a DRAVServer "
                    "kernel to obtain.");
    return 0;
}

// Without words it prints the file's path and contents. Otherwise each KEY=VALUE is handled by
// itself: a bad one does not stop those after it or undo those before it, but it makes the result
// -1.
int handleConfiguration(const Strings& list) {
    settingValue("configure") = "-";
    if (list.empty()) {
        printConfigurationFormat();
        std::cerr << configurationFilePath() << "\n\nConfiguration file:" << std::endl;
        printConfiguration();
        return 0;
    }
    bool failed = false;
    for (const std::string& element : list) {
        // Only the first "=" separates, so "K=a=b" gives the key "K" and the value "a=b".
        std::string::size_type eq = element.find('=');
        if (eq == std::string::npos) {
            std::cerr << "Failure to configure: Incomplete argument: " << element << std::endl;
            failed = true;
            continue;
        }
        std::string key = element.substr(0, eq), value = element.substr(eq + 1);
        if (std::find(std::begin(kConfigurationKeys), std::end(kConfigurationKeys), key) == std::end(kConfigurationKeys)) {
            std::cerr << "Failure to configure: Invalid key: " << key << std::endl;
            failed = true;
            continue;
        }
        // The call works on copies, so the confirmation below shows the key and value as they were
        // typed.
        std::string storedKey = key, storedValue = value;
        const int stored = setConfigurationValue(storedKey, storedValue, false);
        if (stored != 0) {
            // A file that exists but cannot be read or written was reported
            // already; one that cannot even be created (-3) was not.
            if (stored == -3)
                std::cerr << "Failed to open configuaration file at path: " << configurationFilePath() << std::endl;
            failed = true;
            continue;
        }
        std::cerr << "Configured:" << key << "=" << value << std::endl;
    }
    if (failed) {
        // The format help comes once, after all elements have been tried, rather than after each
        // failure.
        printConfigurationFormat();
        std::cerr << configurationFilePath() << std::endl;
        return -1;
    }
    return 0;
}

// Turns the window size and theme words into option text for the window. Either of them switches
// ui on if it was not given. The themes list is taken by value because a default may be put into
// it.
void applyWindowSettings(const Strings& window, Strings themes) {
    if (!window.empty()) {
        if (settingValue("ui").empty()) settingValue("ui") = "-";
        // One word is used as it stands; with two, "400" and "300" give ",WindowSize->{400,300}".
        // Further words are ignored.
        if (window.size() == 1)
            settingValue("window") = ",WindowSize->" + window[0];
        else
            settingValue("window") = ",WindowSize->{" + window[0] + "," + window[1] + "}";
    }
    // A function shown in a window gets the dialog look unless a theme was named.
    if (!settingValue("function").empty() && !settingValue("ui").empty() && themes.empty()) themes = {"function"};
    if (themes.empty()) return;
    if (settingValue("ui").empty()) settingValue("ui") = "-";
    const std::string& t = themes.front();
    // Fits the window to its content only when no size was given, so -window and -windowsize win
    // over the theme. It relies on the size having been stored above.
    auto fitWindow = [] {
        if (settingValue("window").empty()) settingValue("window") = ",WindowSize->Fit";
    };
    // Just the spellings listed here match. Another theme name leaves menutheme unchanged,
    // although ui is on by then.
    if (t == "Minimal" || t == "minimal") {
        settingValue("menutheme") = ",WindowElements->{\"VerticalScrollBar\", \"HorizontalScrollBar\"},ClosingAutoSave->False";
    } else if (t == "Palette" || t == "palette") {
        settingValue("menutheme") =
            ",WindowFrame->\"Palette\",StyleDefinitions->\"Palette.nb\",Deployed->False,ClosingAutoSave->False";
        fitWindow();
    } else if (t == "Document" || t == "Notebook" || t == "document" || t == "notebook") {
        settingValue("menutheme") = ",WindowFrame->\"Normal\"";
    } else if (t == "Manipulate" || t == "API" || t == "Api" || t == "api" || t == "Dialog" || t == "Function" ||
               t == "manipulate" || t == "dialog" || t == "function") {
        settingValue("menutheme") = ",WindowFrame->\"ModelessDialog\",StyleDefinitions->\"Dialog.nb\"";
        fitWindow();
    }
}
}  // namespace

// Rewrites the library's help layout, "-h [ --help ]", as "-h, -help" while keeping the
// description column straight. The replacements depend on each other's results, so their order
// must stay.
void reformatHelpText(std::string& text) {
    boost::replace_all(text, "--", "-");
    // Removing the brackets below shortens such a line by three characters ("-h [ -help ]" has 12,
    // "-h, -help" has 9). Three blanks are therefore added first, after the value name if there is
    // one.
    for (std::string::size_type p = text.find(" ]"); p != std::string::npos; p = text.find(" ]", p + 2)) {
        std::string::size_type blank = text.find(' ', p + 3);
        if (blank == std::string::npos) break;
        text.insert(blank, "   ");
    }
    // Both texts are 18 characters long, so the description does not move.
    boost::replace_all(text, "-function KL      ", "-fun, -function KL");
    // The option whose short name is "-" now reads "- [ -args ]" and should show as "--, -args".
    // This has to come before the general bracket replacement, which would match the same text.
    boost::replace_all(text, "- [", "--,");
    boost::replace_all(text, " [ ", ", ");
    boost::replace_all(text, " ]", "");
    // Every option line lost one column to "--" -> "-"; the wrapped
    // description lines below them give up one blank to stay aligned.
    std::string aligned;
    std::istringstream lines(text);
    std::string line;
    bool firstLine = true;
    while (std::getline(lines, line)) {
        // Option lines begin with two blanks and a dash, so three leading blanks mark a wrapped
        // line.
        if (line.compare(0, 3, "   ") == 0) line.erase(0, 1);
        if (!firstLine) aligned += '\n';
        aligned += line;
        firstLine = false;
    }
    // getline drops the final line break, so it is put back if the text had one.
    if (!text.empty() && text.back() == '\n') aligned += '\n';
    text = aligned;
}

std::string helpText() {
    std::ostringstream out;
    out << visibleOptions();
    std::string text = out.str();
    reformatHelpText(text);
    return text;
}

// A charset given by the user is returned unchanged. Otherwise the environment's locale is adopted
// for the whole process and its codeset is used.
std::string outputCharset() {
    const std::string& given = settingValue("charset");
    if (!given.empty()) return given;
    // A program starts in the "C" locale, so without this call the codeset below would not reflect
    // the user's environment.
    std::setlocale(LC_ALL, "");
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    // Copied at once because a later setlocale call may overwrite the returned text.
    std::string ctypeName = ctype ? ctype : "";
    const char* all = std::setlocale(LC_ALL, nullptr);
    std::string allName = all ? all : "";
    const char* codeset = nl_langinfo(CODESET);
    std::string result = codeset ? codeset : "";
    if (result.empty()) {
        // Without a codeset the language part of the locale name is used, so "en_US" is cut to
        // "en".
        result = allName.empty() ? ctypeName : allName;
        std::string::size_type cut = result.find_first_of("._");
        if (cut != std::string::npos) result.resize(cut);
    }
    return result;
}

// Takes the text before the first separator as the format and turns the rest into a rule list.
// "PNG" and "ImageSize=300" join to "PNG:ImageSize=300:" and give the format "PNG" with the
// options "{ImageSize->300}".
void splitFormatValues(const Strings& values, std::string& format, std::string& formatOptions) {
    // Each value is its own unit: a boundary between values separates like ":".
    std::string joined;
    for (const std::string& v : values) joined += v + ":";
    static const char kNameEnd[] = "=.;:->\t";
    std::string::size_type cut = joined.find_first_of(kNameEnd);
    std::string rest;
    // Every value adds a ":", so no separator is found only when the list is empty; the format is
    // then empty and the options are "{}".
    if (cut == std::string::npos) {
        format = joined;
    } else {
        format = joined.substr(0, cut);
        rest = joined.substr(cut + 1);
        // An arrow is two characters and the cut removed only the "-", so the ">" goes here.
        if (joined[cut] == '-' && !rest.empty() && rest[0] == '>') rest.erase(0, 1);
    }
    formatOptions = "{";
    bool first = true;
    std::string pendingKey;
    bool havePendingKey = false;
    auto emit = [&](const std::string& key, const std::string& value) {
        if (!first) formatOptions += ",";
        formatOptions += key + "->" + value;
        first = false;
    };
    std::string::size_type start = 0;
    // Pieces that carry their own "=" or "->" become a rule directly. Other pieces pair up, the
    // first as key and the next as value, so "ImageSize:300" gives ImageSize->300 too. Empty
    // pieces, such as the one after the last ":", are skipped.
    while (start <= rest.size()) {
        std::string::size_type end = rest.find_first_of(":;\t", start);
        if (end == std::string::npos) end = rest.size();
        std::string piece = rest.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        std::string::size_type arrow = piece.find("->");
        std::string::size_type equals = piece.find('=');
        // npos is the largest value of its type, so min picks whichever separator is present, or
        // the earlier of the two.
        std::string::size_type sep = std::min(arrow, equals);
        if (sep != std::string::npos) {
            std::string::size_type width = sep == arrow ? 2 : 1;
            emit(piece.substr(0, sep), piece.substr(sep + width));
            havePendingKey = false;
        } else if (havePendingKey) {
            emit(pendingKey, piece);
            havePendingKey = false;
        } else {
            pendingKey = piece;
            havePendingKey = true;
        }
    }
    formatOptions += "}";
    // The short names match in any letter case; other formats keep the spelling they were given.
    std::string lower;
    for (char c : format) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "unix")
        format = "ScriptForm";
    else if (lower == "kl" || lower == "korvane")
        format = "InputForm";
    else if (lower == "numeric")
        format = "numeric";
}

// Copies the arguments without the values that are passwords or keys, keeping the option names:
// "-authenticate me pw x" becomes "-authenticate me x". An option added to the parser that takes a
// secret must be listed here too.
std::vector<std::string> argumentsWithoutPasswords(const std::vector<std::string>& arguments) {
    auto isOptionWord = [](const std::string& w) { return w.size() > 1 && w[0] == '-'; };
    auto optionName = [](const std::string& w) {
        std::string::size_type dashes = w.compare(0, 2, "--") == 0 ? 2 : 1;
        return w.substr(dashes);
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& w = arguments[i];
        out.push_back(w);
        // No options are read after "--", so the remaining words are copied unchanged.
        if (w == "--") {
            out.insert(out.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
            break;
        }
        // The first word is copied without being examined as an option.
        if (i == 0 || !isOptionWord(w)) continue;
        std::string name = optionName(w);
        // The parser also takes a first value attached with "=".
        const std::string::size_type equals = name.find('=');
        const bool attached = equals != std::string::npos;
        if (attached) name.resize(equals);
        std::size_t drop;  // which value of the option is the password
        if (name == "password" || name == "permissionskey")
            drop = 0;
        else if (name == "authenticate" || name == "auth" || name == "connect")
            drop = 1;
        else
            continue;
        // For "-password=pw" the secret is part of the option word itself, so the word is cut
        // before the "=".
        if (attached && drop == 0) out.back() = w.substr(0, w.find('='));
        std::size_t j = i + 1;
        // An attached value is number 0, so the following words count from 1: in "-auth=me pw" the
        // word "pw" is value 1 and is left out.
        for (std::size_t k = attached ? 1 : 0; j < arguments.size() && !isOptionWord(arguments[j]); ++j, ++k) {
            if (k != drop) out.push_back(arguments[j]);
        }
        // The loop's increment then lands on the option word that ended the values.
        i = j - 1;
    }
    return out;
}

// Returns 0 on success, including requests answered on the spot, and -1 after reporting a failure.
// An early return leaves the later settings unprocessed, and the request's own entry is set to "-"
// so that the caller can tell what was done.
int parseOptions(const std::vector<std::string>& arguments, Strings& extraArguments, Strings& signatureTypes) {
    Parse p{po::variables_map(), extraArguments};
    try {
        po::options_description all = allOptions();
        auto parsed = po::command_line_parser(arguments)
                          .options(all)
                          .style(4263)
                          .allow_unregistered()
                          .extra_style_parser(collectArgsAfterDoubleDash)
                          .run();
        // Unregistered options and words that belong to no option are passed over by store, so
        // they never reach the map.
        po::store(parsed, p.vm);
        po::notify(p.vm);
    } catch (const std::exception&) {
        return fail("Error: Parsing of options failed.");
    }

    if (p.flagSet("help")) {
        std::cout << helpText() << std::endl;
        settingValue("help") = "-";
        return 0;
    }
    if (p.holds("showkernels")) {
        std::cout << "\nAmong all detected Korvane product installations, the best KorvaneKernel location is the "
                     "following:\n\t"
                  << locateKernel(false) << "\n\n";
        std::cout << "Among all detected Korvane Engine installations, the best KorvaneKernel location is the "
                     "following:\n\t"
                  << locateKernel(true) << "\n\n";
        std::cout.flush();
        settingValue("showkernels") = "-";
        return 0;
    }
    // The file comes first because it decides whether a bare -code, -api or -function is an error:
    // with a file to run, their missing words are tolerated.
    p.storeOptionValue("file");
    if (settingValue("file") == "-")
        return fail("Error: -file called with no argument.\nExample format is 'korvanescript -file FilePath/FileName'");
    const bool noFile = settingValue("file").empty();
    if (p.storeOptionValue("code") == -1 && noFile)
        return fail("Error: -code called with no argument.\nExample format is 'korvanescript -code code'");
    if (p.storeOptionValue("api") == -1 && noFile)
        return fail("Error: -api called with no argument.\nExample format is 'korvanescript -api UUID|URL -args Key=Value'");
    static const char kFunctionMessage[] =
        "Error: -function called with no argument.\nExample format is 'korvanescript -function "
        "Function[KorvaneLanguage] -signature Type -args Value'";
    if (p.storeOptionValue("function") == -1 && noFile) return fail(kFunctionMessage);
    if (p.storeOptionValue("fun") == -1 && noFile) return fail(kFunctionMessage);
    // -fun is another name for -function; if both are given, -function wins.
    if (!settingValue("fun").empty() && settingValue("function").empty()) settingValue("function") = settingValue("fun");

    p.storeFlag("debug");
    // Set before the profiles are prepared, since that step already prints debug output.
    if (!settingValue("debug").empty()) debugOutput = 1;

    if (preparePoolProfiles(p) != 0) return -1;

    p.storeOptionValue("script");
    {
        // The profile step already handed this option's surplus words on;
        // storing it again must not repeat them.
        std::size_t before = extraArguments.size();
        // Brings back an address that the profile step replaced with "-". A bare -dravserver does
        // not erase a value that has been filled in meanwhile.
        p.storeOptionValue("dravserver", true);
        extraArguments.resize(before);
    }
    // The result is ignored because these options may be given without words; their entries then
    // hold "-".
    for (const char* name : {"kernelid", "kernelpool", "cloud", "local", "print", "charset", "username", "password",
                             "permissionskey", "deployedapi", "template", "notebook", "nb", "ui", "run"})
        p.storeOptionValue(name);

    // These options use more than their first word, so their words are collected first and shared
    // out below.
    Strings window, themes, login, timeout, configuration;
    p.appendOptionValues(window, "window");
    p.appendOptionValues(window, "windowsize");
    p.appendOptionValues(themes, "menutheme");
    p.appendOptionValues(login, "authenticate");
    p.appendOptionValues(login, "auth");
    p.appendOptionValues(login, "connect");
    p.appendOptionValues(timeout, "timeout");
    p.appendOptionValues(configuration, "configure");
    p.appendOptionValues(configuration, "config");

    for (const char* name : {"verbose", "disconnect", "linewise", "noverifypeer", "version"}) p.storeFlag(name);

    // Runs once the pool options are stored, and before the requests below, so conflicting pool
    // settings end the parse even when only a listing or configuration was asked for.
    if (checkPoolSettings() != 0) return -1;

    if (p.holds("listdravservers")) {
        std::cout << "Printing discovered DRAVServer services:" << std::endl;
        Strings names;
        browsePoolServers(names, settingValue("verbose").empty() ? 0 : 2);
        for (const std::string& n : names) std::cout << '\t' << n << '\n';
        std::cout.flush();
        settingValue("listdravservers") = "-";
        return 0;
    }

    std::string& print = settingValue("print");
    // Without -print the entry is "False", with "all" it is "All", and a bare -print or another
    // word gives "True".
    if (print == "all" || print == "All")
        print = "All";
    else
        print = print.empty() ? "False" : "True";

    if (p.holds("format")) {
        Strings values;
        p.appendOptionValues(values, "format");
        splitFormatValues(values, settingValue("format"), settingValue("formatoptions"));
    }
    if (!settingValue("verbose").empty() && !settingValue("format").empty())
        std::cerr << "Using format: " << settingValue("format") << " with options: " << settingValue("formatoptions")
                  << "." << std::endl;

    // A run that asks for nothing but the version prints it and ends: it
    // loads no locale (a dozen files), which only the evaluation program's
    // charset needs.
    const bool versionOnly = arguments.size() == 2 && !settingValue("version").empty();
    if (!versionOnly) settingValue("charset") = outputCharset();
    settingValue("linewise") = settingValue("linewise") == "-" ? "True" : "False";

    // "-timeout 10 late x" sets timeout to "10" and timedout to "late" and passes "x" on as an
    // extra argument.
    settingValue("timedout") = "$TimedOut";
    if (!timeout.empty()) {
        settingValue("timeout") = timeout[0];
        if (timeout.size() > 1) settingValue("timedout") = timeout[1];
        if (timeout.size() > 2) extraArguments.insert(extraArguments.end(), timeout.begin() + 2, timeout.end());
    }
    // -nb is another name for -notebook and fills in when the latter is absent or was given
    // without a path.
    if ((settingValue("notebook").empty() || settingValue("notebook") == "-") && !settingValue("nb").empty())
        settingValue("notebook") = settingValue("nb");

    // Configuring ends the parse here, so login, window and argument options on the same command
    // line are not applied.
    if (p.holds("configure") || p.holds("config")) return handleConfiguration(configuration);

    // Any of the login options requests authentication, even without words.
    if (p.holds("authenticate") || p.holds("auth") || p.holds("connect") || p.holds("username") || p.holds("password"))
        settingValue("authenticate") = "-";
    if (!login.empty()) {
        // -username and -password take precedence over the words of -authenticate: "-username me
        // -authenticate you pw" logs in as "me" with the password "pw".
        if (settingValue("username").empty()) settingValue("username") = login[0];
        if (login.size() > 1 && settingValue("password").empty()) settingValue("password") = login[1];
        if (login.size() > 2) extraArguments.insert(extraArguments.end(), login.begin() + 2, login.end());
    }

    applyWindowSettings(window, themes);

    // Explicit arguments replace the surplus words gathered from other options so far. -nbargs
    // counts only when -args is absent; words after a lone "--" arrive as args as well.
    if (p.holds("args")) {
        extraArguments.clear();
        p.appendOptionValues(extraArguments, "args");
    } else if (p.holds("nbargs")) {
        extraArguments.clear();
        p.appendOptionValues(extraArguments, "nbargs");
    }
    if (p.holds("signature")) {
        signatureTypes.clear();
        p.appendOptionValues(signatureTypes, "signature");
    }
    return 0;
}

// Returns the folder of the configuration file, or "." when its path has no slash. A failed
// clean-up is only reported, because the caller still needs the folder to build the implicit
// profile's path.
std::string purgeOutOfDateProfiles() {
    std::string configuration = configurationFilePath();
    std::string::size_type slash = configuration.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : configuration.substr(0, slash);
    if (purgeImplicitProfiles(folder) != 0) std::cerr << "Failed to clean up out-of-date implicit profiles." << std::endl;
    return folder;
}
