// Layout of the edit line on rows of a fixed width, without a terminal.
#include <gtest/gtest.h>

#include "screen.h"
#include "terminal_control.h"

namespace screen_test {
using namespace Term;

namespace {

input_t view_of_width(int cols)
{
    input_t v;
    // Rows come first, then columns, the same order as in coord. Eight rows are more than these
    // tests fill.
    v.size = {8, cols};
    v.reset();
    return v;
}

std::string row_text(const input_t& v, size_t r)
{
    std::string s;
    // A wide character appears as # for its first cell and + for its second, so the string has one
    // character per column.
    for (uint32_t c : v.hidden.at(r).cells)
        s += c == wide_pad ? '+' : c < 128 ? static_cast<char>(c) : '#';
    return s;
}

}  // namespace

TEST(Screen, TypingIntoTheLastColumnOpensTheNextRow)
{
    input_t v = view_of_width(5);
    bool moved = false;
    // Only the result of the last insertion remains in moved: it is the e in the fifth column that
    // sends the cursor on to row 1.
    for (char c : std::string("abcde"))
        moved = v.insert_char(static_cast<uint32_t>(c));
    EXPECT_TRUE(moved);
    EXPECT_EQ(v.cur, coord(1, 0));
    ASSERT_EQ(v.hidden.size(), 2u);
    EXPECT_TRUE(v.hidden[0].flags & row_continues);
    EXPECT_TRUE(v.hidden[1].flags & row_continued);
}

TEST(Screen, InsertInAFullRowPushesTextOnward)
{
    input_t v = view_of_width(4);
    for (char c : std::string("abcdefgh"))
        v.insert_char(static_cast<uint32_t>(c));
    // The cursor starts at (2, 0) behind eight characters, and seven steps back leave it on b. The
    // nine characters after the insertion then split into 4, 4 and 1.
    for (int i = 0; i < 7; ++i)
        v.cursor_move_left();
    v.insert_char('X');  // before b
    EXPECT_EQ(row_text(v, 0), "aXbc");
    EXPECT_EQ(row_text(v, 1), "defg");
    EXPECT_EQ(row_text(v, 2), "h   ");
    EXPECT_EQ(v.cur, coord(0, 2));
}

TEST(Screen, BackspaceAtARowStartPullsTextBack)
{
    input_t v = view_of_width(4);
    for (char c : std::string("abcdefg"))
        v.insert_char(static_cast<uint32_t>(c));
    for (int i = 0; i < 3; ++i)
        v.cursor_move_left();
    EXPECT_EQ(v.cur, coord(1, 0));
    // The cursor is on e, so d at the end of the row above is deleted. Then e moves up into its
    // place and the cursor ends on it at (0, 3).
    v.backspace();
    EXPECT_EQ(row_text(v, 0), "abce");
    EXPECT_EQ(row_text(v, 1), "fg  ");
    EXPECT_EQ(v.cur, coord(0, 3));
}

TEST(Screen, WideCharacterNeverStraddlesARowEnd)
{
    input_t v = view_of_width(5);
    for (uint32_t c : {uint32_t('a'), uint32_t('b'), uint32_t('c'), uint32_t('d'), uint32_t(0x6F22)})
        v.insert_char(c);
    // One column is left after d, but the character needs two. That column stays blank and the
    // character starts the next row; moving left later skips the blank and lands on d.
    EXPECT_EQ(row_text(v, 0), "abcd ");
    EXPECT_EQ(row_text(v, 1), "#+   ");
    EXPECT_EQ(v.cur, coord(1, 2));
    v.cursor_move_left();
    EXPECT_EQ(v.cur, coord(1, 0));
    v.cursor_move_left();
    EXPECT_EQ(v.cur, coord(0, 3));
}

TEST(Screen, RightArrowAtTheEndOfAnEmptyLineStays)
{
    input_t v = view_of_width(10);
    EXPECT_FALSE(v.cursor_move_right());
    EXPECT_EQ(v.cur, coord(0, 0));
    EXPECT_EQ(v.cursor, 0u);
}

TEST(Screen, BlanksBecomeAnIndentTheCursorCannotEnter)
{
    input_t v = view_of_width(10);
    v.insert_blanks(3);
    v.insert_char('x');
    v.home();
    // Home stops behind the three blanks, and a backspace there removes nothing.
    EXPECT_EQ(v.cur, coord(0, 3));
    v.backspace();
    EXPECT_EQ(row_text(v, 0), "   x      ");
}

TEST(Screen, CursorReplyParsing)
{
    // The terminal counts from 1 and coord from 0, so 12;40 becomes (11, 39). A missing number,
    // ESC or final R, or a number too large for an int, gives (-1, -1).
    struct {
        std::string reply;
        coord want;
    } cases[] = {
        {"\x1b[12;40R", {11, 39}},
        {"\x1b[1;1R", {0, 0}},
        {"\x1b[;40R", {-1, -1}},
        {"\x1b[12;R", {-1, -1}},
        {"\x1b[12;40", {-1, -1}},
        {"[12;40R", {-1, -1}},
        {"\x1b[12R", {-1, -1}},
        {"\x1b[99999999999;1R", {-1, -1}},
        {"", {-1, -1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_cursor_reply(c.reply.data(), c.reply.size()), c.want) << c.reply.substr(1);
}
}  // namespace screen_test
