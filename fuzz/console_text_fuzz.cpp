// What a pool kernel sends the console: packets whose texts go to the
// terminal. Whatever arrives, the packet readers end in a text or nothing,
// and what reaches the terminal is UTF-8 holding no control byte but tab,
// line feed and complete colour sequences (ESC [ digits m), so the kernel
// cannot move the cursor, clear the screen or retitle the window; a prompt
// holds no control byte at all.
// Input: byte 0 even: the rest is one kernel text, through the filter and
// both packet layouts; odd: the rest is the kernel's side of a link, read
// packet by packet as the console reads it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Console.h"

#include "FuzzLinkSupport.h"

namespace {

// Valid UTF-8 with no C0, DEL or C1 control but tab, line feed and the
// escape of a colour sequence.
void checkShown(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0x1B) {
            std::size_t j = i + 1;
            FUZZ_CHECK(j < text.size() && text[j] == '[');
            ++j;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':'))
                ++j;
            FUZZ_CHECK(j < text.size() && text[j] == 'm');
            i = j + 1;
            continue;
        }
        if (b < 0x80) {
            FUZZ_CHECK(b == '\t' || b == '\n' || (b >= 0x20 && b != 0x7F));
            ++i;
            continue;
        }
        // Latin-1 only: two bytes, C3 or C2, and never a C1 control.
        FUZZ_CHECK((b == 0xC2 || b == 0xC3) && i + 1 < text.size());
        const auto next = static_cast<unsigned char>(text[i + 1]);
        FUZZ_CHECK(next >= 0x80 && next <= 0xBF);
        FUZZ_CHECK(!(b == 0xC2 && next < 0xA0));
        i += 2;
    }
}

void checkOutputs(const std::vector<ConsoleOutput>& outputs) {
    for (const ConsoleOutput& out : outputs) {
        if (out.lineBreak)
            FUZZ_CHECK(out.text.empty());
        else
            checkShown(out.text);
    }
}

void filterText(std::string_view text) {
    checkShown(kernelTextForTerminal(text));
    checkOutputs(textPacketOutput(text, false));
    checkOutputs(textPacketOutput(text, true));
    checkOutputs(returnTextPacketOutput(text));
}

void readPackets(const std::string& wire) {
    int peer = -1;
    TSLINK link = openLinkOverBytes(wire, &peer);
    if (link == nullptr)
        return;
    if (TSCompleteConnectionWithFeatureString(link, kAllFormsFeatures) != 1)
        fuzzFail("completion");
    // The console's own packet numbers and what it reads for each.
    for (int packets = 0; packets < 64; ++packets) {
        (void)TSDiscardPacket(link);
        const int packet = TSNextPacket(link);
        if (packet == 0)
            break;
        std::optional<std::string> text;
        switch (packet) {
        case 1: case 8: case 21:
            text = takeConsolePrompt(link);
            if (text)
                for (char c : *text)
                    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
            break;
        case 2:
            text = takeConsoleBytes(link, ' ');
            if (text)
                checkOutputs(textPacketOutput(*text, packets % 2 == 0));
            break;
        case 4:
            text = takeConsoleBytes(link, '\t');
            if (text)
                checkOutputs(returnTextPacketOutput(*text));
            break;
        case 9:
            text = takeConsoleEscaped(link);
            if (text)
                checkShown(kernelTextForTerminal(*text));
            break;
        case 6: {
            int code = 0;
            if (TSGetInt(link, &code))
                text = takeConsoleEscaped(link);
            break;
        }
        default:
            break;
        }
        if (!text && (TSGetErrorCode(link) == 1 || TSGetErrorCode(link) == 11))
            break;
        TSRecoverFromError(link);
    }
    TSCloseLink(link);
    ::close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 16384)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        filterText(rest);
    else
        readPackets(rest);
    return 0;
}
