#include "ProcessTree.h"

#include "DescriptorReserve.h"

#include <algorithm>
#include <cstdlib>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace {
// One children list at a time (signal thread only).
char childrenListText[256 * 1024];

// The children `parent` has now, each checked on its own line: its parent
// is `parent`, and it started no earlier. The list is read while `parent`
// is the very process (its start time unchanged after the read).
void addChildrenFromLists(const ProcessStat& parent, std::vector<ProcessStat>& found) {
    std::vector<pid_t> listed;
    forEachListedChild(parent.pid, childrenListText, sizeof childrenListText,
                       [&](pid_t child) { listed.push_back(child); });
    ProcessStat again;
    if (listed.empty() || !readProcessStat(parent.pid, again) || again.start != parent.start) return;
    for (pid_t pid : listed) {
        ProcessStat child;
        if (readProcessStat(pid, child) && child.parent == parent.pid && child.start >= parent.start)
            found.push_back(child);
    }
}

// Where there are no such lists: each process's line read once, the tree
// followed from us through the parents' numbers (a parent never started
// after its child, so a number freed and taken again is not followed).
std::vector<ProcessStat> descendantsByScan(const ProcessStat& self) {
    std::unordered_map<pid_t, std::vector<ProcessStat>> byParent;
    forEachNumberedEntry("/proc", [&](const char* name) {
        ProcessStat p;
        if (readProcessStat(static_cast<pid_t>(std::strtol(name, nullptr, 10)), p) && p.pid != self.pid)
            byParent[p.parent].push_back(p);
    });
    std::vector<ProcessStat> found;
    std::vector<ProcessStat> parents{self};
    for (std::size_t at = 0; at < parents.size(); ++at) {
        auto children = byParent.find(parents[at].pid);
        if (children == byParent.end()) continue;
        for (const ProcessStat& child : children->second)
            if (child.start >= parents[at].start) {
                found.push_back(child);
                parents.push_back(child);
            }
        byParent.erase(children);
    }
    return found;
}

// Sends `sig` to `p` if it is still the process we found. The pidfd is
// taken first and the check made after: the check then reads the process
// the pidfd holds, or the pidfd's process has ended and the signal goes
// nowhere. Without a pidfd (none in this system, or none to be had) only a
// child of ours is signalled: its number stays its own until we reap it,
// which only the signal thread does; the others are reached once their
// parent has ended and they came back to us.
void signalProcess(const ProcessStat& p, int sig) {
    const int handle =
        withDescriptorReserve([&] { return static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0)); });
    ProcessStat now;
    const bool same = readProcessStat(p.pid, now) && now.start == p.start && stillRuns(now);
    if (handle >= 0) {
        if (same) (void)syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0);
        (void)close(handle);
        fillDescriptorReserve();
    } else if (same && now.parent == getpid()) {
        (void)kill(p.pid, sig);
    }
}
}  // namespace

std::vector<ProcessStat> descendants() {
    ProcessStat self;
    if (!readProcessStat(getpid(), self)) return {};
    if (!childListsExist()) return descendantsByScan(self);
    std::vector<ProcessStat> found;
    addChildrenFromLists(self, found);
    for (std::size_t at = 0; at < found.size(); ++at) {
        const ProcessStat parent = found[at];
        addChildrenFromLists(parent, found);
    }
    return found;
}

bool signalRunningDescendants(int sig) {
    std::vector<ProcessStat> tree = descendants();
    // A process whose parent ended while the tree was read came back to us
    // after our own list was read, and is missed where its parent's list is
    // read too late: a child of ours that the walk did not find means the
    // walk cannot say that nothing runs.
    bool cameBackMeanwhile = false;
    if (childListsExist())
        forEachListedChild(getpid(), childrenListText, sizeof childrenListText, [&](pid_t child) {
            if (std::none_of(tree.begin(), tree.end(), [&](const ProcessStat& p) { return p.pid == child; }))
                cameBackMeanwhile = true;
        });
    std::erase_if(tree, [](const ProcessStat& p) { return !stillRuns(p); });
    // Parents come before their children in the list; among those that
    // started in the same tick that order stays.
    std::stable_sort(tree.begin(), tree.end(),
                     [](const ProcessStat& a, const ProcessStat& b) { return a.start < b.start; });
    if (sig != 0)
        for (const ProcessStat& p : tree) signalProcess(p, sig);
    return !tree.empty() || cameBackMeanwhile;
}
