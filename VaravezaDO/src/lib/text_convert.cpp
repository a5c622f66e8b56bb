/*
 * Converts editor text between byte strings and vectors holding one code point per cell, and turns
 * cells into UTF-16 units, escaped ASCII and column widths. Two decoders differ in strictness:
 * utf8_decode takes a whole string and trusts the lead bytes, while utf8_next checks a single
 * character and can report that more bytes are needed. prompt_to_cells steps through its text with
 * utf8_next and falls back to bytes_to_cells. The functions share no state apart from a locale
 * object that display_width creates once and keeps.
 */
#include "text_convert.h"

#include <clocale>
#include <cwchar>
#include <locale.h>

namespace Term {

// The lead byte and the number of bytes left decide each step; continuation bytes are masked, not
// checked. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
cells_t utf8_decode(std::string_view bytes)
{
    cells_t out;
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i + k])); };
        if (b0 < 0x80) {
            out.push_back(b0);
            i += 1;
        } else if ((b0 & 0xE0) == 0xC0 && i + 1 < n) {
            out.push_back(((b0 & 0x1F) << 6) | (at(1) & 0x3F));
            i += 2;
        } else if ((b0 & 0xF0) == 0xE0 && i + 2 < n) {
            out.push_back(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F));
            i += 3;
        } else if ((b0 & 0xF8) == 0xF0 && i + 3 < n) {
            out.push_back(((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                          (at(3) & 0x3F));
            i += 4;
        } else {
            // Characters already decoded are dropped too, so a caller cannot tell this result from
            // that of empty input.
            return {};
        }
    }
    return out;
}

std::string utf8_encode(const uint32_t* cells, size_t count)
{
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = cells[i] & 0xFFFFFF;
        if (c <= 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c <= 0x7FF) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0xFFFF) {
            // Six bits go into each trailing byte: 0x20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            return {};
        }
    }
    return out;
}

std::string utf8_encode(const cells_t& cells) { return utf8_encode(cells.data(), cells.size()); }

cells_t bytes_to_cells(const char* text)
{
    cells_t out;
    if (text == nullptr)
        return out;
    // The cast keeps byte 0xE9 as 0xE9; where char is signed, it would otherwise widen to
    // 0xFFFFFFE9.
    for (const char* p = text; *p != '\0'; ++p)
        out.push_back(static_cast<unsigned char>(*p));
    return out;
}

int utf8_next(std::string_view bytes, uint32_t& code_point)
{
    if (bytes.empty())
        return 0;
    const unsigned b0 = static_cast<unsigned char>(bytes[0]);
    int need;
    uint32_t cp;
    if (b0 < 0x80) {
        code_point = b0;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
    } else {
        return -1;
    }
    // Bytes are checked in order, so a wrong byte is reported before a missing one: E2 82 returns
    // 0, but E2 28 returns -1 although it is also short.
    for (int k = 1; k < need; ++k) {
        if (static_cast<size_t>(k) >= bytes.size())
            return 0;
        const unsigned b = static_cast<unsigned char>(bytes[k]);
        if ((b & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if ((need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    // Written only on success; with 0 or -1 the caller's value is untouched.
    code_point = cp;
    return need;
}

cells_t prompt_to_cells(const char* text)
{
    if (text == nullptr)
        return {};
    std::string_view bytes(text);
    cells_t out;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        const int used = utf8_next(bytes.substr(i), cp);
        // An unfinished sequence counts as invalid here, since no more bytes will follow. The
        // whole text is redone bytewise, so the two readings never mix in one prompt.
        if (used <= 0)
            return bytes_to_cells(text);
        out.push_back(cp);
        i += static_cast<size_t>(used);
    }
    return out;
}

std::vector<uint32_t> cells_to_utf16(const cells_t& cells)
{
    std::vector<uint32_t> out;
    out.reserve(cells.size());
    for (uint32_t c : cells) {
        if (c > 0xFFFF) {
            // For 0x1F600 the offset is 0xF600: its high bits 0x3D give 0xD83D and its low ten
            // bits 0x200 give 0xDE00.
            out.push_back(0xD800 | ((c - 0x10000) >> 10));
            out.push_back(0xDC00 | ((c - 0x10000) & 0x3FF));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

char hex_digit(unsigned value)
{
    if (value < 10)
        return static_cast<char>('0' + value);
    if (value < 16)
        return static_cast<char>('A' + (value - 10));
    return ' ';
}

std::string escape_line(const cells_t& cells)
{
    std::string out;
    out.reserve(cells.size());
    for (uint32_t c : cells) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c != 0 && c <= 127) {
            out.push_back(static_cast<char>(c));
        } else if (c <= 0xFFFF) {
            // A NUL would end the returned C string early: it is escaped
            // like the characters past ASCII.
            out += "\\:";
            // Always four digits, leading zeros included: 0xE9 becomes \:00E9.
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(hex_digit((c >> shift) & 0xF));
        } else {
            out += "\\|";
            for (int shift = 20; shift >= 0; shift -= 4)
                out.push_back(hex_digit((c >> shift) & 0xF));
        }
    }
    return out;
}

int display_width(uint32_t code_point)
{
    if (code_point < 0x80)
        return 1;
    // wcwidth needs a UTF-8 character type; take it from a locale object of
    // our own so the program's global locale stays as the caller set it.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without that locale every character counts as one column.
    if (utf8 == static_cast<locale_t>(nullptr))
        return 1;
    // uselocale changes the calling thread only, and the previous locale must be put back before
    // returning.
    const locale_t previous = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(code_point));
    uselocale(previous);
    // wcwidth's 0 for combining marks and -1 for unprintable characters both become 1.
    return w == 2 ? 2 : 1;
}

}  // namespace Term
