/*
 * Fetches objects from a daemon, or from another cluster when the cluster list names one.
 * setRequest gathers the selection in parms_; getObjs or getObjsEach then runs fetch, which
 * chooses fetchLocal or fetchRemote. Objects are either kept in objects_ for nextObj or handed to
 * a callback as they arrive. Each fetch first drops the previous results and error, so pointers
 * from an earlier fetch end there.
 */
#include "vdapi/client/query.h"

#include "vdapi/client/api_process.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/remote_request.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"

namespace {

// The selection list each flag fills; null for flags without one.
Vector<string>* listOf(QueryParms& p, int flag) {
  switch (flag) {
    case QUERY_JOBID:
      return &p.jobList();
    case QUERY_STEPID:
      return &p.stepList();
    case QUERY_USER:
      return &p.userList();
    case QUERY_GROUP:
      return &p.groupList();
    case QUERY_CLASS:
      return &p.classList();
    case QUERY_HOST:
      return &p.hostList();
    case QUERY_RESERVATION_ID:
      return &p.reservationList();
    // Both flags fill the same list, so setting them together adds a name once, thanks to the
    // duplicate check in setRequest.
    case QUERY_SK_BASE_PARTITION:
    case QUERY_SK_PARTITION:
      return &p.skNameList();
  }
  return nullptr;
}

int writerOf(int daemon) {
  switch (daemon) {
    case vd::kApiStartd:
      return vd::kWriterMachineDaemon;
    case vd::kApiSchedd:
      return vd::kWriterQueueDaemon;
  }
  return vd::kWriterCentralManager;
}

}  // namespace

// The process object comes first: a VdError* it throws leaves nothing
// allocated behind.
VdQuery::VdQuery(int kind) : kind_((ApiProcess::create(1), kind)), parms_(new QueryParms()) {}

// Frees the kept objects as well, so pointers from getObjs or nextObj must not outlive the query.
VdQuery::~VdQuery() {
  freeObjs();
  delete error_;
  delete parms_;
}

// Adds to the selection; repeated calls accumulate. With several list flags set, the whole list
// goes to each: two such flags and {"a", "b"} put both names into both lists.
int VdQuery::setRequest(int flags, char** list, int reserved1, int reserved2) {
  (void)reserved1;
  (void)reserved2;
  if (flags == 0 || (flags & ~allowedFlags()) != 0) return -1;
  int names = 0;
  if (list != nullptr) {
    while (list[names] != nullptr) ++names;
  }
  // Check every flag first, so a refused call adds nothing.
  for (int bit = 1; bit != 0 && bit <= flags; bit <<= 1) {
    // A flag that selects by name needs at least one name. With flags 5, bits 1 and 4 are tested
    // and bit 2 is passed over.
    if ((flags & bit) != 0 && listOf(*parms_, bit) != nullptr && names == 0) return -1;
  }
  for (int bit = 1; bit != 0 && bit <= flags; bit <<= 1) {
    if ((flags & bit) == 0) continue;
    Vector<string>* target = listOf(*parms_, bit);
    if (target == nullptr) continue;
    for (int i = 0; i < names; ++i) {
      if (!target->find(string(list[i]), nullptr)) target->insert(string(list[i]));
    }
  }
  parms_->setQueryFlags(parms_->queryFlags() | flags);
  return 0;
}

// Returns the first object, while *count is the number fetched; the others follow through nextObj.
// They stay owned by the query, so the caller must not free them.
Element* VdQuery::getObjs(int daemon, const char* host, int* count, int* status) {
  int rc = fetch(daemon, host);
  if (count != nullptr) *count = objectCount();
  if (status != nullptr) *status = rc;
  return nextObj();
}

int VdQuery::getObjsEach(int daemon, const char* host, const std::function<void(Element*)>& each, int* count) {
  // While this is set, take() passes elements on instead of storing them. It points at the
  // caller's function and must be cleared before returning.
  each_ = &each;
  int rc = fetch(daemon, host);
  // Kinds that read their answer whole, and another cluster's answer,
  // are handed over now.
  for (Element* e = nextObj(); e != nullptr; e = nextObj()) {
    each(e);
    ++handed_;
  }
  freeObjs();
  each_ = nullptr;
  // Counts what `each` received even if the fetch then failed: three objects before a lost
  // connection give 3 along with the error status.
  if (count != nullptr) *count = handed_;
  return rc;
}

int VdQuery::fetch(int daemon, const char* host) {
  freeObjs();
  handed_ = 0;
  setError(nullptr);
  remote_texts_ = "";
  int rc;
  // The range test relies on kApiStartd and kApiNegotiator being the lowest and highest daemon
  // numbers.
  if (daemon < vd::kApiStartd || daemon > vd::kApiNegotiator) {
    setError(vd::apiError(string::format("There is no daemon %d to ask.\n", daemon)));
    rc = vd::kQueryRefused;
  } else {
    vd::ClusterTarget target;
    VdError* bad = nullptr;
    if (vd::readClusterList(false, &target, &bad) != 0) {
      setError(bad);
      rc = vd::kQueryRefused;
    } else if (target.kind == vd::ClusterTarget::kOne) {
      // A queue daemon named in the other cluster is the one asked there.
      rc = fetchRemote(target.names[0], daemon == vd::kApiSchedd && host != nullptr ? host : "");
    } else {
      rc = fetchLocal(daemon, host);
    }
  }
  // Objects already handed to a callback are not in objects_, so handed_ must be 0 too before the
  // answer counts as empty.
  if (rc == vd::kQueryOk && objects_.empty() && handed_ == 0) rc = vd::kQueryNothing;
  // Drops objects stored before a failure, so a partial answer is not mistaken for a full one.
  if (rc != vd::kQueryOk && rc != vd::kQueryNothing) freeObjs();
  vd::setLastReport(nullptr);
  if (error_ != nullptr) {
    // The report gets a copy of the error, because error_ still belongs to the query and is
    // deleted by the next setError.
    vd::setLastReport(new VdError(error_->severity(), error_->flags(), "%s", error_->text()));
  } else if (!remote_texts_.empty()) {
    // Another cluster's texts (an analysis comes back as text alone) reach
    // the user through vd_error(NULL, 1).
    vd::setLastReport(new VdError(0, D_ALWAYS | D_NOHEADER, "%s", remote_texts_.c_str()));
  }
  return rc;
}

int VdQuery::fetchLocal(int daemon, const char* host) {
  int status = vd::kQueryOk;
  VdError* e = nullptr;
  Element* body = parms_;
  if (vd::signCmdParms(*parms_, command()) != 0) {
    setError(vd::apiError(string("Cannot reach the munge daemon to sign the request.\n")));
    return vd::kQueryNoConnection;
  }
  std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(
      daemon, host, command(), vd::apiDaemonDest(daemon), [&](VdStream& s) { return s.route(body); }, &status, &e);
  if (!c) {
    setError(e);
    return status;
  }
  VdStream& s = c->stream();
  // The stream carried the request until now; the answer has the daemon as writer and the query
  // client as destination, so its route word differs.
  s.setRouteWord(answerWord(daemon));
  int rc = receive(s);
  if (rc == vd::kQueryNoAnswer) {
    setError(vd::apiError(string::format("The daemon closed the connection or timed out before its answer to "
                                         "command %d was complete.\n",
                                         command())));
  } else if (rc == vd::kQueryBadAnswer) {
    setError(vd::apiError(string::format("The answer to command %d was not of the kind asked for.\n", command())));
  }
  return rc;
}

int VdQuery::fetchRemote(const string& cluster, const char* targetHost) {
  vd::RemoteRequest request;
  request.cluster = cluster;
  request.queryOrigCmd = command();
  request.targetHost = targetHost;
  request.onInformation = [this](ReturnData& r) { remote_texts_ += r.messages(); };
  ReturnData* answer = nullptr;
  VdError* e = nullptr;
  int rc = vd::sendRemoteRequest(*parms_, request, &answer, &e);
  // parms_ lives on for later fetches, which may be local, so the remote part is taken off
  // whatever the result.
  parms_->setRemoteCmdParms(nullptr);
  if (rc != vd::kQueryOk) {
    setError(e);
    return rc;
  }
  if (answer->rc() < 0) {
    setError(vd::apiError(answer->messages().empty()
                              ? string::format("Cluster \"%s\" could not answer the query.\n", cluster.c_str())
                              : answer->messages()));
    rc = vd::kQueryRemoteFailed;
  } else {
    // The answer is kept, not freed, because the objects taken from it are released along with it
    // in freeObjs. If its reading fails, fetch calls freeObjs and so releases it.
    remote_answer_ = answer;
    remote_texts_ += answer->messages();
    rc = takeRemoteAnswer(*answer);
    if (rc != vd::kQueryOk) setError(vd::apiError(string("The other cluster's answer was not of the kind asked for.\n")));
    return rc;
  }
  vd::freeElement(answer);
  return rc;
}

int VdQuery::receive(VdStream& s) {
  // A whole queue's jobs can outgrow an ordinary record; only a proved
  // daemon's answer may.
  s.allowDaemonAnswer();
  for (;;) {
    Element* e = nullptr;
    int got = vd::receiveListElement(s, e);
    if (got == 0) return vd::kQueryOk;
    if (got < 0) return vd::kQueryNoAnswer;
    // An objectType() of 0 accepts elements of whatever type. A mismatch ends the reading, and the
    // element is freed here as take() has not received it.
    if (objectType() != 0 && e->sub_type() != objectType()) {
      vd::freeElement(e);
      return vd::kQueryBadAnswer;
    }
    take(e);
  }
}

// Takes over `e`. With a callback it is freed right after the call, so the callback must not keep
// the pointer.
void VdQuery::take(Element* e) {
  if (each_ == nullptr) {
    objects_.push_back(e);
    return;
  }
  (*each_)(e);
  ++handed_;
  vd::freeElement(e);
}

int VdQuery::takeRemoteAnswer(ReturnData& answer) {
  (void)answer;
  // Accepts no remote answer; fetchRemote then reports one that was not of the kind asked for.
  return vd::kQueryBadAnswer;
}

int VdQuery::answerWord(int daemon) const {
  return vd::routeWord(writerOf(daemon), vd::kDestQueryClient, command());
}

Element* VdQuery::nextObj() {
  if (cursor_ >= objects_.size()) return nullptr;
  return objects_[cursor_++];
}

void VdQuery::freeObjs() {
  // With a remote answer held, the entries of objects_ belong to it; freeing them one by one as
  // well would free them twice.
  if (remote_answer_ != nullptr) {
    vd::freeElement(remote_answer_);
    remote_answer_ = nullptr;
  } else {
    for (Element* e : objects_) vd::freeElement(e);
  }
  objects_.clear();
  cursor_ = 0;
}

void VdQuery::setError(VdError* error) {
  // Takes ownership of `error`. The comparison keeps passing the current error again from deleting
  // it.
  if (error_ != error) delete error_;
  error_ = error;
}
