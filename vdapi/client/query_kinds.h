// The query objects, one per kind of object asked for. Each knows its
// command code, the selections it takes and the form of its answer; the
// rest is VdQuery's.
#ifndef VDAPI_CLIENT_QUERY_KINDS_H
#define VDAPI_CLIENT_QUERY_KINDS_H

#include "vdapi/client/query.h"
#include "vdapi/model/types.h"

// Jobs (31): all, by job or step id, user, class, monitoring host or
// reservation, or the analysis of listed steps in another cluster.
class VdQueryJobs : public VdQuery {
 public:
  VdQueryJobs() : VdQuery(JOBS) {}
  // The answer's level of detail (147: identifiers and owning queue
  // daemons only); unset by default.
  void setDataSelection(int value) { parms().setDataSelection(value); }
  // Asks for attribute `spec` only (with the others added the same way);
  // none added: every attribute.
  void addField(VD_Specification spec) { parms().requestedFields().insert(spec); }
  // Sets the request word (QueryParms::lastWord; its bits are or-ed with
  // those set before). QueryParms::kRequestScheduleResult: each step of the
  // central manager's answer carries its schedule result.
  void setRequestWord(int bits) { parms().setLastWord(parms().lastWord() | bits); }

 protected:
  int command() const override;
  int allowedFlags() const override;
  int objectType() const override { return kTypeJob; }
  int takeRemoteAnswer(ReturnData& answer) override;
};

// Machines (32): all, or those of a host list.
class VdQueryMachines : public VdQuery {
 public:
  VdQueryMachines() : VdQuery(MACHINES) {}
  // 0 every field, 1 the reduced set; unset by default.
  void setMachineFilter(int value) { parms().setMachineFilter(value); }

 protected:
  int command() const override;
  int allowedFlags() const override;
  int objectType() const override { return kTypeMachine; }
  int takeRemoteAnswer(ReturnData& answer) override;
};

// The cluster (18): exactly one object.
class VdQueryCluster : public VdQuery {
 public:
  VdQueryCluster() : VdQuery(CLUSTERS) {}

 protected:
  int command() const override;
  int allowedFlags() const override;
  int objectType() const override { return kTypeCluster; }
  int takeRemoteAnswer(ReturnData& answer) override;
};

// Classes (119): all, or by name. The answer is four lists (names, maximum
// and free slots, constraint bits), made into one VdClass each.
class VdQueryClasses : public VdQuery {
 public:
  VdQueryClasses() : VdQuery(CLASSES) {}

 protected:
  int command() const override;
  int allowedFlags() const override;
  int receive(VdStream& s) override;
  int takeRemoteAnswer(ReturnData& answer) override;
};

// Reservations (168): all, or by user, group, host or id.
class VdQueryReservations : public VdQuery {
 public:
  VdQueryReservations() : VdQuery(RESERVATIONS) {}

 protected:
  int command() const override;
  int allowedFlags() const override;
  int objectType() const override { return kTypeReservation; }
};

// The multicluster description (141), asked of a queue daemon. The
// answer is a count n in its own record, then n descriptions in the next
// (none when the queue daemon's cluster is in no multicluster).
class VdQueryMClusters : public VdQuery {
 public:
  VdQueryMClusters() : VdQuery(MCLUSTERS) {}

  // The answer's second record, up to its end: `count` descriptions
  // appended to `into` (the caller's to free). kQueryOk; kQueryNoAnswer
  // when one did not read, kQueryBadAnswer when one is no VdMCluster;
  // nothing is appended then. The one reader of the form, for this query
  // and for a queue daemon relaying it to another cluster.
  static int receiveDescriptions(VdStream& s, int count, std::vector<Element*>& into);

 protected:
  int command() const override;
  int allowedFlags() const override;
  int receive(VdStream& s) override;
  int objectType() const override { return kTypeMCluster; }
  int takeRemoteAnswer(ReturnData& answer) override;
};

// A step's workload statistics on one machine (172), asked of its
// machine daemon with one step id. The answer is one ZrmStat, whose
// answer() tells 0 found, 2 not running there, 3 not kept; -6 comes back
// as an empty answer.
class VdQueryZrmStat : public VdQuery {
 public:
  VdQueryZrmStat() : VdQuery(WLMSTAT) {}

 protected:
  int command() const override;
  int allowedFlags() const override;
  int receive(VdStream& s) override;
};

// The Sky Loom machine (150): all, or listed base partitions or
// partitions. The answer is a count, then the machine.
class VdQuerySkyloom : public VdQuery {
 public:
  VdQuerySkyloom() : VdQuery(SKYLOOM) {}

 protected:
  int command() const override;
  int allowedFlags() const override;
  int receive(VdStream& s) override;
  int takeRemoteAnswer(ReturnData& answer) override;
};

// A new query object of `kind` (vd_query's kinds), or null for another.
// May throw a VdError* while the process object is made.
VdQuery* makeQuery(int kind);

#endif
