// Job, step and reservation identifiers as users type them and as listings
// show them. A step id is "host.job.step", a job id "host.job", a
// reservation id "host.N.r"; the host is the full name of the queue daemon's
// machine that took the job or reservation.
#ifndef VDAPI_BASE_IDS_H
#define VDAPI_BASE_IDS_H

#include "vdapi/base/vd_string.h"

// One job or step identifier read from a command line. An array of them
// ends with a record whose cluster is 0.
struct PROC_ID {
  int cluster;  // the job number, above 0
  int proc;     // the step number; -1 names the whole job
  char* host;   // malloc text, the full host name
};

// Reads "[host.]job[.step]": the last one or two dot-separated parts are
// numbers (two numbers are job and step, one is the job), the rest is the
// host, completed with formFullHostname (so it may ask the resolver); no
// host means this machine. The job must be above 0 and both numbers must
// fit an int. Returns 1 and fills *id (id->host is a new malloc text the
// caller frees) or 0 for any other text, leaving *id untouched.
int ConvertToProcId(const char* text, PROC_ID* id);

// Completes a reservation id typed as "[host.]rid[.r]" to "host.N.r" in
// place: rid is a number above 0 (leading zeros dropped), the host is
// completed with formFullHostname, this machine when absent. Returns 0, or
// -1 when the text is not of that form (rid is then unchanged).
int formFullRid(string& rid);

// Shortens a reservation id in place to at most `width` characters: first
// the host loses its domain; if that is not enough, the host is cut and its
// last kept character becomes "-", so that ".N.r" stays whole; when not even
// that fits, the text is cut to `width` with a final "-". Texts that fit,
// and a width below 1, are left alone. Returns `id`.
char* trunc_reservation_id(char* id, int width);

namespace vd {

// ConvertToProcId with the host completion given: `defaultHost` stands for
// a missing host and `complete` (may be null) is applied to a typed one.
int parseProcId(const char* text, const char* defaultHost, string& (*complete)(string&), PROC_ID* id);

// formFullRid with the same two hooks.
int completeRid(string& rid, const char* defaultHost, string& (*complete)(string&));

}  // namespace vd

#endif
