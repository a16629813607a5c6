// The accounting merge's connection (AcctMrgCommand::connector): a plain
// client connection to a daemon, handed over as a stream that owns its
// socket. ApiProcess::create installs it unless the program set one.
#ifndef VDAPI_CLIENT_HISTORY_CONNECTOR_H
#define VDAPI_CLIENT_HISTORY_CONNECTOR_H

#include "vdapi/base/vd_string.h"

class VdStream;

namespace vd {

// Connects to `daemon` (vd::ApiDaemon) on `host`, proves both ends and
// sends the header of `command`, leaving the record open for the body.
// A stream the caller deletes (that closes the connection), or null.
VdStream* openHistoryStream(int daemon, const string& host, int command);

// Makes openHistoryStream AcctMrgCommand's connector when it has none.
void installHistoryConnector();

}  // namespace vd

#endif
