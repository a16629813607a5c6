/*
 * Works out which queue daemons a query should go to. CreateScheddRecords either copies the given
 * hosts or asks the central manager for the jobs, copies ids and owners out of the answer, and
 * then sorts the typed ids under their owner. getActiveScheddList asks for the machines instead
 * and collects names. Both end the run through centralManagerFailed when the fetch itself fails.
 */
#include "commands/vdq/owner_lookup.h"

#include <algorithm>

#include "commands/support/fatal_messages.h"
#include "commands/vdq/records.h"
#include "commands/vdq/vdq_main.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/vd_machine.h"

namespace {

// Must not return: getActiveScheddList has no path after it, and CreateScheddRecords would go on
// with a null answer. The host stays empty in the message when there is no ApiProcess.
[[noreturn]] void centralManagerFailed() {
  std::string host;
  if (ApiProcess::theApiProcess) host = ApiProcess::theApiProcess->lastCentralManager().c_str();
  dprintfx(0x83, 15, 112, "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Vandl_negotiator", host.c_str());
  vdq_exit(1);
}

void addOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// The reference points into the vector, so it holds only until the next record is added; callers
// use it at once.
SCHEDD_RECORD& recordOf(std::vector<SCHEDD_RECORD>& records, const std::string& host) {
  for (SCHEDD_RECORD& r : records) {
    if (r.schedd_host == host) return r;
  }
  records.push_back(SCHEDD_RECORD{host, {}, {}});
  return records.back();
}

}  // namespace

std::vector<SCHEDD_RECORD> CreateScheddRecords(char** job_ids, char** step_ids, const std::vector<std::string>& hosts) {
  std::vector<SCHEDD_RECORD> records;
  if (job_ids == nullptr && step_ids == nullptr) {
    if (hosts.empty()) {
      records.push_back(SCHEDD_RECORD{OfficialHostname.c_str(), {}, {}});
    } else {
      for (const std::string& h : hosts) records.push_back(SCHEDD_RECORD{h, {}, {}});
    }
    return records;
  }
  std::vector<std::string> ids, owners;
  {
    VdQueryJobs query;
    query.setDataSelection(147);
    if (job_ids) query.setRequest(2, job_ids, 0, 0);
    if (step_ids) query.setRequest(4, step_ids, 0, 0);
    int count = 0, status = 0;
    Element* obj = query.getObjs(2, nullptr, &count, &status);
    // Status -6 is let through as an empty answer: no owner is then found and the result has no
    // records.
    if (obj == nullptr && status < 0 && status != -6) centralManagerFailed();
    for (Element* e = obj; e != nullptr; e = query.nextObj()) {
      Job* job = dynamic_cast<Job*>(e);
      if (job == nullptr) continue;
      ids.push_back(job->id().c_str());
      owners.push_back(job->holderHost().c_str());
    }
  }
  auto ownerOf = [&](const std::string& jobId) -> const std::string* {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == jobId) return &owners[i];
    }
    return nullptr;
  };
  for (char** p = job_ids; p && *p; ++p) {
    if (const std::string* host = ownerOf(*p)) addOnce(recordOf(records, *host).job_ids, *p);
  }
  for (char** p = step_ids; p && *p; ++p) {
    std::string step = *p;
    // The job id is the step id up to its last dot: "host.12.0" is looked up as "host.12". An id
    // without a dot is dropped.
    size_t dot = step.rfind('.');
    if (dot == std::string::npos) continue;
    if (const std::string* host = ownerOf(step.substr(0, dot))) addOnce(recordOf(records, *host).step_ids, step);
  }
  return records;
}

int getActiveScheddList(std::vector<std::string>& names) {
  VdQueryMachines query;
  if (query.setRequest(1, nullptr, 0, 0) < 0) {
    if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, "VdQueryMachines::setRequest() failed. error code = %d\n", -1);
    InternalErrors();
  }
  int count = 0, status = 0;
  std::string cm = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->centralManager().c_str() : "";
  Element* obj = query.getObjs(2, cm.empty() ? nullptr : cm.c_str(), &count, &status);
  if (obj == nullptr) {
    if (status == -6) return -1;
    if (status >= 0) return 0;
    centralManagerFailed();
  }
  int seen = 0;
  // Skipped machines still count as seen, since continue runs the increment too.
  for (Element* e = obj; e != nullptr && seen < count; e = query.nextObj(), ++seen) {
    VdMachine* m = dynamic_cast<VdMachine*>(e);
    if (m == nullptr || m->scheddState() == 7) continue;
    names.push_back(m->name().c_str());
  }
  query.freeObjs();
  return static_cast<int>(names.size());
}
