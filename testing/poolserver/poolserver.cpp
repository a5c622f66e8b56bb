// ks_poolserver: a kernel-pool server on 127.0.0.1 for tests and
// benchmarks. It listens for TCPIP links of the UUID connection model
// (clients open "-linkmode connect -linkname PORT@127.0.0.1 -linkprotocol
// TCPIP -linkoptions 4") and serves each on a thread of its own:
//
//   1. completes the connection and sends a greeting (a string);
//   2. reads requests DVCommandPacket[cmd] token by token (they come with
//      no end of packet): GetServerInformation[] is answered with
//      ReturnPacket["<pools file>"], SilentBridge[target] with
//      ReturnPacket["<reply>"], the reply chosen by --bridge;
//   3. after the bridge the link is a kernel's: the minikernel's evaluator
//      answers EvaluatePacket requests, and ConsoleKernel the console's
//      dialogue. One evaluator is kept per kernel id, so a later link
//      bridged to the same id continues with its definitions.
//
//   ks_poolserver [--port N] [--pools FILE] [--log FILE]
//                 [--greeting TEXT | --no-greeting]
//                 [--bridge id|json|refuse|raw|close] [--reply TEXT]
//                 [--die-after connect|greeting|information|bridge]
//                 [--hang-after connect|greeting|information]
//                 [--mute] [--silent-kernel | --deaf-kernel] [--publish NAME]
//                 [--trickle greeting|information|bridge|first|answer RATE]...
//
// --bridge: id answers the bare kernel id, json {"result":"<id>"}, refuse
// {"status":"..."}, raw the --reply text (\n, \r, \t and \\ decoded; the
// kernel then served under that text), close closes the link unanswered.
// A target that is empty or names a pool in the pools file gets a new
// kernel; any other target is a kernel id. --die-after ends the process
// right after that step (exit status 3); --hang-after leaves the link alone
// after that step, saying and reading nothing until the server stops (120 s
// at most). --mute: kernels read and log, never
// answer. --silent-kernel: after the bridge the kernel says nothing (no
// first expression) and reads nothing; --deaf-kernel: it sends its first
// expression and then reads nothing, so what a client sends stays unread;
// either waits until the server stops (120 s at most). --publish announces the listening port as a "DRAVServer" service.
// --trickle sends that step's string a byte at a time, RATE bytes a second,
// each byte flushed: the greeting, the information and bridge replies
// (padded with blanks to last two minutes), the kernel's first expression
// (padded the same way) or a string answer of the kernel. It may be given
// for several steps.
//
// Prints "PORT <n>" once it listens ("PUBLISHED <name>" or "PUBLISH-FAILED
// <error>" with --publish). The log (JSON lines) holds every step, request
// and packet. Ends when standard input closes, at a "quit" line, or on
// SIGTERM/SIGINT; links being served are backed out first.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ConsoleKernel.h"
#include "LinkServe.h"
#include "TSEnvironment.h"
#include "TSServiceManager.h"
#include "tessaron.h"

namespace {

struct Options {
    long port = 0;
    std::string pools = "{\"result\":{\"Pools\":{\"Default\":{\"KernelPath\":\"/usr/local/bin/KorvaneKernel\","
                        "\"KeepAlive\":true,\"ReservePreviouslyBridgedKernels\":false}}}}";
    std::string logPath;
    std::string greeting = "DRAVServer 1.0";
    bool greet = true;
    std::string bridge = "id";
    std::string reply;
    std::string dieAfter;
    std::string hangAfter;
    bool mute = false;
    mk::LinkHooks::Silence silence = mk::LinkHooks::Silence::None;
    std::string publish;
    std::map<std::string, long> trickle;  // step -> bytes a second
};

Options options;
std::atomic<bool> stopping{false};
std::mutex outputLock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(outputLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

mk::LinkHooks logHooks() {
    mk::LinkHooks hooks;
    hooks.logPath = options.logPath;
    hooks.logProgram = true;
    hooks.neverAnswer = options.mute;
    hooks.stampMessages = true;
    hooks.silence = options.silence;
    hooks.endSilence = [] { return stopping.load(); };
    if (auto at = options.trickle.find("first"); at != options.trickle.end()) hooks.trickleFirst = at->second;
    if (auto at = options.trickle.find("answer"); at != options.trickle.end()) hooks.trickleAnswer = at->second;
    return hooks;
}

void note(long link, const std::string& fields) {
    mk::appendLinkLog(logHooks(), "{\"link\":" + std::to_string(link) + "," + fields + "}");
}

// Ends the whole server as a crash would, but so that the peer reads what
// was sent before it sees the end: a socket closed with unread input is
// reset, and a reset can drop data the peer has not read yet. So every
// socket is drained and shut for writing first.
[[noreturn]] void dieNow() {
    usleep(50 * 1000);
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            struct stat info;
            if (entry->d_name[0] == '.' || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
            char scratch[4096];
            while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
            }
            shutdown(fd, SHUT_WR);
        }
        closedir(fds);
    }
    std::_Exit(3);
}

void afterStep(long link, const char* step) {
    note(link, "\"step\":\"" + std::string(step) + "\"" + mk::monotonicField());
    if (options.dieAfter == step) {
        note(link, "\"die\":\"" + std::string(step) + "\"");
        dieNow();
    }
    if (options.hangAfter == step) {
        note(link, "\"hang\":\"" + std::string(step) + "\"");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stopping.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int backOutWhenStopping(void*, struct TSYieldRecord*) { return stopping.load() ? 1 : 0; }

// The kernels handed out, by id; they live until the server ends.
std::mutex kernelsLock;
std::map<std::string, std::unique_ptr<pool::Kernel>> kernels;
long kernelsMade = 0;

bool namesPool(const std::string& target) {
    // A member name of the pools object is a quoted text followed by a colon.
    const std::string quoted = "\"" + target + "\"";
    for (size_t at = options.pools.find(quoted); at != std::string::npos;
         at = options.pools.find(quoted, at + 1)) {
        size_t next = options.pools.find_first_not_of(" \t\r\n", at + quoted.size());
        if (next != std::string::npos && options.pools[next] == ':') return true;
    }
    return false;
}

pool::Kernel& kernelFor(const std::string& target, long link) {
    std::lock_guard<std::mutex> hold(kernelsLock);
    std::string id = target;
    if (target.empty() || namesPool(target)) {
        char text[16];
        std::snprintf(text, sizeof text, "K%04x%06ld", static_cast<unsigned>(getpid()) & 0xffff,
                      ++kernelsMade % 1000000);
        id = text;
    }
    auto& slot = kernels[id];
    if (!slot) {
        slot = std::make_unique<pool::Kernel>();
        slot->id = id;
        note(link, "\"kernel\":" + mk::jsonString(id) + ",\"new\":true");
    }
    return *slot;
}

long trickleRate(const char* step) {
    auto at = options.trickle.find(step);
    return at == options.trickle.end() ? 0 : at->second;
}

bool reply(TSLINK link, const std::string& text, const char* step) {
    if (long rate = trickleRate(step); rate > 0) {
        // As the client's requests, the reply has no end of packet.
        return TSPutFunctionHead(link, "ReturnPacket", 1) &&
               mk::trickleString(link, nullptr, mk::paddedToLast(text, rate, 120), rate,
                                 [] { return stopping.load(); });
    }
    // As the client's requests, the reply has no end of packet.
    return TSPutFunctionHead(link, "ReturnPacket", 1) &&
           TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size())) &&
           TSFlushOutput(link);
}

void serveKernel(TSLINK link, pool::Kernel& kernel, long number) {
    std::lock_guard<std::mutex> one(kernel.serving);
    // The minikernel's link serving keeps process-wide state (the message
    // log and the interrupt flag): kernels are served one at a time.
    static std::mutex servingLock;
    std::lock_guard<std::mutex> only(servingLock);
    mk::LinkHooks hooks = logHooks();
    pool::ConsoleKernel console(kernel, hooks, options.mute);
    hooks.otherPacket = [&console](TSLINK l, int packet) { return console.onPacket(l, packet); };
    mk::ServeOutcome outcome = mk::serveKernelLink(kernel.ev, link, hooks);
    note(number, "\"step\":\"end\",\"kernel\":" + mk::jsonString(kernel.id) +
                     ",\"linkError\":" + std::to_string(outcome.linkError));
}

void noteEnded(TSLINK link, long number) {
    note(number, "\"step\":\"ended\",\"error\":" + std::to_string(TSGetErrorCode(link)));
}

void serveLink(TSLINK link, long number) {
    if (!TSCompleteConnection(link)) {
        note(number, "\"step\":\"unconnected\",\"error\":" + std::to_string(TSGetErrorCode(link)));
        return;
    }
    afterStep(number, "connect");
    if (!options.greet) return;
    if (long rate = trickleRate("greeting"); rate > 0) {
        if (!mk::trickleString(link, nullptr, mk::paddedToLast(options.greeting, rate, 120), rate,
                               [] { return stopping.load(); }))
            return noteEnded(link, number);
    } else if (!TSPutStringEscaped(link, options.greeting.c_str()) || !TSFlushOutput(link)) {
        return;
    }
    afterStep(number, "greeting");
    for (;;) {
        mk::ExprPtr request = mk::readExpression(link);
        if (!request) return noteEnded(link, number);
        const std::string shown = mk::toInputForm(request);
        if (!request->hasHead("System`DVCommandPacket") || request->args.size() != 1) {
            note(number, "\"unexpected\":" + mk::jsonString(shown));
            return;
        }
        const mk::ExprPtr& command = request->args[0];
        note(number, "\"request\":" + mk::jsonString(mk::toInputForm(command)));
        if (command->hasHead("System`GetServerInformation")) {
            // A client that has what it asked for may close before our
            // flush has finished: the link has ended all the same.
            if (!reply(link, options.pools, "information")) return noteEnded(link, number);
            afterStep(number, "information");
            continue;
        }
        if (!command->hasHead("System`SilentBridge")) {
            note(number, "\"unexpected\":" + mk::jsonString(shown));
            return;
        }
        std::string target;
        if (!command->args.empty() && command->args[0]->isString()) target = command->args[0]->text;
        if (options.bridge == "close") return;
        if (options.bridge == "refuse") {
            reply(link, "{\"status\":\"No kernel is available in the pool\"}", "bridge");
            afterStep(number, "bridge");
            return;
        }
        pool::Kernel& kernel = kernelFor(options.bridge == "raw" ? options.reply : target, number);
        const std::string text = options.bridge == "json"  ? "{\"result\":\"" + kernel.id + "\"}"
                                 : options.bridge == "raw" ? options.reply
                                                           : kernel.id;
        if (!reply(link, text, "bridge")) return noteEnded(link, number);
        note(number, "\"bridged\":" + mk::jsonString(kernel.id) + ",\"target\":" + mk::jsonString(target) +
                         ",\"reply\":" + mk::jsonString(text));
        afterStep(number, "bridge");
        serveKernel(link, kernel, number);
        return;
    }
}

// The threads serving links; finished ones are joined from the main loop.
class Workers {
public:
    void start(TSLINK link) {
        std::lock_guard<std::mutex> hold(lock_);
        const long number = ++links_;
        auto worker = std::make_shared<Worker>();
        worker->thread = std::thread([worker, link, number] {
            serveLink(link, number);
            TSCloseLink(link);
            worker->finished = true;
        });
        running_.push_back(worker);
    }
    void reap(bool all) {
        std::list<std::shared_ptr<Worker>> done;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto it = running_.begin(); it != running_.end();) {
                if (all || (*it)->finished.load()) {
                    done.push_back(*it);
                    it = running_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& worker : done) worker->thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    std::mutex lock_;
    std::list<std::shared_ptr<Worker>> running_;
    long links_ = 0;
};

Workers workers;

void onLink(TSLinkServer*, TSLINK link) { workers.start(link); }

void onRegistration(TSENV, TSSERVICEREF, int event, const char* name, void*) {
    if (event == 1) say(std::string("PUBLISHED ") + (name ? name : ""));
    if (event == 5) say("PUBLISH-FAILED registration");
}

// The public calls publish a listening link they open themselves; a link
// server's port is announced through the environment's service manager
// with the same record (link name, protocol, options).
TSSERVICEREF publish(TSENV environment, unsigned short port) {
    TSMutexHandle& lock = TSGlobalEnvironmentMutex();
    lock.Lock();
    if (environment->serviceManager == nullptr) {
        try {
            environment->serviceManager = TSServiceManager::create();
        } catch (...) {
            environment->serviceManager = nullptr;
        }
    }
    TSServiceManager* manager = environment->serviceManager;
    lock.Unlock();
    if (manager == nullptr) {
        say("PUBLISH-FAILED 57");
        return nullptr;
    }
    const std::string linkName = std::to_string(port) + "@127.0.0.1";
    const int kOptions = 4 | 256;  // TSUseUUIDTCPIPConnection | TSDontInteract
    TSSERVICEREF reference = nullptr;
    int result = -1;
    try {
        result = manager->registerLinkService(environment, "DRAVServer", options.publish.c_str(), port, "127.0.0.1",
                                              linkName.c_str(), "TCPIP", kOptions, &onRegistration, nullptr,
                                              nullptr, &reference);
    } catch (...) {
        result = -1;
    }
    if (result != 0) {
        say("PUBLISH-FAILED " + std::to_string(result));
        return nullptr;
    }
    return reference;
}

std::string decodeEscapes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

int usage() {
    std::fprintf(stderr,
                 "usage: ks_poolserver [--port N] [--pools FILE] [--log FILE] [--greeting TEXT | --no-greeting]\n"
                 "         [--bridge id|json|refuse|raw|close] [--reply TEXT]\n"
                 "         [--die-after connect|greeting|information|bridge]\n"
                 "         [--hang-after connect|greeting|information] [--mute]\n"
                 "         [--silent-kernel | --deaf-kernel] [--publish NAME]\n"
                 "         [--trickle greeting|information|bridge|first|answer RATE]...\n");
    return 2;
}

bool parseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-greeting") {
            options.greet = false;
            continue;
        }
        if (option == "--silent-kernel" || option == "--deaf-kernel") {
            options.silence =
                option == "--silent-kernel" ? mk::LinkHooks::Silence::Silent : mk::LinkHooks::Silence::Deaf;
            continue;
        }
        if (option == "--mute") {
            options.mute = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (option == "--port") {
            char* end = nullptr;
            options.port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || options.port < 0 || options.port > 65535) return false;
        } else if (option == "--pools") {
            std::ifstream file(value, std::ios::binary);
            if (!file) return false;
            std::ostringstream text;
            text << file.rdbuf();
            options.pools = text.str();
        } else if (option == "--log") {
            options.logPath = value;
        } else if (option == "--greeting") {
            options.greeting = value;
        } else if (option == "--bridge") {
            if (value != "id" && value != "json" && value != "refuse" && value != "raw" && value != "close")
                return false;
            options.bridge = value;
        } else if (option == "--reply") {
            options.reply = decodeEscapes(value);
        } else if (option == "--hang-after") {
            if (value != "connect" && value != "greeting" && value != "information") return false;
            options.hangAfter = value;
        } else if (option == "--die-after") {
            if (value != "connect" && value != "greeting" && value != "information" && value != "bridge")
                return false;
            options.dieAfter = value;
        } else if (option == "--publish") {
            options.publish = value;
        } else if (option == "--trickle") {
            if (value != "greeting" && value != "information" && value != "bridge" && value != "first" &&
                value != "answer")
                return false;
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            const long rate = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || rate <= 0 || rate > 1000000) return false;
            options.trickle[value] = rate;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parseOptions(argc, argv)) return usage();
    // Every thread inherits the mask, so the signals arrive only here.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);

    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        std::fprintf(stderr, "ks_poolserver: the link environment could not be made\n");
        return 1;
    }
    TSSetEnvironmentYieldFunction(environment, &backOutWhenStopping);
    int error = 0;
    TSLinkServer* server = TSCreateLinkServerWithPortAndInterface(environment, static_cast<unsigned short>(options.port),
                                                                  "127.0.0.1", nullptr, &error);
    if (server == nullptr) {
        std::fprintf(stderr, "ks_poolserver: cannot listen on 127.0.0.1 port %ld: %s\n", options.port,
                     TSErrorText(error));
        TSDestroyEnvironment(environment);
        return 1;
    }
    TSSetLinkServerCallback(server, &onLink);
    const unsigned short port = TSGetLinkServerPort(server, nullptr);
    say("PORT " + std::to_string(port));
    TSSERVICEREF published = options.publish.empty() ? nullptr : publish(environment, port);

    std::string input;
    for (bool running = true; running;) {
        pollfd waitFor[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(waitFor, 2, 200) > 0) {
            if (waitFor[1].revents != 0) break;
            if (waitFor[0].revents != 0) {
                char buffer[256];
                const ssize_t n = read(0, buffer, sizeof buffer);
                if (n <= 0) break;
                input.append(buffer, static_cast<size_t>(n));
                for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1))
                    if (input.compare(0, end, "quit") == 0) running = false;
            }
        }
        workers.reap(false);
    }
    if (published != nullptr) TSStopServiceRegistration(environment, published);
    TSDestroyLinkServer(server);
    stopping = true;
    workers.reap(true);
    {
        std::lock_guard<std::mutex> hold(kernelsLock);
        kernels.clear();
    }
    TSDestroyEnvironment(environment);
    if (signals >= 0) close(signals);
    return 0;
}
