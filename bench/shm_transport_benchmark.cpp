// The SharedMemory device between two processes beside the same traffic over
// a raw pipe pair and memcpy, measured in the same run: 16-byte ping-pong
// latency (p50 and p99) and 1 MiB one-way throughput. Where libzmq was found
// at build time, the ping-pong also runs over a libzmq PAIR pair on ipc
// between two processes.
//
//   shm_transport_benchmark [rounds [pingpong|oneway|device]]
//     (default 20000 rounds and both parts; 1 MiB blocks: rounds / 80;
//     "device" is the one-way transfer alone, without its baselines, to
//     profile or count system calls)
//
// One way, the sender copies each block into the ring and the receiver
// only gives the bytes back: one copy, as memcpy makes. The memcpy baselines
// copy 1 MiB blocks taken from a region far larger than the caches, into one
// reused (warm) 1 MiB target, and into a target freshly mapped for every
// block (page faults included), as a program that allocates per block would.

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef KS_BENCH_ZMQ
#include <zmq.h>
#endif

#include "TSException.h"
#include "TSRandomString.h"
#include "TSThreadModule.h"
#include "sharedmemory/TSSharedMemoryDevice.h"
#include "sharedmemory/TSSharedMemoryWorld.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
    double p50, p99;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void readFully(int fd, char* buffer, std::size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buffer, n);
        if (got <= 0)
            _exit(2);
        buffer += got;
        n -= std::size_t(got);
    }
}

Percentiles pipePingPong(int rounds) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        char buffer[16];
        for (int i = 0; i < rounds; ++i) {
            readFully(there[0], buffer, 16);
            if (write(back[1], buffer, 16) != 16)
                _exit(2);
        }
        _exit(0);
    }
    std::vector<double> samples;
    char buffer[16] = "ping-pong-bytes";
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (write(there[1], buffer, 16) != 16)
            std::exit(1);
        readFully(back[0], buffer, 16);
        samples.push_back(microseconds(Clock::now() - start));
    }
    waitpid(child, nullptr, 0);
    for (int fd : {there[0], there[1], back[0], back[1]})
        close(fd);
    return percentiles(samples);
}

#ifdef KS_BENCH_ZMQ
// The same 16-byte ping-pong through libzmq PAIR sockets on an ipc endpoint,
// the peer a forked process with its own context. One untimed round first:
// libzmq connects in the background.
Percentiles zmqIpcPingPong(int rounds) {
    char folder[] = "/tmp/ks-zmq-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        std::exit(1);
    const std::string socketPath = std::string(folder) + "/pair";
    const std::string endpoint = "ipc://" + socketPath;
    auto open = [](void* context) {
        void* socket = zmq_socket(context, ZMQ_PAIR);
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        return socket;
    };
    pid_t child = fork();
    if (child == 0) {
        void* context = zmq_ctx_new();
        void* socket = open(context);
        if (zmq_connect(socket, endpoint.c_str()) != 0)
            _exit(2);
        char buffer[16];
        for (int i = 0; i <= rounds; ++i) {
            if (zmq_recv(socket, buffer, sizeof buffer, 0) != 16 || zmq_send(socket, buffer, 16, 0) != 16)
                _exit(2);
        }
        zmq_close(socket);
        zmq_ctx_term(context);
        _exit(0);
    }
    void* context = zmq_ctx_new();
    void* socket = open(context);
    if (zmq_bind(socket, endpoint.c_str()) != 0) {
        std::fprintf(stderr, "libzmq ipc set-up failed: %s\n", zmq_strerror(zmq_errno()));
        std::exit(1);
    }
    std::vector<double> samples;
    char buffer[16] = "ping-pong-bytes";
    for (int i = 0; i <= rounds; ++i) {
        auto start = Clock::now();
        if (zmq_send(socket, buffer, 16, 0) != 16 || zmq_recv(socket, buffer, sizeof buffer, 0) != 16)
            std::exit(1);
        if (i > 0)
            samples.push_back(microseconds(Clock::now() - start));
    }
    waitpid(child, nullptr, 0);
    zmq_close(socket);
    zmq_ctx_term(context);
    unlink(socketPath.c_str());
    rmdir(folder);
    return percentiles(samples);
}
#endif

struct Link {
    std::unique_ptr<TSSharedMemoryWorld> world;
    std::unique_ptr<TSSharedMemoryDevice> device;
    Link(const std::string& name, int mode) {
        TSInitializeThreadModule();
        world = std::make_unique<TSSharedMemoryWorld>();
        TSDeviceParameters parameters;
        parameters.Name = name.c_str();
        parameters.Mode = std::uint64_t(mode);
        device.reset(static_cast<TSSharedMemoryDevice*>(world->CreateDeviceWithParameters(parameters)));
        device->Connect();
    }
    ~Link() {
        device.reset();
        world.reset();
        TSDeinitializeThreadModule();
    }
    void send(const char* bytes, std::size_t n) {
        while (n > 0) {
            char* window = nullptr;
            std::uint64_t length = 0;
            device->WriteWindow(&window, &length);
            if (window == nullptr)
                continue;
            std::size_t put = std::min<std::size_t>(n, length);
            std::memcpy(window, bytes, put);
            device->Write(window, put);
            bytes += put;
            n -= put;
        }
    }
    // Reads n bytes (into `into` when given, else only consumed).
    void receive(char* into, std::size_t n) {
        while (n > 0) {
            char* data = nullptr;
            std::uint64_t length = 0;
            device->Read(&data, &length);
            std::size_t take = std::min<std::size_t>(n, length);
            if (into != nullptr) {
                std::memcpy(into, data, take);
                into += take;
            }
            device->ReadComplete(data, take);
            n -= take;
        }
    }
};

// Forks the peer before any thread exists; the peer runs `peer` on its end.
template <class Peer, class Here>
void overSharedMemory(Peer peer, Here here) {
    const std::string name = std::string("bench") + TSRandomString(5).characters();
    pid_t child = fork();
    if (child == 0) {
        usleep(100000);  // the listener first
        try {
            Link link(name, 4);
            peer(link);
        } catch (const TSException& failure) {
            std::fprintf(stderr, "peer: %s\n", failure.message().c_str());
            _exit(2);
        }
        _exit(0);
    }
    {
        Link link(name, 2);
        here(link);
    }
    waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    const std::string part = argc > 2 ? argv[2] : "";
    const bool pingPong = part.empty() || part == "pingpong";
    const bool oneWay = part.empty() || part == "oneway" || part == "device";
    const int blocks = std::max(8, rounds / 80);

    if (pingPong) {
        const Percentiles pipe = pipePingPong(rounds);
        Percentiles shm{};
        overSharedMemory(
            [&](Link& link) {
                char buffer[16];
                for (int i = 0; i < rounds; ++i) {
                    link.receive(buffer, 16);
                    link.send(buffer, 16);
                }
            },
            [&](Link& link) {
                std::vector<double> samples;
                char buffer[16] = "ping-pong-bytes";
                for (int i = 0; i < rounds; ++i) {
                    auto start = Clock::now();
                    link.send(buffer, 16);
                    link.receive(buffer, 16);
                    samples.push_back(microseconds(Clock::now() - start));
                }
                shm = percentiles(samples);
            });
        std::printf("16-byte ping-pong, %d rounds: shared memory p50 %.1f us p99 %.1f us; pipe p50 %.1f us p99 %.1f us\n",
                    rounds, shm.p50, shm.p99, pipe.p50, pipe.p99);
        std::printf("shm_ping_pong_p50: %.2fx the time of pipe_ping_pong_p50 (target <= 1.5x)\n", shm.p50 / pipe.p50);
        std::printf("shm_ping_pong_p99: %.2fx the time of pipe_ping_pong_p99 (target <= 2.0x)\n", shm.p99 / pipe.p99);
#ifdef KS_BENCH_ZMQ
        // Each side makes its libzmq context after the fork and ends it
        // before returning, so no later fork copies libzmq's threads.
        const Percentiles zmq = zmqIpcPingPong(rounds);
        std::printf("libzmq PAIR ipc p50 %.1f us p99 %.1f us\n", zmq.p50, zmq.p99);
        std::printf("shm_ping_pong_p50: %.2fx the time of libzmq_ipc_ping_pong_p50 (target <= 0.5x)\n",
                    shm.p50 / zmq.p50);
#endif
    }
    if (!oneWay)
        return 0;

    constexpr std::size_t mebibyte = 1 << 20;
    std::vector<char> block(mebibyte, 'x');
    double shmSeconds = 0;
    overSharedMemory([&](Link& link) { link.receive(nullptr, mebibyte * std::size_t(blocks) + 1); },
                     [&](Link& link) {
                         auto start = Clock::now();
                         for (int i = 0; i < blocks; ++i)
                             link.send(block.data(), mebibyte);
                         link.send("!", 1);
                         // The peer has taken everything once the ring is empty again.
                         const TSSHMLayout& layout = *link.device->memoryLayout;
                         while (layout.freeSpace(layout.writeQueue) != layout.bufferLength())
                             sched_yield();
                         shmSeconds = std::chrono::duration<double>(Clock::now() - start).count();
                     });
    if (part == "device") {
        std::printf("1 MiB one way, %d blocks: shared memory %.0f MiB/s\n", blocks, blocks / shmSeconds);
        return 0;
    }
    std::vector<char> region(256 * mebibyte, 'y'), target(mebibyte);
    auto source = [&](int i) { return region.data() + (std::size_t(i) % 256) * mebibyte; };
    auto start = Clock::now();
    for (int i = 0; i < blocks; ++i)
        std::memcpy(target.data(), source(i), mebibyte);
    const double warmSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < blocks; ++i) {
        void* fresh = mmap(nullptr, mebibyte, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED)
            return 1;
        std::memcpy(fresh, source(i), mebibyte);
        munmap(fresh, mebibyte);
    }
    const double freshSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("1 MiB one way, %d blocks: shared memory %.0f MiB/s, memcpy %.0f MiB/s warm target, %.0f MiB/s fresh target\n",
                blocks, blocks / shmSeconds, blocks / warmSeconds, blocks / freshSeconds);
    std::printf("shm_one_way_throughput: %.2fx memcpy into a warm 1 MiB target, %.2fx into a fresh one (target >= 0.3x)\n",
                warmSeconds / shmSeconds, freshSeconds / shmSeconds);
    return 0;
}
