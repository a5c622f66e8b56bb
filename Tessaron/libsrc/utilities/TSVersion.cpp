/*
 * Prints a version as three numbers joined by dots, and supplies two fixed versions as
 * function-local statics, whose references outlive the call.
 */
#include "TSVersion.h"

std::ostream& operator<<(std::ostream& out, const TSVersion& version) {
    return out << version.majorNumber() << '.' << version.minorNumber() << '.'
               << version.revisionNumber();
}

const TSVersion& TSIntraProcessVersion() {
    static const TSVersion version(1, 0, 0);
    return version;
}

const TSVersion& TSTCPIPVersion() {
    static const TSVersion version(3, 0, 0);
    return version;
}
