// tslinkserver: a link server on 127.0.0.1 that serves every link it pairs
// on a thread of its own. It plays the server side of pool-style links in
// tests and benchmarks.
//
//   tslinkserver [-port N] [-interface TEXT] [-serve echo|hold]
//
// Prints "PORT <n>" once it listens, "LINK <n>" for the n-th link handed
// over, "DONE <n> <packets>" when a link's service ends, and at the end
// "SERVED <links> <packets>". It ends at end of input, at a "quit" line, or
// on SIGTERM/SIGINT; links still being served are backed out first.
//
// Services (a table, so a new role is one more function):
//   echo  completes the connection with the handshake, then answers every
//         packet P[x, ...] with ReturnPacket[x] (the packet's first
//         argument, copied token for token) until the peer goes;
//   hold  connects the link's device without the handshake (taking this
//         side's own features as agreed), so that a peer that speaks only
//         the connection messages and the device header can hold a link;
//         then waits until the peer goes.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tessaron.h"

namespace {

std::atomic<bool> stopping{false};
std::mutex outputLock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(outputLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Every link's waits ask this: once the server stops they back out.
int backOutWhenStopping(void*, struct TSYieldRecord*) { return stopping.load() ? 1 : 0; }

// Answers P[x, ...] with ReturnPacket[x]; the number of answers ended.
long serveEcho(TSLINK link) {
    if (!TSCompleteConnection(link))
        return 0;
    long served = 0;
    while (!stopping.load()) {
        if (TSNextPacket(link) == 0)
            break;
        int count = 0;
        if (TSGetRemainingExprCount(link, &count) && count <= 0) {
            TSPutFunctionHead(link, "ReturnPacket", 0);
        } else {
            TSPutFunctionHead(link, "ReturnPacket", 1);
            if (!TSCopyExpression(link, link))
                break;
        }
        if (!TSDiscardPacket(link) || !TSEndPacket(link))
            break;
        // Counted once ended: the device may send an ended packet at once, and
        // a peer that read the answer and closed makes the flush fail.
        ++served;
        if (!TSFlushOutput(link))
            break;
    }
    return served;
}

// This environment's own agreement, for links completed without a handshake.
std::string localFeatures;

long serveHold(TSLINK link) {
    if (!TSCompleteConnectionWithFeatureString(link, localFeatures.c_str()))
        return 0;
    while (!stopping.load() && TSNextPacket(link) != 0)
        TSDiscardPacket(link);
    return 0;
}

struct Service {
    const char* name;
    long (*serve)(TSLINK);
};
const Service services[] = {{"echo", &serveEcho}, {"hold", &serveHold}};

// The threads serving links; finished ones are joined from the main loop.
class Workers {
public:
    explicit Workers(long (*serve)(TSLINK)) : serve(serve) {}

    void start(TSLINK link) {
        std::lock_guard<std::mutex> hold(lock);
        long number = ++links;
        say("LINK " + std::to_string(number));
        auto worker = std::make_shared<Worker>();
        worker->thread = std::thread([this, worker, link, number] {
            long served = serve(link);
            TSCloseLink(link);
            packets += served;
            say("DONE " + std::to_string(number) + " " + std::to_string(served));
            worker->finished = true;
        });
        running.push_back(worker);
    }
    void reap(bool all) {
        std::list<std::shared_ptr<Worker>> done;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (auto it = running.begin(); it != running.end();) {
                if (all || (*it)->finished.load()) {
                    done.push_back(*it);
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& worker : done)
            worker->thread.join();
    }
    long linkCount() {
        std::lock_guard<std::mutex> hold(lock);
        return links;
    }
    long packetCount() const { return packets.load(); }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    long (*serve)(TSLINK);
    std::mutex lock;
    std::list<std::shared_ptr<Worker>> running;
    long links = 0;
    std::atomic<long> packets{0};
};

Workers* workers = nullptr;

void onLink(TSLinkServer*, TSLINK link) { workers->start(link); }

int usage() {
    std::fprintf(stderr, "usage: tslinkserver [-port N] [-interface TEXT] [-serve echo|hold]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    long port = 0;
    std::string interfaceText = "127.0.0.1";
    const Service* service = &services[0];
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string value = argv[++i];
        if (option == "-port") {
            char* end = nullptr;
            port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535)
                return usage();
        } else if (option == "-interface") {
            interfaceText = value;
        } else if (option == "-serve") {
            service = nullptr;
            for (const Service& s : services)
                if (value == s.name)
                    service = &s;
            if (service == nullptr)
                return usage();
        } else {
            return usage();
        }
    }
    // Every thread inherits the mask, so the signals arrive only here.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    int signals = signalfd(-1, &ending, SFD_CLOEXEC);

    int error = 0;
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr) {
        std::fprintf(stderr, "tslinkserver: the link environment could not be made\n");
        return 1;
    }
    TSSetEnvironmentYieldFunction(environment, &backOutWhenStopping);
    if (TSLINK loopback = TSOpenLoopbackLink(environment, &error)) {
        char features[1024] = {};
        if (TSLinkFeatureString(loopback, features, sizeof features) == 0)
            localFeatures = features;
        TSCloseLink(loopback);
    }
    Workers serving(service->serve);
    workers = &serving;
    TSLinkServer* server = TSCreateLinkServerWithPortAndInterface(environment, static_cast<unsigned short>(port),
                                                                  interfaceText.c_str(), nullptr, &error);
    if (server == nullptr) {
        std::fprintf(stderr, "tslinkserver: cannot listen on %s port %ld: %s\n", interfaceText.c_str(), port,
                     TSErrorText(error));
        TSDestroyEnvironment(environment);
        return 1;
    }
    TSSetLinkServerCallback(server, &onLink);
    say("PORT " + std::to_string(TSGetLinkServerPort(server, nullptr)));

    std::string input;
    for (bool running = true; running;) {
        pollfd waitFor[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(waitFor, 2, 200) > 0) {
            if (waitFor[1].revents != 0)
                break;
            if (waitFor[0].revents != 0) {
                char buffer[256];
                ssize_t n = read(0, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                input.append(buffer, std::size_t(n));
                for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1))
                    if (input.compare(0, end, "quit") == 0)
                        running = false;
            }
        }
        serving.reap(false);
    }
    // No new links, then the ones being served back out and close.
    TSDestroyLinkServer(server);
    stopping = true;
    serving.reap(true);
    say("SERVED " + std::to_string(serving.linkCount()) + " " + std::to_string(serving.packetCount()));
    TSDestroyEnvironment(environment);
    if (signals >= 0)
        close(signals);
    return 0;
}
