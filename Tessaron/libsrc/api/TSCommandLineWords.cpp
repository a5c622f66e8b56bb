/*
 * Splits a command line into words and joins words back into one. Finding and splitting share one
 * walk: skipSeparators moves to the next word and scanWord consumes it, so TSFindWords and
 * TSSplitCommandLineOn agree on where words end. Joining runs quoteWord twice per word, first to
 * measure and then to write, so a word is appended whole or not at all. Nothing is kept between
 * calls, and the caller supplies the memory for the results.
 */
#include "TSCommandLineWords.h"

#include <cstring>

#include "tessaron.h"

namespace {

constexpr unsigned char kPilcrow = 0xB6;

bool isDefaultSeparator(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool isSeparator(unsigned char c, const char* separators) {
    if (separators == nullptr)
        return isDefaultSeparator(c);
    // strchr also finds the terminating zero of its string, so without the first test a zero byte
    // would count as a separator.
    return c != '\0' && std::strchr(separators, c) != nullptr;
}

// Walks one word from `at`, writing its characters to `out` when given.
// Gives the position after the word.
const char* scanWord(const char* at, const char* separators, char* out, std::size_t* written) {
    std::size_t n = 0;
    char quote = 0;
    for (; *at != '\0'; ++at) {
        unsigned char c = static_cast<unsigned char>(*at);
        if (quote == 0 && isSeparator(c, separators))
            break;
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = static_cast<char>(c);
            continue;
        }
        // A closing quote ends the quoting but not the word: a'b c'd is the one word ab cd. A
        // quote that is not closed runs to the end of the text.
        if (quote != 0 && c == static_cast<unsigned char>(quote)) {
            quote = 0;
            continue;
        }
        if (quote != '\'' && (c == '\\' || c == kPilcrow) && at[1] != '\0') {
            ++at;
            c = static_cast<unsigned char>(*at);
        }
        if (out != nullptr)
            out[n] = static_cast<char>(c);
        ++n;
    }
    if (written != nullptr)
        *written = n;
    return at;
}

const char* skipSeparators(const char* at, const char* separators) {
    while (*at != '\0' && isSeparator(static_cast<unsigned char>(*at), separators))
        ++at;
    return at;
}

// Characters after which a word needs quoting: our own separators, quotes
// and escapes, and everything a POSIX shell would expand or act on, so a
// joined command line means the same to both.
bool isSpecial(unsigned char c) {
    if (isDefaultSeparator(c) || c == kPilcrow)
        return true;
    return c != '\0' && std::strchr("'\"\\$`!&;|<>()*?[]#~{}", c) != nullptr;
}

// Appends a quoted word into out (when given); gives its length.
std::size_t quoteWord(const char* word, char* out) {
    std::size_t length = std::strlen(word);
    bool special = false, single = false, onlySingleAndBlank = true;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (!isSpecial(c))
            continue;
        special = true;
        if (c == '\'')
            single = true;
        else if (c != ' ')
            onlySingleAndBlank = false;
    }
    std::size_t n = 0;
    auto put = [&](char c) {
        if (out != nullptr)
            out[n] = c;
        ++n;
    };
    if (length == 0) {
        // An empty word must still be a word when split again.
        put('\'');
        put('\'');
    } else if (!special) {
        for (std::size_t i = 0; i < length; ++i)
            put(word[i]);
    } else if (single && onlySingleAndBlank) {
        put('"');
        for (std::size_t i = 0; i < length; ++i)
            put(word[i]);
        put('"');
    } else if (single) {
        for (std::size_t i = 0; i < length; ++i) {
            if (isSpecial(static_cast<unsigned char>(word[i])))
                put('\\');
            put(word[i]);
        }
    } else {
        put('\'');
        for (std::size_t i = 0; i < length; ++i)
            put(word[i]);
        put('\'');
    }
    return n;
}

}  // namespace

// 'ab' becomes ab, and '' becomes an empty text. Quotes further inside are copied unchanged. With
// the result 0 the destination is not touched.
int ts_strip_single_quotes(const char* text, char* destination) {
    if (text == nullptr || destination == nullptr)
        return 0;
    std::size_t length = std::strlen(text);
    if (length < 2 || text[0] != '\'' || text[length - 1] != '\'')
        return 0;
    std::memcpy(destination, text + 1, length - 2);
    destination[length - 2] = '\0';
    return 1;
}

extern "C" {

// Words beyond capacity are counted but not stored, so a call with capacity 0 tells how many
// entries are needed. The lengths cover the source text with its quotes and escapes: in a "b c"
// the second word has length 5.
long TSFindWords(const char* text, const char* separators, const char** starts, long* lengths,
                 long capacity) {
    if (text == nullptr)
        return 0;
    long count = 0;
    for (const char* at = skipSeparators(text, separators); *at != '\0';
         at = skipSeparators(at, separators)) {
        const char* end = scanWord(at, separators, nullptr, nullptr);
        if (count < capacity) {
            if (starts != nullptr)
                starts[count] = at;
            if (lengths != nullptr)
                lengths[count] = end - at;
        }
        ++count;
        at = end;
    }
    return count;
}

long TSSplitCommandLineOn(const char* text, const char* separators, char* buffer, char** vector,
                          long capacity) {
    if (text == nullptr)
        return 0;
    long count = 0;
    char* out = buffer;
    for (const char* at = skipSeparators(text, separators); *at != '\0';
         at = skipSeparators(at, separators)) {
        // A buffer of strlen(text) + 1 bytes is enough, since a word never grows and its
        // terminator takes the place of a separator. The buffer must not be the text itself: that
        // terminator would overwrite the separator the scan reads next.
        const bool kept = count < capacity && buffer != nullptr && vector != nullptr;
        std::size_t written = 0;
        at = scanWord(at, separators, kept ? out : nullptr, &written);
        if (kept) {
            out[written] = '\0';
            vector[count] = out;
            out += written + 1;
        }
        ++count;
    }
    return count;
}

long TSSplitCommandLine(const char* text, char* buffer, char** vector, long capacity) {
    return TSSplitCommandLineOn(text, nullptr, buffer, vector, capacity);
}

long TSSplitWords(const char* text, char* buffer, char** vector, long capacity) {
    return TSSplitCommandLine(text, buffer, vector, capacity);
}

long TSSplitString(const char* text, char* buffer, char** vector, long capacity) {
    return TSSplitCommandLine(text, buffer, vector, capacity);
}

long TSJoinCommandLine(char* buffer, long size, long count, const char* const* words) {
    if (buffer == nullptr || size <= 0 || words == nullptr || count < 0)
        return count > 0 ? count : 0;
    std::size_t used = 0;
    const std::size_t capacity = static_cast<std::size_t>(size);
    buffer[0] = '\0';
    for (long i = 0; i < count; ++i) {
        const char* word = words[i] != nullptr ? words[i] : "";
        std::size_t need = quoteWord(word, nullptr) + (i > 0 ? 1 : 0);
        // The extra 1 is for the terminating zero. With size 6 and the words ab, cd and ef, the
        // first two fill the buffer; ef would need 5 + 3 + 1 = 9 bytes, so the result is 1, the
        // number of words left out.
        if (used + need + 1 > capacity)
            return count - i;
        if (i > 0)
            buffer[used++] = ' ';
        used += quoteWord(word, buffer + used);
        buffer[used] = '\0';
    }
    return 0;
}

long TSJoinWords(char* buffer, long size, long count, const char* const* words) {
    return TSJoinCommandLine(buffer, size, count, words);
}

}  // extern "C"
