#pragma once
// The connection handshake and the options line both ends exchange in it.

#include <string>

#include "TSFeatureRecord.h"
#include "TSLink.h"

class ts_environment;

// Runs the text exchange on the link's activated stream into *record (level,
// features, sets, numerics identifier); the link keeps the peer's
// environment id, its dictionaries and whether it takes six-digit escapes.
// 0, or 9 for a short write, a wrong banner, an early end or a bad line, 44
// without the option table.
int ts_handshake(TSLINK link, TSFeatureRecord* record);
// Reads an options line into *record, restricted to what this environment
// shares with the peer. A "Tessaron N" word sets the level only downwards
// unless levelMayRise. 0, or 9 when the line cannot be read.
int ts_parse_feature_line(ts_environment* environment, const char* line, TSFeatureRecord* record,
                          bool levelMayRise);
// The options line that describes an agreed record.
std::string ts_link_feature_text(const TSFeatureRecord& record);
