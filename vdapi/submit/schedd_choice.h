// Which queue daemons a submission from this machine tries, in order:
// this machine's own when its machine stanza says schedd_host = true,
// otherwise those the local master names (GetScheddList), in the order of
// its answer, which it rotates from one request to the next.
#ifndef VDAPI_SUBMIT_SCHEDD_CHOICE_H
#define VDAPI_SUBMIT_SCHEDD_CHOICE_H

#include <string>
#include <vector>

class VdError;

namespace vd {

// Fills `hosts`. 0 with at least one host; -1 with *err set otherwise.
int scheddCandidates(std::vector<std::string>* hosts, VdError** err);

// The master's list: GetScheddList (15) to the master on `host`:`port`.
// 0 with the hosts appended (possibly none); -1 with *err set.
int askMasterForSchedds(const char* host, int port, std::vector<std::string>* hosts, VdError** err);

}  // namespace vd

#endif
