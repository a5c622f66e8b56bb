/*
 * Checks texts in order for decimal digits: another character gives 0, a null or empty text gives
 * the fallback.
 */
#include "TSTCPText.h"

extern "C" int ts_all_decimal_strings(int n, const char* const* texts, int fallback)
{
    if (n <= 0) return 1;
    if (texts == nullptr) return fallback;
    for (int i = 0; i < n; ++i) {
        const char* t = texts[i];
        if (t == nullptr || *t == '\0') return fallback;
        for (; *t != '\0'; ++t)
            if (*t < '0' || *t > '9') return 0;
    }
    return 1;
}
