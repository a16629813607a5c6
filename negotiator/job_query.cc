// The job query (31): any authenticated peer of the cluster asks (the
// framework serves no other host): vdq, a queue daemon relaying another
// cluster's query, the purge tool. The answer is the table's jobs with the
// steps the query selects, as this daemon sees them, encoded in chunks
// under a share of the model lock and written by a thread of its own as
// they are encoded, so that the peer decodes while the rest is encoded.
#include "negotiator/job_query.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/favour.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/schedule_records.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/step_machines.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

constexpr int kAll = 0x1;
constexpr int kJobIds = 0x2;
constexpr int kStepIds = 0x4;
constexpr int kUsers = 0x8;
constexpr int kClasses = 0x20;
constexpr int kHosts = 0x40;
constexpr int kReservations = 0x800;
constexpr int kFilters = kUsers | kClasses | kHosts | kReservations;
// Data selection: the job keys, its queue daemon and its steps' ids.
constexpr int kIdsOnly = 147;
// A chunk of the answer goes to the writer once it holds this much: soon
// enough that the peer starts decoding at once, seldom enough that the
// hand-overs cost nothing.
constexpr size_t kChunkBytes = 256u << 10;
// Room made beyond it, for the job that crosses the mark.
constexpr size_t kChunkSlack = 64u << 10;
constexpr int kAnswerWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuery);

std::vector<std::string> copyList(Vector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
  return out;
}

// `have` (a table id, "host.number" or "host.number.step") names what
// `asked` names: equal, or the same numbers after the host part and hosts
// that nameCompare equal (an id typed with a short or a full name).
bool sameId(const std::string& have, const std::string& asked, int numbers) {
  if (have == asked) return true;
  auto split = [numbers](const std::string& id, std::string& host, std::string& tail) {
    size_t at = id.size();
    for (int i = 0; i < numbers; ++i) {
      if (at == 0) return false;
      at = id.rfind('.', at - 1);
      if (at == std::string::npos || at == 0) return false;
    }
    host = id.substr(0, at);
    tail = id.substr(at);
    return true;
  };
  std::string h1, t1, h2, t2;
  if (!split(have, h1, t1) || !split(asked, h2, t2) || t1 != t2) return false;
  return vd::nameCompare(h1.c_str(), h2.c_str()) == 0;
}

bool listedId(const std::vector<std::string>& list, const std::string& id, int numbers) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& a) { return sameId(id, a, numbers); });
}

bool listed(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The encoders' view of this answer: only the selected steps go, with
// this daemon's state and flags; a listed field set (or the ids-only
// selection) limits the attributes, keys travelling anyway.
class AnswerScope : public vd::RouteScope {
 public:
  using Steps = std::vector<std::pair<const Element*, const StepEntry*>>;
  AnswerScope(int version, const Steps* steps, const Vector<int>* wanted, bool with_schedule_results)
      : version_(version),
        steps_(steps),
        wanted_(wanted),
        with_schedule_results_(with_schedule_results),
        now_(static_cast<long long>(::time(nullptr))) {}
  int peerVersion() const override { return version_; }
  int enableRoute(Element* child) override {
    if (child == nullptr || child->sub_type() != kTypeStep) return 1;
    return selected(child) != nullptr ? 1 : 0;
  }
  const Vector<int>* specificationVector() const override { return wanted_; }
  Element* shownValue(Context& self, VD_Specification spec) override {
    if (spec != VD_StepState && spec != VD_StepFlags && spec != VD_StepQSysprio && spec != VD_StepDispatchTime &&
        spec != VD_StepMachineList && spec != VD_StepDispatchCount &&
        (spec != VD_StepScheduleResult || !with_schedule_results_))
      return nullptr;
    auto* step = dynamic_cast<JobStep*>(&self);
    if (step == nullptr) return nullptr;
    // The values of one step are asked one after the other.
    if (step != lastStep_) {
      lastStep_ = step;
      const std::pair<const Element*, const StepEntry*>* s = selected(step);
      lastEntry_ = s != nullptr ? s->second : nullptr;
    }
    const StepEntry* e = lastEntry_;
    if (e == nullptr || e->step != step) return nullptr;
    if (spec == VD_StepState) return Element::allocate_int(shownState(*e, now_));
    if (spec == VD_StepFlags) return Element::allocate_int(static_cast<int>(shownFlags(*e)));
    if (spec == VD_StepQSysprio) return Element::allocate_int(e->q_sysprio);
    if (spec == VD_StepScheduleResult) {
      if (e->schedule_result.empty()) return nullptr;
      shownResult_.stepId() = e->id.c_str();
      shownResult_.setReport(string(("The central manager does not start this job step: " + e->schedule_result + ".").c_str()));
      return &shownResult_;
    }
    // The queue daemon counts a dispatch when its JobStart arrives; its
    // copy here learns of it only when the step is sent again.
    if (spec == VD_StepDispatchCount) {
      return e->dispatches_since_copy > 0 ? Element::allocate_int(step->dispatchCount() + e->dispatches_since_copy)
                                          : nullptr;
    }
    // The table's copy keeps the queue daemon's word on the step, which
    // names no machine until the queue daemon sends the step again; while
    // this daemon holds a dispatch of it, the dispatch is what it shows.
    if (!e->has_dispatch || e->dispatch.machines.empty()) return nullptr;
    if (spec == VD_StepDispatchTime) return Element::allocate_int(e->dispatch.time);
    shownMachines_.clearMachines();
    for (const auto& m : e->dispatch.machines) {
      Machine* known = Machine::find_indexed(m.first.c_str());
      if (known == nullptr) known = Machine::find_machine(m.first.c_str());
      shownMachines_.addMachine(dynamic_cast<VdMachine*>(known), nullptr);
    }
    return &shownMachines_;
  }
  void setSteps(const Steps* steps) { steps_ = steps; }

 private:
  // The selected step `e` with its entry, or null.
  const std::pair<const Element*, const StepEntry*>* selected(const Element* e) const {
    if (steps_ == nullptr) return nullptr;
    auto at = std::lower_bound(steps_->begin(), steps_->end(), e,
                               [](const auto& s, const Element* x) { return s.first < x; });
    return at != steps_->end() && at->first == e ? &*at : nullptr;
  }

  int version_;
  const Steps* steps_;
  const Vector<int>* wanted_;
  bool with_schedule_results_;
  long long now_;
  const JobStep* lastStep_ = nullptr;
  const StepEntry* lastEntry_ = nullptr;
  // The machines of the step being written, shown in place of its copy's.
  StepMachineList shownMachines_;
  // The reason of the step being written, when asked for.
  StepScheduleResult shownResult_;
};

class JobQuery : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    QueryParms* q = readQueryParms(*stream_, "job query");
    if (q == nullptr) {
      status_ = 0;
      return;
    }
    JobSelection sel(*q);
    Vector<int> wanted(0, 8);
    bool limited = false;
    if (q->dataSelection() == kIdsOnly) {
      for (int spec : {VD_JobScheddHost, VD_JobStepList, VD_StepListElements}) wanted.insert(spec);
      limited = true;
    } else if (q->requestedFields().size() > 0) {
      for (int i = 0; i < q->requestedFields().size(); ++i) wanted.insert(q->requestedFields()[i]);
      limited = true;
    }
    vd::freeElement(q);
    AnswerCounts counts;
    bool ok = answerJobQuery(*stream_, sel, limited ? &wanted : nullptr, remoteVersion(), &counts);
    dprintfx(D_NEGOTIATE, "job query from %s (flags 0x%x): %d jobs, %d steps.\n", peer()->describe().c_str(), sel.flags,
             counts.jobs, counts.steps);
    if (!ok) status_ = 0;
  }
};

}  // namespace

JobSelection::JobSelection(QueryParms& q)
    : flags(q.queryFlags()),
      with_schedule_results((q.lastWord() & QueryParms::kRequestScheduleResult) != 0),
      jobs(copyList(q.jobList())),
      steps(copyList(q.stepList())),
      users(copyList(q.userList())),
      classes(copyList(q.classList())),
      hosts(copyList(q.hostList())),
      reservations(copyList(q.reservationList())) {}

std::vector<SelectedJob> selectJobs(JobTable& table, const JobSelection& sel) {
  std::vector<SelectedJob> out;
  const bool all = (sel.flags & kAll) != 0;
  const bool byJob = (sel.flags & kJobIds) != 0;
  const bool byStep = (sel.flags & kStepIds) != 0;
  // Filters select on their own when no id is named.
  const bool byFilter = !byJob && !byStep && (sel.flags & kFilters) != 0;
  if (!all && !byJob && !byStep && !byFilter) return out;
  // One walk of the table; the jobs gathered by queue daemon (in name
  // order), each one's by number below.
  std::map<std::string, std::vector<SelectedJob>> by_schedd;
  const std::string* last_schedd = nullptr;
  std::vector<SelectedJob>* of_schedd = nullptr;
  table.forEachJob([&](const std::string& schedd, Job* job, const std::vector<StepEntry*>& entries) {
    if (job == nullptr) return;
    if (last_schedd == nullptr || *last_schedd != schedd) {
      last_schedd = &schedd;
      of_schedd = nullptr;
      if ((sel.flags & kHosts) != 0 && std::none_of(sel.hosts.begin(), sel.hosts.end(), [&](const std::string& h) {
            return vd::nameCompare(h.c_str(), schedd.c_str()) == 0;
          }))
        return;
      of_schedd = &by_schedd[schedd];
    }
    if (of_schedd == nullptr) return;
    const bool jobListed = byJob && listedId(sel.jobs, job->id().c_str(), 1);
    if ((sel.flags & kUsers) != 0) {
      Credential* c = job->credential();
      if (c == nullptr || !listed(sel.users, c->userName().c_str())) return;
    }
    SelectedJob s;
    s.job = job;
    s.number = job->number();
    for (const StepEntry* e : entries) {
      JobStep* st = e->step;
      if (st == nullptr) continue;
      bool chosen = all || byFilter || jobListed || (byStep && listedId(sel.steps, e->id, 2));
      if (!chosen) continue;
      if ((sel.flags & kClasses) != 0 && !listed(sel.classes, st->jobClass().c_str())) continue;
      if ((sel.flags & kReservations) != 0 &&
          (st->reservationId().empty() || !listedId(sel.reservations, st->reservationId().c_str(), 2)))
        continue;
      s.steps.push_back({st, e});
    }
    if (s.steps.empty()) return;
    std::sort(s.steps.begin(), s.steps.end());
    of_schedd->push_back(std::move(s));
  });
  for (auto& [schedd, jobs] : by_schedd) {
    std::sort(jobs.begin(), jobs.end(),
              [](const SelectedJob& a, const SelectedJob& b) { return a.number < b.number; });
    for (SelectedJob& s : jobs) out.push_back(std::move(s));
  }
  return out;
}

int shownState(const StepEntry& e, long long now) {
  if (e.state != STATE_IDLE && e.state != STATE_IDLE_15) return e.state;
  if (e.step != nullptr && e.step->stepVars().startDate() > now) return STATE_DEFERRED;
  if ((e.cm_flags & (DEPENDENT_STEP | SCHEDD_DOWN)) != 0) return STATE_NOT_QUEUED;
  // Asking for a reservation it is not bound to, it is not queued for
  // machines.
  if (e.step != nullptr && !e.step->requestedReservationId().empty()) return STATE_NOT_QUEUED;
  return e.state;
}

unsigned shownFlags(const StepEntry& e) {
  unsigned w = (e.step != nullptr ? e.step->flags() : 0u) | e.cm_flags;
  return isFavoured(e) ? w | ORDERED : w;
}

AnswerCounts encodeJobAnswer(const JobSelection& sel, const Vector<int>* wanted, int peer_version, ChunkSink& sink) {
  AnswerCounts a;
  std::vector<SelectedJob> selected = selectJobs(model().jobs, sel);
  AnswerScope scope(peer_version, nullptr, wanted, sel.with_schedule_results);
  vd::RouteScope::Enter in(&scope);
  std::unique_ptr<VdBufferStream> chunk;
  for (SelectedJob& s : selected) {
    if (!chunk) chunk = sink.chunk(kChunkBytes + kChunkSlack);
    scope.setSteps(&s.steps);
    Element* e = s.job;
    if (!chunk->route(e)) {
      dprintfx(D_ALWAYS, "job query: job %s could not be encoded; the answer is cut.\n", s.job->id().c_str());
      a.complete = false;
      return a;
    }
    ++a.jobs;
    a.steps += static_cast<int>(s.steps.size());
    if (chunk->bytes().size() >= kChunkBytes && !sink.put(std::move(chunk))) {
      a.complete = false;
      return a;
    }
  }
  if (chunk && !sink.put(std::move(chunk))) a.complete = false;
  return a;
}

bool answerJobQuery(VdStream& s, const JobSelection& sel, const Vector<int>* wanted, int peer_version,
                    AnswerCounts* counts) {
  s.encode();
  s.setRouteWord(kAnswerWord);
  ChunkWriter writer(s);
  AnswerCounts a;
  {
    std::shared_lock<std::shared_mutex> g(model().lock);
    a = encodeJobAnswer(sel, wanted, peer_version, writer);
  }
  if (counts != nullptr) *counts = a;
  // A cut answer is no answer: the connection closes without the ending
  // integer, so the requester reports the failure.
  if (!writer.finish(!a.complete)) {
    if (writer.error() != 0)
      dprintfx(D_ALWAYS, "job query: the answer could not be written after %d jobs were encoded: %s.\n", a.jobs,
               strerror(writer.error()));
    return false;
  }
  return vd::sendEndingInteger(s) != 0;
}

void addJobQueryTransactions(CommandTable& table) { table.set(vd::kCmdQuery, "Query", CommandDriver<JobQuery>::run); }

}  // namespace cm
