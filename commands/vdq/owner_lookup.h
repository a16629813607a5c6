// Which queue daemons to ask with -x: the owners of the listed jobs and
// steps, or every queue daemon that is not down.
#ifndef COMMANDS_VDQ_OWNER_LOOKUP_H
#define COMMANDS_VDQ_OWNER_LOOKUP_H

#include <string>
#include <vector>

// One queue daemon to ask, with the ids (as typed) of jobs it owns.
struct SCHEDD_RECORD {
  std::string schedd_host;
  std::vector<std::string> job_ids;
  std::vector<std::string> step_ids;
};

// With job or step ids: asks the central manager (data selection 147) who
// owns them and groups the ids by owner, in order of first appearance;
// ids it does not know are dropped. A failed fetch ends the run with
// 3861-301 and status 1. Without ids: one record per host of `hosts`
// (this machine when empty).
std::vector<SCHEDD_RECORD> CreateScheddRecords(char** job_ids, char** step_ids, const std::vector<std::string>& hosts);

// Appends the machines whose queue daemon is not down to `names`: their
// number, 0 when the central manager knows none, -1 for an empty answer.
// A failed fetch ends the run with 3861-301 and status 1.
int getActiveScheddList(std::vector<std::string>& names);

#endif
