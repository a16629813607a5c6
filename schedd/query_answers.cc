/*
 * Selects jobs for a query and streams them to the client. queryCommand picks one of three
 * selections from the request's flags; each gathers referenced jobs under a share of the tree lock
 * and hands them to sendJobs, which encodes a job into memory, writes the bytes and drops the
 * reference. QueryAnswerScope is consulted during the encoding and decides which steps, fields and
 * private values travel. It reads the request through references, so changes to the flags or the
 * step set between two sends alter what the next one carries. An ending integer closes the answer
 * unless a write has failed.
 */
#include "schedd/query_answers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/spool_names.h"
#include "schedd/tree_lock.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

using schedd::TreeLockGuard;
using vd::LockMode;

namespace {

// Separate bits that a request may combine. queryCommand tests them in a fixed order, so flags 0x9
// (all and owner) run queryAllCmd and never reach the owner filter in queryCmd.
constexpr int kQueryAll = 0x1;
constexpr int kQueryJobId = 0x2;
constexpr int kQueryStepId = 0x4;
constexpr int kQueryOwner = 0x8;
constexpr int kQueryClass = 0x20;
constexpr int kQueryReservation = 0x800;
constexpr int kQueryAnswerWord = 0x2100001F;

// Exact, case-sensitive comparison. An empty list matches nothing, so an owner, class or
// reservation query with no names selects no job.
bool listed(Vector<string>& list, const string& text) {
  for (int i = 0; i < list.size(); ++i) {
    if (strcmp(list[i].c_str(), text.c_str()) == 0) return true;
  }
  return false;
}

// The job identifier of a step identifier: the text before its last dot.
string jobIdOf(const string& stepId) {
  // For "node1.25.0" the last dot stands before the 0 and the result is "node1.25". A text without
  // a dot comes back whole.
  const char* s = stepId.c_str();
  const char* dot = strrchr(s, '.');
  return dot ? string(std::string(s, static_cast<size_t>(dot - s)).c_str()) : stepId;
}

// Encodes one job into `out` under the shares of its job lock and, in
// step-list order, of each of its steps' locks (a step changes under its
// own lock alone, and a dispatch's data can be freed meanwhile). True
// when the job was encoded.
bool encodeJob(LmDaemon* d, ScheddJob* j, datum* out, int routeWord, vd::RouteScope& scope,
               QueryAnswerScope* privacy, const vd::PeerIdentity* peer, const char* fn) {
  // The job lock is taken before any step lock and, being a guard, is released last, after the
  // loop at the end has unlocked the steps. A record that no longer has a job returns false before
  // any step is touched.
  vd::ValueLockGuard jg(j->jobLock, vd::LockMode::kRead, fn, "ScheddJob lock");
  LmJob* job = j->job();
  if (!job) return false;
  std::vector<ScheddStep*> steps;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    // findStep hands over a reference along with the step, which keeps the record, and the lock
    // inside it, alive until the release loop. A step that it does not find is passed over here
    // and gets no lock.
    if (ScheddStep* r = d->findStep(s, fn)) {
      vd::valueLock(r->stepLock, vd::LockMode::kRead, fn, "ScheddStep lock");
      steps.push_back(r);
    }
  }
  // The scope is reused for each job of the answer, so its privilege must be set anew or the
  // previous owner's would carry over. A job without a credential passes an empty owner, which no
  // requester's name can match, leaving it to administrators.
  if (privacy) {
    privacy->setRequesterPrivileged(
        privacy->privilegedFor(peer, job->credential() ? job->credential()->userName() : string("")));
  }
  bool ok;
  {
    // The encoding takes place in this buffer and not on the socket, so the route word, peer
    // version and identity have to be set here as well. The inner block destroys the buffer, and
    // leaves the scope, before the step locks are released.
    VdBufferStream buffer(out);
    buffer.encode();
    buffer.setRouteWord(routeWord);
    buffer.setPeerVersion(scope.peerVersion());
    buffer.setPeerIdentity(peer);
    vd::RouteScope::Enter in(&scope);
    Element* e = job;
    ok = buffer.route(e) && buffer.xdrbuf_flush();
  }
  // Unlocks in the reverse of the order taken. The lock is released before the reference, because
  // the lock lives in the record that the reference keeps.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    vd::valueUnlock((*it)->stepLock, fn, "ScheddStep lock");
    (*it)->rel_stepRef(fn);
  }
  return ok;
}

// The whole text of the file at `path`; false when it cannot be read.
bool readText(const string& path, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  // The loop ends with 0 at the end of the file and with -1 on an error. After an error text may
  // hold a part of the file, so callers must go by the result and not by the text.
  return n == 0;
}

}  // namespace

// Only the command file field is supplied here, and only if the job does not hold the text itself.
// In the other cases, as with a spool file that cannot be read, nullptr tells that there is no
// value from this side.
Element* QueryAnswerScope::shownValue(Context& self, VD_Specification spec) {
  if (spec != VD_JobCommandFile) return nullptr;
  auto* job = dynamic_cast<Job*>(&self);
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (job == nullptr || d == nullptr || !job->commandFile().empty()) return nullptr;
  std::string text;
  // Absent until the spool flusher moves the received file into place.
  if (!readText(spool::commandFileName(d->spoolDir(), job->queueKey()), text)) return nullptr;
  // Passing through c_str() ends the text at its first zero byte, if the file has one.
  return Element::allocate_string(string(text.c_str()));
}

// Reads the flags on each call and keeps no copy: queryIdCmd clears the job-identifier bit between
// its two sends, and the second must be judged without it. Flags with none of the known bits are
// logged but still passed on.
int QueryAnswerScope::enableRoute(Element* child) {
  int flags = parms_.queryFlags();
  if ((flags & (kQueryAll | kQueryJobId | kQueryStepId | kQueryOwner | kQueryClass | kQueryReservation)) == 0)
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
  return vd::queryAnswerEnableRoute(flags, step_ids_, child);
}

// A request that names no fields gives nullptr and not an empty vector. The pointer leads into the
// request's own list, so the request must outlive the scope.
const Vector<int>* QueryAnswerScope::specificationVector() const {
  Vector<int>& fields = parms_.requestedFields();
  return fields.size() > 0 ? &fields : nullptr;
}

bool schedd_answers::privilegedFor(const vd::PeerIdentity* peer, const string& owner) {
  if (!peer || !peer->authenticated()) return false;
  if (peer->isVandrelAdministrator()) return true;
  // The length test matters for a job without a credential: its owner is passed as "", which a
  // peer with an empty name would otherwise equal.
  return peer->userName().length() > 0 && strcmp(peer->userName().c_str(), owner.c_str()) == 0;
}

bool QueryAnswerScope::privilegedFor(const vd::PeerIdentity* peer, const string& owner) const {
  // Security: the relaying daemon is root, but speaks for a user of
  // another cluster, who gets no more than that user would here.
  if (parms_.remoteCmdParms() != nullptr && peer != nullptr && peer->isClusterDaemon()) {
    // Reached only if the record carries a remote route and the peer really is a cluster daemon; a
    // record with such a route from another peer is judged by that peer's own identity. For a
    // relayed query by "ann", a job of "bob" shows its private fields only if "ann" is an
    // administrator here.
    const string& user = parms_.userName();
    if (user.length() == 0 || user == "root") return false;
    return strcmp(user.c_str(), owner.c_str()) == 0 || user_is_vd_administrator(user.c_str()) != 0;
  }
  return schedd_answers::privilegedFor(peer, owner);
}

// After a failed write the loop keeps running, only to release the remaining references. A job
// that cannot be encoded is left out and not counted, and the answer goes on. Callers must test
// for a negative result, as 0 is a valid answer with no jobs.
int schedd_answers::sendJobs(VdStream& stream, std::vector<ScheddJob*>& jobs, int routeWord, vd::RouteScope& scope,
                             QueryAnswerScope* privacy, const char* fn) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  // The stream's own identity comes first; the current peer is used only when the stream has none.
  const vd::PeerIdentity* peer = stream.peerIdentity() ? stream.peerIdentity() : vd::currentPeer();
  stream.encode();
  stream.setRouteWord(routeWord);
  int sent = 0;
  bool failed = false;
  for (ScheddJob* j : jobs) {
    if (!failed) {
      datum bytes{nullptr, 0};
      if (encodeJob(d, j, &bytes, routeWord, scope, privacy, peer, fn)) {
        if (stream.route(&bytes)) {
          sent++;
        } else {
          // The client stopped reading: every further job would wait out
          // the stream's time-out.
          dprintfx(D_ALWAYS, "%s: Cannot send job %s; the answer ends here.\n", fn,
                   j->job() ? j->job()->id().c_str() : "");
          failed = true;
        }
      }
      // Runs after a failed encoding or write too. The datum starts with a null pointer, which
      // free() accepts.
      free(bytes.dptr);
    }
    j->rel_jobRef(fn);
  }
  // The references are gone, so the pointers may no longer be used; emptying the caller's list
  // prevents a second release.
  jobs.clear();
  return failed ? -1 : sent;
}

// ---- the three selections of a job query ----

void LmDaemon::queryAllCmd(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds) {
  static const char* const kFn = "void LmDaemon::queryAllCmd(VdStream&, QueryInboundTransaction*)";
  std::vector<ScheddJob*> jobs;
  {
    TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, "LmDaemon::queryAllCmd");
    jobs.reserve(job_tree_.count());
    BT_Path::Path path(0, 5);
    for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
      ScheddJob* j = static_cast<ScheddJob*>(e);
      // Taken while the tree lock is still held: once it is released, a job could be removed from
      // the tree and freed before its turn to be encoded.
      j->get_jobRef(kFn);
      jobs.push_back(j);
    }
  }
  answerJobs(stream, jobs, parms, stepIds, kFn);
}

// Answers in two passes, whole jobs first and then the jobs of single steps. With job "h.7" and
// steps "h.7.0", "h.8.0" and "h.8.1", the first pass sends h.7 and the second sends h.8 once.
void LmDaemon::queryIdCmd(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds) {
  static const char* const kFn = "void LmDaemon::queryIdCmd(VdStream&, QueryInboundTransaction*)";
  Vector<string>& jobIds = parms.jobList();
  bool ok = true;
  if (parms.queryFlags() & kQueryJobId) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_JOBID.\n");
    std::vector<ScheddJob*> first;
    {
      TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, "LmDaemon::queryIdCmd");
      for (int i = 0; i < jobIds.size(); ++i) {
        dprintfx(D_SCHEDD, "QUERY: Looking for jobid %s.\n", jobIds[i].c_str());
        // No get_jobRef follows, unlike in the other selections: the reference that sendJobs
        // releases comes with doFindJob's result.
        if (ScheddJob* j = doFindJob(jobIds[i])) {
          dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", jobIds[i].c_str());
          first.push_back(j);
        }
      }
    }
    QueryAnswerScope scope(parms, stepIds, stream.peerVersion());
    ok = schedd_answers::sendJobs(stream, first, kQueryAnswerWord, scope, &scope, kFn) >= 0;
  }
  Vector<string>& stepList = parms.stepList();
  // Filled only after the first pass has been sent. The scopes hold this set by reference, so an
  // earlier insertion would already have been visible while whole jobs were encoded.
  for (int i = 0; i < stepList.size(); ++i) stepIds.insert(stepList[i]);
  if (ok && (parms.queryFlags() & kQueryStepId)) {
    // enableRoute reads these flags during the second pass, which should choose steps by the step
    // set and no longer by the job-identifier bit.
    parms.setQueryFlags(parms.queryFlags() & ~kQueryJobId);
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_STEPID.\n");
    std::vector<string> wanted;
    std::unordered_set<string, vd::StringHash> seen;
    std::unordered_set<string, vd::StringHash> asked;
    for (int i = 0; i < jobIds.size(); ++i) asked.insert(jobIds[i]);
    for (int i = 0; i < stepList.size(); ++i) {
      string id = jobIdOf(stepList[i]);
      // Skips jobs already named in the job list, and further steps of a job already noted, so
      // that this pass looks each job up once.
      if (asked.count(id) || seen.count(id)) continue;
      seen.insert(id);
      wanted.push_back(id);
    }
    std::vector<ScheddJob*> second;
    {
      TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, "LmDaemon::queryIdCmd");
      for (string& id : wanted) {
        dprintfx(D_SCHEDD, "QUERY: Looking for stepid %s.\n", id.c_str());
        if (ScheddJob* j = doFindJob(id)) {
          dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.c_str());
          second.push_back(j);
        }
      }
    }
    QueryAnswerScope scope(parms, stepIds, stream.peerVersion());
    ok = schedd_answers::sendJobs(stream, second, kQueryAnswerWord, scope, &scope, kFn) >= 0;
  }
  // A failed write in either pass leaves ok false, and nothing more is put on a stream whose
  // client has stopped reading.
  if (ok) {
    stream.encode();
    sendEndingInteger(stream);
  }
}

// Narrows in two stages, with the criteria joined by "and": the owner is tested under the tree
// lock, the class and reservation afterwards for each step. An owner query alone skips the second
// stage and adds nothing to stepIds.
void LmDaemon::queryCmd(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds) {
  static const char* const kFn = "void LmDaemon::queryCmd(VdStream&, QueryInboundTransaction*)";
  int flags = parms.queryFlags();
  bool byOwner = flags & kQueryOwner;
  bool byClass = flags & kQueryClass;
  bool byReservation = flags & kQueryReservation;
  std::vector<ScheddJob*> jobs;
  {
    TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, "LmDaemon::queryCmd");
    BT_Path::Path path(0, 5);
    for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
      ScheddJob* j = static_cast<ScheddJob*>(e);
      LmJob* job = j->job();
      if (!job) continue;
      // The owner does not change while a job is in the tree; its step
      // list neither.
      if (byOwner && !(job->credential() && listed(parms.userList(), job->credential()->userName()))) continue;
      j->get_jobRef(kFn);
      jobs.push_back(j);
    }
  }
  if (byClass || byReservation) {
    // A step's class (JobModify) and reservation (JobBind) change under its
    // own lock: they are read under a share of it, outside the tree lock.
    std::vector<ScheddJob*> selected;
    for (ScheddJob* j : jobs) {
      bool any = false;
      LmJob* job = j->job();
      UiLink<JobStep>* cursor = nullptr;
      for (JobStep* s = job ? job->firstStep(cursor) : nullptr; s; s = job->nextStep(cursor)) {
        ScheddStep* r = findStep(s, kFn);
        if (!r) continue;
        bool match;
        {
          vd::ValueLockGuard sg(r->stepLock, LockMode::kRead, kFn, "ScheddStep lock");
          // Both criteria must hold for the same step. If step 0 has class "short" and step 1 has
          // reservation "r1", a query for "short" and "r1" selects neither.
          match = (!byClass || listed(parms.classList(), s->stepVars().jobClass())) &&
                  (!byReservation || listed(parms.reservationList(), s->reservationId()));
        }
        r->rel_stepRef(kFn);
        if (!match) continue;
        // The loop goes on after a match, because the set must name every matching step of the job
        // and not just show that there is one.
        stepIds.insert(s->id());
        any = true;
      }
      if (any) {
        selected.push_back(j);
      } else {
        // A job that is dropped never reaches sendJobs, which releases the references of the
        // others, so its reference is given back here.
        j->rel_jobRef(kFn);
      }
    }
    jobs.swap(selected);
  }
  answerJobs(stream, jobs, parms, stepIds, kFn);
}

// Common ending of queryAllCmd and queryCmd. queryIdCmd does the same by hand, since its ending
// integer may follow only after both passes.
void LmDaemon::answerJobs(VdStream& stream, std::vector<ScheddJob*>& jobs, QueryParms& parms, vd::StepIdSet& stepIds,
                          const char* fn) {
  QueryAnswerScope scope(parms, stepIds, stream.peerVersion());
  if (schedd_answers::sendJobs(stream, jobs, kQueryAnswerWord, scope, &scope, fn) < 0) return;
  stream.encode();
  sendEndingInteger(stream);
}

// The first matching group wins: all jobs, then identifiers, then owner, class or reservation.
void LmDaemon::queryCommand(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds) {
  int flags = parms.queryFlags();
  const char* user = parms.userName().c_str();
  if (flags & kQueryAll) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ALL from user %d (%s).\n", parms.uid(), user);
    queryAllCmd(stream, parms, stepIds);
  } else if (flags & (kQueryJobId | kQueryStepId)) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ID from user %d (%s).\n", parms.uid(), user);
    queryIdCmd(stream, parms, stepIds);
  } else if (flags & (kQueryOwner | kQueryClass | kQueryReservation)) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY from user %d (%s).\n", parms.uid(), user);
    queryCmd(stream, parms, stepIds);
  } else {
    dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
    // Even a request of unknown type gets the ending integer, so the client receives a complete
    // answer without jobs.
    stream.encode();
    sendEndingInteger(stream);
  }
  dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", user);
}
