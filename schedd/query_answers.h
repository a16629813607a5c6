// The answers to the job query (31) and to the central manager's
// SendAllJobs (25): the jobs are chosen under a share of the job tree's
// lock with a reference each, then each is encoded into memory under a
// share of its job lock and of each of its steps' locks, and only after
// those are released do its bytes go to the socket. A client that reads
// slowly or stops therefore never holds a job or step lock, and the first
// write that fails ends the answer.
#ifndef SCHEDD_QUERY_ANSWERS_H
#define SCHEDD_QUERY_ANSWERS_H

#include <vector>

#include "vdapi/model/query_filter.h"
#include "vdapi/model/route_scope.h"

class QueryParms;
class ScheddJob;
class VdStream;

namespace vd {
struct PeerIdentity;
}

// What travels of each job in a query answer: the steps the request chose
// (through the query's flags as they stand and its step-identifier set),
// the fields it asked for, and the private fields only for the job's owner
// or an administrator.
class QueryAnswerScope : public vd::RouteScope {
 public:
  QueryAnswerScope(QueryParms& parms, const vd::StepIdSet& stepIds, int version)
      : parms_(parms), step_ids_(stepIds), version_(version) {}
  int peerVersion() const override { return version_; }
  int enableRoute(Element* child) override;
  const Vector<int>* specificationVector() const override;
  bool requesterPrivileged() const override { return privileged_; }
  // The job's command file text, which this daemon keeps in its spool
  // rather than in the job: read from there when it travels (the private
  // field's test has passed by then).
  Element* shownValue(Context& self, VD_Specification spec) override;
  // Set for each job before it is encoded.
  void setRequesterPrivileged(bool privileged) { privileged_ = privileged; }
  // Whether the requester may see the private fields of a job of `owner`:
  // schedd_answers::privilegedFor the verified `peer`, except for a query
  // of another cluster that a daemon of this cluster relays (the record
  // carries its route): that one is judged for the record's user, the
  // mapped local user, who must be the owner or named in VANDL_ADMIN.
  bool privilegedFor(const vd::PeerIdentity* peer, const string& owner) const;

 private:
  QueryParms& parms_;
  const vd::StepIdSet& step_ids_;
  int version_;
  bool privileged_ = false;
};

// The central manager's view of every job (SendAllJobs): every step, the
// daemon's own fields for the negotiator, never private ones.
class AllJobsScope : public vd::RouteScope {
 public:
  explicit AllJobsScope(int version) : version_(version) {}
  int peerVersion() const override { return version_; }

 private:
  int version_;
};

namespace schedd_answers {

// True when the verified `peer` may see the private fields of a job owned
// by `owner`: the owner itself, or an administrator.
bool privilegedFor(const vd::PeerIdentity* peer, const string& owner);

// Sends `jobs` (each with a reference, released here whatever happens) on
// `stream` under `routeWord`, each encoded under `scope`. With
// `privacy` set, the scope's privilege is set for each job's owner first.
// The number of jobs written; -1 when a write failed (the rest were only
// released).
int sendJobs(VdStream& stream, std::vector<ScheddJob*>& jobs, int routeWord, vd::RouteScope& scope,
             QueryAnswerScope* privacy, const char* fn);

}  // namespace schedd_answers

#endif
