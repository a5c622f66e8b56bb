#ifndef TSDATA_H
#define TSDATA_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <ostream>

#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSString.h"

// A growable byte buffer kept as a list of chunks, each owning a copy of the
// bytes it was given; with whole-file reading and writing.  getBytes() joins
// the chunks into one, so a TSData shared between threads is used by one
// thread at a time.
//
// Example:
//   TSData d;
//   d.appendBytes("abc", 3);
//   d.appendBytes("de", 2);
//   d.writeToFile(path);                 // "abcde", mode 0604 less the umask
//   TSData back(path);                    // one chunk of 5 bytes
class TSData : public TSObject {
public:
    TSData() = default;
    // A null pointer is only valid with length 0.
    TSData(const void* bytes, std::uint64_t length);
    // The whole file as one chunk.  Errors (code 4 with errno): "Open error.",
    // "Fstat error.", "Read error."; a file shorter than its size:
    // "Read returned end-of-file before all bytes read." (code 1).
    explicit TSData(const TSString& path);
    TSData(const TSData& other);
    TSData& operator=(const TSData& other);
    ~TSData() override = default;

    static TSSmartPointer<TSData> createEmpty();
    static TSSmartPointer<TSData> createWithBytes(const void* bytes, std::uint64_t length);
    static TSSmartPointer<TSData> createFromFile(const TSString& path);
    static TSSmartPointer<TSData> copy(const TSData& other);

    std::uint64_t getTotalLength() const { return totalLength; }
    std::size_t chunkCount() const { return theDataList.size(); }
    void appendBytes(const void* bytes, std::uint64_t length);
    // The contents as one contiguous block, or null when there are no bytes.
    // Joins the chunks in place; the pointer stays valid until the next
    // change of this TSData.
    const unsigned char* getBytes();
    // Copies min(length, total length) bytes; nothing for a null destination.
    void copyBytes(void* destination, std::uint64_t length);
    // Writes the contents to the file, created with mode 0604 (less the
    // umask) or emptied; a symbolic link as last component is refused.
    // Errors (code 4 with errno): "Open failed.", "Write failed.".
    void writeToFile(const TSString& path);

    // Equal when the same chunks in the same order hold the same bytes: the
    // same bytes split differently are not equal.
    bool operator==(const TSData& other) const;
    bool operator!=(const TSData& other) const { return !(*this == other); }

    friend std::ostream& operator<<(std::ostream& out, const TSData& data);

private:
    struct Chunk {
        unsigned char* theBytes = nullptr;
        std::uint64_t theLength = 0;

        Chunk() = default;
        Chunk(const void* bytes, std::uint64_t length);
        Chunk(const Chunk& other) : Chunk(other.theBytes, other.theLength) {}
        Chunk(Chunk&& other) noexcept : theBytes(other.theBytes), theLength(other.theLength)
        {
            other.theBytes = nullptr;
            other.theLength = 0;
        }
        Chunk& operator=(const Chunk&) = delete;
        ~Chunk() { delete[] theBytes; }
    };

    std::list<Chunk> theDataList;
    std::uint64_t totalLength = 0;
};

#endif
