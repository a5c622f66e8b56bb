// What a reader's memory does when a peer declares more than it sends: a
// string declared as 2,000,000,003 bytes (read with TSGetStringBytes) and a
// packed array declared as 2^28 32-bit integers (TSGetInteger32Array's
// family, TSGetArrayLong), each followed by 8 bytes and the peer's close.
// Each case runs in a process of its own and prints how far its reserved
// (VmPeak) and resident (VmHWM) memory rose during the getter, beside the
// same getter on the same token declared with its true length (the
// baseline, which succeeds: error 0). In the sanitizer build VmPeak says
// little: its allocator takes large blocks from address space it reserved
// at start. A reader whose memory follows the bytes that came stays near
// the baseline; one that reserves what the peer declared rises by it.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../tests/Tessaron/SocketPairWorld.h"
#include "tessaron.h"

namespace {

constexpr char kFeatures[] = "Tessaron 6 -tokens 33,98,100,102,116,118,120 -formats 1,2,3,4,5,6,7 -decoders 458752";

// A kB figure of /proc/self/status.
long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// A count in the wire's long form ("<digits> ").
std::string count(long long n) { return std::to_string(n) + " "; }

// A string token whose 'B' payload declares `declared` bytes and carries 8.
std::string stringToken(long long declared) {
    return "\"" + count(declared + 3) + "B~ " + std::string(8, 'x');
}

// A packed array of `declared` 32-bit integers, one level headed List, one
// run that carries two of them (8 bytes).
std::string arrayToken(long long declared) {
    const std::string head = std::string("#") + char(0x40 | 7) + "B~" + char(0x40 | 4) + "List\n";
    const std::string shape = "F" + count(declared) + head + ".";
    std::string elements = "P" + count(declared) + char(228) + std::string(8, '\x01');
    return "A" + count(declared) + "D" + count(static_cast<long long>(shape.size())) + shape + "\n" + elements;
}

struct Figures {
    long reservedKilobytes = -1, residentKilobytes = -1;
    int error = -1;
};

// One getter on `bytes` in this process: how far the peaks rose.
Figures readOnce(const std::string& bytes, bool array) {
    Figures f;
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr || !registerSocketPairWorld(environment))
        return f;
    int peer = -1;
    TSLINK link = openSocketPairLinkOverBytes(environment, bytes, &peer);
    if (link == nullptr || TSCompleteConnectionWithFeatureString(link, kFeatures) != 1)
        return f;
    const long reserved = statusKilobytes("VmPeak"), resident = statusKilobytes("VmHWM");
    if (array) {
        void* data = nullptr;
        int64_t* dims = nullptr;
        int64_t depth = 0;
        if (TSGetArrayLong(link, &data, &dims, nullptr, &depth, 228) == 1)
            TSDisposeArrayLong(link, data, dims, nullptr, depth);
    } else {
        const unsigned char* text = nullptr;
        int n = 0;
        if (TSGetStringBytes(link, &text, &n, '?') == 1)
            TSDisposeStringBytes(link, text);
    }
    f.error = TSGetErrorCode(link);
    f.reservedKilobytes = statusKilobytes("VmPeak") - reserved;
    f.residentKilobytes = statusKilobytes("VmHWM") - resident;
    TSCloseLink(link);
    ::close(peer);
    TSDestroyEnvironment(environment);
    return f;
}

// readOnce in a child process, so that each case starts from fresh peaks.
Figures inChild(const std::string& bytes, bool array) {
    int ends[2];
    if (::pipe(ends) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        Figures f = readOnce(bytes, array);
        (void)!::write(ends[1], &f, sizeof f);
        ::_exit(0);
    }
    ::close(ends[1]);
    Figures f;
    if (child < 0 || ::read(ends[0], &f, sizeof f) != ssize_t(sizeof f))
        f = {};
    ::close(ends[0]);
    if (child > 0)
        (void)::waitpid(child, nullptr, 0);
    return f;
}

void report(const char* what, const Figures& declared, const Figures& baseline) {
    std::printf("%-40s reserved +%8ld kB, resident +%8ld kB (error %d) | true length: reserved +%6ld kB, "
                "resident +%6ld kB (error %d)\n",
                what, declared.reservedKilobytes, declared.residentKilobytes, declared.error,
                baseline.reservedKilobytes, baseline.residentKilobytes, baseline.error);
}

}  // namespace

int main() {
    report("string declared 2,000,000,000 B, 8 sent", inChild(stringToken(2000000000LL), false),
           inChild(stringToken(8) + "\n", false));
    report("Integer32 array declared 2^28, 2 sent", inChild(arrayToken(1LL << 28), true),
           inChild(arrayToken(2) + "\n", true));
    return 0;
}
