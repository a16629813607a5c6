// Small helpers the master's files share.
#ifndef MASTER_MASTER_UTIL_H
#define MASTER_MASTER_UTIL_H

#include "vdapi/base/vd_string.h"

// This machine's name: the configuration's official host name.
string localHost();
// The text of catalogue message (set, number) with its default, without
// the log header.
string masterMessage(int set, int number, const char* dflt);
// The restart timer's period for `perHour` restarts an hour, in ms:
// 3600000 / perHour, 32767 for 0.
int restartIntervalFor(int perHour);
// The scheduler type RequestSchedType tells a peer of protocol `version`:
// `type` (0 gang, 1 backfill, 2 API), except that a peer of version 89 or
// below reads a backfill cluster whose second scheduling value is not 1
// as 101.
int schedTypeForPeer(int type, int second, int version);
// `path` quoted as one shell word.
string shellQuote(const string& word);

#endif
