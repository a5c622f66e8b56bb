/*
 * Turns a null-terminated UTF-8 text into a newly allocated block of 16- or 32-bit units. The text
 * is first decoded into a string object, which gives the exact byte size of the wanted form; a
 * block of that size is then filled, and the unit count is derived from it. An empty text takes
 * its own short path without decoding.
 */
#include "TSTextForms.h"

#include <cstring>

#include "TSMemoryHooks.h"
#include "TSUTF8String.h"

namespace {

constexpr std::uint32_t kByteOrderMark = 0xFEFF;

void* emptyText(TSTextForm form, std::int64_t* units) {
    if (form == TSTextForm::UTF32) {
        auto* block = static_cast<std::uint32_t*>(TSHookMalloc(sizeof(std::uint32_t)));
        if (block != nullptr) {
            *block = kByteOrderMark;
            *units = 1;
        }
        return block;
    }
    // One unit is reserved even for UCS-2, where the count is 0, so an empty text is still told
    // apart from a failure, which is null.
    auto* block = static_cast<std::uint16_t*>(TSHookMalloc(sizeof(std::uint16_t)));
    if (block != nullptr) {
        *block = form == TSTextForm::UTF16 ? kByteOrderMark : 0;
        *units = form == TSTextForm::UTF16 ? 1 : 0;
    }
    return block;
}

}  // namespace

void* TSCopyTextInForm(const char* text, TSTextForm form, std::int64_t* units) noexcept {
    if (text == nullptr || units == nullptr)
        return nullptr;
    if (*text == '\0')
        return emptyText(form, units);
    try {
        TSSmartPointer<TSUTF8String> utf8 =
            TSUTF8String::createFromUTF8(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
        // UCS-2 has no surrogate pairs, so a character above U+FFFF has no form in it.
        if (form == TSTextForm::UCS2 && !utf8->isBasicPlane())
            return nullptr;
        const std::uint64_t bytes = form == TSTextForm::UCS2    ? utf8->ucs2ByteSize()
                                    : form == TSTextForm::UTF16 ? utf8->utf16ByteSize()
                                                                : utf8->utf32ByteSize();
        void* block = TSHookMalloc(bytes);
        if (block == nullptr)
            return nullptr;
        try {
            if (form == TSTextForm::UTF32) {
                utf8->convertToUTF32(static_cast<std::uint32_t*>(block), bytes / 4);
                *units = static_cast<std::int64_t>(bytes / 4);
            } else {
                if (form == TSTextForm::UCS2)
                    utf8->convertToUCS2(static_cast<std::uint16_t*>(block), bytes / 2);
                else
                    utf8->convertToUTF16(static_cast<std::uint16_t*>(block), bytes / 2);
                *units = static_cast<std::int64_t>(bytes / 2);
            }
        } catch (...) {
            // The outer handler cannot see the block, so it must be freed here or it would leak.
            TSHookFree(block);
            return nullptr;
        }
        return block;
    } catch (...) {
        // Malformed text or no memory for the decoded string: no copy.
        return nullptr;
    }
}
