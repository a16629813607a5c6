/*
 * Completes a typed job or step word: parseProcId supplies this process's host where none was
 * typed, the kind is checked, and the full form is written.
 */
#include "vdapi/client/typed_ids.h"

#include <stdlib.h>

#include "vdapi/base/hosts.h"
#include "vdapi/base/ids.h"
#include "vdapi/client/api_process.h"

bool vd::completeTypedId(const char* typed, int kinds, string* full) {
  if (typed == nullptr) return false;
  ApiProcess* process = ensureApiProcess();
  const char* self = process != nullptr ? process->hostName().c_str() : localFullHostName().c_str();
  PROC_ID id{};
  if (parseProcId(typed, self, formFullHostname, &id) != 1) return false;
  // A negative proc means no step was typed: "h.12" needs kTypedJob, "h.12.0" needs kTypedStep.
  bool ok = id.proc >= 0 ? (kinds & kTypedStep) != 0 : (kinds & kTypedJob) != 0;
  if (ok) {
    *full = id.proc >= 0 ? string::format("%s.%d.%d", id.host, id.cluster, id.proc)
                         : string::format("%s.%d", id.host, id.cluster);
  }
  free(id.host);
  return ok;
}
