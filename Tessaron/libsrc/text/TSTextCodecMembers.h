// What the codec frame and its converters share inside the library.
#ifndef TS_TEXT_CODEC_MEMBERS_H
#define TS_TEXT_CODEC_MEMBERS_H

#include "TSTextCodec.h"

// A block of text the codec keeps outside the context: converted text waiting
// for delivery (a reader), or the text an escaped collector gathers together
// with the nested context it then runs (a writer).
struct TSTextHeapBlock {
    int64_t capacity;
    int64_t size;  // bytes held
    int64_t pos;   // bytes already taken
    TSTextCodecContext *nested;
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

TSTextHeapBlock *TSTextHeapBlockCreate(TSTextCodec *codec, int64_t capacity);
void TSTextHeapBlockFree(TSTextCodec *codec, TSTextHeapBlock *block);

// The writer of a user kind for a wire letter ('A'..'F', 'G'); null for none.
TSTextCodecResume TSTextWriterMember(uint8_t userKind, char letter);
// The reader of a letter's header ('A'..'G'), or of a letterless payload (0).
TSTextCodecResume TSTextLetterReader(char letter);
// The collector of escaped text whose byte length is announced in advance.
int TSEscapedTextCollector(TSTextCodecContext *, uint8_t **, uint8_t *, uint8_t **, uint8_t *);

// Frees what the context keeps outside itself (accumulator, block, nested
// context) and clears the references.
void TSTextCodecFreeHeld(TSTextCodecContext *context);
// Gives a lent block back to its owner's release function.
void TSTextCodecFreeLent(TSTextCodecContext *context);
// Drops the context's references to a lent block without releasing it (its
// owner has it back, or it was never this context's).
void TSTextCodecForgetLent(TSTextCodecContext *context);
// Duplicates what `other` keeps outside itself into `context`: 0 or 10.
int TSTextCodecCopyHeld(TSTextCodecContext *context, const TSTextCodecContext *other);

// Answers `code` after a reading failure: frees what is held and installs
// TSTextSkipPayload so that the next call leaves the payload behind.
int TSTextReadFailure(TSTextCodecContext *context, int code);

#endif
