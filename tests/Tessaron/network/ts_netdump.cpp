// ts_netdump: prints what the link library sees of the host's network as
// JSON, for tests that compare it with `ip -j addr` and for people who want
// to know which address a listening link would advertise.
//
//   ts_netdump                     the interface container, its name lists,
//                                  the preferred interface, the inspector's
//                                  IPv4 and IPv6 choices and the host name
//   ts_netdump resolve HOST [P]    the address HOST resolves to (protocol P)
//   ts_netdump lookup ADDRESS      its reverse names (domain, domain-only)
//   ts_netdump changed CMD ARG...  interfacesChanged before and after running CMD
//   ts_netdump listen6             listens on the inspector's IPv6 choice
//                                  and connects to it
//
// A failure inside the library prints {"error": message, "code": n,
// "errno": e} for that part; the exit status is 0 unless the arguments are bad.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "TSEndPoint.h"
#include "TSException.h"
#include "TSHostname.h"
#include "TSLinuxInterfaceContainer.h"
#include "TSNetworkInspector.h"

namespace {

// Builds a JSON string literal, quotes included. The text is read as unsigned char so that bytes
// from 0x80 up, such as UTF-8 sequences, do not compare as negative and land in the
// control-character branch; they pass through unchanged.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += char(c);
        else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else
            out += char(c);
    }
    return out + "\"";
}

// Hands over the length as well, so a zero byte inside the text is escaped instead of ending it
// early.
std::string quote(const TSString& text) { return quote(std::string(text.c_str(), text.size())); }

// The object stands where the part's own value would have stood, so the surrounding JSON stays
// well formed.
std::string failure(const TSException& e) {
    return "{\"error\": " + quote(e.message()) + ", \"code\": " + std::to_string(e.code()) +
           ", \"errno\": " + std::to_string(e.errnoValue()) + "}";
}

// The part's JSON, or its failure.
std::string guarded(const std::function<std::string()>& part) {
    try {
        // A part returns its text only when complete, so a throw halfway drops what it had built
        // and no half-written JSON is printed. Other exception types pass through.
        return part();
    } catch (const TSException& e) {
        return failure(e);
    }
}

// A length above 1 means something already follows the bracket. Even an empty name adds its two
// quotes, so "a" and "" give ["a", ""].
std::string list(const TSList<TSString>& names) {
    std::string out = "[";
    for (const TSString& name : names)
        out += (out.size() > 1 ? ", " : "") + quote(name);
    return out + "]";
}

// Whatever is not IPv4 is reported as family 6.
std::string addressJson(const TSIPAddress& a) {
    return "{\"text\": " + quote(a.presentationName()) + ", \"family\": " + (a.isIPv4() ? "4" : "6") + "}";
}

std::string containerJson(TSLinuxInterfaceContainer& c) {
    std::string out = "{\"interfaces\": [";
    bool first = true;
    for (const auto& [name, interface] : c.interfaceTable()) {
        // The separator is made a std::string first because two character literals cannot be
        // joined with +.
        out += std::string(first ? "" : ", ") + "{\"name\": " + quote(name) + ", \"addresses\": [";
        bool firstAddress = true;
        for (const TSIPAddress& a : interface.addresses()) {
            out += (firstAddress ? "" : ", ") + addressJson(a);
            firstAddress = false;
        }
        out += "]}";
        first = false;
    }
    out += "], \"hostnames\": {";
    first = true;
    for (const auto& [host, name] : c.hostnameTable()) {
        out += std::string(first ? "" : ", ") + quote(host) + ": " + quote(name);
        first = false;
    }
    out += "}, \"addressTable\": [";
    first = true;
    // Pairs in an array, not an object keyed by address, so entries whose addresses print alike
    // are all kept.
    for (const auto& [address, name] : c.addressTable()) {
        out += std::string(first ? "" : ", ") + "[" + quote(address.presentationName()) + ", " + quote(name) + "]";
        first = false;
    }
    out += "], \"presentationNames\": " + list(c.presentationNames());
    // Must stay ahead of domainOnlyNames(), while presentationNames() above is taken before the
    // lookup. A throw here reaches the guard in dump() and replaces the whole container.
    c.lookupAddressNames();
    out += ", \"domainOnlyNames\": " + list(c.domainOnlyNames());
    out += ", \"preferredInterfaceName\": " + quote(c.preferredInterfaceName());
    // Each family has its own guard: if choosing an IPv6 address throws, "ipv6" holds the error
    // object and "ipv4" and everything before it survive.
    for (bool ipv6 : {false, true}) {
        out += std::string(", \"") + (ipv6 ? "ipv6" : "ipv4") + "\": " + guarded([&] {
                   TSNetworkInspector inspector;
                   TSNetworkInspector::Choice choice = inspector.chooseAddress(c, ipv6);
                   TSNetworkInspector::Result result = inspector.hostText(choice);
                   return "{\"interface\": " + quote(choice.interface.name()) + ", \"host\": " +
                          quote(result.host) + ", \"protocol\": " + std::to_string(result.protocol) + "}";
               });
    }
    return out + "}";
}

int dump() {
    // The container is finished as a string before anything is printed; if create() throws, the
    // error takes its place and the host names still follow.
    std::string container = guarded([] {
        std::unique_ptr<TSLinuxInterfaceContainer> c(TSLinuxInterfaceContainer::create());
        return containerJson(*c);
    });
    TSHostname host;
    std::cout << "{\"container\": " << container << ", \"hostname\": " << quote(host.name())
              << ", \"domainName\": " << quote(host.domainName()) << "}\n";
    return 0;
}

int resolve(const char* host, const char* protocol) {
    std::cout << guarded([&] {
        // Without a protocol argument the shorter constructor is used. The last argument is the
        // port, 0 because only the address is printed.
        TSIPAddress a = protocol ? TSIPAddress(host, std::atoi(protocol), 0) : TSIPAddress(host, 0);
        return addressJson(a);
    }) << "\n";
    return 0;
}

int lookup(const char* text) {
    std::cout << guarded([&] {
        TSIPAddress a(text, 0);
        a.lookUpDomainName(false);
        a.lookUpDomainOnlyName(false);
        // null tells an address without a name from one whose name is empty text.
        return "{\"domainName\": " + (a.hasDomainName() ? quote(a.domainName()) : std::string("null")) +
               ", \"domainOnlyName\": " + (a.hasDomainOnlyName() ? quote(a.domainOnlyName()) : std::string("null")) +
               "}";
    }) << "\n";
    return 0;
}

// argv starts at the command to run and keeps main's closing null pointer, which execvp needs to
// find the end of the arguments.
int changed(char** argv) {
    std::cout << guarded([&] {
        std::unique_ptr<TSLinuxInterfaceContainer> c(TSLinuxInterfaceContainer::create());
        bool before = c->interfacesChanged();
        pid_t child = fork();
        if (child == 0) {
            execvp(argv[0], argv);
            // Reached only if execvp failed. _exit ends the child without running the exit
            // handlers and stream flushes it inherited.
            _exit(127);
        }
        int status = 0;
        // Waits for the command to end, so the second query sees its full effect. Both queries use
        // the same container; a fresh one would have nothing earlier to compare with.
        waitpid(child, &status, 0);
        bool after = c->interfacesChanged();
        // "command" is the exit code, or -1 if a signal ended it. Anything the command writes to
        // standard output comes ahead of this JSON.
        return std::string("{\"before\": ") + (before ? "true" : "false") + ", \"command\": " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ", \"after\": " +
               (after ? "true" : "false") + "}";
    }) << "\n";
    return 0;
}

int listen6() {
    std::cout << guarded([] {
        std::unique_ptr<TSLinuxInterfaceContainer> c(TSLinuxInterfaceContainer::create());
        TSNetworkInspector inspector;
        TSNetworkInspector::Result chosen = inspector.preferredAddress(*c, true);
        // Port 0 lets the system pick a free one; LocalPort() gives the real number once
        // listening, and the client needs it.
        TSEndPoint listener(chosen.protocol, 1, TSIPAddress(chosen.host, chosen.protocol, 0));
        listener.Listen();
        TSEndPoint client(chosen.protocol, 1, TSIPAddress(chosen.host, chosen.protocol, listener.LocalPort()));
        // One thread plays both ends, so Connect has to return before the accept below is even
        // called: the listening socket queues the connection meanwhile.
        client.Connect();
        std::unique_ptr<TSEndPoint> accepted(listener.AcceptEndPointWithTimeout(5.0));
        return "{\"host\": " + quote(chosen.host) + ", \"port\": " + std::to_string(listener.LocalPort()) +
               ", \"peer\": " + quote(accepted->Address().presentationName()) + "}";
    }) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Each command is matched together with its argument count, so a known command with too few or
    // too many arguments, such as a bare "lookup", falls through to the usage text and status 2.
    if (argc == 1)
        return dump();
    std::string command = argv[1];
    if (command == "resolve" && (argc == 3 || argc == 4))
        return resolve(argv[2], argc == 4 ? argv[3] : nullptr);
    if (command == "lookup" && argc == 3)
        return lookup(argv[2]);
    if (command == "changed" && argc >= 3)
        return changed(argv + 2);
    if (command == "listen6" && argc == 2)
        return listen6();
    std::cerr << "usage: ts_netdump [resolve HOST [PROTOCOL] | lookup ADDRESS | changed COMMAND... | listen6]\n";
    return 2;
}
