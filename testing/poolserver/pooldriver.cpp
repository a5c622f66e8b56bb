// ks_pooldriver: a client of a kernel-pool server that speaks the pool
// dialogue and a console's requests through the link library, one command
// per line of standard input, so that tests can drive the server step by
// step. Requests are put the way the front end puts them: the pool commands
// and the console's set-up and check requests with no end of packet and no
// flush (the read of the answer hands them over), input lines flushed.
//
//   connect ADDR    open "-linkmode connect -linkname ADDR -linkprotocol TCPIP
//                   -linkoptions 4", complete it, skip the greeting
//   info            DVCommandPacket[GetServerInformation[]]; REPLY <json>
//   bridge [T]      DVCommandPacket[SilentBridge[T]] (no argument without T)
//   skip            skips one expression (the kernel's first prompt)
//   eval CODE       EvaluatePacket[ToString[ToExpression[CODE]]]; packets up to the ReturnPacket
//   page W|H N      the console's page-size request; packets up to the prompt
//   check TEXT      the console's completeness check (UTF-32, byte-order mark first)
//   enter LINE      EnterTextPacket[LINE]; packets up to the next prompt or request
//   text LINE / bare LINE   TextPacket[LINE] / the bare string (menu and input answers)
//   read            packets up to the next prompt or request
//   interrupt       an interrupt message
//   close
//
// Output: "OK", "REPLY <json string>", "PACKET <number> <json array>"
// (strings as JSON strings of their bytes, one code point per byte; other
// expressions as their head's name), "ERROR <text> <link error>"; "END"
// after each command.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tessaron.h"

namespace {

TSENV environment = nullptr;
TSLINK link = nullptr;

constexpr int kInputPacket = 1;
constexpr int kMenuPacket = 6;
constexpr int kInputNamePacket = 8;
constexpr int kReturnPacket = 3;
constexpr int kInputStringPacket = 21;

void out(const std::string& line) {
    std::cout << line << std::endl;
}

void fail(const std::string& what) {
    out("ERROR " + what + " " + std::to_string(link ? TSGetErrorCode(link) : -1));
}

std::string jsonBytes(const unsigned char* bytes, int count) {
    std::string s = "\"";
    for (int i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            s += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            s += escape;
        }
    }
    return s + "\"";
}

// One argument of a packet as JSON; false when the link fails.
bool render(std::string& s) {
    switch (TSNextTokenKind(link)) {
        case '"': {
            const unsigned char* bytes = nullptr;
            int count = 0;
            if (!TSGetStringBytes(link, &bytes, &count, 0)) return false;
            s += jsonBytes(bytes, count);
            TSDisposeStringBytes(link, bytes);
            return true;
        }
        case '#': {
            const unsigned char* bytes = nullptr;
            int count = 0;
            if (!TSGetSymbolBytes(link, &bytes, &count, 0)) return false;
            s += jsonBytes(bytes, count);
            TSDisposeSymbolBytes(link, bytes);
            return true;
        }
        case '+': {
            long long value = 0;
            if (!TSGetInt64(link, reinterpret_cast<int64_t*>(&value))) return false;
            s += std::to_string(value);
            return true;
        }
        case 'F': {
            int count = 0;
            if (!TSGetArgumentCount(link, &count)) return false;
            std::string head;
            if (!render(head)) return false;
            for (int i = 0; i < count; ++i)
                if (!TSSkipExpression(link)) return false;
            s += head.substr(0, head.size() - 1) + "[...]\"";
            return true;
        }
        default:
            return TSSkipExpression(link) && (s += "null", true);
    }
}

// Prints packets until one for which `stop` holds; that packet's number, 0 on failure.
template <class Stop>
int packetsUntil(Stop stop) {
    for (;;) {
        TSHasPendingInput(link);
        int packet = TSNextPacket(link);
        if (packet == 0) {
            fail("packet");
            return 0;
        }
        int count = 0;
        TSGetRemainingExprCount(link, &count);
        std::string line = "PACKET " + std::to_string(packet) + " [";
        for (int i = 0; i < count; ++i) {
            if (i > 0) line += ",";
            if (!render(line)) {
                fail("contents");
                return 0;
            }
        }
        out(line + "]");
        TSDiscardPacket(link);
        if (stop(packet)) return packet;
    }
}

int untilPromptOrRequest() {
    return packetsUntil([](int p) {
        return p == kInputNamePacket || p == kInputPacket || p == kInputStringPacket || p == kMenuPacket;
    });
}

bool readReply() {
    TSNextTokenKind(link);
    TSNextTokenKind(link);
    if (TSNextTokenKind(link) != '"') return false;
    const unsigned char* bytes = nullptr;
    int count = 0;
    if (!TSGetStringBytes(link, &bytes, &count, 0)) return false;
    out("REPLY " + jsonBytes(bytes, count));
    TSDisposeStringBytes(link, bytes);
    return true;
}

void connect(const std::string& address) {
    std::vector<std::string> words = {"-linkmode",     "connect", "-linkname",    address,
                                      "-linkprotocol", "TCPIP",   "-linkoptions", "4"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    int error = 0;
    link = TSOpenLinkFromArgs(environment, static_cast<int>(argv.size()), argv.data(), &error);
    if (link == nullptr || error != 0) {
        out("ERROR open " + std::to_string(error));
        return;
    }
    if (!TSCompleteConnection(link)) return fail("connect");
    if (!TSCopyExpression(nullptr, link)) return fail("greeting");
    out("OK");
}

bool putString(const std::string& text) {
    return TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

void run(const std::string& word, const std::string& rest, bool hasRest) {
    if (word == "connect") return connect(rest);
    if (link == nullptr) return out("ERROR no link -1");
    if (word == "info" || word == "bridge") {
        bool ok = TSPutFunctionHead(link, "DVCommandPacket", 1);
        if (word == "info")
            ok = ok && TSPutFunctionHead(link, "GetServerInformation", 0);
        else
            ok = ok && TSPutFunctionHead(link, "SilentBridge", hasRest ? 1 : 0) &&
                 (!hasRest || TSPutStringEscaped(link, rest.c_str()));
        if (!ok || !readReply()) fail("reply");
    } else if (word == "skip") {
        if (TSCopyExpression(nullptr, link)) out("OK");
        else fail("skip");
    } else if (word == "eval") {
        if (!TSPutFunctionHead(link, "EvaluatePacket", 1) || !TSPutFunctionHead(link, "ToString", 1) ||
            !TSPutFunctionHead(link, "ToExpression", 1) || !putString(rest) || !TSEndPacket(link) ||
            !TSFlushOutput(link))
            return fail("put");
        packetsUntil([](int p) { return p == kReturnPacket; });
    } else if (word == "page") {
        const bool width = rest.rfind("W ", 0) == 0;
        const int size = std::atoi(rest.substr(2).c_str());
        if (!TSPutFunctionHead(link, "EnterExpressionPacket", 1) ||
            !TSPutFunctionHead(link, "CompoundExpression", 2) || !TSPutFunctionHead(link, "SetOptions", 2) ||
            !TSPutSymbolEscaped(link, "$Output") || !TSPutFunctionHead(link, "Rule", 2) ||
            !TSPutSymbolEscaped(link, width ? "PageWidth" : "PageHeight") || !TSPutInteger(link, size) ||
            !TSPutFunctionHead(link, "Decrement", 1) || !TSPutSymbolEscaped(link, "$Line"))
            return fail("put");
        packetsUntil([](int p) { return p == kInputNamePacket; });
    } else if (word == "check") {
        std::vector<unsigned int> units = {0xFEFF};
        for (unsigned char c : rest) units.push_back(c);
        if (!TSPutFunctionHead(link, "EnterExpressionPacket", 1) ||
            !TSPutFunctionHead(link, "CompoundExpression", 2) || !TSPutFunctionHead(link, "ToExpression", 3) ||
            !TSPutStringUTF32(link, units.data(), static_cast<int>(units.size())) ||
            !TSPutSymbolEscaped(link, "InputForm") || !TSPutSymbolEscaped(link, "Hold") ||
            !TSPutFunctionHead(link, "Decrement", 1) || !TSPutSymbolEscaped(link, "$Line"))
            return fail("put");
        packetsUntil([](int p) { return p == kInputNamePacket; });
    } else if (word == "enter" || word == "text" || word == "bare") {
        bool ok = true;
        if (word == "enter") ok = TSPutFunctionHead(link, "EnterTextPacket", 1);
        if (word == "text") ok = TSPutFunctionHead(link, "TextPacket", 1);
        if (!ok || !TSPutStringEscaped(link, rest.c_str()) || !TSFlushOutput(link)) return fail("put");
        untilPromptOrRequest();
    } else if (word == "read") {
        untilPromptOrRequest();
    } else if (word == "interrupt") {
        if (TSSendMessage(link, 2)) out("OK");
        else fail("message");
    } else if (word == "close") {
        TSCloseLink(link);
        link = nullptr;
        out("OK");
    } else {
        out("ERROR unknown command -1");
    }
}

}  // namespace

int main() {
    environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        out("ERROR environment -1");
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t blank = line.find(' ');
        run(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1),
            blank != std::string::npos);
        out("END");
    }
    if (link != nullptr) TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return 0;
}
