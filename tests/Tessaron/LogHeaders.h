#pragma once
// Finds the entry headers of an expression log in a text:
// "yyyy-MM-dd hh:mm:ss.SSSS<pid,write>: " or "...<pid, read>: ".

#include <cctype>
#include <string>

namespace log_test {

struct Header {
    std::size_t at = std::string::npos;
    std::size_t length = 0;
    std::string pid;
    std::string direction;  // "write" or " read"
    int hour = 0;
};

// The header starting at `at`, or one with length 0.
inline Header headerAt(const std::string& text, std::size_t at) {
    Header h;
    const char* shape = "dddd-dd-dd dd:dd:dd.dddd<";
    std::size_t i = at;
    for (const char* c = shape; *c != '\0'; ++c, ++i) {
        if (i >= text.size())
            return h;
        bool ok = *c == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == *c;
        if (!ok)
            return h;
    }
    std::size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == digits || i + 8 > text.size() || text[i] != ',')
        return h;
    std::string direction = text.substr(i + 1, 5);
    if ((direction != "write" && direction != " read") || text.compare(i + 6, 3, ">: ") != 0)
        return h;
    h.at = at;
    h.length = i + 9 - at;
    h.pid = text.substr(digits, i - digits);
    h.direction = direction;
    h.hour = std::stoi(text.substr(at + 11, 2));
    return h;
}

// The first header at or after `from`.
inline Header nextHeader(const std::string& text, std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        Header h = headerAt(text, at);
        if (h.length != 0)
            return h;
    }
    return Header{};
}

inline int countHeaders(const std::string& text) {
    int n = 0;
    for (Header h = nextHeader(text, 0); h.length != 0; h = nextHeader(text, h.at + h.length))
        ++n;
    return n;
}

}  // namespace log_test
