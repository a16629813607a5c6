// The job query (31) the central manager answers from its job table: which
// steps a query selects and how they are shown. The rules:
// docs/central-manager.md ("Job queries").
#ifndef NEGOTIATOR_JOB_QUERY_H
#define NEGOTIATOR_JOB_QUERY_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/vector.h"
#include "vdapi/net/buffer_stream.h"

class Element;
class Job;
class QueryParms;
class VdStream;

namespace cm {

class JobTable;
struct StepEntry;

// What a job query asks, copied out of its QueryParms.
struct JobSelection {
  int flags = 0;
  std::vector<std::string> jobs, steps, users, classes, hosts, reservations;
  explicit JobSelection(QueryParms& q);
  JobSelection() = default;
};

// One job of an answer and the steps of it that go, each with its entry
// (sorted by the step's address, for the encoder's lookups).
struct SelectedJob {
  Job* job = nullptr;
  int number = 0;  // the job's, for the order
  std::vector<std::pair<const Element*, const StepEntry*>> steps;
};

// The jobs and steps `sel` selects, queue daemons in name order and each
// one's jobs by number. Caller holds the model lock (a share will do).
std::vector<SelectedJob> selectJobs(JobTable& table, const JobSelection& sel);

// An answer encoded into memory: pieces of a few MiB, to be written one
// after the other as one record.
struct JobAnswer {
  std::vector<std::unique_ptr<VdBufferStream>> pieces;
  int jobs = 0;
  int steps = 0;
  bool complete = true;  // false: a job did not encode
};

// Encodes the jobs `sel` selects as this daemon shows them, with only the
// attributes `wanted` lists (null: all) and the keys, for a peer of
// `peer_version`. Caller holds the model lock (a share will do).
JobAnswer encodeJobAnswer(const JobSelection& sel, const Vector<int>* wanted, int peer_version);
// Writes `a` and the ending integer as one record on `s`; false when the
// peer went away.
bool writeJobAnswer(VdStream& s, JobAnswer& a);

// The state and flag word a listing shows of a step: Idle with its start
// date ahead is Deferred, Idle waiting on a dependency or a Down queue
// daemon is Not Queued; the flags carry this daemon's own reason bits.
int shownState(const StepEntry& e, long long now);
unsigned shownFlags(const StepEntry& e);

}  // namespace cm

#endif
