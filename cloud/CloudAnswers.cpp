/*
 * Turns the text a cloud service sends back into map entries, login fields, result codes and
 * download addresses. It searches for fixed markers instead of parsing a full grammar, so spacing
 * and field order in the answers matter. The evaluation parser splits an answer into entries and
 * then refines "Result", using the base64 decoder, and "ExitCode". The login and API functions
 * classify an answer by an ordered series of checks in which the first match decides. No state is
 * kept between calls; results go into the caller's objects or the return value.
 */
#include "CloudAnswers.h"

#include "CloudSigning.h"

#include <array>

namespace {

// The three escaped bytes are one dash in UTF-8. The space after \x94 ends the escape, which would
// otherwise take in following hex digits.
const char kParameterRefused[] =
    "No result \xE2\x80\x94 at least one parameter could not be interpreted";

// Gives the six-bit value of a base64 character, or -1 for any other, including spaces and line
// breaks. Padding counts as 0 so that it passes the purity check and adds zero bits.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

// The value that follows `key` from `from` on, up to the next double quote
// (or the end); `from` moves to that quote. A missing key leaves `from` and
// gives an empty value.
std::string valueAfter(const std::string& text, const std::string& key, size_t& from) {
    const size_t at = text.find(key, from);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + key.size();
    size_t end = text.find('"', start);
    if (end == std::string::npos) {
        end = text.size();
    }
    // Resting on the quote makes the next search start behind this value, so successive calls move
    // forward only.
    from = end;
    return text.substr(start, end - start);
}

} // namespace

// Checks the whole text before decoding, so a single foreign character returns it untouched. An
// ordinary word such as "True" consists of base64 characters too and is decoded.
std::string decodeBase64IfPure(const std::string& text) {
    for (unsigned char c : text) {
        if (base64Value(c) < 0) {
            return text;
        }
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        // Four six-bit values make 24 bits, hence three bytes: "TWFu" gives 19, 22, 5 and 46,
        // together 0x4D616E, which is "Man".
        const unsigned v = (base64Value(text[i]) << 18) | (base64Value(text[i + 1]) << 12) |
                           (base64Value(text[i + 2]) << 6) | base64Value(text[i + 3]);
        out += static_cast<char>((v >> 16) & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    const size_t tail = text.size() - i;
    // A single leftover character holds too few bits for a byte: dropped.
    if (tail >= 2) {
        // Unpadded endings: two characters carry 12 bits and give one byte, three carry 18 bits
        // and give two. "TWE" becomes "Ma".
        unsigned v = (base64Value(text[i]) << 18) | (base64Value(text[i + 1]) << 12);
        if (tail == 3) {
            v |= base64Value(text[i + 2]) << 6;
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (tail == 3) {
            out += static_cast<char>((v >> 8) & 0xFF);
        }
    }
    // Padding was decoded as zero bits, so "TWE=" first yields "Ma" and a zero byte. Zero bytes
    // that belonged to the data go as well.
    while (!out.empty() && out.back() == '\0') {
        out.pop_back();
    }
    return out;
}

// Scans once from left to right and closes an entry at each comma outside strings, brackets and
// braces. Entries already in the map stay unless the answer has the same key, and the later of two
// equal keys wins.
void parseCloudEvaluationAnswer(std::map<std::string, std::string>& entries,
                                const std::string& answer, bool verbose) {
    if (answer.size() > 2) {
        const long long end = static_cast<long long>(answer.size()) - 2; // the closing "|>"
        // Positions are signed because a piece without an arrow of its own leaves `arrow` before
        // `entryStart`. The difference is then negative and endEntry stores nothing.
        long long entryStart = 0;                                        // X
        long long arrow = 0;                                             // A
        int depth = 0;
        bool inString = false;
        size_t backslashes = 0;
        auto endEntry = [&](long long comma) {
            // The key starts three characters after the entry start, past either <|" or a comma,
            // space and quote. Another three, a quote, space and hyphen, stand before the > of the
            // arrow. In <|"Success" -> True|> the arrow is at 13 and the end at 19, so the key is
            // 7 characters from 3 and the value 4 from 15.
            if (arrow - entryStart >= 6 && comma - arrow >= 2) {
                entries[answer.substr(static_cast<size_t>(entryStart + 3),
                                      static_cast<size_t>(arrow - entryStart - 6))] =
                    answer.substr(static_cast<size_t>(arrow + 2),
                                  static_cast<size_t>(comma - arrow - 2));
            }
            entryStart = comma;
            depth = 0;
            inString = false;
            backslashes = 0;
        };
        for (long long i = 0; i < end; ++i) {
            const char c = answer[static_cast<size_t>(i)];
            if (c == '"') {
                // An even run of backslashes means that the quote is not escaped: \" stays inside
                // the string, while \\" closes it.
                if (backslashes % 2 == 0) {
                    inString = !inString;
                }
                backslashes = 0;
                continue;
            }
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            backslashes = 0;
            if (inString) {
                continue;
            }
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            } else if (depth == 0 && c == '>') {
                arrow = i;
            } else if (depth == 0 && c == ',') {
                endEntry(i);
            }
        }
        // The last entry has no comma after it, so it is closed at the position of the end mark.
        endEntry(end);
    }

    const auto success = entries.find("Success");
    if (success == entries.end() || success->second != "True") {
        return;
    }
    // Indexing creates an empty "Result" when there is none, as it does for "OutputLog" below. Map
    // references stay valid when "ExitCode" is inserted later.
    std::string& result = entries["Result"];
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (result.size() > 1 && result.front() == '"' && result.back() == '"' && !verbose) {
        result = result.substr(1, result.size() - 2);
        // Removes the two characters backslash and n, not real line breaks. Base64 wrapped over
        // several lines becomes pure this way; otherwise the backslashes would stop the decoding.
        for (size_t at = result.find("\\n"); at != std::string::npos; at = result.find("\\n", at)) {
            result.erase(at, 2);
        }
        result = decodeBase64IfPure(result);
    }
    const std::string& log = entries["OutputLog"];
    const size_t marker = log.rfind("ExitCode=");
    if (marker != std::string::npos) {
        // Skips the 9 characters of the marker. The code runs to the next brace or quote, and
        // without either no "ExitCode" is set.
        const size_t start = marker + 9;
        const size_t stop = log.find_first_of("}\"", start);
        if (stop != std::string::npos) {
            entries["ExitCode"] = log.substr(start, stop - start);
        }
    }
}

int scanCloudLoginAnswer(const std::string& answer, CloudLoginAnswer& fields) {
    fields = CloudLoginAnswer{};
    size_t at = 0;
    if (answer.find("name\":\"") == std::string::npos) {
        return answer.find("Incorrect username or password") != std::string::npos ? kLoginRefused
                                                                                  : kLoginNoAnswer;
    }
    // One position is shared by all five searches, so a field standing before one already found is
    // not seen and stays empty. The keys include the closing quote, which keeps the token key from
    // matching the token secret.
    fields.name = valueAfter(answer, "name\":\"", at);
    fields.uuid = valueAfter(answer, "uuid\":\"", at);
    fields.primaryEmail = valueAfter(answer, "primary_email\":\"", at);
    fields.token = valueAfter(answer, "oauth_token\":\"", at);
    fields.tokenSecret = valueAfter(answer, "oauth_token_secret\":\"", at);
    const bool complete = !fields.name.empty() && !fields.uuid.empty() &&
                          !fields.primaryEmail.empty() && !fields.token.empty() &&
                          !fields.tokenSecret.empty();
    return complete ? kLoginOk : kLoginIncomplete;
}

// The order of the checks sets their priority: a failed transfer outranks everything, and a
// sign-in address outranks the status. In the sign-in case `output` is left as received.
int interpretApiAnswerText(const std::string& effectiveUrl, long httpStatus, int transferCode,
                           std::string& output) {
    if (transferCode != 0) {
        output.clear();
        return kApiTransferFailed;
    }
    if (effectiveUrl.find("oauth/authorize/cloud") != std::string::npos) {
        return kApiSignInRequired;
    }
    // Comes before the check for an empty body, so the caller gets the message even when the
    // server sent no text.
    if (httpStatus == 400) {
        output = kParameterRefused;
        return kApiBadParameter;
    }
    if (output.empty()) {
        return kApiEmptyAnswer;
    }
    static const std::string mainMessage = "<p class=\"mainMsg\">";
    // Looked for before the general status check, so a failure page with such a paragraph still
    // delivers its text. Without a closing tag the rest of the page is taken.
    const size_t message = output.find(mainMessage);
    if (message != std::string::npos) {
        const size_t start = message + mainMessage.size();
        const size_t stop = output.find("</p>", start);
        output = output.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        return kApiMainMessage;
    }
    // Any other failure status: whatever the page holds is not a result.
    if (httpStatus < 200 || httpStatus >= 300) {
        output.clear();
        return kApiErrorStatus;
    }
    static const std::string resultField = "\"Result\": \"";
    const size_t field = output.find(resultField);
    if (field != std::string::npos) {
        const size_t start = field + resultField.size();
        // The value ends at quote, comma and line break together, because a quote alone may be an
        // escaped one inside it.
        const size_t stop = output.find("\",\n", start);
        std::string value =
            output.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        std::string unescaped;
        unescaped.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            // Drops only a backslash directly before a quote, so \"hi\" becomes "hi". Other
            // escapes stay as they are.
            if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
                continue;
            }
            unescaped += value[i];
        }
        output = std::move(unescaped);
        return kApiResultField;
    }
    return kApiPlainAnswer;
}

std::string cloudObjectIdOfUrl(const std::string& source) {
    std::string found;
    size_t start = 0;
    while (true) {
        const size_t slash = source.find('/', start);
        const std::string piece =
            source.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Later matches replace earlier ones, so the last id wins. The piece after the final slash
        // is tested before the loop ends, and a source without slashes is tested whole.
        if (isUuidText(piece)) {
            found = piece;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return found;
}

std::string cloudDownloadUrl(const std::string& source, const std::string& cloudBase) {
    const std::string host = cloudHostOfUrl(source);
    const std::string id = cloudObjectIdOfUrl(source);
    if (id.empty()) {
        return {};
    }
    // The host taken from the source is preferred, and `cloudBase` serves when there is none. The
    // base already ends in a slash, so only the host form adds one before "files".
    return host.empty() ? cloudBase + "files/" + id : "https://" + host + "/files/" + id;
}
