#pragma once
// The dictionary-coded forms of the string and symbol puts: one 'Q' (string)
// or 'O' (symbol) token carrying the text's 16-bit dictionary number instead
// of the text. The plain puts call them only when the dictionary switch
// allows coded output, which it does not in this build.

#include "TSSmartPointer.h"
#include "TSUTF8String.h"
#include "tessaron.h"

// Called with the link's lock held. 0, or the error number of the first
// step that failed. When the writer cannot take a coded token now, the
// link's own error is given when it holds one; otherwise TSException
// (code 9, "Back out of TSPutStringOptimized" / "Back out of
// TSPutSymbolOptimized_") tells the plain put to write the text itself.
int TSPutStringOptimized(TSLINK link, const TSSmartPointer<TSUTF8String>& text);
int TSPutSymbolOptimized_(TSLINK link, const TSSmartPointer<TSUTF8String>& text);
