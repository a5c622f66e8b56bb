/*
 * Turns decimal text into integers and checks lists of texts for plain digits. ts_parse_int does
 * the C-string work: it skips blanks, finds the end of the digits itself, then hands that exact
 * span to ts_parse_decimal_integer, which works on a counted length and reports a status.
 * ts_parse_decimal is the same call without a stop pointer.
 */
#include "TSDecimalText.h"

#include <climits>

namespace {

bool isBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

int64_t ts_parse_decimal_integer(const char *text, int64_t *count, int64_t lowest, int64_t highest, int *status) {
    int st = 0;
    if (!text || !count || *count < 0) {
        if (status) *status = TSConvertNotANumber;
        return 0;
    }
    const int64_t len = *count;
    bool rangeTest = highest != 0;
    int64_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    int64_t digits = 0;
    while (i < len && isDigit(text[i])) {
        int64_t dgt = text[i] - '0';
        int64_t next;
        // Digits are added away from zero in the sign's direction, because INT64_MIN has no
        // positive counterpart to negate.
        bool overflow = __builtin_mul_overflow(value, int64_t(10), &next) ||
                        (negative ? __builtin_sub_overflow(next, dgt, &next) : __builtin_add_overflow(next, dgt, &next));
        // Value keeps the last prefix that fitted: with a range of 0 to 100, "123" returns 12 with
        // count 2 and status 7.
        if (overflow || (rangeTest && (next < lowest || next > highest))) {
            st = TSConvertOverflow;
            break;
        }
        value = next;
        ++digits;
        ++i;
    }
    // An overflow on the very first digit keeps its own status instead of becoming "not a number".
    if (digits == 0 && st == 0) {
        st = TSConvertNotANumber;
        *count = 0;
    } else if (i < len) {
        *count = i;
    }
    if (status) *status = st;
    return value;
}

extern "C" int ts_all_decimal_strings(int n, const char* const* texts, int fallback)
{
    if (n <= 0) return 1;
    if (texts == nullptr) return fallback;
    // The first text that fails decides: "1x" before a null gives 0, a null before "1x" gives the
    // fallback.
    for (int i = 0; i < n; ++i) {
        const char* t = texts[i];
        if (t == nullptr || *t == '\0') return fallback;
        for (; *t != '\0'; ++t)
            if (*t < '0' || *t > '9') return 0;
    }
    return 1;
}

extern "C" long ts_parse_int(const char* text, const char** stop)
{
    if (stop != nullptr) *stop = text;
    if (text == nullptr) return 0;
    const char* p = text;
    while (isBlank(*p)) ++p;
    const char* digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
    const char* end = digits;
    while (isDigit(*end)) ++end;
    if (end == digits) return 0;
    std::int64_t count = end - p;
    int status = 0;
    std::int64_t value = ts_parse_decimal_integer(p, &count, LONG_MIN, LONG_MAX, &status);
    // On overflow the parser returns only a prefix, so the limit replaces it; end was found
    // separately and already lies past all the digits.
    if (status == TSConvertOverflow) value = *p == '-' ? LONG_MIN : LONG_MAX;
    if (stop != nullptr) *stop = end;
    return long(value);
}

extern "C" long ts_parse_decimal(const char* text) { return ts_parse_int(text, nullptr); }

