/*
 * Rethrows the exception being handled so that typed catch clauses can choose its number.
 */
#include "TSApiFrame.h"

int TSErrorOfCurrentException() noexcept {
    try {
        throw;
    } catch (const TSException& exception) {
        return exception.code();
    } catch (const std::bad_alloc&) {
        return kTSErrorMemory;
    } catch (...) {
        return kTSErrorUnknown;
    }
}
