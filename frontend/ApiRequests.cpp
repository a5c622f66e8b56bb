/*
 * Calls a web API function with named arguments and prints its answer. runApiRequest settles the
 * location first, then joins the words of piped input to the command line's arguments and turns
 * them into key and value pairs. With "local" the pairs become a program for a kernel; otherwise
 * they go out through callCloudApi. Credentials accompany only calls to a cloud address, and a
 * login is asked for only when no stored connection loads and the unsigned call comes back with 1.
 */
#include "ApiRequests.h"

#include <cctype>
#include <charconv>
#include <iostream>

#include "CloudBase.h"
#include "CloudClient.h"
#include "EvaluationProgram.h"
#include "PackForKernel.h"
#include "RequestKinds.h"
#include "Settings.h"
#include "PipedInput.h"

namespace {
// The largest value to which 5 can still be added without wrapping a 32-bit unsigned: 4294967290.
constexpr unsigned kMaxApiTimeout = 0xFFFFFFFFu - 5;
}  // namespace

std::vector<std::string> standardInputWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == '\t' || c == ' ' || c == ',' || c == '\n') {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it must be emptied before the next
            // word is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::uint64_t readApiTimeout(const std::string& text) {
    std::size_t i = 0;
    // from_chars takes neither leading blanks nor a plus sign, so both are stepped over here.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    std::uint64_t value = 0;
    const char* first = text.data() + i;
    // Reading stops at the first character that is no digit, so "30x" gives 30. A minus sign is
    // not accepted for an unsigned type, and a value past 64 bits sets ec; both end as 0.
    auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value, 10);
    if (ec != std::errc() || ptr == first)
        return 0;
    return value;
}

std::string localApiProgram(const std::string& location,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string where = location;
    // packForKernel rewrites its argument in place, hence the copy of the const location; the
    // packed form is used twice below.
    packForKernel(where);
    std::string p = "KorvaneScript`Private`api = Quiet[Get[LocalObject[";
    p += where;
    p += "]]];If[KorvaneScript`Private`api === $Failed, KorvaneScript`Private`api = CloudGet[";
    p += where;
    p += "]];If[FailureQ[KorvaneScript`Private`api], $Failed,"
         "If[Head[KorvaneScript`Private`api] =!= APIFunction, \"File is not an APIFunction.\", "
         "KorvaneScript`Private`api[<|";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i)
            p += ',';
        std::string key = pairs[i].first;
        std::string value = pairs[i].second;
        p += packForKernel(key);
        p += "->";
        p += packForKernel(value);
    }
    // Closes the association, then the call, the If on the head and the If on FailureQ, in that
    // order.
    p += "|>]]]";
    return p;
}

int runApiRequest(std::vector<std::string>& /*commandLine*/, std::vector<std::string>& arguments) {
    std::string location;
    // With a file and "-" as the API, the location comes from the file rather than from the
    // setting.
    if (settingGiven("file") && settingValue("api") == "-") {
        if (!readCodeFile(settingValue("file"), location, kCodeFileScript))
            return -1;
    } else {
        location = settingValue("api");
    }
    const bool verbose = settingGiven("verbose");
    if (settingValue("verbose") == "-")
        std::cerr << "Performing '-api' parsing.\n";

    std::string piped;
    readPipedStandardInput(piped);
    // Piped words go behind the command line's own, before collectNamedValues reads them all as
    // one list.
    for (std::string& word : standardInputWords(piped))
        arguments.push_back(std::move(word));

    // The transfer takes whole seconds in an unsigned int, plus a margin.
    const std::uint64_t seconds = readApiTimeout(settingValue("timeout"));
    // Capped before the cast: 4294967296 would otherwise be cut to 0.
    const unsigned timeout = seconds > kMaxApiTimeout ? kMaxApiTimeout : static_cast<unsigned>(seconds);

    // The id becomes a full address before isCloudAddress judges it. No slash is added, so the
    // base must end in one.
    if (isUuidText(location))
        location = resolveCloudBase(settingValue("cloud")) + "objects/" + location;
    if (verbose)
        std::cerr << "API Location:" << location << '\n';

    std::vector<std::pair<std::string, std::string>> pairs;
    if (!collectNamedValues(arguments, pairs))
        return -1;

    if (settingGiven("local")) {
        std::string program = localApiProgram(location, pairs);
        return runProgramInKernel(program, verbose ? 2 : 1, 0);
    }

    std::vector<std::string> keys, values;
    // The two lists run in parallel: keys[i] belongs to values[i].
    for (auto& [key, value] : pairs) {
        keys.push_back(key);
        values.push_back(value);
    }
    const std::string cloudSetting = settingValue("cloud");
    const std::string& permissionsKey = settingValue("permissionskey");
    const std::string& noVerifyPeer = settingValue("noverifypeer");
    std::string answer;
    CloudConnection connection;

    // Every call, signed or not, ends the request with its own verdict: a
    // failed call is never an exit status of 0.
    if (!isCloudAddress(location)) {
        // Not the cloud's: called without the user's credentials, and a
        // request for a sign-in there is not answered with them.
        int result = callCloudApi(location, keys, values, answer, permissionsKey, timeout,
                                  noVerifyPeer, nullptr);
        // A result of 1 is the API asking for a sign-in; other nonzero results are plain failures,
        // whose answer is still printed below.
        if (result == 1) {
            std::cerr << "The API at " << location << " asks for a sign-in; cloud credentials go only to "
                      << resolveCloudBase(cloudSetting) << '\n';
            return -1;
        }
        std::cout << answer << '\n' << std::flush;
        return result == 0 ? 0 : -1;
    }
    // Loaded credentials get one signed call. A 1 here counts as a failure and starts no new
    // login.
    if (loadRunCloudConnection(connection, cloudSetting) >= 0) {
        int result = callCloudApi(location, keys, values, answer, permissionsKey, timeout,
                                  noVerifyPeer, &connection);
        std::cout << answer << '\n' << std::flush;
        return result == 0 ? 0 : -1;
    }
    // Without stored credentials the call is first tried unsigned, so an API open to everyone
    // needs no login.
    int result = callCloudApi(location, keys, values, answer, permissionsKey, timeout,
                              noVerifyPeer, nullptr);
    if (result == 1) {
        // Drops what the refused call left, so that it cannot be printed with the second call's
        // answer.
        answer.clear();
        if (authenticateWithCloud(connection) != 0)
            return -1;
        // A credentials file that cannot be written was reported; the
        // login itself holds for this run.
        (void)saveCloudConnection(connection, cloudSetting);
        result = callCloudApi(location, keys, values, answer, permissionsKey, timeout,
                              noVerifyPeer, &connection);
    }
    std::cout << answer << '\n' << std::flush;
    return result == 0 ? 0 : -1;
}
