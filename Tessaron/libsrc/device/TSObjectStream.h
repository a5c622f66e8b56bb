#pragma once
// TSObjectStream<T>: an in-memory queue of fixed-size chunks, written at its
// tail and read from its head without a copy between writer and reader: the
// writer is lent a window in the tail chunk and commits how much it filled;
// the reader is lent a window of committed elements and says how much it
// consumed. Several stream objects can share one queue, each with its own
// read position (shareQueueOf); a chunk is freed once it is at the head and
// no reader needs it.
//
// No locking inside: the owner serialises every operation on streams that
// share a queue (a commit also moves the reader's window).
//
// Example (one writer, one reader on the same object):
//   TSObjectStream<char> s(5120);
//   char *w, *wEnd; s.writeWindow(&w, &wEnd); memcpy(w, "hi", 2); s.commitWrite(w + 2);
//   char *r, *rEnd; s.readWindow(&r, &rEnd);  // r..rEnd == "hi"
//   s.consumeTo(rEnd);

#include <cstdint>
#include <initializer_list>
#include <ostream>

#include "TSObject.h"
#include "TSStdAllocator.h"

template <class T>
class TSObjectStreamChunk : public TSObject {
public:
    // Storage from the allocation hooks; a failure throws std::bad_alloc.
    explicit TSObjectStreamChunk(std::uint64_t size)
        : Buffer(static_cast<T*>(TSObject::allocateBlock(size * sizeof(T)))), Size(size) {}
    TSObjectStreamChunk(const TSObjectStreamChunk&) = delete;
    TSObjectStreamChunk& operator=(const TSObjectStreamChunk&) = delete;
    ~TSObjectStreamChunk() override { TSObject::releaseBlock(Buffer); }

    TSObjectStreamChunk* Next = nullptr;
    T* Buffer;
    std::uint64_t Size;
    std::uint64_t RefCount = 0;  // readers that still need this chunk
    std::uint64_t Id = 0;
};

template <class T>
class TSObjectStreamShared : public TSObject {
public:
    TSObjectStreamShared() = default;
    TSObjectStreamShared(const TSObjectStreamShared&) = delete;
    TSObjectStreamShared& operator=(const TSObjectStreamShared&) = delete;
    ~TSObjectStreamShared() override = default;

    TSObjectStreamChunk<T>* Head = nullptr;
    TSObjectStreamChunk<T>* In = nullptr;
    T* NextIn = nullptr;
    T* InLimit = nullptr;
    std::uint64_t RefCount = 1;
    std::uint64_t EOQRefCount = 0;
    std::uint64_t NextChunkId = 1;
    // Chunks freed at the head and kept for reuse at the tail (see keepSpareChunks).
    TSObjectStreamChunk<T>* Spare = nullptr;
    std::uint64_t SpareCount = 0;
    std::uint64_t SpareLimit = 0;
};

// A counted reference to a chunk kept by a mark. Nothing places marks; they
// exist to be released with their stream.
template <class T>
class TSObjectStreamMark : public TSObject {
public:
    explicit TSObjectStreamMark(TSObjectStreamChunk<T>* chunk) : Chunk(chunk) {
        if (Chunk != nullptr)
            ++Chunk->RefCount;
    }
    TSObjectStreamMark(const TSObjectStreamMark&) = delete;
    TSObjectStreamMark& operator=(const TSObjectStreamMark&) = delete;
    ~TSObjectStreamMark() override {
        if (Chunk != nullptr)
            --Chunk->RefCount;
    }
    TSObjectStreamChunk<T>* Chunk;
};

template <class T>
class TSObjectStream : public TSObject {
public:
    using Chunk = TSObjectStreamChunk<T>;
    using Shared = TSObjectStreamShared<T>;
    using MarkMap = TSMap<std::uint64_t, TSObjectStreamMark<T>*>;

    explicit TSObjectStream(std::uint64_t chunkSize) : Sd(new Shared), ChunkSize(chunkSize) {}
    TSObjectStream(const TSObjectStream&) = delete;
    TSObjectStream& operator=(const TSObjectStream&) = delete;
    ~TSObjectStream() override { releaseQueue(); }

    // Keeps up to `count` freed chunks of the queue for reuse at its tail: a
    // queue that fills and drains in bursts then writes into storage that is
    // still mapped and warm in cache, instead of growing the heap and giving
    // it back for every burst. Zero (the default) frees every chunk at once.
    void keepSpareChunks(std::uint64_t count) {
        Sd->SpareLimit = count;
        while (Sd->SpareCount > count) {
            Chunk* spare = Sd->Spare;
            Sd->Spare = spare->Next;
            --Sd->SpareCount;
            delete spare;
        }
    }

    // Hands the kept chunks over (a list linked through Next), for another
    // queue of the same chunk size to adopt.
    Chunk* releaseSpareChunks() {
        Chunk* list = Sd->Spare;
        Sd->Spare = nullptr;
        Sd->SpareCount = 0;
        return list;
    }
    // Keeps chunks of this queue's size from a list linked through Next, as
    // far as the limit allows; answers the rest of the list.
    Chunk* adoptSpareChunks(Chunk* list) {
        while (list != nullptr && Sd->SpareCount < Sd->SpareLimit) {
            Chunk* chunk = list;
            list = list->Next;
            chunk->Next = Sd->Spare;
            Sd->Spare = chunk;
            ++Sd->SpareCount;
        }
        return list;
    }

    // Appends a chunk at the tail; the queue is unchanged when allocation fails.
    int addChunk() {
        Chunk* chunk;
        if (Sd->Spare != nullptr) {
            chunk = Sd->Spare;
            Sd->Spare = chunk->Next;
            --Sd->SpareCount;
            chunk->Next = nullptr;
        } else {
            chunk = new Chunk(ChunkSize);
        }
        // Every stream of the queue reads on into the new tail, so each holds
        // it from the start (one count per stream, not just the writer's).
        chunk->RefCount = Sd->RefCount + Sd->EOQRefCount;
        if (Sd->Head == nullptr) {
            Sd->Head = Sd->In = chunk;
            Out = chunk;
        } else {
            Sd->In->Next = chunk;
            Sd->In = chunk;
        }
        Sd->EOQRefCount = 0;
        Sd->NextIn = chunk->Buffer;
        Sd->InLimit = chunk->Buffer + chunk->Size;
        chunk->Id = Sd->NextChunkId++;
        return 1;
    }

    // Brings the read window up to date after the writer committed.
    void syncReadWindow() {
        if (Out == nullptr) {
            if (Sd->Head == nullptr)
                return;
            Out = Sd->Head;
            NextOut = Out->Buffer;
            OutLimit = limitOf(Out);
        } else if (NextOut == nullptr && OutLimit == nullptr) {
            NextOut = Out->Buffer;
            OutLimit = limitOf(Out);
        } else if (OutLimit != Sd->NextIn) {
            OutLimit = limitOf(Out);
        }
    }

    // When the read window is used up, moves on to the committed elements
    // that follow, leaving (and perhaps freeing) the chunk behind.
    void advanceReadWindow() {
        syncReadWindow();
        if (Out == nullptr || NextOut != OutLimit)
            return;
        if (NextOut == nullptr) {
            NextOut = Out->Buffer;
            OutLimit = limitOf(Out);
            return;
        }
        Chunk* next = Out->Next;
        if (next == nullptr)
            return;
        NextOut = next->Buffer;
        OutLimit = limitOf(next);
        --Out->RefCount;
        Out = next;
        freeConsumedChunks();
    }

    void freeConsumedChunks() {
        while (Sd->Head != nullptr && Sd->Head->RefCount == 0) {
            Chunk* head = Sd->Head;
            Sd->Head = head->Next;
            if (Sd->In == head) {
                Sd->In = nullptr;
                Sd->NextIn = Sd->InLimit = nullptr;
            }
            if (Sd->SpareCount < Sd->SpareLimit) {
                head->Next = Sd->Spare;
                Sd->Spare = head;
                ++Sd->SpareCount;
            } else {
                delete head;
            }
        }
    }

    // Makes this stream a second reader of the other's queue, at the other's
    // read position; answers the queue's new reference count.
    std::uint64_t shareQueueOf(TSObjectStream& other) {
        if (&other == this || other.Sd == Sd)
            return Sd->RefCount;
        releaseQueue();
        Out = other.Out;
        NextOut = other.NextOut;
        OutLimit = other.OutLimit;
        Sd = other.Sd;
        ChunkSize = other.ChunkSize;
        MarkTable = nullptr;
        NextMarkNumber = 0;
        Marks = 0;
        for (Chunk* c = positionChunk(); c != nullptr; c = c->Next)
            ++c->RefCount;
        return ++Sd->RefCount;
    }

    // The owner's protocol, each step one of the operations above.

    // Free space at the tail, appending a chunk when the tail is full or missing.
    void writeWindow(T** start, T** end) {
        if (Sd->NextIn == nullptr || Sd->NextIn == Sd->InLimit)
            addChunk();
        *start = Sd->NextIn;
        *end = Sd->InLimit;
    }
    // Commits the elements placed up to `end` in the last write window.
    void commitWrite(T* end) {
        Sd->NextIn = end;
        syncReadWindow();
    }
    // Committed elements not yet consumed (empty when there are none). A
    // commit moves only the committing object's window, so a reader that
    // shares the queue brings its own up to date first.
    void readWindow(T** start, T** end) {
        syncReadWindow();
        if (NextOut == OutLimit)
            advanceReadWindow();
        *start = NextOut;
        *end = OutLimit;
    }
    // Consumes up to `next`, the first element not consumed.
    void consumeTo(T* next) {
        if (NextOut == OutLimit)
            return;
        NextOut = next;
        syncReadWindow();
    }
    // Nothing left to read.
    bool emptyQ() const {
        return Sd->Head == nullptr || NextOut == Sd->NextIn ||
               (NextOut == nullptr && Sd->Head == Sd->In && Sd->NextIn == Sd->Head->Buffer);
    }

    std::ostream& Dump(std::ostream& out) const {
        out << "<TSObjectStream><Out>";
        if (Out != nullptr)
            dumpChunk(out, *Out);
        else
            out << static_cast<const void*>(nullptr);
        out << "</Out><NextOut>" << static_cast<const void*>(NextOut) << "</NextOut><OutLimit>"
            << static_cast<const void*>(OutLimit) << "</OutLimit><Sd>";
        if (Sd != nullptr)
            dumpShared(out, *Sd);
        else
            out << static_cast<const void*>(nullptr);
        out << "</Sd><MarkTable>" << static_cast<const void*>(MarkTable) << "</MarkTable><ChunkSize>" << ChunkSize
            << "</ChunkSize><NextMarkNumber>" << NextMarkNumber << "</NextMarkNumber><Marks>" << Marks
            << "</Marks></TSObjectStream>";
        return out;
    }

    static std::ostream& dumpChunk(std::ostream& out, const Chunk& c) {
        out << "<TSObjectStreamChunk><Next>" << static_cast<const void*>(c.Next) << "</Next><Buffer>"
            << static_cast<const void*>(c.Buffer) << "</Buffer><Size>" << c.Size << "</Size><RefCount>" << c.RefCount
            << "</RefCount><Id>" << c.Id << "</Id></TSObjectStreamChunk>";
        return out;
    }
    static std::ostream& dumpShared(std::ostream& out, const Shared& s) {
        out << "<TSObjectStreamShared>";
        if (s.Head != nullptr) {
            out << "<Head>";
            dumpChunk(out, *s.Head);
            out << "</Head>";
        }
        if (s.In != nullptr && s.In != s.Head) {
            out << "<In>";
            dumpChunk(out, *s.In);
            out << "</In>";
        }
        out << "<NextIn>" << static_cast<const void*>(s.NextIn) << "</NextIn><InLimit>"
            << static_cast<const void*>(s.InLimit) << "</InLimit><RefCount>" << s.RefCount << "</RefCount><EOQRefCount>"
            << s.EOQRefCount << "</EOQRefCount><NextChunkId>" << s.NextChunkId << "</NextChunkId></TSObjectStreamShared>";
        return out;
    }

    Chunk* Out = nullptr;
    T* NextOut = nullptr;
    T* OutLimit = nullptr;
    Shared* Sd;
    MarkMap* MarkTable = nullptr;
    std::uint64_t ChunkSize;
    std::uint64_t NextMarkNumber = 0;
    std::uint64_t Marks = 0;

private:
    // The end of the readable elements of a chunk: the write position in the
    // tail, the end of storage before it.
    T* limitOf(const Chunk* c) const { return c == Sd->In ? Sd->NextIn : c->Buffer + c->Size; }

    // The chunk this stream reads next: a stream that has not started yet
    // reads from the head, and holds every chunk from there.
    Chunk* positionChunk() const { return Out != nullptr ? Out : Sd->Head; }

    // Drops this stream's hold on its queue and its marks.
    void releaseQueue() {
        // Marks first: they point into the queue's chunks.
        if (MarkTable != nullptr) {
            for (auto& entry : *MarkTable)
                delete entry.second;
            delete MarkTable;
            MarkTable = nullptr;
        }
        if (Sd == nullptr)
            return;
        if (--Sd->RefCount == 0) {
            for (Chunk* list : {Sd->Head, Sd->Spare}) {
                for (Chunk* c = list; c != nullptr;) {
                    Chunk* next = c->Next;
                    delete c;
                    c = next;
                }
            }
            delete Sd;
        } else {
            for (Chunk* c = positionChunk(); c != nullptr; c = c->Next)
                --c->RefCount;
            freeConsumedChunks();
        }
        Sd = nullptr;
        Out = nullptr;
        NextOut = OutLimit = nullptr;
    }
};

template <class T>
std::ostream& operator<<(std::ostream& out, const TSObjectStream<T>& stream) {
    return stream.Dump(out);
}
