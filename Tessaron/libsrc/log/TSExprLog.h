#pragma once
// TSExprLog: the readable text of the expressions that pass over a logged
// link, token by token, appended to its log files. Only the link log's
// thread calls the writers; the application adds and removes files and
// switches writing from its own threads, so the file table has a lock (held
// only to copy the references out; the files are written outside it) and the
// switches are atomic.
//
// An entry is a header ("2026-12-13 10:44:15.1234<4321,write>: ") followed by
// one top-level expression; no line is longer than 80 characters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <type_traits>
#include <vector>

#include "TSLockedStream.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"
#include "TSString.h"

class tsstreamobject : public TSObject {
public:
    tsstreamobject() = default;
    explicit tsstreamobject(const TSSmartPointer<TSLockedStream>& stream) : stream(stream) {}
    tsstreamobject(const tsstreamobject& other)
        : TSObject(), firstWriteToStream(other.firstWriteToStream.load()), stream(other.stream) {}
    ~tsstreamobject() override = default;

    std::ostream& Dump(std::ostream& out) const;

    std::atomic<bool> firstWriteToStream{true};
    TSSmartPointer<TSLockedStream> stream;
};

std::ostream& operator<<(std::ostream& out, const tsstreamobject& object);

class TSExprLog : public TSObject {
public:
    struct tsstacktype {
        std::uint64_t remaining = 0;
        bool isList = false;
        bool headPending = false;
        bool opened = false;
    };

    static constexpr std::uint64_t maxColumns = 80;

    TSExprLog() = default;
    ~TSExprLog() override = default;
    TSExprLog(const TSExprLog&) = delete;
    TSExprLog& operator=(const TSExprLog&) = delete;

    static TSSmartPointer<TSExprLog> create();

    void setName(const TSString& name);
    bool hasStreams() const;
    // Opens the file (append) unless one of that name is in the table; a
    // lock file that cannot be made throws its TSException. Whether the
    // file of that name is open for writing.
    bool addFile(const TSString& fileName);
    void removeFile(const TSString& fileName);
    void removeAllFiles();

    // Direction 0 is what this process writes on the link, any other what it reads.
    void logFunction(int direction, const char* head, std::int64_t length, std::int64_t count);
    void pushCompoundHead(int direction, std::int64_t count);
    void logSymbol(int direction, const unsigned char* text, std::int64_t length);  // 8-bit bytes
    void logSymbol(int direction, const char* text, std::int64_t length);           // 8-bit bytes
    void logSymbol(int direction, const unsigned short* text, std::int64_t length);  // UCS-2
    void logSymbolUTF8(int direction, const unsigned char* text, std::int64_t length);
    void logSymbolUTF16(int direction, const unsigned short* text, std::int64_t length);
    void logSymbolUTF32(int direction, const unsigned int* text, std::int64_t length);
    void logString(int direction, const unsigned char* text, std::int64_t length);
    void logString(int direction, const char* text, std::int64_t length);
    void logString(int direction, const unsigned short* text, std::int64_t length);
    void logStringUTF8(int direction, const unsigned char* text, std::int64_t length);
    void logStringUTF16(int direction, const unsigned short* text, std::int64_t length);
    void logStringUTF32(int direction, const unsigned int* text, std::int64_t length);
    void logInteger(int direction, std::int64_t value);
    void logInteger64(int direction, const std::int64_t& value);
    void logNumberText(int direction, const unsigned char* bytes, std::int64_t length);
    void logText(int direction, const TSString& text);
    void logReal(int direction, double value);
    void logReal128(int direction, long double value);
    void logList(int direction, const std::int8_t* values, std::int64_t count);
    void logList(int direction, const std::int16_t* values, std::int64_t count);
    void logList(int direction, const std::int32_t* values, std::int64_t count);
    void logList(int direction, const std::int64_t* values, std::int64_t count);
    void logList(int direction, const float* values, std::int64_t count);
    void logList(int direction, const double* values, std::int64_t count);
    void logList(int direction, const long double* values, std::int64_t count);
    // Arrays; heads may be null (every level is a List), a null head at one
    // level makes that level a List.
    template <class Element, class Dimension>
    void logArray(int direction, const Element* data, const Dimension* dimensions, const char** heads,
                  Dimension depth);
    void writeMessage(int direction, const TSString& text);
    void writeMessage(int direction, const char* text);

    std::ostream& Dump(std::ostream& out) const;

    // Switched by the link's log functions from other threads.
    std::atomic<bool> writeEnabled{true};

    // From `until` on, a write takes a file's lock only when it is free: a
    // file whose lock another holder keeps (a process stopped while writing
    // to a file of that name) misses the element instead of holding the
    // writer. Set by the link log when it is asked to finish, so that such a
    // file cannot hold up a stop; until then writes wait as long as it takes.
    void limitLockWaits(std::chrono::steady_clock::time_point until);
    void unlimitLockWaits();

protected:
    // Places one element (its body text) on the stack of its direction and
    // writes it; opensFunction for the opening text of a function with arguments.
    void writeElement(int direction, const TSString& body, bool opensFunction);
    // The header of an entry made now by this process.
    TSString entryHeader(int direction) const;
    // The text of an element with line breaks (and the header when it starts
    // an entry), advancing currentColumn; header given for repeatable output.
    TSString entryText(const TSString& header, bool startsEntry, const TSString& text);
    void writeEntry(int direction, bool startsEntry, const TSString& text);
    virtual void writeToStreams(const TSString& text);

private:
    using Stack = std::vector<tsstacktype, TSStdAllocator<tsstacktype>>;
    Stack& stackFor(int direction) { return direction == 0 ? writeStack : readStack; }

    template <class Element>
    void writeArrayLevel(TSStringStream& out, const Element*& data, const std::int64_t* dimensions,
                         const char** heads, std::int64_t depth, std::int64_t level);

    Stack writeStack;
    Stack readStack;
    TSString theName;
    std::map<TSString, tsstreamobject> streamTable;
    std::uint64_t currentColumn = 0;
    mutable std::mutex tableLock;
    std::atomic<std::chrono::steady_clock::rep> lockWaitsUntil{std::numeric_limits<std::chrono::steady_clock::rep>::max()};

    friend class TSExprLogTestAccess;
};

std::ostream& operator<<(std::ostream& out, const TSExprLog& log);

// Element texts shared by the writers (and the array levels).
TSString TSExprLogRealText(double value);
TSString TSExprLogRealText(long double value);
TSString TSExprLogCodePointText(std::uint32_t code);

template <class Element, class Dimension>
void TSExprLog::logArray(int direction, const Element* data, const Dimension* dimensions, const char** heads,
                         Dimension depth) {
    if (data == nullptr || dimensions == nullptr || depth <= 0)
        return;
    std::vector<std::int64_t> wide(dimensions, dimensions + depth);
    TSStringStream out;
    const Element* cursor = data;
    writeArrayLevel(out, cursor, wide.data(), heads, static_cast<std::int64_t>(depth), 0);
    writeElement(direction, out.str(), false);
}

template <class Element>
void TSExprLog::writeArrayLevel(TSStringStream& out, const Element*& data, const std::int64_t* dimensions,
                                const char** heads, std::int64_t depth, std::int64_t level) {
    const char* head = heads != nullptr && heads[level] != nullptr ? heads[level] : "List";
    bool list = TSString(head) == "List";
    if (list)
        out << '{';
    else
        out << head << '[';
    for (std::int64_t i = 0; i < dimensions[level]; ++i) {
        if (i > 0)
            out << ", ";
        if (level + 1 < depth) {
            writeArrayLevel(out, data, dimensions, heads, depth, level + 1);
            continue;
        }
        Element value = *data++;
        if constexpr (std::is_same_v<Element, std::int8_t> || std::is_same_v<Element, std::uint8_t> ||
                      std::is_same_v<Element, char>)
            out << static_cast<char>(value);  // 8-bit elements are their byte itself
        else if constexpr (std::is_same_v<Element, long double>)
            out << TSExprLogRealText(value);
        else if constexpr (std::is_floating_point_v<Element>)
            out << TSExprLogRealText(static_cast<double>(value));
        else
            out << static_cast<long long>(value);
    }
    out << (list ? '}' : ']');
}
