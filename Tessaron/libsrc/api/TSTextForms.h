#pragma once
// Copies of a UTF-8 text in the 16- and 32-bit forms the public interface
// hands out (names, messages, the compiler text): one block from the
// library's allocation hook, not terminated, freed with TSHookFree. UTF-16
// and UTF-32 begin with the mark U+FEFF, which the unit count includes.

#include <cstdint>

enum class TSTextForm { UCS2, UTF16, UTF32 };

// The copy and its units into *units; null (units untouched) when the text is
// null or not valid UTF-8, UCS-2 cannot hold a character, or memory runs out.
// An empty text gives a block of no character: nothing for UCS-2 (one unit
// reserved), the mark alone for UTF-16 and UTF-32.
void* TSCopyTextInForm(const char* text, TSTextForm form, std::int64_t* units) noexcept;
