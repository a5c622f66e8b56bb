#pragma once
// The far side of the transport conformance suite: one role played on one
// link, reporting what it sees as lines on a descriptor. tsconformpeer runs
// a role in a process of its own; the suite runs the same roles on a thread
// for the in-process world.
//
// Roles (ARG in brackets):
//   echo          answers every packet P[s] with ReturnPacket[s] until the
//                 link ends
//   recv          reads one packet with one string, says "GOT <bytes> <1 when
//                 every byte is 'x'>", then reads again and says the error
//   sendclose [n] sends EvaluatePacket[n times "x"], flushes and closes at once
//   readwait      says "READING" and blocks in a read until the link ends
//   messages      says "MESSAGE <code> <argument>" for every out-of-band
//                 message; answers a packet with message 3 (argument 7),
//                 saying "SENT <1|0>", and ReturnPacket["ok"]
//   idle          says "IDLE" and sleeps (to be killed)
//   flood [MiB]   sends EvaluatePacket[1 MiB string] again and again without
//                 reading, saying "WROTE <MiB>" after each flush; at the end
//                 or on failure "FLOODEND <MiB> <error>"
//   trickle [rate] says "TRICKLING", then sends EvaluatePacket[s], s two
//                 minutes' worth of "x", one byte at a time, each flushed,
//                 rate bytes a second, until it is all sent or the link fails
//   gush [MiB]    says "GUSHING", then sends EvaluatePacket[s], s declared
//                 as 2 x 10^9 bytes of "x", in 64 KiB pieces as fast as the
//                 link takes them; after MiB mebibytes (at most 2047) it says
//                 "GUSHED <MiB>" and waits, the string unfinished, until the
//                 link ends
//   whole         reads packets of one string each until the link ends; for
//                 the i-th says "WHOLE <i> <1 when it is numberedText(i), else
//                 0> <bytes>"; when TSCONFORM_GATE names a file, it reads
//                 nothing until that file exists (60 s at most)
//   pieces [mode] reads the expressions of pieces::items() piecewise (arrays 777
//                 elements a call, texts 61 units, token bytes 613 or all
//                 left), or copies or skips them, while its yield function
//                 backs out at every ask (mode 1), at random asks (mode 2)
//                 or at every seventh (mode 3), making each backed-out call
//                 again;
//                 says "PIECE <item>: ..." for each and "PIECES <wrong>
//                 <backed out> <failed> <moved by a failed call>"
// Every role first says "NAME <link name>" once the link is open, and
// "CONNECTED" once its connection completed; then "END <error>" when the
// link ends (the error it ended with).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "PiecewiseReads.h"
#include "tessaron.h"

namespace conformance {

inline void sayOn(int fd, const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

// Reads one packet and its one string; the error number (0 on success).
inline int readStringPacket(TSLINK link, std::string* text, int* packet = nullptr) {
    int p = TSNextPacket(link);
    if (packet != nullptr)
        *packet = p;
    if (p == 0)
        return TSGetErrorCode(link);
    const unsigned char* bytes = nullptr;
    int count = 0;
    if (TSGetStringBytes(link, &bytes, &count, '?') != 1)
        return TSGetErrorCode(link);
    text->assign(reinterpret_cast<const char*>(bytes), std::size_t(count));
    TSDisposeStringBytes(link, bytes);
    return 0;
}

inline int writeStringPacket(TSLINK link, const char* head, const std::string& text, bool flush = true) {
    if (TSPutFunction(link, head, 1) != 1 ||
        TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) != 1 ||
        TSEndPacket(link) != 1 || (flush && TSFlushOutput(link) != 1))
        return TSGetErrorCode(link);
    return 0;
}

// The i-th string the "whole" role expects: a few MiB of letters from a
// seeded generator, each one a different length, so that a piece lost,
// doubled or moved shows.
inline std::string numberedText(int i) {
    std::string text((std::size_t(2) << 20) + std::size_t(i) * 4099, ' ');
    std::minstd_rand random(unsigned(1000 + i));
    for (char& c : text)
        c = char('a' + random() % 26);
    return text;
}

inline std::atomic<int> messageFd{-1};

inline void reportMessage(void*, int code, int argument) {
    // On whichever thread the device delivers on: one write, no stdio.
    char line[64];
    int n = std::snprintf(line, sizeof line, "MESSAGE %d %d\n", code, argument);
    if (n > 0)
        (void)!::write(messageFd.load(), line, std::size_t(n));
}

// Plays `role` on an open link; `out` receives the lines. The link is
// closed here (sendclose closes it itself, right after its flush).
inline void play(TSLINK link, const std::string& role, long argument, int out) {
    const char* name = TSNameOfLink(link);
    sayOn(out, std::string("NAME ") + (name != nullptr ? name : ""));
    if (role == "messages") {
        messageFd.store(out);
        (void)TSSetDeviceMessageHandler(link, &reportMessage);
    }
    if (!TSCompleteConnection(link)) {
        sayOn(out, "END " + std::to_string(TSGetErrorCode(link)));
        TSCloseLink(link);
        return;
    }
    sayOn(out, "CONNECTED");
    int error = 0;
    std::string text;
    if (role == "echo") {
        while ((error = readStringPacket(link, &text)) == 0 && (error = writeStringPacket(link, "ReturnPacket", text)) == 0)
            ;
    } else if (role == "recv") {
        error = readStringPacket(link, &text);
        if (error == 0) {
            bool allX = text.find_first_not_of('x') == std::string::npos;
            sayOn(out, "GOT " + std::to_string(text.size()) + " " + (allX ? "1" : "0"));
            error = readStringPacket(link, &text);
        }
    } else if (role == "sendclose") {
        error = writeStringPacket(link, "EvaluatePacket", std::string(std::size_t(argument), 'x'));
        TSCloseLink(link);
        sayOn(out, "END " + std::to_string(error));
        return;
    } else if (role == "readwait") {
        sayOn(out, "READING");
        error = readStringPacket(link, &text);
    } else if (role == "messages") {
        while ((error = readStringPacket(link, &text)) == 0) {
            sayOn(out, "SENT " + std::to_string(TSSendMessageWithArgument(link, 3, 7)));
            if ((error = writeStringPacket(link, "ReturnPacket", "ok")) != 0)
                break;
        }
        error = error != 0 ? error : TSGetErrorCode(link);
    } else if (role == "whole") {
        if (const char* gate = std::getenv("TSCONFORM_GATE"))
            for (int waited = 0; waited < 60000 && ::access(gate, F_OK) != 0; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; (error = readStringPacket(link, &text)) == 0; ++i)
            sayOn(out, "WHOLE " + std::to_string(i) + " " + (text == numberedText(i) ? "1" : "0") + " " +
                           std::to_string(text.size()));
    } else if (role == "idle") {
        sayOn(out, "IDLE");
        for (;;)
            ::pause();
    } else if (role == "flood") {
        const std::string mebibyte(std::size_t(1) << 20, 'f');
        long written = 0;
        while (written < argument && (error = writeStringPacket(link, "EvaluatePacket", mebibyte)) == 0)
            sayOn(out, "WROTE " + std::to_string(++written));
        sayOn(out, "FLOODEND " + std::to_string(written) + " " + std::to_string(error));
        // Held here until the suite ends the link or kills the process.
        while (error == 0 && (error = readStringPacket(link, &text)) == 0)
            ;
    } else if (role == "gush") {
        sayOn(out, "GUSHING");
        const std::string piece(std::size_t(64) << 10, 'x');
        const long pieces = (argument < 2047 ? argument : 2047) * 16;
        if (TSPutFunction(link, "EvaluatePacket", 1) != 1 || TSPutTokenKind(link, '"') != 1 ||
            TSPutTokenLength(link, 2000000000) != 1)
            error = TSGetErrorCode(link);
        long sent = 0;
        for (; error == 0 && sent < pieces; ++sent)
            if (TSPutTokenBytes(link, reinterpret_cast<const unsigned char*>(piece.data()), int(piece.size())) != 1 ||
                (sent % 16 == 15 && TSFlushOutput(link) != 1))
                error = TSGetErrorCode(link);
        if (error == 0) {
            sayOn(out, "GUSHED " + std::to_string(sent / 16));
            // The string stays unfinished; the read that waits here ends
            // with the link.
            error = readStringPacket(link, &text);
        }
    } else if (role == "trickle") {
        sayOn(out, "TRICKLING");
        const long rate = argument > 0 ? argument : 1;
        const int length = int(rate * 120);
        const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = std::chrono::steady_clock::now();
        const unsigned char x = 'x';
        if (TSPutFunction(link, "EvaluatePacket", 1) != 1 || TSPutTokenKind(link, '"') != 1 ||
            TSPutTokenLength(link, length) != 1)
            error = TSGetErrorCode(link);
        for (int i = 0; error == 0 && i < length; ++i) {
            if (TSPutTokenBytes(link, &x, 1) != 1 || TSFlushOutput(link) != 1) {
                error = TSGetErrorCode(link);
                break;
            }
            next += step;
            std::this_thread::sleep_until(next);
        }
        if (error == 0 && (TSEndPacket(link) != 1 || TSFlushOutput(link) != 1))
            error = TSGetErrorCode(link);
    } else if (role == "pieces") {
        pieces::backOutMode = int(argument);
        pieces::Outcome total;
        pieces::readAll(link, [&](const std::string& line) { sayOn(out, line); }, &total);
        sayOn(out, "PIECES " + std::to_string(total.wrong) + " " + std::to_string(total.backedOut) + " " +
                       std::to_string(total.failures) + " " + std::to_string(total.askedOut));
        (void)TSSetDeviceYieldFunction(link, nullptr);
        std::string rest;
        error = readStringPacket(link, &rest);
    } else {
        sayOn(out, "UNKNOWN ROLE " + role);
    }
    sayOn(out, "END " + std::to_string(error));
    TSCloseLink(link);
}

}  // namespace conformance
