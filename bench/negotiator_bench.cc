// The central manager in-process: one negotiator cycle over all N Idle steps
// of ten shapes on 64 machines of 8 slots; the cycle that follows a step's
// end on a full cluster (one slot freed, N steps waiting), as far as it
// needs to go and over every waiting step; jobs entering
// the job table,
// with the table's memory per job, and a synchronisation of N jobs read
// through a socket.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bench/bench_support.h"
#include "negotiator/cm_model.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/scheduler.h"
#include "tests/support/test_cluster.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace {

constexpr int kMachines = 64;

// One cluster for the whole run: node1 holds the queue daemon, node2 ...
// node65 run steps.
vd_test::TestCluster& cluster() {
  static vd_test::TestCluster* c = [] {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(kMachines + 1);
    o.machine_extra[1] = "    schedd_host = true\n";
    o.config_extra = "NEGOTIATOR_INTERVAL = 0\n";
    auto* made = new vd_test::TestCluster(o);
    made->useAs(1);
    return made;
  }();
  return *c;
}

// A job of one step of shape `shape` (its requirements differ).
Job* makeJob(int number, int shape) {
  return vd_bench::oneStepJob(number, "short", ("(Memory >= " + std::to_string(100 * shape) + ")").c_str());
}

// The model: every machine reported with 8 slots of "short", the queue
// daemon synchronised, `steps` Idle steps. Caller holds nothing.
void fill(int steps) {
  cluster();
  std::unique_lock<std::shared_mutex> g(cm::model().lock);
  cm::Model& m = cm::model();
  m.jobs.clear();
  m.rebuildConfigured();
  for (cm::MachineRecord& r : m.machines()) {
    auto* machine = new VdMachine(string(r.name.c_str()));
    machine->set_real_memory(4096);
    machine->set_startd_state(string("Idle"));
    auto* policy = new VdRunpolicy();
    policy->setMaxStarters(8);
    auto* rc = new VdRunclass();
    rc->name() = "short";
    rc->setSlots(8);
    policy->runClasses().append(rc);
    machine->setCurrentRunpolicy(policy);
    machine->get_ref("bench");
    r.startd = std::shared_ptr<VdMachine>(machine, [](VdMachine* x) { x->rel_ref("bench"); });
    r.startd_time = cm::now() + 1e6;
    r.schedd_reported = true;
    r.schedd_time = cm::now() + 1e6;
    r.schedd_figures.assign(VdMachine::kScheddFigures, 0);
  }
  m.find("node1")->startd = nullptr;  // the queue daemon's machine runs nothing
  for (int i = 0; i < steps; ++i) m.jobs.insert(makeJob(i + 1, i % 10), cm::now());
  m.jobs.schedd("node1").state = cm::SyncState::kSynced;
}

void dropOrders() {
  for (auto& o : cm::Scheduler::instance().takeOutbox()) o.second->rel_ref("cm::Scheduler::send");
}

// Full cycles, each over the same waiting steps: what one cycle started
// is freed again, untimed.
void fullCycles(benchmark::State& state) {
  for (auto _ : state) {
    cm::Scheduler::instance().runCycle(cm::CycleWalk::kFull);
    state.PauseTiming();
    dropOrders();
    {
      std::unique_lock<std::shared_mutex> g(cm::model().lock);
      std::vector<std::string> held(cm::model().jobs.holding().begin(), cm::model().jobs.holding().end());
      for (const std::string& id : held) cm::model().jobs.freeDispatch(*cm::model().jobs.find(id));
    }
    state.ResumeTiming();
  }
}

void BM_NegotiatorCycle(benchmark::State& state) {
  int steps = static_cast<int>(state.range(0));
  fill(steps);
  fullCycles(state);
  state.counters["steps"] = steps;
  state.counters["per_step_us"] =
      benchmark::Counter(static_cast<double>(steps) * state.iterations(), benchmark::Counter::kIsRate |
                                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_NegotiatorCycle)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same cycle over 10^4 waiting steps with R reservations of machines
// outside the cluster (in 2099): nothing they hold is offered, so the
// steps place as without them, and the cost is the matcher's walk of
// every reservation for each machine it tries.
void BM_NegotiatorCycleWithReservations(benchmark::State& state) {
  int steps = static_cast<int>(state.range(0));
  int count = static_cast<int>(state.range(1));
  fill(steps);
  {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    std::vector<cm::ReservationView> views;
    for (int i = 0; i < count; ++i) {
      cm::ReservationView v;
      v.id = "elsewhere." + std::to_string(i + 1) + ".r";
      v.state = RESERVATION_WAITING;
      v.start = 4070908800.0 + 3600.0 * i;
      v.end = v.start + 1800;
      v.machines.insert("elsewhere" + std::to_string(i % 250));
      views.push_back(v);
    }
    cm::model().reservations.swap(views);
  }
  fullCycles(state);
  {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().reservations.clear();
  }
  state.counters["steps"] = steps;
  state.counters["reservations"] = count;
}
BENCHMARK(BM_NegotiatorCycleWithReservations)
    ->ArgsProduct({{10000}, {0, 1000}})
    ->Unit(benchmark::kMillisecond);

// The road's cycle: every slot held, N steps waiting with an owner, one
// slot freed before each cycle (a step's end), so each cycle starts one
// step. The time per cycle is the processor time the central manager
// spends after each end. The second argument 1 makes every cycle look at
// every waiting step, as a cycle after a machine's report does.
void BM_FullClusterCycle(benchmark::State& state) {
  int waiting = static_cast<int>(state.range(0));
  cm::CycleWalk walk = state.range(1) != 0 ? cm::CycleWalk::kFull : cm::CycleWalk::kAsNeeded;
  constexpr int kSlots = kMachines * 8;
  fill(waiting + kSlots);
  {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    auto* owner = new Credential();
    owner->setIdentity(string("vdtest1"), 1001, string("vdtest1"), 1001);
    for (const auto& waiting : cm::model().jobs.idle())
      if (waiting.second->job != nullptr) waiting.second->job->setCredential(owner);
  }
  cm::Scheduler::instance().runCycle();  // fills every slot
  dropOrders();
  int started = 0;
  double looked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::unique_lock<std::shared_mutex> g(cm::model().lock);
      const std::string id = *cm::model().jobs.holding().begin();
      cm::model().jobs.freeDispatch(*cm::model().jobs.find(id));
    }
    state.ResumeTiming();
    cm::Scheduler::instance().runCycle(walk);
    state.PauseTiming();
    {
      std::unique_lock<std::shared_mutex> g(cm::model().lock);
      started += cm::model().jobs.holding().size() == kSlots ? 1 : 0;
    }
    looked += cm::Scheduler::instance().lastCycle().looked;
    dropOrders();
    state.ResumeTiming();
  }
  if (started != state.iterations()) state.SkipWithError("a cycle did not start the freed slot's step");
  state.counters["waiting"] = waiting;
  state.counters["looked_at"] = looked / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullClusterCycle)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The floor of any cycle that looks at every waiting step: a walk of the
// Idle index reading what the cycle's pass reads of each step and its job,
// and nothing else.
void BM_IdleWalk(benchmark::State& state) {
  int waiting = static_cast<int>(state.range(0));
  fill(waiting);
  long long sum = 0;
  for (auto _ : state) {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    for (const auto& w : cm::model().jobs.idle()) {
      const cm::StepEntry* e = w.second;
      if (e->has_dispatch || e->not_run_sent) continue;
      sum += e->step->flags() + e->step->prio() + e->step->stepVars().startDate() + e->step->stepVars().jobClass().length();
      if (e->job != nullptr) sum += e->job->queueTime() + e->job->number();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["waiting"] = waiting;
}
BENCHMARK(BM_IdleWalk)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The process's resident bytes (the allocator's own figures are the
// sanitizer's in this build).
double residentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_JobInsert(benchmark::State& state) {
  int queued = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    double before = residentBytes();
    auto table = std::make_unique<cm::JobTable>();
    std::vector<Job*> jobs;
    for (int i = 0; i < queued; ++i) jobs.push_back(makeJob(i + 1, i % 10));
    state.ResumeTiming();
    for (Job* j : jobs) table->insert(j, 0);
    state.PauseTiming();
    state.counters["resident_bytes_per_job"] =
        (residentBytes() - before) / static_cast<double>(queued);
    table.reset();
    state.ResumeTiming();
  }
  state.counters["jobs_per_s"] =
      benchmark::Counter(static_cast<double>(queued) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JobInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A synchronisation through a real stream: a queue daemon's SendAllJobs
// answer of N jobs written on one end of a socket pair, read on the other
// by the central manager's own reader with a proved daemon's raised record
// limit, and put in the table in place of that queue daemon's jobs.
void BM_Synchronisation(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  cluster();
  std::vector<Job*> sent;
  for (int i = 0; i < count; ++i) sent.push_back(makeJob(i + 1, i % 10));
  double per_job = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::unique_lock<std::shared_mutex> g(cm::model().lock);
      cm::model().jobs.clear();
    }
    double before = residentBytes();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      state.SkipWithError("no socket pair");
      break;
    }
    FileDesc writer_fd(sv[0]);
    FileDesc reader_fd(sv[1]);
    state.ResumeTiming();
    std::thread writer([&] {
      VdStream w(&writer_fd);
      w.setTimeout(600);
      w.setRouteWord(cm::kSendAllJobsAnswerWord);
      w.encode();
      for (Job* j : sent) {
        Element* e = j;
        if (!w.route(e)) return;
      }
      vd::sendEndingInteger(w);
    });
    vd::PeerIdentity daemon;
    daemon.method = vd::PeerMethod::kUnixStream;
    daemon.uid = 0;
    daemon.in_cluster = true;
    VdStream r(&reader_fd);
    r.setTimeout(600);
    r.setPeerIdentity(&daemon);
    std::vector<Job*> jobs;
    bool complete = cm::readSendAllJobsAnswer(r, "node1", &jobs);
    writer.join();
    {
      std::unique_lock<std::shared_mutex> g(cm::model().lock);
      cm::model().jobs.replaceAll("node1", jobs, cm::now());
    }
    state.PauseTiming();
    if (!complete) state.SkipWithError("the answer broke off");
    per_job = (residentBytes() - before) / static_cast<double>(count);
    state.ResumeTiming();
  }
  state.counters["resident_bytes_per_job"] = per_job;
  state.counters["jobs_per_s"] =
      benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
  for (Job* j : sent) vd::freeElement(j);
  std::unique_lock<std::shared_mutex> g(cm::model().lock);
  cm::model().jobs.clear();
}
BENCHMARK(BM_Synchronisation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
