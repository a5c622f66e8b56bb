/*
 * Looks up the local host's canonical name once, at construction, and cuts the domain out of it on
 * request. The static queries ask the resolver anew at each call and use nothing stored.
 */
#include "TSHostname.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

TSHostname::TSHostname() {
    char buffer[1024];
    if (gethostname(buffer, sizeof buffer) != 0)
        return;
    // POSIX leaves open whether a truncated name is terminated.
    buffer[sizeof buffer - 1] = '\0';
    // The reentrant form: the plain one shares a static entry between threads.
    hostent entry{};
    hostent* found = nullptr;
    int error = 0;
    std::vector<char> work(4096);
    // ERANGE means the work buffer was too small; it doubles from 4096 bytes up to 1048576, at
    // most eight times.
    while (gethostbyname_r(buffer, &entry, work.data(), work.size(), &found, &error) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    // h_name points into work, so it is copied before work is destroyed.
    if (found != nullptr && found->h_name != nullptr)
        hostname = found->h_name;
}

TSString TSHostname::domainNameOf(const TSString& name) {
    TSString::size_type dot = name.find('.');
    if (dot == TSString::npos)
        return TSString();
    return name.substr(dot + 1);
}

TSString TSHostname::domainName() const { return domainNameOf(hostname); }

bool TSHostname::hasAddressOfProtocol(const TSString& host, int protocol) {
    addrinfo hints{};
    // Every protocol number other than 2 asks for IPv4.
    hints.ai_family = protocol == 2 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return false;
    bool all = true;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
        if (entry->ai_family != hints.ai_family)
            all = false;
    freeaddrinfo(list);
    return all;
}

std::ostream& TSHostname::Dump(std::ostream& out) const {
    return out << "<TSHostname><hostname>" << hostname << "</hostname></TSHostname>";
}

std::ostream& operator<<(std::ostream& out, const TSHostname& host) { return host.Dump(out); }
