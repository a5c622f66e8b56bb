/*
 * Turns a sequence of expression tokens into bracketed text and appends it to a set of log files.
 * Each token becomes a body text, writeElement adds the commas and closing brackets that the stack
 * of its direction calls for, writeEntry adds a header where an entry begins and breaks the lines,
 * and writeToStreams hands the result to the files. Arguments must follow their logFunction or
 * pushCompoundHead in order and in the promised number, since the counts alone decide where
 * brackets close. The two directions have a stack each but share one current column.
 */
#include "TSExprLog.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "TSDateFormatter.h"
#include "TSEscape.h"
#include "TSProcessInfo.h"
#include "TSUnicode.h"

// The # flag keeps the point and trailing zeros, so a finite real shows six significant digits and
// never looks like an integer: 1.0 gives 1.00000, 1e10 gives 1.00000e+10.
TSString TSExprLogRealText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%#g", value);
    return text;
}

TSString TSExprLogRealText(long double value) {
    char text[96];
    std::snprintf(text, sizeof text, "%#Lg", value);
    return text;
}

// Printable ASCII and the line feed stand for themselves, every other code
// point is its escape, and one beyond Unicode its decimal value.
TSString TSExprLogCodePointText(std::uint32_t code) {
    if ((code >= 32 && code <= 127) || code == 10)
        return TSString(1, static_cast<char>(code));
    if (code > 0x10FFFF)
        return std::to_string(code).c_str();
    char escape[8];
    char* cursor = escape;
    int size = TSEscapeCodePoint(code, &cursor);
    return TSString(escape, static_cast<std::size_t>(size));
}

namespace {

TSString decimal(long long value) { return std::to_string(value).c_str(); }

// Code points of each text form, decoded until the text ends or breaks.
TSString textOfBytes(const unsigned char* text, std::int64_t length) {
    if (text == nullptr || length <= 0)
        return TSString();
    return TSString(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// Each unit is taken as a code point by itself; surrogates are not joined to pairs here.
TSString textOfUCS2(const unsigned short* text, std::int64_t length) {
    TSString out;
    for (std::int64_t i = 0; text != nullptr && i < length; ++i)
        out += TSExprLogCodePointText(text[i]);
    return out;
}

TSString textOfUTF8(const unsigned char* text, std::int64_t length) {
    TSString out;
    if (text == nullptr)
        return out;
    const std::uint8_t* cursor = text;
    std::int64_t remaining = length;
    std::uint32_t code = 0;
    // A return of 0 ends the loop before remaining runs out: what was decoded so far stays, the
    // rest of the text is dropped.
    while (remaining > 0 && TSNextUTF8CodePoint(&cursor, &remaining, &code) != 0)
        out += TSExprLogCodePointText(code);
    return out;
}

TSString textOfUTF16(const unsigned short* text, std::int64_t length) {
    TSString out;
    if (text == nullptr || length <= 0)
        return out;
    // Swapped only when the text says so with a reversed mark: a text
    // without any mark is in this machine's order.
    int order = text[0] == 0xFFFE ? 1 : 0;
    const std::uint16_t* cursor = text;
    std::int64_t remaining = length;
    // The mark only tells the byte order, so it is stepped over and does not show up in the log.
    if (TSIsUTF16BOMUnit(text[0])) {
        ++cursor;
        --remaining;
    }
    std::uint32_t code = 0;
    while (remaining > 0 && TSNextUTF16CodePoint(&cursor, &remaining, &code, order) != 0)
        out += TSExprLogCodePointText(code);
    return out;
}

TSString textOfUTF32(const unsigned int* text, std::int64_t length) {
    TSString out;
    if (text == nullptr || length <= 0)
        return out;
    // 0xFFFE0000 is the mark 0x0000FEFF with its four bytes reversed.
    int order = text[0] == 0xFFFE0000u ? 1 : 0;
    const std::uint32_t* cursor = text;
    std::int64_t remaining = length;
    if (TSIsUTF32BOMUnit(text[0])) {
        ++cursor;
        --remaining;
    }
    std::uint32_t code = 0;
    while (remaining > 0 && TSNextUTF32CodePoint(&cursor, &remaining, &code, order) != 0)
        out += TSExprLogCodePointText(code);
    return out;
}

TSString quoted(const TSString& body) { return "\"" + body + "\""; }

// Gives {1, 2, 3} for three values, calling text once for each in order; a null array or a count
// below 1 gives empty text without braces.
template <class Value, class Text>
TSString listText(const Value* values, std::int64_t count, Text&& text) {
    if (values == nullptr || count <= 0)
        return TSString();
    TSString out = "{";
    for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ", ";
        out += text(values[i]);
    }
    return out + "}";
}

}  // namespace

std::ostream& tsstreamobject::Dump(std::ostream& out) const {
    return out << "<tsstreamobject><firstWriteToStream>" << (firstWriteToStream.load() ? 1 : 0)
               << "</firstWriteToStream></tsstreamobject>";
}

std::ostream& operator<<(std::ostream& out, const tsstreamobject& object) { return object.Dump(out); }

TSSmartPointer<TSExprLog> TSExprLog::create() { return TSSmartPointer<TSExprLog>(new TSExprLog, true); }

void TSExprLog::setName(const TSString& name) {
    std::lock_guard<std::mutex> hold(tableLock);
    theName = name;
}

bool TSExprLog::hasStreams() const {
    std::lock_guard<std::mutex> hold(tableLock);
    return !streamTable.empty();
}

bool TSExprLog::addFile(const TSString& fileName) {
    {
        std::lock_guard<std::mutex> hold(tableLock);
        auto entry = streamTable.find(fileName);
        if (entry != streamTable.end())
            return entry->second.stream.get() != nullptr && entry->second.stream->good();
    }
    // Opened outside the lock: the file lock's set-up may wait on the disk.
    TSSmartPointer<TSLockedStream> stream = TSLockedStream::create(fileName, std::ios_base::app | std::ios_base::out);
    bool open = stream->good();
    std::lock_guard<std::mutex> hold(tableLock);
    // If another thread has added the same name meanwhile, emplace keeps the entry that is there.
    // The stream opened here is then let go after the lock, since locals are destroyed in reverse
    // order. A file that failed to open is entered too, so a later addFile of that name reports on
    // that stream and does not open it again.
    streamTable.emplace(fileName, tsstreamobject(stream));
    return open;
}

void TSExprLog::removeFile(const TSString& fileName) {
    tsstreamobject gone;
    {
        std::lock_guard<std::mutex> hold(tableLock);
        auto entry = streamTable.find(fileName);
        if (entry == streamTable.end())
            return;
        // Only the pointer is copied, as the atomic flag leaves tsstreamobject without an
        // assignment. Holding it here keeps the erase from closing the file under the lock.
        gone.stream = entry->second.stream;
        streamTable.erase(entry);
    }
    // The last reference (when a write is not holding one) closes the file here, outside the lock.
}

// The map gone is declared before the lock guard and so destroyed after it: the files close once
// the table is free again. With the two lines exchanged they would close under the lock.
void TSExprLog::removeAllFiles() {
    std::map<TSString, tsstreamobject> gone;
    std::lock_guard<std::mutex> hold(tableLock);
    gone.swap(streamTable);
}

void TSExprLog::logFunction(int direction, const char* head, std::int64_t length, std::int64_t count) {
    TSString name = head != nullptr && length > 0 ? TSString(head, static_cast<std::size_t>(length)) : TSString();
    bool list = name == "List";
    if (count > 0) {
        // Written before the record is pushed: with the record already on the stack, a top-level
        // function would not count as the start of an entry and would get no header. The level
        // around it counts this function when it closes, not here.
        writeElement(direction, list ? TSString("{") : name + "[", true);
        tsstacktype record;
        record.remaining = static_cast<std::uint64_t>(count);
        record.isList = list;
        stackFor(direction).push_back(record);
    } else {
        // Without arguments the function is a finished element, so it passes false and the level
        // around it counts it at once.
        writeElement(direction, list ? TSString("{}") : name + "[]", false);
    }
}

// Serves an expression whose head is itself an expression. Nothing is written yet; the next
// element becomes the head. For f[x][y] the calls are pushCompoundHead with 1, logFunction of f
// with 1, then x and y, and the texts are "f[", "x][" and "y]".
void TSExprLog::pushCompoundHead(int direction, std::int64_t count) {
    tsstacktype record;
    record.remaining = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    record.headPending = true;
    stackFor(direction).push_back(record);
}

void TSExprLog::logSymbol(int direction, const unsigned char* text, std::int64_t length) {
    writeElement(direction, textOfBytes(text, length), false);
}
void TSExprLog::logSymbol(int direction, const char* text, std::int64_t length) {
    // The cast picks the unsigned char overload; without it this function would call itself.
    logSymbol(direction, reinterpret_cast<const unsigned char*>(text), length);
}
void TSExprLog::logSymbol(int direction, const unsigned short* text, std::int64_t length) {
    writeElement(direction, textOfUCS2(text, length), false);
}
void TSExprLog::logSymbolUTF8(int direction, const unsigned char* text, std::int64_t length) {
    writeElement(direction, textOfUTF8(text, length), false);
}
void TSExprLog::logSymbolUTF16(int direction, const unsigned short* text, std::int64_t length) {
    writeElement(direction, textOfUTF16(text, length), false);
}
void TSExprLog::logSymbolUTF32(int direction, const unsigned int* text, std::int64_t length) {
    writeElement(direction, textOfUTF32(text, length), false);
}
void TSExprLog::logString(int direction, const unsigned char* text, std::int64_t length) {
    writeElement(direction, quoted(textOfBytes(text, length)), false);
}
void TSExprLog::logString(int direction, const char* text, std::int64_t length) {
    logString(direction, reinterpret_cast<const unsigned char*>(text), length);
}
void TSExprLog::logString(int direction, const unsigned short* text, std::int64_t length) {
    writeElement(direction, quoted(textOfUCS2(text, length)), false);
}
void TSExprLog::logStringUTF8(int direction, const unsigned char* text, std::int64_t length) {
    writeElement(direction, quoted(textOfUTF8(text, length)), false);
}
void TSExprLog::logStringUTF16(int direction, const unsigned short* text, std::int64_t length) {
    writeElement(direction, quoted(textOfUTF16(text, length)), false);
}
void TSExprLog::logStringUTF32(int direction, const unsigned int* text, std::int64_t length) {
    writeElement(direction, quoted(textOfUTF32(text, length)), false);
}
void TSExprLog::logInteger(int direction, std::int64_t value) { writeElement(direction, decimal(value), false); }
void TSExprLog::logInteger64(int direction, const std::int64_t& value) {
    writeElement(direction, decimal(value), false);
}
void TSExprLog::logNumberText(int direction, const unsigned char* bytes, std::int64_t length) {
    writeElement(direction, textOfBytes(bytes, length), false);
}
void TSExprLog::logText(int direction, const TSString& text) { writeElement(direction, text, false); }
void TSExprLog::logReal(int direction, double value) { writeElement(direction, TSExprLogRealText(value), false); }
void TSExprLog::logReal128(int direction, long double value) {
    writeElement(direction, TSExprLogRealText(value), false);
}

// Unlike this, logArray writes elements of the same type as the byte itself.
void TSExprLog::logList(int direction, const std::int8_t* values, std::int64_t count) {
    // 8-bit integers read as unsigned numbers (0 to 255).
    writeElement(direction, listText(values, count, [](std::int8_t v) { return decimal(static_cast<std::uint8_t>(v)); }),
                 false);
}
void TSExprLog::logList(int direction, const std::int16_t* values, std::int64_t count) {
    writeElement(direction, listText(values, count, [](std::int16_t v) { return decimal(v); }), false);
}
void TSExprLog::logList(int direction, const std::int32_t* values, std::int64_t count) {
    writeElement(direction, listText(values, count, [](std::int32_t v) { return decimal(v); }), false);
}
void TSExprLog::logList(int direction, const std::int64_t* values, std::int64_t count) {
    writeElement(direction, listText(values, count, [](std::int64_t v) { return decimal(v); }), false);
}
void TSExprLog::logList(int direction, const float* values, std::int64_t count) {
    writeElement(direction, listText(values, count, [](float v) { return TSExprLogRealText(double(v)); }), false);
}
void TSExprLog::logList(int direction, const double* values, std::int64_t count) {
    writeElement(direction, listText(values, count, [](double v) { return TSExprLogRealText(v); }), false);
}
void TSExprLog::logList(int direction, const long double* values, std::int64_t count) {
    writeElement(direction, listText(values, count, [](long double v) { return TSExprLogRealText(v); }), false);
}

// A message passes by the stacks: it starts an entry of its own even in the middle of an
// expression, and the elements that follow carry that expression on behind it.
void TSExprLog::writeMessage(int direction, const TSString& text) { writeEntry(direction, true, text); }
void TSExprLog::writeMessage(int direction, const char* text) {
    writeEntry(direction, true, text != nullptr ? TSString(text) : TSString());
}

// The field remaining counts the arguments still to come, this one included. An element that is
// not the last gets a comma; the last one closes its level, which completes an argument of the
// level outside, so closing can run on outwards. In {f[g[1]], 2} the element 1 is written as "1]],
// " and then 2 as "2}".
void TSExprLog::writeElement(int direction, const TSString& body, bool opensFunction) {
    Stack& stack = stackFor(direction);
    // A lone record still waiting for its head has written nothing yet, so the head element starts
    // the entry and gets the header.
    bool startsEntry = stack.empty() || (stack.size() == 1 && stack.back().headPending && !stack.back().opened);
    TSString text = body;
    if (!opensFunction && !stack.empty()) {
        tsstacktype& top = stack.back();
        bool close = false;
        // This element is the head of a compound: it gets the opening bracket, and with no
        // arguments the closing one too, as in g[]. It is not an argument itself, so remaining
        // stays as it is.
        if (top.headPending && !top.opened) {
            text += '[';
            top.opened = true;
            close = top.remaining == 0;
        } else if (top.remaining >= 2) {
            text += ", ";
            --top.remaining;
        } else {
            close = true;
        }
        if (close) {
            text += stack.back().isList ? '}' : ']';
            stack.pop_back();
            while (!stack.empty()) {
                tsstacktype& outer = stack.back();
                // What just closed was the head of this level, as f[x] in f[x][y]. Its arguments
                // open now; only a level without arguments closes at once and lets the loop go on.
                if (outer.headPending && !outer.opened) {
                    text += '[';
                    outer.opened = true;
                    if (outer.remaining > 0)
                        break;
                    text += ']';
                    stack.pop_back();
                } else if (outer.remaining > 1) {
                    --outer.remaining;
                    text += ", ";
                    break;
                } else {
                    text += outer.isList ? '}' : ']';
                    stack.pop_back();
                }
            }
        }
    }
    writeEntry(direction, startsEntry, text);
}

TSString TSExprLog::entryHeader(int direction) const {
    TSString stamp = TSDateFormatter::timeStampFormatter().stringFromDate(TSDate());
    return stamp + "<" + decimal(TSCurrentProcessId()) + "," + (direction == 0 ? "write" : " read") + ">: ";
}

TSString TSExprLog::entryText(const TSString& header, bool startsEntry, const TSString& text) {
    TSString out;
    if (startsEntry) {
        // When the last break fell exactly at column 80 the column is already 0, so no blank line
        // arises before the header.
        if (currentColumn != 0)
            out += '\n';
        out += header;
        currentColumn = header.size();
        if (currentColumn >= maxColumns) {
            out += '\n';
            currentColumn = 0;
        }
    }
    // The column stays below 80 here, so room is at least 1 and each turn makes progress. From
    // column 40 a text of 50 bytes becomes 40 bytes, a line feed and 10 bytes, which leaves the
    // column at 10.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t room = static_cast<std::size_t>(maxColumns - currentColumn);
        std::size_t piece = text.size() - at < room ? text.size() - at : room;
        out.append(text, at, piece);
        at += piece;
        currentColumn += piece;
        if (currentColumn >= maxColumns) {
            out += '\n';
            currentColumn = 0;
        }
    }
    return out;
}

// The layout is made even while writing is switched off, so the stacks and the column keep step
// with the link and brackets still match when writing is switched on again.
void TSExprLog::writeEntry(int direction, bool startsEntry, const TSString& text) {
    TSString header = startsEntry ? entryHeader(direction) : TSString();
    writeToStreams(entryText(header, startsEntry, text));
}

void TSExprLog::limitLockWaits(std::chrono::steady_clock::time_point until) {
    lockWaitsUntil.store(until.time_since_epoch().count(), std::memory_order_release);
}

void TSExprLog::unlimitLockWaits() {
    lockWaitsUntil.store(std::numeric_limits<std::chrono::steady_clock::rep>::max(), std::memory_order_release);
}

void TSExprLog::writeToStreams(const TSString& text) {
    if (!writeEnabled.load(std::memory_order_acquire))
        return;
    struct Target {
        TSSmartPointer<TSLockedStream> stream;
        bool first;
    };
    std::vector<Target> targets;
    // Reads the limit anew at each call, so a change by limitLockWaits from another thread counts
    // from the next call on.
    auto giveUp = [this] {
        return std::chrono::steady_clock::now().time_since_epoch().count() >=
               lockWaitsUntil.load(std::memory_order_acquire);
    };
    {
        std::lock_guard<std::mutex> hold(tableLock);
        targets.reserve(streamTable.size());
        // The copied references keep a stream alive if removeFile takes its entry out during the
        // write. The exchange reads and clears the flag in one step, so only the first text
        // written after addFile gets the extra line feed that parts it from what the file held
        // before.
        for (auto& entry : streamTable)
            targets.push_back({entry.second.stream, entry.second.firstWriteToStream.exchange(false)});
    }
    for (Target& target : targets) {
        TSLockedStream* stream = target.stream.get();
        if (stream == nullptr)
            continue;
        try {
            stream->writeUnlessStuck(target.first ? "\n" + text : text, giveUp);
        } catch (...) {
            // A file lock that fails costs that file this element, not the log.
        }
    }
}

// The mutex is not recursive, so a function that holds tableLock must not call Dump.
std::ostream& TSExprLog::Dump(std::ostream& out) const {
    std::lock_guard<std::mutex> hold(tableLock);
    out << "<TSExprLog><theName>" << theName << "</theName><streamTable>";
    for (const auto& entry : streamTable) {
        out << "<first>" << entry.first << "</first><second>";
        entry.second.Dump(out);
        out << "</second>";
    }
    return out << "</streamTable><currentColumn>" << currentColumn << "</currentColumn><maxColumns>" << maxColumns
               << "</maxColumns></TSExprLog>";
}

std::ostream& operator<<(std::ostream& out, const TSExprLog& log) { return log.Dump(out); }
