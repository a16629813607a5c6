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
#include "vdapi/net/chunk_writer.h"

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
  // QueryParms::kRequestScheduleResult: each selected step that waits
  // carries the reason of its last cycle (VD_StepScheduleResult).
  bool with_schedule_results = false;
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

// What an answer carried.
struct AnswerCounts {
  int jobs = 0;
  int steps = 0;
  bool complete = true;  // false: a job did not encode, or the sink took no more
};

// Encodes the jobs `sel` selects as this daemon shows them, with only the
// attributes `wanted` lists (null: all) and the keys, for a peer of
// `peer_version`, into chunks of a few hundred KiB handed to `sink` as
// each fills. Caller holds the model lock (a share will do).
AnswerCounts encodeJobAnswer(const JobSelection& sel, const Vector<int>* wanted, int peer_version, ChunkSink& sink);

// Answers a job query on `s` as one record: the jobs, encoded under a
// share of the model lock while a writer thread writes the chunks already
// encoded, then the ending integer. A peer that reads slowly or stops
// reading never holds the lock: the lock is released once the answer is
// encoded, and each wait of the writer is bounded by the stream's
// time-out. False when the answer was cut (a job that did not encode, or
// the peer went away; logged): the ending integer is not sent. Caller
// holds no model lock.
bool answerJobQuery(VdStream& s, const JobSelection& sel, const Vector<int>* wanted, int peer_version,
                    AnswerCounts* counts);

// The state and flag word a listing shows of a step: Idle with its start
// date ahead is Deferred, Idle waiting on a dependency or a Down queue
// daemon or asking for a reservation it is not bound to is Not Queued; the
// flags carry this daemon's own reason bits.
int shownState(const StepEntry& e, long long now);
unsigned shownFlags(const StepEntry& e);

}  // namespace cm

#endif
