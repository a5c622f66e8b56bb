// Drives the line editor's text conversions and its screen model with
// arbitrary bytes: no crash, and the layout invariants hold after every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history.h"
#include "screen.h"
#include "terminal_control.h"
#include "text_convert.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void check_layout(const Term::input_t& v)
{
    require(v.cursor <= v.text.size());
    require(v.floor <= v.cursor);
    require(v.cur.row >= 0 && static_cast<size_t>(v.cur.row) < v.hidden.size());
    require(v.cur.col >= 0 && v.cur.col < v.size.col);
    for (const auto& row : v.hidden)
        require(row.cells.size() == static_cast<size_t>(v.size.col));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const Term::cells_t decoded = Term::utf8_decode(bytes);
    const std::string encoded = Term::utf8_encode(decoded);
    // Decoding is lenient (no check of continuation bytes), but whatever
    // it gives and can be encoded must come back unchanged.
    if (!encoded.empty())
        require(Term::utf8_decode(encoded) == decoded);
    (void)Term::escape_line(decoded);
    (void)Term::cells_to_utf16(decoded);
    (void)Term::history_t::flatten(decoded);
    (void)Term::parse_cursor_reply(bytes.data(), bytes.size());

    if (size < 1)
        return 0;
    Term::input_t v;
    v.size = {8, 1 + data[0] % 12};
    v.reset();
    for (size_t i = 1; i < size; ++i) {
        const uint8_t b = data[i];
        switch (b % 10) {
        case 0: v.cursor_move_left(); break;
        case 1: v.cursor_move_right(); break;
        case 2: v.backspace(); break;
        case 3: v.delete_char(); break;
        case 4: v.home(); break;
        case 5: v.end(); break;
        case 6: v.kill_to_end(); break;
        case 7: v.insert_char(0x6F22); break;  // two columns wide
        case 8: v.insert_blanks(b % 3); break;
        default: v.insert_char(b); break;
        }
        if (!v.hidden.empty())
            check_layout(v);
    }
    return 0;
}
