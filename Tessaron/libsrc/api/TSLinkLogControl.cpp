// Control of a link's log and the name of its log file. Logs themselves are
// not part of this library yet: a connected link is never logged, so the
// calls that would start a log report failure and the others have nothing
// to change. Null and deferred links are refused as they will be then.
#include <cstring>
#include <string>

#include <new>

#include "TSEnvironment.h"
#include "TSFileManager.h"
#include "TSLink.h"
#include "TSLinkErrors.h"
#include "TSSystemEnvironment.h"
#include "tessaron.h"

namespace {

bool refused(TSLINK link) { return link == nullptr || link->errorNumber() == kTSErrorDeferred; }

}  // namespace

extern "C" {

// Starting a log needs the log machinery: refused for every link.
int TSAddLinkLogFile(TSLINK, const char*) { return 0; }

int TSResumeLinkLog(TSLINK) { return 0; }

int TSPauseLinkLog(TSLINK link) { return refused(link) ? 0 : 1; }

int TSRemoveLinkLogFile(TSLINK link, const char* fileName) {
    (void)fileName;
    return refused(link) ? 0 : 1;
}

int TSStopLinkLog(TSLINK link) { return refused(link) ? 0 : 1; }

void TSSetLinkLogRole(TSLINK link, unsigned int role) {
    if (link == nullptr)
        return;
    TSLinkLock hold(link);
    link->logRole = role;
}

int TSLogFileNameForLink(TSLINK link, char** name) {
    if (link == nullptr || name == nullptr)
        return 0;
    char* lowLevel = nullptr;
    if (TSGetLowLevelLinkName(link, &lowLevel) == 0)
        return 0;
    std::string path;
    try {
        TSString folder = TSSystemEnvironment().valueForName("TMPDIR");
        path.assign(folder.empty() ? "/tmp" : folder.c_str());
        std::string separator = TSPathSeparator().c_str();
        if (path.compare(path.size() - separator.size(), separator.size(), separator) != 0)
            path += separator;
        path += "ts";
        path += lowLevel;
        if (link->logRole == 0)
            path += "-listener";
        else if (link->logRole == 1)
            path += "-connector";
        path += ".log";
    } catch (...) {
        TSDisposeLowLevelLinkName(link, lowLevel);
        return 0;
    }
    TSDisposeLowLevelLinkName(link, lowLevel);
    char* copy = static_cast<char*>(TSHookMalloc(path.size() + 1));
    if (copy == nullptr)
        return 0;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    *name = copy;
    return 1;
}

void TSReleaseLogFileName(TSLINK link, char* name) {
    (void)link;
    TSHookFree(name);
}

int TSGetLinksInEnvironment(TSENV environment, TSLINK** links, long* count) {
    if (links == nullptr || count == nullptr)
        return 0;
    *links = nullptr;
    *count = 0;
    if (environment == nullptr || environment->linkSet == nullptr)
        return 1;
    const auto& open = environment->linkSet->openLinks;
    if (open.empty())
        return 1;
    TSLINK* list = new (std::nothrow) TSLINK[open.size()];
    if (list == nullptr)
        return 0;
    long n = 0;
    for (const auto& entry : open)
        list[n++] = entry.second;
    *links = list;
    *count = n;
    return 1;
}

void TSReleaseLinksInEnvironment(TSENV, TSLINK* links) { delete[] links; }

}  // extern "C"
