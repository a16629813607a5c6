// Job and step ids as the request calls take them from a command line:
// the central manager looks ids up as they are written, so each word is
// completed before it is sent, the way a listing writes it.
#ifndef VDAPI_CLIENT_TYPED_IDS_H
#define VDAPI_CLIENT_TYPED_IDS_H

#include "vdapi/base/vd_string.h"

namespace vd {

// Which ids a request takes.
enum TypedIdKinds {
  kTypedStep = 0x1,  // "[host.]job.step"
  kTypedJob = 0x2,   // "[host.]job"
};

// Completes `typed` ("[host.]job[.step]") into *full as ConvertToProcId
// reads it: a typed host is completed with formFullHostname, a missing one
// is this process's machine (ApiProcess::hostName, which on a test
// cluster is not the host's own name). false, *full untouched, for a word
// that is no id of the `kinds` (TypedIdKinds) asked for.
bool completeTypedId(const char* typed, int kinds, string* full);

}  // namespace vd

#endif
