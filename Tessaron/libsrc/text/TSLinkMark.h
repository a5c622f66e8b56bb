// TSLinkMark: a saved reading position of a link, to which its token reader
// can seek back. Kind 0 is a position in the base input buffer (when no frame
// is pushed above it); kind 1 a copy of the whole stream cursor. Both keep a
// copy of the reader's state.
#ifndef TS_LINK_MARK_H
#define TS_LINK_MARK_H

#include <cstdint>

#include "TSChunkBuffer.h"
#include "TSObject.h"
#include "TSStreamCursor.h"
#include "TSTokenReader.h"

class TSMemoryPool;

struct TSLinkMark : public TSObject {
public:
    TSLinkMark() { init(this); }
    ~TSLinkMark() override;

    int64_t kind = 0;
    TSChunkBufferPosition position{};
    TSChunkBufferPosition *positionInUse = nullptr;
    int64_t poolToken = 0;
    TSMemoryPool *pool = nullptr;
    TSStreamCursor cursor{};
    TSTokenReader reader{};
    bool captured = false;

    static void init(TSLinkMark *mark);
    // From the library allocator; null when memory runs out.
    static TSLinkMark *create();
    // Built in the bytes of a token of the link's mark pool.
    static TSLinkMark *createFromPool(TSMemoryPool *pool);
    static void destroy(TSLinkMark *mark);
    static void returnToPool(TSLinkMark *mark);
    // Records the reader's position and state: 0, -1 when no position can be
    // made, 8.
    static int capture(TSLinkMark *mark, TSTokenReader *reader, TSStreamCursor *cursor);
    // Gives back what capture took.
    static void release(TSStreamCursor *cursor, TSLinkMark *mark);
};

#endif
