// Callback "objects": a plain C function already is the object, so making
// one gives the function back and destroying one does nothing. Programs
// written against interfaces that wrap their callbacks keep working.
#include "tessaron.h"

extern "C" {

TSYieldFunction TSCreateYieldFunction(TSYieldFunction function) { return function; }
void TSDestroyYieldFunction(TSYieldFunction) {}
TSMessageHandler TSCreateMessageHandler(TSMessageHandler handler) { return handler; }
void TSDestroyMessageHandler(TSMessageHandler) {}
TSAlertFunction TSCreateAlertFunction(TSAlertFunction function) { return function; }
TSRequestFunction TSCreateRequestFunction(TSRequestFunction function) { return function; }
TSConfirmFunction TSCreateConfirmFunction(TSConfirmFunction function) { return function; }
TSRequestArgvFunction TSCreateRequestArgvFunction(TSRequestArgvFunction function) { return function; }
TSInteractFunction TSCreateInteractFunction(TSInteractFunction function) { return function; }

}  // extern "C"
