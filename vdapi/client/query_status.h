// The status words of the query calls (vd_get_objs' status, getObjs) and
// the results of the request calls. -6 always means that the daemon
// answered with nothing; every other negative status means that no usable
// answer came back.
#ifndef VDAPI_CLIENT_QUERY_STATUS_H
#define VDAPI_CLIENT_QUERY_STATUS_H

namespace vd {

enum QueryStatus : int {
  kQueryOk = 0,
  kQueryRefused = -1,      // a bad request (kind, flags, list, daemon), or the daemon refused it
  kQueryNoConnection = -2, // no connection to the daemon (none configured, unreachable, not proved)
  kQuerySendFailed = -3,   // the request could not be sent
  kQueryNoAnswer = -4,     // the daemon closed or timed out before its answer was complete
  kQueryBadAnswer = -5,    // the answer was not of the kind asked for
  kQueryNothing = -6,      // the answer was empty
  kQueryRemoteFailed = -7, // the request for another cluster failed on the way (see vd_error)
};

// The interface version every request call checks.
constexpr int kApiVersion = 330;

}  // namespace vd

#endif
