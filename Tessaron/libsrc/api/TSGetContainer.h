#pragma once
// TSGetContainer: what reading the text of one atom needs, gathered from a
// link on the stack for one call. Strings, symbols and function heads are
// read through it in every text form; returned texts come from the link
// set's allocator pair (large ones by way of the link's block cache) and end
// with two zero units.

#include <cstdint>

#include "TSAllocatorPair.h"
#include "TSLink.h"
#include "TSLinkErrors.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStringDictionary.h"

struct ts_replacement_table;

// A text read from the link: the block, its length in bytes (terminators
// not counted) and the encoding code it is in.
struct TSAtomText {
    std::uint8_t* data = nullptr;
    std::int64_t bytes = 0;
};

class TSGetContainer : public TSObject {
public:
    explicit TSGetContainer(TSLINK link);
    ~TSGetContainer() override = default;
    TSGetContainer(const TSGetContainer&) = delete;
    TSGetContainer& operator=(const TSGetContainer&) = delete;

    // The current atom's text in `form` (an encoding code). Strings, coded
    // strings, numbers (their text) and symbols (their name) are accepted;
    // rewrite: a real's text in the kernel's exponent form. 0 or an error.
    int readText(int form, int substitute, bool rewriteReal, TSAtomText* out);
    // The current symbol's name in `form`, with the replacement table
    // applied (direction from the peer). 0 or an error (3 for a non-symbol).
    int readSymbol(int form, int substitute, TSAtomText* out);
    // A function's argument count and its head's name in `form`.
    int readFunctionHead(int form, int substitute, std::int64_t* count, TSAtomText* out);
    void release(TSAtomText* text);
    // The text of the open coded token ('Q' or 'O') in `form`, whole: 2 for
    // a count other than 1, a code the dictionary lacks or text the form
    // cannot hold.
    int readCodedWhole(int rawKind, int form, TSAtomText* out) {
        return readCoded(rawKind, form, '?', out, kTSErrorInconsistentData, kTSErrorInconsistentData);
    }

    const TSAllocatorPair* allocator;
    TSBlockCache* blocks;  // the link's: returned texts come from it and go back to it
    TSTokenReader* reader;
    device_kebab* stream;
    TSStreamCursor* cursor;
    ts_replacement_table* replacements;
    TSSmartPointer<TSStringDictionary> symbolDictionary;
    TSSmartPointer<TSStringDictionary> stringDictionary;

private:
    int readCoded(int rawKind, int form, int substitute, TSAtomText* out, int missingCode, int notHeldCode);
    int readPlain(int form, int substitute, TSAtomText* out);
};

// Errors for a text that `form` cannot hold, and for a coded token whose
// code is missing, per kind of reading.
enum TSTextPurpose { kTSReadString, kTSReadSymbol };

// The number of characters of a text in `form` (UTF-16 and UTF-32 without
// their mark); -1 for text that cannot be counted.
std::int64_t ts_count_characters(const std::uint8_t* data, std::int64_t bytes, int form);
// Byte width of a unit of `form`.
int ts_unit_width(int form);
