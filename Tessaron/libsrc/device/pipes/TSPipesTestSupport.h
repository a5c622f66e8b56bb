/*
 * Lets a test drive a pipes link by hand. World holds the world's handle, packed builds the
 * creation text, launch turns a command into a device, and request carries the later calls to it.
 * What the child does is seen through its log file, which waitForLine polls, while exchange moves
 * bytes both ways on the calling thread. Nothing here destroys a device: the caller does that,
 * before its World goes out of scope.
 */
#pragma once
// Shared by the pipes tests and the benchmark: a Pipes world made straight
// through the interface function, devices opened from a command, and a
// single-threaded driver that sends and receives at once (a window the
// device withholds is waited for by reading, which takes the peer's
// acknowledgements).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TSDeviceRequest.h"
#include "TSPipesDevice.h"
#include "TSPipesDeviceInterface.h"

namespace pipestest {

inline const std::string kChild = std::string(KS_BINARY_DIR) + "/testing/pipespeer/pipes_child";
inline const std::string kPeer = std::string(KS_SOURCE_DIR) + "/testing/pipespeer/pipes_peer.py";

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned because a negative char would index before the digits. 0xAF
    // gives 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A file that does not exist yet reads as empty text, which lets waitForLine start before the
// child has made its log.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Scratch {
    std::string path;
    Scratch() {
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a literal.
        char name[] = "/tmp/pipestestXXXXXX";
        path = ::mkdtemp(name);
    }
    ~Scratch() { std::filesystem::remove_all(path); }
};

// The stderr lines of a pipes_child run go to a file named in the command.
inline std::string childCommand(const std::string& log, const std::string& arguments = "") {
    // The words after the script become $0 (the child program) and $@ (its arguments). exec keeps
    // the pid, so signals sent to the launched pid reach the program and not a shell. The log path
    // stands unquoted in the script and must hold no blanks or quotes.
    return "/bin/sh -c 'exec \"$0\" \"$@\" 2>" + log + "' " + kChild + (arguments.empty() ? "" : " " + arguments);
}

// Returns the first line that begins with the head; rfind from position 0 can match only there. An
// empty answer means no such line.
inline std::string lineStarting(const std::string& text, const std::string& head) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(head, 0) == 0)
            return line;
    return "";
}

// Reads the whole file anew on each round, so a line written before the call counts as well. Empty
// after the deadline.
inline std::string waitForLine(const std::string& path, const std::string& head, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::string line = lineStarting(slurp(path), head);
        if (!line.empty())
            return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}


// Owns one world, with malloc and free as its functions. The handle stays null when creation
// fails, and the destructor then does nothing. Copies are forbidden because two destructors would
// destroy the same world.
struct World {
    void* handle = nullptr;
    World() { (void)TSPipesDeviceInterface(&handle, TSDeviceRequestCreateWorld, (void*)&std::malloc, (void*)&std::free); }
    ~World() {
        if (handle != nullptr)
            (void)TSPipesDeviceInterface(handle, TSDeviceRequestDestroyWorld, nullptr, nullptr);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
};

// Joins six fields, each closed by a zero byte, with the fourth and fifth left empty. Protocol
// "Pipes", mode 16, no name and options 0 give 6 + 3 + 1 + 1 + 1 + 2 = 14 bytes.
inline std::string packed(const std::string& protocol, std::uint64_t mode, const std::string& name,
                          std::uint64_t options) {
    std::string text;
    for (const std::string& field : {protocol, std::to_string(mode), name, std::string(), std::string(),
                                     std::to_string(options)}) {
        text += field;
        text.push_back('\0');
    }
    return text;
}

inline std::int64_t request(void* device, TSDeviceRequest code, void* first = nullptr, void* second = nullptr) {
    return TSPipesDeviceInterface(device, code, first, second);
}

// A device on a launched program; null with the error.
inline void* launch(World& world, const std::string& command, std::int64_t* error, std::uint64_t options = 0,
                    const std::string& protocol = "Pipes") {
    void* device = nullptr;
    // Mode 8 with the command in the name field asks for a launch.
    std::string text = packed(protocol, 8, command, options);
    *error = TSPipesDeviceInterface(world.handle, TSDeviceRequestCreateDeviceFromString, &device, text.data());
    return *error == 0 ? device : nullptr;
}

// The pid of the launched program, or 0 when the request fails. The size given is that of the
// 32-bit result.
inline pid_t childOf(void* device) {
    std::int32_t pid = 0;
    std::uint64_t size = 4;
    (void)request(device, TSDeviceRequestGetSecondDescriptor, &pid, &size);
    return pid;
}

// Sends `out` and gathers what comes back until `expected` bytes arrived or
// the device answers an error; the error (0 when all arrived).
inline std::int64_t exchange(void* device, const std::string& out, std::size_t expected, std::string& in,
                             std::size_t piece = 1022) {
    // A null window means that the device withholds it for now, so both the pointer and the length
    // are renewed as the loop goes.
    void* window = nullptr;
    std::uint64_t length = 0;
    std::int64_t answer = request(device, TSDeviceRequestWriteWindow, &window, &length);
    std::size_t sent = 0;
    while (answer == 0 && (sent < out.size() || in.size() < expected)) {
        if (sent < out.size() && window != nullptr) {
            // The smallest of window, remainder and piece is sent. With a window of 4096, 3000
            // bytes leave as 1022, 1022 and 956.
            std::uint64_t take = std::min<std::uint64_t>({length, out.size() - sent, piece});
            std::memcpy(window, out.data() + sent, take);
            sent += take;
            length = take;
            // The call takes the number of bytes filled in and leaves the next window in the same
            // two variables, so the loop can go straight on.
            answer = request(device, TSDeviceRequestWrite, &window, &length);
            continue;
        }
        // Asks once more before reading; only a window that is still withheld leads on to the read
        // below.
        if (window == nullptr) {
            answer = request(device, TSDeviceRequestWriteWindow, &window, &length);
            if (answer != 0 || window != nullptr)
                continue;
        }
        const void* data = nullptr;
        std::uint64_t got = 0;
        answer = request(device, TSDeviceRequestRead, &data, &got);
        while (answer == 0) {
            if (data != nullptr)
                in.append(static_cast<const char*>(data), got);
            std::uint64_t consumed = got;
            std::int64_t more = request(device, TSDeviceRequestReadComplete, const_cast<void*>(data), &consumed);
            // 26 means that more input can be read at once; any other answer ends this inner loop
            // and returns to sending.
            if (more != 26)
                break;
            answer = request(device, TSDeviceRequestRead, &data, &got);
        }
        if (answer == 0 && window == nullptr)
            answer = request(device, TSDeviceRequestWriteWindow, &window, &length);
    }
    return answer;
}

}  // namespace pipestest
