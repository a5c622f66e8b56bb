// What the library tells about itself beyond TSGetVersionNumbers and
// TSCompilerID: the compiler text in every form, 64-bit version numbers and
// the encoding-flags routine.
#include <cstring>

#include "TSEnvironment.h"
#include "TSMemoryHooks.h"
#include "TSTextCodec.h"
#include "TSTextForms.h"
#include "tessaron.h"

namespace {

template <class Unit>
int compilerIdInForm(const Unit** text, int* length, TSTextForm form) {
    // Checked before the copy is made, since without both outputs the caller could not receive or
    // release it.
    if (text == nullptr || length == nullptr)
        return 0;
    // The length is given in units of the chosen form, not in bytes.
    std::int64_t units = 0;
    void* copy = TSCopyTextInForm(TSCompilerID(nullptr), form, &units);
    if (copy == nullptr)
        return 0;
    *text = static_cast<const Unit*>(copy);
    *length = static_cast<int>(units);
    return 1;
}

}  // namespace

extern "C" {

// The environment is ignored, so null is accepted. On a 0 return neither output has been written.
int TSCompilerIDUTF8(TSENV, const unsigned char** text, int* length) {
    if (text == nullptr || length == nullptr)
        return 0;
    const char* id = TSCompilerID(nullptr);
    std::size_t bytes = std::strlen(id);
    auto* copy = static_cast<unsigned char*>(TSHookMalloc(bytes + 1));
    if (copy == nullptr)
        return 0;
    // The terminator is copied but not counted: a three-byte text takes a four-byte block and
    // reports length 3.
    std::memcpy(copy, id, bytes + 1);
    *text = copy;
    *length = static_cast<int>(bytes);
    return 1;
}

int TSCompilerIDUCS2(TSENV, const unsigned short** text, int* length) {
    return compilerIdInForm(text, length, TSTextForm::UCS2);
}

int TSCompilerIDUTF16(TSENV, const unsigned short** text, int* length) {
    return compilerIdInForm(text, length, TSTextForm::UTF16);
}

int TSCompilerIDUTF32(TSENV, const unsigned int** text, int* length) {
    return compilerIdInForm(text, length, TSTextForm::UTF32);
}

// The text was handed out as const, so the cast is needed to free it. It goes to the hook
// allocator that TSCompilerIDUTF8 took it from, not to the environment's own.
void TSReleaseCompilerIDUTF8(TSENV, const unsigned char* text) { TSHookFree(const_cast<unsigned char*>(text)); }

void TSReleaseCompilerIDUCS2(TSENV, const unsigned short* text) { TSHookFree(const_cast<unsigned short*>(text)); }

void TSReleaseCompilerIDUTF16(TSENV, const unsigned short* text) { TSHookFree(const_cast<unsigned short*>(text)); }

void TSReleaseCompilerIDUTF32(TSENV, const unsigned int* text) { TSHookFree(const_cast<unsigned int*>(text)); }

// Either output may be null and is then skipped. Without an environment the requested ones become
// -1, so a caller asking only for the revision still gets a definite answer.
void TSGetVersionNumbers64(TSENV environment, int64_t* interfaceNumber, int64_t* revision) {
    const bool known = environment != nullptr;
    if (interfaceNumber != nullptr)
        *interfaceNumber = known ? static_cast<int64_t>(environment->interfaceNumber) : -1;
    if (revision != nullptr)
        *revision = known ? static_cast<int64_t>(environment->revision) : -1;
}

// Hands back the routine's address without calling it; the caller runs the conversion through the
// pointer.
TSEncodingFlagsConverter TSEncodingFlagsFunction(void) { return TSTextEncodingFlagsToSet; }

}  // extern "C"
