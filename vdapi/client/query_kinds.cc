/*
 * Defines what differs between the kinds of query: the command code sent, the selection flags
 * accepted and the way an answer becomes objects. A local answer is read from the stream by
 * receive, and the objects made there belong to the query. An answer from another cluster arrives
 * as a whole record; takeRemoteAnswer checks its class and only lists pointers to the objects
 * inside it, so the record must outlive them. makeQuery picks the class for a kind number.
 */
#include "vdapi/client/query_kinds.h"

#include "common/vector.h"
#include "vdapi/client/class_settings.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/zrm_stat.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

// Copies the pointers, not the objects: the list in the answer record stays the owner, so these
// entries must not be freed one by one. The walk starts from a null cursor, and an empty list adds
// nothing.
template <class T>
void borrow(ContextList<T>& list, std::vector<Element*>& into) {
  UiLink<T>* cursor = nullptr;
  for (T* o = list.list().next(cursor); o != nullptr; o = list.list().next(cursor)) into.push_back(o);
}

}  // namespace

int VdQueryJobs::command() const { return vd::kCmdQuery; }
// setRequest refuses a flag outside this set with -1. Job and step ids may be asked for together
// (0x2 | 0x4 = 0x6), but QUERY_GROUP (0x10) is refused here, although reservations take it.
int VdQueryJobs::allowedFlags() const {
  return QUERY_ALL | QUERY_JOBID | QUERY_STEPID | QUERY_USER | QUERY_CLASS | QUERY_HOST | QUERY_RESERVATION_ID |
         QUERY_ANALYSIS;
}

int VdQueryJobs::takeRemoteAnswer(ReturnData& answer) {
  auto* a = dynamic_cast<QJobReturnData*>(&answer);
  // The analysis of steps in another cluster is a text and no jobs.
  if (a == nullptr && (parms().queryFlags() & QUERY_ANALYSIS) != 0) return vd::kQueryOk;
  if (a == nullptr) return vd::kQueryBadAnswer;
  // An analysis request whose answer is a job record after all also gets here, and its jobs are
  // listed as usual.
  borrow(a->jobs(), objects());
  return vd::kQueryOk;
}

int VdQueryMachines::command() const { return vd::kCmdQueryMachines; }
int VdQueryMachines::allowedFlags() const { return QUERY_ALL | QUERY_HOST; }
int VdQueryMachines::takeRemoteAnswer(ReturnData& answer) {
  auto* a = dynamic_cast<QmachineReturnData*>(&answer);
  if (a == nullptr) return vd::kQueryBadAnswer;
  borrow(a->machines(), objects());
  return vd::kQueryOk;
}

int VdQueryCluster::command() const { return vd::kCmdQueryCluster; }
int VdQueryCluster::allowedFlags() const { return QUERY_ALL; }
int VdQueryCluster::takeRemoteAnswer(ReturnData& answer) {
  auto* a = dynamic_cast<QclusterReturnData*>(&answer);
  if (a == nullptr) return vd::kQueryBadAnswer;
  borrow(a->clusters(), objects());
  return vd::kQueryOk;
}

int VdQueryClasses::command() const { return vd::kCmdQueryClasses; }
int VdQueryClasses::allowedFlags() const { return QUERY_ALL | QUERY_CLASS; }
// The four lists are parallel: entry i of each describes the same class, and they must be read in
// the order they are sent. Their lengths are compared before an object is made, so 3 names with 2
// slot figures give kQueryBadAnswer and leave objects() as it was.
int VdQueryClasses::receive(VdStream& s) {
  Vector<string> names(0, 5);
  Vector<int> maxSlots(0, 5);
  Vector<int> freeSlots(0, 5);
  Vector<int> constraints(0, 5);
  if (!s.route(names) || !s.route(maxSlots) || !s.route(freeSlots) || !s.route(constraints)) {
    return vd::kQueryNoAnswer;
  }
  s.skiprecord();
  int n = names.size();
  if (maxSlots.size() != n || freeSlots.size() != n || constraints.size() != n) return vd::kQueryBadAnswer;
  for (int i = 0; i < n; ++i) {
    auto* c = new VdClass();
    c->name() = names[i];
    c->setMaxSlots(maxSlots[i]);
    c->setFreeSlots(freeSlots[i]);
    c->setConstraints(constraints[i]);
    // The central manager knows the figures; the settings are this
    // cluster's configuration's.
    vd::applyClassSettings(*c);
    objects().push_back(c);
  }
  return vd::kQueryOk;
}
int VdQueryClasses::takeRemoteAnswer(ReturnData& answer) {
  auto* a = dynamic_cast<QclassReturnData*>(&answer);
  if (a == nullptr) return vd::kQueryBadAnswer;
  // The other cluster sends its class stanzas and its central manager's
  // four lists apart: each class takes its slot figures by name, and a
  // class the lists name without a stanza still comes back.
  int n = a->names().size();
  if (a->maxSlots().size() != n || a->freeSlots().size() != n || a->constraints().size() != n) {
    return vd::kQueryBadAnswer;
  }
  // With stanzas A and C and the names A and B, A gets its figures, B is made and added to the
  // list, and C is returned without figures from this loop. If two stanzas share a name, the first
  // one found takes the figures.
  for (int i = 0; i < n; ++i) {
    VdClass* match = nullptr;
    UiLink<VdClass>* cursor = nullptr;
    for (VdClass* c = a->classes().list().next(cursor); c != nullptr && match == nullptr;
         c = a->classes().list().next(cursor)) {
      if (c->name() == a->names()[i]) match = c;
    }
    if (match == nullptr) {
      match = new VdClass();
      match->name() = a->names()[i];
      // The new class goes into the record's own list, so the record owns it like the others and
      // the borrow below picks it up.
      a->classes().append(match);
    }
    match->setMaxSlots(a->maxSlots()[i]);
    match->setFreeSlots(a->freeSlots()[i]);
    match->setConstraints(a->constraints()[i]);
  }
  borrow(a->classes(), objects());
  return vd::kQueryOk;
}

int VdQueryReservations::command() const { return vd::kCmdQueryReservations; }
int VdQueryReservations::allowedFlags() const {
  return QUERY_ALL | QUERY_USER | QUERY_GROUP | QUERY_HOST | QUERY_RESERVATION_ID;
}

int VdQueryMClusters::command() const { return vd::kCmdQueryMCluster; }
int VdQueryMClusters::allowedFlags() const { return QUERY_ALL; }
// Works on a list of its own first, so that a failure part way leaves `into` untouched. With a
// count of 3 and a second object of another type, the loop stops there, both objects read so far
// are freed and kQueryBadAnswer is returned. A count of 0 succeeds and appends nothing.
int VdQueryMClusters::receiveDescriptions(VdStream& s, int count, std::vector<Element*>& into) {
  std::vector<Element*> read;
  int rc = vd::kQueryOk;
  // The count is known before the records: a short second record is a
  // broken answer, not a smaller multicluster.
  for (int i = 0; i < count && rc == vd::kQueryOk; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) {
      rc = vd::kQueryNoAnswer;
    } else if (e->sub_type() != kTypeMCluster) {
      rc = vd::kQueryBadAnswer;
    }
    // An object of the wrong type, or one left by a failed read, is kept here too, so that the
    // clean-up below frees it.
    if (e != nullptr) read.push_back(e);
  }
  if (rc != vd::kQueryOk) {
    for (Element* e : read) vd::freeElement(e);
    return rc;
  }
  into.insert(into.end(), read.begin(), read.end());
  return rc;
}
int VdQueryMClusters::receive(VdStream& s) {
  int count = 0;
  if (!xdr_int(s.xdrs(), &count)) return vd::kQueryNoAnswer;
  s.skiprecord();
  // A negative count is a broken answer, while 0 is a valid one: the cluster is in no
  // multicluster.
  if (count < 0) return vd::kQueryBadAnswer;
  int rc = receiveDescriptions(s, count, objects());
  if (rc == vd::kQueryOk) s.skiprecord();
  return rc;
}
int VdQueryMClusters::takeRemoteAnswer(ReturnData& answer) {
  auto* a = dynamic_cast<QMclusterReturnData*>(&answer);
  if (a == nullptr) return vd::kQueryBadAnswer;
  borrow(a->clusters(), objects());
  return vd::kQueryOk;
}

int VdQueryZrmStat::command() const { return vd::kCmdQueryZrmStat; }
int VdQueryZrmStat::allowedFlags() const { return QUERY_STEPID; }
// The answer code comes first and decides what follows: only kFound is followed by figures.
// kNotRunningHere and kNotEnforced still give one object, which carries just the code, whereas
// kNothing gives none. The object joins objects() only once everything has been read, so each
// failure before that must free it here.
int VdQueryZrmStat::receive(VdStream& s) {
  int rc = 0;
  if (!xdr_int(s.xdrs(), &rc)) return vd::kQueryNoAnswer;
  if (rc == ZrmStat::kNothing) {
    s.skiprecord();
    return vd::kQueryOk;  // no object: an empty answer
  }
  auto* stat = new ZrmStat();
  // The step id is taken from the request, since the answer read here does not contain it.
  if (parms().stepList().size() > 0) stat->stepId() = parms().stepList()[0];
  stat->setAnswer(rc);
  if (rc == ZrmStat::kFound) {
    long long cpuTotal = 0;
    long long highWater = 0;
    int cpu = 0;
    int memory = 0;
    // The order is that of the stream: 64-bit processor total, processor snapshot, memory
    // snapshot, then 64-bit memory high water.
    if (!vd_linux_xdr_int64_t(s.xdrs(), &cpuTotal) || !xdr_int(s.xdrs(), &cpu) || !xdr_int(s.xdrs(), &memory) ||
        !vd_linux_xdr_int64_t(s.xdrs(), &highWater)) {
      vd::freeElement(stat);
      return vd::kQueryNoAnswer;
    }
    stat->setCpuTotal(cpuTotal);
    stat->setCpuSnapshot(cpu);
    stat->setMemorySnapshot(memory);
    stat->setMemoryHighWater(highWater);
  } else if (rc != ZrmStat::kNotRunningHere && rc != ZrmStat::kNotEnforced) {
    vd::freeElement(stat);
    return vd::kQueryBadAnswer;
  }
  s.skiprecord();
  objects().push_back(stat);
  return vd::kQueryOk;
}

int VdQuerySkyloom::command() const { return vd::kCmdQuerySkyloom; }
int VdQuerySkyloom::allowedFlags() const { return QUERY_ALL | QUERY_SK_BASE_PARTITION | QUERY_SK_PARTITION; }
int VdQuerySkyloom::receive(VdStream& s) {
  int count = 0;
  if (!xdr_int(s.xdrs(), &count)) return vd::kQueryNoAnswer;
  s.skiprecord();
  // Unlike the multicluster query, a negative count is taken here as an empty answer. A count
  // above 1 still leads to one machine being read.
  if (count <= 0) return vd::kQueryOk;
  // The machine comes in its fast path: its content with no type code.
  auto* machine = new SkMachine();
  // The machine is listed before it is read, so when the read fails the query already owns it and
  // no separate free is needed on that path.
  objects().push_back(machine);
  if (!machine->routeFastPath(s)) return vd::kQueryNoAnswer;
  s.skiprecord();
  return vd::kQueryOk;
}

int VdQuerySkyloom::takeRemoteAnswer(ReturnData& answer) {
  auto* a = dynamic_cast<QskReturnData*>(&answer);
  if (a == nullptr) return vd::kQueryBadAnswer;
  borrow(a->machines(), objects());
  return vd::kQueryOk;
}

// WLMSTAT and SKYLOOM have query classes but no case here, so vd_query(4) and vd_query(9) end with
// a null handle and a report; those two classes are constructed directly.
VdQuery* makeQuery(int kind) {
  switch (kind) {
    case JOBS:
      return new VdQueryJobs();
    case MACHINES:
      return new VdQueryMachines();
    case CLUSTERS:
      return new VdQueryCluster();
    case CLASSES:
      return new VdQueryClasses();
    case RESERVATIONS:
      return new VdQueryReservations();
    case MCLUSTERS:
      return new VdQueryMClusters();
  }
  return nullptr;
}
