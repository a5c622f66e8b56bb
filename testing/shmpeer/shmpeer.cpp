// shmpeer: one end of a SharedMemory link, for tests.
//
//   shmpeer listen NAME|- ACTION ...      shmpeer connect NAME ACTION ...
//
// Actions:
//   echo                      sends back everything it reads
//   sink FILE                 writes everything it reads to FILE
//   source BYTES SEED FILE    sends BYTES pseudo-random bytes in writes of 1
//                             to 150000 bytes (also written to FILE), then closes
//   exchange BYTES SEED FILE [SENT]
//                             sends BYTES like source while it takes what
//                             arrives, then reads until it has BYTES too, then
//                             closes; FILE gets what it read, SENT what it sent;
//                             a line "SENT <bytes>" once all is written
//   message CODE ARG          sends one urgent message, then reads until closed
//   handler                   prints each urgent message as it arrives
//   idle                      connects and waits to be killed
//   wait                      waits without connecting
//   readblock                 connects and blocks in a read
// Lines on standard output: "NAME <link name>" once the device exists,
// "CONNECTED", then "END <code> <bytes read>" when the link ends (code 44
// peer closed, 35 peer died, 51 asked to close) or "ERROR <code> <message>"
// (exit 3); a source says "SENDING <ns>" when its first byte goes, a sink
// "FIRST <ns>" when its first byte came, with the monotonic clock's time in
// nanoseconds (for timing a transfer alone).
// Standard input closing (or a line "close") closes the link where the
// action waits for it. A line "close" also ends an action that waits on the
// link, as a user's interrupt would: through the device's yield function,
// or between the exchange's looks for input ("ERROR 51").

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TSException.h"
#include "TSSharedMemoryDevice.h"
#include "TSSharedMemoryWorld.h"
#include "TSSignalHandlerManager.h"
#include "TSThreadModule.h"

namespace {

TSSharedMemoryDevice* device = nullptr;
std::vector<char> received;
std::uint64_t readCount = 0;

void line(const std::string& text) {
    std::string out = text + "\n";
    (void)!write(1, out.data(), out.size());
}

// A line that carries the moment it was written.
void timedLine(const std::string& text) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    line(text + " " + std::to_string(std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec));
}

// Whether a line "close" came on standard input, looked at without
// waiting; standard input that ended asks nothing.
bool closeAsked() {
    static bool asked = false, ended = false;
    static std::string text;
    while (!asked && !ended) {
        pollfd input{0, POLLIN, 0};
        if (poll(&input, 1, 0) != 1)
            break;
        char buffer[64];
        const ssize_t got = read(0, buffer, sizeof buffer);
        if (got <= 0) {
            ended = true;
            break;
        }
        text.append(buffer, std::size_t(got));
        asked = text.find("close") != std::string::npos;
    }
    return asked;
}

int yieldUnlessClosing(void*, TSYieldRecord*) { return closeAsked() ? 1 : 0; }

// Takes what has arrived without waiting; false when nothing had.
bool drainOnce(std::ofstream* sink) {
    if (!device->HasDataQ())
        return false;
    char* data = nullptr;
    std::uint64_t length = 0;
    device->Read(&data, &length);
    if (sink != nullptr)
        sink->write(data, std::streamsize(length));
    else
        received.insert(received.end(), data, data + length);
    readCount += length;
    device->ReadComplete(data, length);
    return true;
}

void send(const char* bytes, std::size_t count, std::ofstream* sink) {
    while (count > 0) {
        char* window = nullptr;
        std::uint64_t length = 0;
        device->WriteWindow(&window, &length);
        if (window == nullptr) {
            // No room and input waiting: take it, or both ends would wait.
            drainOnce(sink);
            continue;
        }
        std::size_t put = std::min<std::size_t>(count, length);
        std::memcpy(window, bytes, put);
        device->Write(window, put);
        bytes += put;
        count -= put;
    }
}

// Reads until the link ends; the exception's code.
int readUntilEnd(std::ofstream* sink, bool echo) {
    try {
        while (true) {
            char* data = nullptr;
            std::uint64_t length = 0;
            device->Read(&data, &length);
            std::vector<char> copy(data, data + length);
            if (readCount == 0 && length != 0 && sink != nullptr)
                timedLine("FIRST");
            readCount += length;
            if (sink != nullptr)
                sink->write(data, std::streamsize(length));
            device->ReadComplete(data, length);
            if (echo)
                send(copy.data(), copy.size(), nullptr);
        }
    } catch (const TSException& failure) {
        return failure.code();
    }
}

std::vector<char> pattern(std::uint64_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<char> out(bytes);
    for (auto& byte : out)
        byte = char(random() & 0xFF);
    return out;
}

void sendPattern(const std::vector<char>& data, unsigned seed, std::ofstream* sink) {
    std::mt19937 sizes(seed + 1);
    std::uniform_int_distribution<std::size_t> chunk(1, 150000);
    for (std::size_t at = 0; at < data.size();) {
        std::size_t n = std::min(chunk(sizes), data.size() - at);
        send(data.data() + at, n, sink);
        at += n;
    }
}

void waitForStandardInput() {
    std::string text;
    char buffer[64];
    ssize_t got;
    while ((got = read(0, buffer, sizeof buffer)) > 0) {
        text.append(buffer, std::size_t(got));
        if (text.find("close") != std::string::npos)
            return;
    }
}

void onMessage(void*, int code, int argument) {
    line("MESSAGE " + std::to_string(code) + " " + std::to_string(argument));
}

int run(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const std::string side = argv[1], name = argv[2] == std::string("-") ? "" : argv[2], action = argv[3];
    TSDeviceParameters parameters;
    parameters.Name = name.c_str();
    parameters.Mode = side == "listen" ? 2 : 4;
    TSSharedMemoryWorld world;
    TSSignalHandlerManager signals;
    TSSignalHandlerList* handlers = world.SignalHandlers();
    signals.addHandlers(*handlers);
    signals.startHandlingSignals();
    world.FreeSignalHandlers(handlers);
    device = static_cast<TSSharedMemoryDevice*>(world.CreateDeviceWithParameters(parameters));
    line("NAME " + std::string(device->DeviceName().c_str()));
    if (action == "handler")
        device->SetMessageHandler(onMessage, nullptr);
    // These actions read standard input themselves.
    if (action != "wait" && action != "idle" && action != "handler")
        device->SetYieldFunction(yieldUnlessClosing, nullptr);
    int code = 0;
    int status = 0;
    // Whatever ends the action, the link is closed, as a program would.
    try {
        if (action == "wait") {
            waitForStandardInput();
        } else {
            device->Connect();
            line("CONNECTED");
        }
        if (action == "echo") {
            code = readUntilEnd(nullptr, true);
        } else if (action == "sink" && argc > 4) {
            std::ofstream out(argv[4], std::ios::binary);
            code = readUntilEnd(&out, false);
        } else if ((action == "source" || action == "exchange") && argc > 6) {
            std::vector<char> data = pattern(std::strtoull(argv[4], nullptr, 10), unsigned(std::atoi(argv[5])));
            if (action == "source") {
                std::ofstream(argv[6], std::ios::binary).write(data.data(), std::streamsize(data.size()));
                timedLine("SENDING");
                sendPattern(data, unsigned(std::atoi(argv[5])), nullptr);
            } else {
                // Both ends send as much as they expect, then close.
                if (argc > 7)
                    std::ofstream(argv[7], std::ios::binary).write(data.data(), std::streamsize(data.size()));
                std::ofstream out(argv[6], std::ios::binary);
                sendPattern(data, unsigned(std::atoi(argv[5])), &out);
                line("SENT " + std::to_string(data.size()));
                while (readCount < data.size()) {
                    if (drainOnce(&out))
                        continue;
                    if (closeAsked())
                        TS_THROW("Asked to close while input was awaited.", 51, 0);
                    usleep(100);
                }
            }
        } else if (action == "message" && argc > 5) {
            device->WriteMessage(std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
            line("SENT");
            code = readUntilEnd(nullptr, false);
        } else if (action == "handler" || action == "idle") {
            waitForStandardInput();
        } else if (action == "readblock") {
            code = readUntilEnd(nullptr, false);
        }
    } catch (const TSException& failure) {
        line("ERROR " + std::to_string(failure.code()) + " " + failure.message().c_str());
        status = 3;
    }
    if (status == 0)
        line("END " + std::to_string(code) + " " + std::to_string(readCount));
    delete device;
    device = nullptr;
    signals.stopHandlingSignals();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    TSInitializeThreadModule();
    int status;
    try {
        status = run(argc, argv);
    } catch (const TSException& failure) {
        line("ERROR " + std::to_string(failure.code()) + " " + failure.message().c_str());
        status = 3;
    }
    TSDeinitializeThreadModule();
    return status;
}
