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
//   interrupt MS [FILE TEXT]   an interrupt message MS milliseconds later,
//                   and not before FILE holds TEXT (a wait on what the peer
//                   did, not a guess at how long it takes; 30 s at most)
//   close
//
// Output: "OK", "REPLY <json string>", "PACKET <number> <json array>"
// (strings as JSON strings of their bytes, one code point per byte; other
// expressions as their head's name), "ERROR <text> <link error>"; "END"
// after each command.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "tessaron.h"

namespace {

TSENV environment = nullptr;
TSLINK peer = nullptr;
std::thread interrupter;

constexpr int kInputPacket = 1;
constexpr int kMenuPacket = 6;
constexpr int kInputNamePacket = 8;
constexpr int kReturnPacket = 3;
constexpr int kInputStringPacket = 21;

void out(const std::string& line) {
    std::cout << line << std::endl;
}

void fail(const std::string& what) {
    out("ERROR " + what + " " + std::to_string(peer ? TSGetErrorCode(peer) : -1));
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
    switch (TSNextTokenKind(peer)) {
        case '"': {
            const unsigned char* bytes = nullptr;
            int count = 0;
            if (!TSGetStringBytes(peer, &bytes, &count, 0)) return false;
            s += jsonBytes(bytes, count);
            TSDisposeStringBytes(peer, bytes);
            return true;
        }
        case '#': {
            const unsigned char* bytes = nullptr;
            int count = 0;
            if (!TSGetSymbolBytes(peer, &bytes, &count, 0)) return false;
            s += jsonBytes(bytes, count);
            TSDisposeSymbolBytes(peer, bytes);
            return true;
        }
        case '+': {
            long long value = 0;
            if (!TSGetInt64(peer, reinterpret_cast<int64_t*>(&value))) return false;
            s += std::to_string(value);
            return true;
        }
        case 'F': {
            int count = 0;
            if (!TSGetArgumentCount(peer, &count)) return false;
            std::string head;
            if (!render(head)) return false;
            for (int i = 0; i < count; ++i)
                if (!TSSkipExpression(peer)) return false;
            s += head.substr(0, head.size() - 1) + "[...]\"";
            return true;
        }
        default:
            return TSSkipExpression(peer) && (s += "null", true);
    }
}

// Prints packets until one for which `stop` holds; that packet's number, 0 on failure.
template <class Stop>
int packetsUntil(Stop stop) {
    for (;;) {
        TSHasPendingInput(peer);
        int packet = TSNextPacket(peer);
        if (packet == 0) {
            fail("packet");
            return 0;
        }
        int count = 0;
        TSGetRemainingExprCount(peer, &count);
        std::string line = "PACKET " + std::to_string(packet) + " [";
        for (int i = 0; i < count; ++i) {
            if (i > 0) line += ",";
            if (!render(line)) {
                fail("contents");
                return 0;
            }
        }
        out(line + "]");
        TSDiscardPacket(peer);
        if (stop(packet)) return packet;
    }
}

int untilPromptOrRequest() {
    return packetsUntil([](int p) {
        return p == kInputNamePacket || p == kInputPacket || p == kInputStringPacket || p == kMenuPacket;
    });
}

bool readReply() {
    TSNextTokenKind(peer);
    TSNextTokenKind(peer);
    if (TSNextTokenKind(peer) != '"') return false;
    const unsigned char* bytes = nullptr;
    int count = 0;
    if (!TSGetStringBytes(peer, &bytes, &count, 0)) return false;
    out("REPLY " + jsonBytes(bytes, count));
    TSDisposeStringBytes(peer, bytes);
    return true;
}

void connect(const std::string& address) {
    std::vector<std::string> words = {"-linkmode",     "connect", "-linkname",    address,
                                      "-linkprotocol", "TCPIP",   "-linkoptions", "4"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    int error = 0;
    peer = TSOpenLinkFromArgs(environment, static_cast<int>(argv.size()), argv.data(), &error);
    if (peer == nullptr || error != 0) {
        out("ERROR open " + std::to_string(error));
        return;
    }
    if (!TSCompleteConnection(peer)) return fail("connect");
    if (!TSCopyExpression(nullptr, peer)) return fail("greeting");
    out("OK");
}

bool putString(const std::string& text) {
    return TSPutStringBytes(peer, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

void run(const std::string& word, const std::string& rest, bool hasRest) {
    if (word == "connect") return connect(rest);
    if (peer == nullptr) return out("ERROR no peer -1");
    if (word == "info" || word == "bridge") {
        bool ok = TSPutFunctionHead(peer, "DVCommandPacket", 1);
        if (word == "info")
            ok = ok && TSPutFunctionHead(peer, "GetServerInformation", 0);
        else
            ok = ok && TSPutFunctionHead(peer, "SilentBridge", hasRest ? 1 : 0) &&
                 (!hasRest || TSPutStringEscaped(peer, rest.c_str()));
        if (!ok || !readReply()) fail("reply");
    } else if (word == "skip") {
        if (TSCopyExpression(nullptr, peer)) out("OK");
        else fail("skip");
    } else if (word == "eval") {
        if (!TSPutFunctionHead(peer, "EvaluatePacket", 1) || !TSPutFunctionHead(peer, "ToString", 1) ||
            !TSPutFunctionHead(peer, "ToExpression", 1) || !putString(rest) || !TSEndPacket(peer) ||
            !TSFlushOutput(peer))
            return fail("put");
        packetsUntil([](int p) { return p == kReturnPacket; });
    } else if (word == "page") {
        const bool width = rest.rfind("W ", 0) == 0;
        const int size = std::atoi(rest.substr(2).c_str());
        if (!TSPutFunctionHead(peer, "EnterExpressionPacket", 1) ||
            !TSPutFunctionHead(peer, "CompoundExpression", 2) || !TSPutFunctionHead(peer, "SetOptions", 2) ||
            !TSPutSymbolEscaped(peer, "$Output") || !TSPutFunctionHead(peer, "Rule", 2) ||
            !TSPutSymbolEscaped(peer, width ? "PageWidth" : "PageHeight") || !TSPutInteger(peer, size) ||
            !TSPutFunctionHead(peer, "Decrement", 1) || !TSPutSymbolEscaped(peer, "$Line"))
            return fail("put");
        packetsUntil([](int p) { return p == kInputNamePacket; });
    } else if (word == "check") {
        std::vector<unsigned int> units = {0xFEFF};
        for (unsigned char c : rest) units.push_back(c);
        if (!TSPutFunctionHead(peer, "EnterExpressionPacket", 1) ||
            !TSPutFunctionHead(peer, "CompoundExpression", 2) || !TSPutFunctionHead(peer, "ToExpression", 3) ||
            !TSPutStringUTF32(peer, units.data(), static_cast<int>(units.size())) ||
            !TSPutSymbolEscaped(peer, "InputForm") || !TSPutSymbolEscaped(peer, "Hold") ||
            !TSPutFunctionHead(peer, "Decrement", 1) || !TSPutSymbolEscaped(peer, "$Line"))
            return fail("put");
        packetsUntil([](int p) { return p == kInputNamePacket; });
    } else if (word == "enter" || word == "text" || word == "bare") {
        bool ok = true;
        if (word == "enter") ok = TSPutFunctionHead(peer, "EnterTextPacket", 1);
        if (word == "text") ok = TSPutFunctionHead(peer, "TextPacket", 1);
        if (!ok || !TSPutStringEscaped(peer, rest.c_str()) || !TSFlushOutput(peer)) return fail("put");
        untilPromptOrRequest();
    } else if (word == "read") {
        untilPromptOrRequest();
    } else if (word == "interrupt") {
        // After a delay, from a thread of its own: the next command may be
        // one that waits for the kernel.
        const int milliseconds = std::atoi(rest.c_str());
        const size_t fileAt = rest.find(' ');
        const size_t textAt = fileAt == std::string::npos ? std::string::npos : rest.find(' ', fileAt + 1);
        const std::string file = textAt == std::string::npos ? "" : rest.substr(fileAt + 1, textAt - fileAt - 1);
        const std::string text = textAt == std::string::npos ? "" : rest.substr(textAt + 1);
        if (interrupter.joinable()) interrupter.join();
        interrupter = std::thread([milliseconds, file, text] {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!file.empty() && std::chrono::steady_clock::now() < until) {
                std::ifstream in(file);
                const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (held.find(text) != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!TSSendMessage(peer, 2)) std::fprintf(stderr, "interrupt not sent: %d\n", TSGetErrorCode(peer));
        });
        out("OK");
    } else if (word == "close") {
        if (interrupter.joinable()) interrupter.join();
        TSCloseLink(peer);
        peer = nullptr;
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
    if (interrupter.joinable()) interrupter.join();
    if (peer != nullptr) TSCloseLink(peer);
    TSDestroyEnvironment(environment);
    return 0;
}
