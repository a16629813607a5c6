// Host-name forms. Machines are known by their full names, lower case, no
// trailing dot ("node1.example.com"); users type short names, and listings
// shorten names to fit their columns.
//
// The local domain is found once per process (the first call that needs it
// may ask the resolver for this host's own name); after that only
// formFullHostname asks the resolver, once per name and process;
// everything else is text work. All
// functions are thread-safe.
#ifndef VDAPI_BASE_HOSTS_H
#define VDAPI_BASE_HOSTS_H

#include "vdapi/base/vd_string.h"

// Copies the local domain ("example.com", "" when none is known) into
// `buffer` of `size` bytes, cut to fit and terminated. The domain is the
// part after the first dot of this host's name, or of its canonical name
// from the resolver when the host name has no dot; it is looked up on the
// first call and kept. Returns the domain's full length (as snprintf), or
// -1 when `buffer` is null or `size` below 1.
int getDomain(char* buffer, int size);

// Brings a typed host name to the machine form without asking the
// resolver: lower case, trailing dots removed, and a name without a dot
// completed with "." and the local domain (when one is known). An empty
// name stays empty. Returns `name`.
string& adjustHostName(string& name);

// As adjustHostName, but a name without a dot is first looked up: the
// resolver's canonical name is taken when it has a dot. May block on the
// resolver, once per name in a process: the answer is remembered (for the
// first 1,024 names) for the process's life. Returns `name`.
string& formFullHostname(string& name);

// Shortens a host name in place. flag 1: cut at the first dot. flag 0: cut
// only the local domain (".example.com" of "node1.example.com"); names of
// other domains stay whole. Null is ignored. Returns `name`.
char* trim_domain(char* name, int flag);

// Shortens a step id "host.domain.job.step" in place to "host.job.step":
// the host part (everything before the last two parts) loses all after its
// first dot. A text without two numeric last parts is left alone. Returns
// `id` (null stays null).
char* chop_domain(char* id);

namespace vd {

// The pure rules behind the functions above, with the local domain given.
string& completeHostName(string& name, const char* domain);
char* trimDomain(char* name, int flag, const char* domain);

// This host's full name (gethostname, then formFullHostname); kept after
// the first call.
const string& localFullHostName();

}  // namespace vd

#endif
