/*
 * Carries the central manager's orders and queries to a queue daemon, one transaction object per
 * request, and applies the answers to the shared job table. The make functions build the objects;
 * once one is queued, do_command writes the request, ends the record and reads the answer, setting
 * status_ to 0 when the exchange breaks. reInit decides from the attempt number whether to try
 * again (1) or give up (0); for JobStart, MoveJob and SendAllJobs giving up also settles the
 * table. Changes to model() are made under its unique lock, taken only after the network exchange
 * so that a slow daemon does not block the cycle. Steps are looked up again by id at that point,
 * since the table may have changed meanwhile.
 */
#include "negotiator/schedd_orders.h"

#include <errno.h>
#include <pwd.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "negotiator/cm_model.h"
#include "negotiator/scheduler.h"
#include "vdapi/auth/cmd_verifier.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

// Common base that fixes the stream socket type and the writer and destination kinds, so that a
// derived order supplies only its command code and body.
class ToSchedd : public OutboundTransAction {
 public:
  explicit ToSchedd(int code) : OutboundTransAction(code, SOCK_TYPE_STREAM) {
    high_kind_ = vd::kWriterCentralManager;
    low_kind_ = vd::kDestQueueDaemon;
  }
};

// The step id and an int (JobFlags, JobPrio) or a string, then one int
// answered.
class StepOrder : public ToSchedd {
 public:
  StepOrder(int code, const std::string& id, unsigned word, const std::string& text)
      : ToSchedd(code), id_(id), word_(word), text_(text) {}
  void do_command() override {
    stream_->encode();
    // route() needs a modifiable object of the model's own string type, so each try sends a fresh
    // copy and id_ stays intact for the next one.
    string id(id_.c_str());
    bool ok = stream_->route(id);
    if (ok && (command_ == vd::kCmdJobFlags || command_ == vd::kCmdJobPrio)) {
      // Undoes the cast made in makeJobPrio: a priority of -5 is kept in word_ as 4294967295 - 4 =
      // 4294967291 and becomes -5 again here.
      int w = static_cast<int>(word_);
      ok = xdr_int(stream_->xdrs(), &w);
    } else if (ok) {
      string t(text_.c_str());
      ok = stream_->route(t);
    }
    int answer = -1;
    // Any break before or during the answer counts as not delivered. A refusal that does arrive is
    // a finished exchange, so it is not sent again.
    if (!ok || !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer)) {
      status_ = 0;
      return;
    }
    // JobNotRun is the one order of this class whose answer changes the table; for the others,
    // receiving an answer is enough.
    if (command_ == vd::kCmdJobNotRun) {
      std::unique_lock<std::shared_mutex> g(model().lock);
      if (answer == 1) {
        dprintfx(D_NEGOTIATE, "JobNotRun: step %s is not run; it leaves the table.\n", id_.c_str());
        model().jobs.dropStep(id_, now());
      } else if (StepEntry* e = model().jobs.find(id_)) {
        // The queue daemon did not take it: judged again later.
        e->not_run_sent = false;
      }
    }
  }
  // Both are idempotent: sent until they arrive.
  int reInit(int) override { return 1; }

 private:
  std::string id_;
  // Sent for JobFlags and JobPrio only; the other codes send text_ instead.
  unsigned word_;
  // The cancelling user for JobRemove, the reason for JobNotRun, empty for JobPreempt and
  // JobResume.
  std::string text_;
};

// RemoveDuplicateRemoteJob 148: the job id of a copy this daemon did not
// enter, then one int answered. Sent until it arrives.
class RemoveDuplicate : public ToSchedd {
 public:
  explicit RemoveDuplicate(const std::string& id) : ToSchedd(vd::kCmdRemoveDuplicateRemoteJob), id_(id) {}
  void do_command() override {
    stream_->encode();
    string id(id_.c_str());
    int answer = -1;
    if (!stream_->route(id) || !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer)) {
      status_ = 0;
      return;
    }
    dprintfx(D_NEGOTIATE, "RemoveDuplicateRemoteJob: the queue daemon answered %d for job %s.\n", answer,
             id_.c_str());
  }
  int reInit(int) override { return 1; }

 private:
  std::string id_;
};

// JobTerminate 133: the step id, the acting user and the kind of end,
// then one int answered.
class TerminateOrder : public ToSchedd {
 public:
  TerminateOrder(const std::string& id, const std::string& user, int type)
      : ToSchedd(vd::kCmdJobTerminate), id_(id), user_(user), type_(type) {}
  void do_command() override {
    stream_->encode();
    string id(id_.c_str()), user(user_.c_str());
    int answer = -1;
    // While encoding, xdr_int only reads type_, so the member can be passed directly and is
    // unchanged for a repeat. The answer's value is not looked at: a refusal ends the order just
    // as an acceptance does.
    if (!stream_->route(id) || !stream_->route(user) || !xdr_int(stream_->xdrs(), &type_) ||
        !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer))
      status_ = 0;
  }
  // Idempotent: sent until it arrives.
  int reInit(int) override { return 1; }

 private:
  std::string id_;
  std::string user_;
  int type_;
};

// MachineFailure 2: the step id and the machines as elements, one int
// answered; 1 frees the step's allocation on those machines.
class MachineFailure : public ToSchedd {
 public:
  MachineFailure(const std::string& id, const std::vector<std::string>& machines)
      : ToSchedd(vd::kCmdMachineFailure), id_(id), machines_(machines) {}
  void do_command() override {
    stream_->encode();
    // Both elements are built anew for each try and freed right after the write, before its result
    // is tested, so the failure path frees them too.
    Element* id = Element::allocate_string(string(id_.c_str()));
    auto* names = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
    for (const std::string& m : machines_) names->append(string(m.c_str()));
    // The same object as names under the base type that route() takes by reference; it is freed
    // once, through list.
    Element* list = names;
    bool ok = stream_->route(id) && stream_->route(list) && stream_->endofrecord(1);
    vd::freeElement(id);
    vd::freeElement(list);
    int answer = -1;
    if (!ok || !vd::receiveAck(*stream_, answer)) {
      status_ = 0;
      return;
    }
    std::unique_lock<std::shared_mutex> g(model().lock);
    // The lock was not held during the exchange, so the step may have left the table or lost its
    // dispatch by now; then there is nothing to free.
    StepEntry* e = model().jobs.find(id_);
    if (answer != 1 || e == nullptr || !e->has_dispatch) {
      dprintfx(D_NEGOTIATE, "MachineFailure: step %s: answer %d; its allocation stays.\n", id_.c_str(), answer);
      return;
    }
    // The shortened machine list is built on a copy and handed back through the job table, rather
    // than edited in the entry. With machines a, b and c held and a and b flushed, c stays in the
    // dispatch; with all three flushed the list is empty and the whole dispatch is freed.
    Dispatch d = e->dispatch;
    std::erase_if(d.machines, [this](const std::pair<std::string, int>& m) {
      return std::find(machines_.begin(), machines_.end(), m.first) != machines_.end();
    });
    if (d.machines.empty()) {
      model().jobs.freeDispatch(*e);
    } else {
      model().jobs.setDispatch(*e, d);
    }
    dprintfx(D_NEGOTIATE, "MachineFailure: step %s no longer holds its flushed machines.\n", id_.c_str());
    // The scheduler takes its own lock inside the model lock here. The scheduler's code keeps to
    // that order by releasing its lock before it takes the model's; nesting them the other way
    // round could deadlock.
    Scheduler::instance().trigger("a flushed machine was freed");
  }
  // After the fifth attempt the order is dropped without touching the table, so the step keeps its
  // allocation.
  int reInit(int attempt) override { return attempt <= 5 ? 1 : 0; }

 private:
  std::string id_;
  std::vector<std::string> machines_;
};

// MoveJobCmd 143. The queue daemon acknowledges it with -1 whatever the
// move's fate, which reaches the command on its return path; only a 143
// that never arrives is this daemon's to settle.
class MoveJob : public ToSchedd {
 public:
  // Takes over move. The job id is copied out because reInit and the log messages need it as a
  // table key.
  explicit MoveJob(VdMoveJobParms* move) : ToSchedd(vd::kCmdMoveJob), move_(move), job_(move->jobId().c_str()) {}
  ~MoveJob() override { vd::freeElement(move_); }
  void do_command() override {
    // The record is this daemon's, signed afresh at each try (a verifier
    // is good for one check); the requester travels in the route record.
    if (vd::signAsThisProcess(*move_, vd::kCmdMoveJob) != 0)
      dprintfx(D_ALWAYS, "MoveJobCmd: the move of job %s could not be signed; its queue daemon will refuse it.\n",
               job_.c_str());
    stream_->encode();
    Element* e = move_;
    // Only whether an answer came matters; its value is never tested.
    int answer = 0;
    if (!stream_->route(e) || !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer)) status_ = 0;
  }
  int reInit(int attempt) override {
    if (attempt <= 3) return 1;
    // Given up: no move and no ScheddHold type 3 will come, so the hold
    // ends here and the job is scheduled again.
    std::unique_lock<std::shared_mutex> g(model().lock);
    if (Job* j = model().jobs.job(job_)) {
      UiLink<JobStep>* at = nullptr;
      // Clears this one bit and leaves the others: a step that is also under a user or system hold
      // still fails the hold test in the cycle.
      for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at)) s->setFlags(s->flags() & ~MOVE_JOB_HOLD);
    }
    // The table work is done, and neither the log nor the trigger needs the model lock.
    g.unlock();
    dprintfx(D_ALWAYS, "MoveJobCmd: job %s did not reach its queue daemon; its move hold is lifted.\n", job_.c_str());
    Scheduler::instance().trigger("a move was given up");
    return 0;
  }

 private:
  VdMoveJobParms* move_;
  std::string job_;
};

// Delivers one dispatch and settles what becomes of its machines. They are already marked as held
// when this is queued, so each way out must keep them (accepted), free them (surely not started)
// or mark them in doubt (unknown). time_ ties the answer to its dispatch.
class JobStart : public ToSchedd {
 public:
  JobStart(const std::string& schedd, const std::string& id, std::vector<char> body, int time, bool none)
      : ToSchedd(vd::kCmdJobStart), schedd_(schedd), id_(id), body_(std::move(body)), time_(time), none_(none) {}

  void do_command() override {
    ++attempts_;
    stream_->encode();
    // The body was encoded beforehand, so its bytes go out as they are, with no length in front;
    // only the end of the record is added here. Retries therefore send the identical dispatch.
    bool ok = xdr_opaque(stream_->xdrs(), body_.data(), static_cast<u_int>(body_.size())) && stream_->endofrecord(1);
    if (!ok) {
      status_ = 0;
      return;
    }
    // Set once and never reset: if any try got the whole record out, the queue daemon may have
    // acted on it, even if later tries fail to connect.
    written_ = true;
    int answer = -1;
    if (!vd::receiveAck(*stream_, answer)) {
      status_ = 0;
      return;
    }
    std::unique_lock<std::shared_mutex> g(model().lock);
    StepEntry* e = model().jobs.find(id_);
    // Ignores an answer to a dispatch the step no longer has. dispatchTimeFor picks a time above
    // the step's last one (last 1000 and clock 1000 give 1001), so a differing time means another
    // dispatch, whose machines must not be touched.
    if (e == nullptr || (!none_ && (!e->has_dispatch || e->dispatch.time != time_))) return;
    if (answer == 1) {
      dprintfx(D_NEGOTIATE, "JobStart: %s took step %s (dispatch %d).\n", schedd_.c_str(), id_.c_str(), time_);
      // The cycle passes over steps with this flag, so the step is not started a second time.
      if (none_) e->started_without_machines = true;
      return;
    }
    // A refusal is conclusive only on the first attempt. On a later one, an earlier try may have
    // been accepted with its answer lost, and the refusal may just mean that the step is already
    // started; freeing the machines then could give them to two steps.
    if (attempts_ == 1 && !none_) {
      // Refused on the first try: nothing holds the machines.
      dprintfx(D_NEGOTIATE, "JobStart: %s refused step %s; its machines are free.\n", schedd_.c_str(), id_.c_str());
      // No cycle of its own: the queue daemon's 22 or 11 follows where
      // due, and an immediate retry would only be refused again.
      model().jobs.freeDispatch(*e);
      return;
    }
    inDoubt(*e, "a repeated JobStart was refused");
  }

  int reInit(int attempt) override {
    if (attempt <= 3) return 1;
    // Attempts 1 to 3 are repeated; after that the outcome hangs on written_. A record that went
    // out leaves the step in doubt, one that never did frees the machines. Both need the dispatch
    // to be still the one with time_.
    std::unique_lock<std::shared_mutex> g(model().lock);
    if (StepEntry* e = model().jobs.find(id_)) {
      if (written_ && !none_ && e->has_dispatch && e->dispatch.time == time_) {
        inDoubt(*e, "the JobStart went unanswered");
      } else if (!written_ && !none_ && e->has_dispatch && e->dispatch.time == time_) {
        // Never written: the queue daemon never had it.
        model().jobs.freeDispatch(*e);
      }
    }
    return 0;
  }

 private:
  // The outcome is unknown: the machines stay held, not reused, until the
  // synchronisation or a report with this dispatch time settles it.
  void inDoubt(StepEntry& e, const char* why) {
    dprintfx(D_ALWAYS, "JobStart: step %s (dispatch %d) is in doubt: %s.\n", id_.c_str(), time_, why);
    if (e.has_dispatch) e.dispatch.in_doubt = true;
    // Changes the queue daemon's entry in the table, so the caller must hold the model lock for
    // write. If a synchronisation is already running, the request is only noted and a new one
    // follows when that ends.
    Scheduler::instance().requestSync(schedd_, "a JobStart in doubt");
  }

  std::string schedd_;
  std::string id_;
  std::vector<char> body_;
  int time_;
  bool none_;
  // Counts the tries begun, including those that failed before anything was written.
  int attempts_ = 0;
  bool written_ = false;
};

// Sends an empty body, so the end of the record alone completes the request. Any answer counts as
// success; after the fifth attempt it is given up.
class EnableNegotiatorQueue : public ToSchedd {
 public:
  EnableNegotiatorQueue() : ToSchedd(vd::kCmdEnableNegotiatorQueue) {}
  void do_command() override {
    stream_->encode();
    int answer = -1;
    if (!stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer)) status_ = 0;
  }
  int reInit(int attempt) override { return attempt <= 5 ? 1 : 0; }
};

// ChangeReservation 124: the reservation as it stands now.
class ChangeReservationOrder : public ToSchedd {
 public:
  // Takes over r and frees it in the destructor. Every retry sends this same object, so later
  // changes to the table's reservation need an order of their own.
  explicit ChangeReservationOrder(Reservation* r) : ToSchedd(vd::kCmdChangeReservationCM), r_(r) {}
  ~ChangeReservationOrder() override { vd::freeElement(r_); }
  void do_command() override {
    stream_->encode();
    Element* e = r_;
    int answer = -1;
    if (!stream_->route(e) || !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer)) status_ = 0;
  }
  // Idempotent: sent until it arrives.
  int reInit(int) override { return 1; }

 private:
  Reservation* r_;
};

// RemoveReservation 125 and JobBind 126: two items, int 0 answered.
class ReservationPairOrder : public ToSchedd {
 public:
  ReservationPairOrder(int code, const std::string& first, const std::string& second, int number)
      : ToSchedd(code), first_(first), second_(second), number_(number) {}
  void do_command() override {
    stream_->encode();
    string a(first_.c_str()), b(second_.c_str());
    bool ok = stream_->route(a);
    // The command decides the second item: number_ for RemoveReservation, the string second_ for
    // JobBind. The member not used is never sent.
    if (ok && command_ == vd::kCmdRemoveReservationCM)
      ok = xdr_int(stream_->xdrs(), &number_);
    else if (ok)
      ok = stream_->route(b);
    int answer = -1;
    if (!ok || !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer)) status_ = 0;
  }
  int reInit(int) override { return 1; }

 private:
  std::string first_;
  std::string second_;
  int number_;
};

// The answer only confirms the request; the reservations themselves do not arrive on this stream.
class SendAllReservations : public ToSchedd {
 public:
  SendAllReservations() : ToSchedd(vd::kCmdSendAllReservations) {}
  void do_command() override {
    stream_->encode();
    int answer = -1;
    if (!stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer)) status_ = 0;
  }
  int reInit(int) override { return 1; }
};

}  // namespace

bool readSendAllJobsAnswer(VdStream& s, const std::string& schedd, std::vector<Job*>* jobs) {
  s.decode();
  // The word must be in place before the first element is decoded, since it governs how the jobs
  // are read.
  s.setRouteWord(kSendAllJobsAnswerWord);
  s.allowDaemonAnswer();
  for (;;) {
    Element* e = nullptr;
    int rc = vd::receiveListElement(s, e);
    // The ending integer was read. The answer is complete only if the rest of the record can be
    // skipped as well.
    if (rc == 0) return s.skiprecord() != 0;
    // A read error (negative rc) and an element that is not a job both end up as null here and
    // make the answer incomplete.
    auto* j = rc > 0 ? dynamic_cast<Job*>(e) : nullptr;
    if (j == nullptr) {
      if (e != nullptr)
        dprintfx(D_ALWAYS, "SendAllJobs: %s answered a %s where a job belongs.\n", schedd.c_str(), e->type_name());
      vd::freeElement(e);
      return false;
    }
    // From here on the job belongs to the caller, also when a later element fails and false is
    // returned.
    jobs->push_back(j);
  }
}

namespace {

// Replaces the table's jobs of one queue daemon with that daemon's own list. requestSync sets the
// entry to kSyncing before queuing this; finish is what takes it out of that state, on success or
// when the retries are used up.
class SendAllJobs : public ToSchedd {
 public:
  explicit SendAllJobs(const std::string& schedd) : ToSchedd(vd::kCmdSendAllJobs), schedd_(schedd) {}

  void do_command() override {
    // A job that comes in from now on may be newer than the answer.
    unsigned long long asked_at;
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      // Taken before the request is written and passed to replaceAll with the answer. The shared
      // lock ends with this block, so reports can still come in while the answer is read.
      asked_at = model().jobs.insertSerial();
    }
    stream_->encode();
    if (!stream_->endofrecord(1)) {
      status_ = 0;
      return;
    }
    dprintfx(D_NEGOTIATE, "SendAllJobs: %s is asked for its jobs.\n", schedd_.c_str());
    std::vector<Job*> jobs;
    // Cleared so that an ETIMEDOUT left by an earlier call is not taken for a timeout of this
    // read.
    errno = 0;
    bool complete = readSendAllJobsAnswer(*stream_, schedd_, &jobs);
    // Read at once, before locking, logging or freeing can change errno.
    const bool timed_out = !complete && errno == ETIMEDOUT;
    std::unique_lock<std::shared_mutex> g(model().lock);
    if (!complete) {
      // Asked again (the retries, then the queue daemon's next 19), so
      // that the table ends up with every job; what it holds meanwhile
      // stays.
      dprintfx(D_ALWAYS, "SendAllJobs: the answer of %s broke off after %d jobs (%s); nothing is dropped.\n",
               schedd_.c_str(), static_cast<int>(jobs.size()),
               timed_out ? "nothing came within STREAM_TIMEOUT" : "the connection closed or held no job");
      // The jobs read so far are still owned here, and a partial list must not reach replaceAll,
      // which would take the absent jobs for gone.
      for (Job* j : jobs) vd::freeElement(j);
      // finish is not called, so the entry stays kSyncing between tries and a further requestSync
      // only sets resync_wanted instead of queuing a second request.
      status_ = 0;
      return;
    }
    dprintfx(D_NEGOTIATE, "SendAllJobs: %s holds %d jobs.\n", schedd_.c_str(), static_cast<int>(jobs.size()));
    model().jobs.replaceAll(schedd_, jobs, now(), asked_at);
    // Comes after replaceAll so that duplicates found while merging this answer are sent for
    // removal at once.
    sendDuplicateRemovals();
    done_ = true;
    // Last, because the reports held back meanwhile must be applied to the new jobs, not to the
    // old ones.
    finish(true);
  }

  int reInit(int attempt) override {
    if (attempt <= 3) return 1;
    std::unique_lock<std::shared_mutex> g(model().lock);
    // Without this the entry would stay kSyncing and requestSync would never queue another
    // SendAllJobs. As kUnsynced it can be asked again, but the cycle starts nothing through this
    // daemon until a synchronisation succeeds.
    finish(false);
    return 0;
  }

  // Whatever became of it, the queue daemon's own queue to this daemon
  // waits for EnableNegotiatorQueue.
  void dequeued() override {
    Scheduler::instance().send(schedd_, makeEnableNegotiatorQueue());
    // The reservations follow on the same queue, never before the 118:
    // the queue daemon's 132 travels on the queue the 25 blocked.
    Scheduler::instance().send(schedd_, makeSendAllReservations());
    ToSchedd::dequeued();
  }

 private:
  // Caller holds the model lock for write.
  void finish(bool complete);

  std::string schedd_;
  bool done_ = false;
};

// Ends the synchronisation in a fixed order: the new state first, then the held reports, then a
// resynchronisation asked for meanwhile, and last a cycle. With the state still kSyncing,
// requestSync would merely set resync_wanted again and queue nothing.
void SendAllJobs::finish(bool complete) {
  ScheddEntry& s = model().jobs.schedd(schedd_);
  s.state = complete ? SyncState::kSynced : SyncState::kUnsynced;
  // The start-up settle waits for this flag on every queue daemon host, or for its time to run
  // out. A later failure does not clear it.
  if (complete) s.answered_once = true;
  s.last_19_differed = false;
  // The reports that came meanwhile, in order, through the stale check.
  std::vector<Report> held;
  // Moves the reports out of the entry first, so that the loop does not walk a list that applying
  // a report might change.
  held.swap(s.held);
  for (const Report& r : held) applyReport(r, schedd_);
  if (s.resync_wanted) {
    // Cleared before the request, so that only triggers arriving during the next synchronisation
    // ask for yet another.
    s.resync_wanted = false;
    Scheduler::instance().requestSync(schedd_, "a trigger came while it synchronised");
  }
  Scheduler::instance().trigger(complete ? "a synchronisation ended" : "a synchronisation was given up");
}

// Query 31 for one step (flags 4) as this daemon's own user: the answer's
// copy gives the step's state, flag word and holds.
class Refresh : public ToSchedd {
 public:
  Refresh(const std::string& schedd, const std::string& id) : ToSchedd(vd::kCmdQuery), schedd_(schedd), id_(id) {}
  void do_command() override {
    auto* q = new QueryParms();
    q->setQueryFlags(4);
    q->stepList().insert(string(id_.c_str()));
    q->setUid(static_cast<int>(geteuid()));
    // Without a passwd entry for the effective uid, the query goes out with the uid alone.
    if (struct passwd* pw = getpwuid(geteuid())) q->userName() = pw->pw_name;
    stream_->encode();
    Element* qe = q;
    bool ok = stream_->route(qe) && stream_->endofrecord(1);
    // Frees the query whether or not it was written; a retry builds a new one.
    vd::freeElement(q);
    if (!ok) {
      status_ = 0;
      return;
    }
    stream_->decode();
    stream_->setRouteWord(vd::kRouteQueryAnswer);
    stream_->allowDaemonAnswer();
    int state = -1;
    unsigned flags = 0;
    bool found = false, complete = false;
    // Reads on to the ending integer even after the step is found, because only that proves the
    // answer complete.
    for (;;) {
      Element* got = nullptr;
      int rc = vd::receiveListElement(*stream_, got);
      if (rc == 0) {
        complete = stream_->skiprecord() != 0;
        break;
      }
      auto* j = rc > 0 ? dynamic_cast<Job*>(got) : nullptr;
      if (j == nullptr) {
        vd::freeElement(got);
        break;
      }
      UiLink<JobStep>* at = nullptr;
      for (JobStep* s = j->stepList().first(at); s != nullptr; s = j->stepList().next(at))
        if (s->id() == id_.c_str()) {
          // The figures are copied out because the job holding the step is freed before the table
          // is updated.
          found = true;
          state = s->state();
          flags = s->flags();
        }
      vd::freeElement(j);
    }
    std::unique_lock<std::shared_mutex> g(model().lock);
    StepEntry* e = model().jobs.find(id_);
    // The step left the table during the query, so there is nothing to update and no reason to
    // retry.
    if (e == nullptr) return;
    if (!complete || !found) {
      // Waits for the next synchronisation.
      dprintfx(D_ALWAYS, "Query: step %s could not be re-read from %s.\n", id_.c_str(), schedd_.c_str());
      // Only a broken answer is tried again. A complete one without the step would not improve by
      // asking twice; refresh_pending stays set, which keeps the step out of the cycle.
      if (!complete) status_ = 0;
      return;
    }
    // Lets the cycle consider the step again. The entry and its step copy both get the new figures
    // before noteState, so the table sees them in agreement.
    e->refresh_pending = false;
    e->state = state;
    e->step->setState(state);
    e->step->setFlags(flags);
    model().jobs.noteState(*e);
    dprintfx(D_NEGOTIATE, "Query: step %s re-read: state %d, flags 0x%x.\n", id_.c_str(), state, flags);
    Scheduler::instance().trigger("a step was re-read");
  }
  int reInit(int attempt) override { return attempt <= 2 ? 1 : 0; }

 private:
  std::string schedd_;
  std::string id_;
};

}  // namespace

OutboundTransAction* makeRefresh(const std::string& schedd, const std::string& step_id) {
  return new Refresh(schedd, step_id);
}

// dispatch_time must be the time recorded in the step's dispatch, since the answer is matched
// against it. The body is moved along, not copied.
OutboundTransAction* makeJobStart(const std::string& schedd, const std::string& step_id, std::vector<char> body,
                                  int dispatch_time, bool no_machines) {
  return new JobStart(schedd, step_id, std::move(body), dispatch_time, no_machines);
}
OutboundTransAction* makeJobFlags(const std::string& step_id, unsigned word) {
  return new StepOrder(vd::kCmdJobFlags, step_id, word, "");
}
// The priority travels through the unsigned word and is cast back to int when it is written, so
// negative values survive.
OutboundTransAction* makeJobPrio(const std::string& step_id, int priority) {
  return new StepOrder(vd::kCmdJobPrio, step_id, static_cast<unsigned>(priority), "");
}
OutboundTransAction* makeJobRemove(const std::string& step_id, const std::string& user) {
  return new StepOrder(vd::kCmdJobRemove, step_id, 0, user);
}
OutboundTransAction* makeJobPreempt(const std::string& step_id) {
  return new StepOrder(vd::kCmdJobPreempt, step_id, 0, "");
}
OutboundTransAction* makeJobResume(const std::string& step_id) {
  return new StepOrder(vd::kCmdJobResume, step_id, 0, "");
}
OutboundTransAction* makeMachineFailure(const std::string& step_id, const std::vector<std::string>& machines) {
  return new MachineFailure(step_id, machines);
}
// The transaction owns move from here on and frees it when it is destroyed.
OutboundTransAction* makeMoveJob(VdMoveJobParms* move) { return new MoveJob(move); }
OutboundTransAction* makeJobTerminate(const std::string& step_id, const std::string& user, int type) {
  return new TerminateOrder(step_id, user, type);
}
OutboundTransAction* makeRemoveDuplicate(const std::string& job_id) { return new RemoveDuplicate(job_id); }

void sendDuplicateRemovals() {
  for (const JobTable::DuplicateRemoval& r : model().jobs.takeDuplicateRemovals()) {
    // send only appends to the scheduler's outbox, so no network work happens under the model lock
    // the caller holds.
    Scheduler::instance().send(r.schedd, makeRemoveDuplicate(r.job_id));
  }
}

OutboundTransAction* makeJobNotRun(const std::string& step_id, const std::string& why) {
  return new StepOrder(vd::kCmdJobNotRun, step_id, 0, why);
}
OutboundTransAction* makeSendAllJobs(const std::string& schedd) { return new SendAllJobs(schedd); }
OutboundTransAction* makeEnableNegotiatorQueue() { return new EnableNegotiatorQueue(); }
OutboundTransAction* makeChangeReservation(Reservation* copy) { return new ChangeReservationOrder(copy); }
// actual_end is the item sent after the id; the empty second string is only a filler.
OutboundTransAction* makeRemoveReservation(const std::string& id, int actual_end) {
  return new ReservationPairOrder(vd::kCmdRemoveReservationCM, id, "", actual_end);
}
// The step id goes first and the reservation id second; the 0 is not sent.
OutboundTransAction* makeJobBind(const std::string& step_id, const std::string& reservation_id) {
  return new ReservationPairOrder(vd::kCmdJobBind, step_id, reservation_id, 0);
}
OutboundTransAction* makeSendAllReservations() { return new SendAllReservations(); }

}  // namespace cm
