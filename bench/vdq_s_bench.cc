// vdq -s from process start to exit: the real vdq program against a
// scripted central manager that answers from a job table of 10^4 idle
// steps (serial, parallel with two to four node types, blocking) and 100
// running ones, the answers made by the central manager's own encoder,
// and 1,000 machines (three classes, a START expression, a tenth of them
// running a step), and a scripted queue daemon holding the running steps
// with their task instances. It prints the median and worst of ten runs
// for one asked step, then the time per step for 100, 1,000 and 10,000
// asked steps, to /dev/null and to a file, with vdq's peak resident
// memory. Measured, never asserted.
//
// "loaded" gives every machine three consumable resources of the
// schedule-by list and four switch adapters on two fabrics, as their
// machine daemons would report them, and the central manager 200 waiting
// reservations of five machines each, an hour or more ahead and named in
// the machines' reservation lists; every waiting step then has a limit of
// 30 minutes and its tasks a ConsumableCpus(1), and the parallel ones a
// user-space switch requirement, so that each step goes through the
// reservation, resource and fabric checks.
//
//   vdq_s_bench [largest [runs [loaded]]]   (default 10000, 10, plain;
//   run as root)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench/analysis_jobs.h"
#include "bench/bench_support.h"
#include "bench/vdq_launcher.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/job_query.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kRunning = kMachines / 10;
constexpr int kReservations = 200;
constexpr int kReservedMachines = 5;
constexpr int kJobWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuery);
constexpr int kMachineWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryMachines);
constexpr int kClusterWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryCluster);
constexpr int kScheddWord = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueryClient, vd::kCmdQuery);
constexpr int kReservationWord =
    vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryReservations);

std::string machineName(int i) { return "m" + std::to_string(i + 1); }

// Running step `number`, on machine `machine`.
Job* runningJob(int number, int machine) {
  Job* job = vd_bench::listedJob(number, STATE_RUNNING);
  UiLink<JobStep>* at = nullptr;
  JobStep* s = job->firstStep(at);
  UiLink<Node>* nc = nullptr;
  Node* n = s->nodes().list().next(nc);
  UiLink<Task>* tc = nullptr;
  Task* t = n->tasks().list().next(tc);
  auto* inst = new TaskInstance();
  inst->taskId(0);
  inst->machine(string(machineName(machine).c_str()), nullptr);
  t->instances().append(inst);
  return job;
}

std::string reservationId(int r) { return "node1." + std::to_string(r + 1) + ".r"; }

// The loaded machine's reports: three consumables, a tenth of each in
// use, and switch adapters sn0-sn3 on fabrics 0 and 1, 16 windows each.
void loadMachine(VdMachine* m, int i) {
  const unsigned long long totals[] = {8, 16000, 100};
  std::string names = vd_bench::kAnalysisScheduleBy;
  size_t at = 0;
  for (unsigned long long total : totals) {
    size_t end = names.find(' ', at);
    auto* r = new VdResource(string(names.substr(at, end - at).c_str()), total);
    r->setInUse(total / 10);
    r->setFromStartd(1);
    m->resources().append(r);
    at = end == std::string::npos ? end : end + 1;
  }
  for (int a = 0; a < 4; ++a) {
    auto* sw = new VdSwitchAdapter();
    sw->adapterName() = ("sn" + std::to_string(a)).c_str();
    sw->networkType() = "switch";
    sw->fabricNumber(a % 2);
    sw->connectionStates().insert(1);
    for (int w = 0; w < 16; ++w) sw->windowIds().addWindow(w);
    m->adapters().append(sw);
  }
  if (i / kReservedMachines < kReservations) m->get_reservation_list().insert(string(reservationId(i / kReservedMachines).c_str()));
}

VdMachine* machine(int i, bool loaded) {
  auto* m = new VdMachine(string(machineName(i).c_str()));
  m->set_startd_state(string(i % 10 == 0 ? "Running" : "Idle"));
  m->set_startd_running(i % 10 == 0 ? 1 : 0);
  m->set_swap_space(8 << 20);
  m->set_disk(8 << 20);
  auto* policy = new VdRunpolicy();
  policy->setMaxStarters(8);
  policy->expression(VdRunpolicy::kStart) = "(LoadAvg < 5)";
  for (const char* cls : {"short", "long", "small"}) {
    auto* rc = new VdRunclass();
    rc->name() = cls;
    rc->setSlots(4);
    policy->runClasses().append(rc);
  }
  m->setCurrentRunpolicy(policy);
  if (loaded) loadMachine(m, i);
  return m;
}

// Reservation r, waiting to start in r + 1 hours for an hour, of machines
// 5r+1 to 5r+5.
Reservation* reservation(int r) {
  auto* res = new Reservation();
  res->createRid(string("node1"), r + 1);
  res->setState(RESERVATION_WAITING);
  res->setStartTime(time(nullptr) + 3600 * (r + 1));
  res->setDuration(60);
  res->owner() = "vdtest2";
  for (int k = 0; k < kReservedMachines; ++k) res->nodes().insert(string(machineName(r * kReservedMachines + k).c_str()));
  return res;
}

// The central manager's answers, one per distinct request, made once.
std::mutex g_lock;
std::map<std::string, std::vector<char>> g_answers;

std::string keyOf(QueryParms& q) {
  std::string key = std::to_string(q.queryFlags()) + "/" + std::to_string(q.lastWord()) + "/";
  for (int i = 0; i < q.requestedFields().size(); ++i) key += std::to_string(q.requestedFields()[i]) + ",";
  for (Vector<string>* l : {&q.jobList(), &q.stepList()})
    for (int i = 0; i < l->size(); ++i) key += std::string((*l)[i].c_str()) + " ";
  return key;
}

const std::vector<char>& answerFor(QueryParms& q) {
  std::string key = keyOf(q);
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_answers.find(key);
  if (it != g_answers.end()) return it->second;
  cm::JobSelection sel(q);
  Vector<int> wanted(0, 32);
  for (int i = 0; i < q.requestedFields().size(); ++i) wanted.insert(q.requestedFields()[i]);
  vd_bench::CollectedAnswer bytes(kJobWord);
  std::shared_lock<std::shared_mutex> share(cm::model().lock);
  cm::encodeJobAnswer(sel, q.requestedFields().size() > 0 ? &wanted : nullptr, 121, bytes);
  return g_answers[key] = std::move(bytes.bytes);
}

std::vector<std::vector<char>> encodeAll(int word, const std::vector<Element*>& objects) {
  vd_bench::ChunkedAnswer answer(word);
  for (Element* e : objects)
    if (!answer.add(e)) break;
  return answer.take();
}

void sendAll(VdStream& s, int word, const std::vector<std::vector<char>>& chunks) {
  std::vector<const std::vector<char>*> parts;
  for (const std::vector<char>& c : chunks) parts.push_back(&c);
  vd_bench::sendChunks(s, word, parts);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 10000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  bool loaded = argc > 3 && std::string(argv[3]) == "loaded";
  std::unique_ptr<vd_test::TestCluster> made = vd_bench::vdqBenchCluster("vdq_s_bench");
  if (!made) return 1;
  vd_test::TestCluster& cluster = *made;
  // The machines' names resolve as a cluster's do, through its hosts file.
  {
    std::ofstream hosts(cluster.dir() + "/hosts", std::ios::app);
    for (int i = 0; i < kMachines; ++i) hosts << cluster.address(2) << " " << machineName(i) << "\n";
  }
  vd_bench::VdqLauncher launcher;
  vd::installPeerAuthentication();

  // The job table, the machines and the queue daemon's running jobs.
  int waiting = std::max(largest, 10000);
  std::vector<Element*> running_jobs, machines;
  {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().jobs.clear();
    for (int i = 0; i < waiting; ++i) cm::model().jobs.insert(vd_bench::analysisWaitingJob(i + 1, loaded), cm::now());
    for (int r = 0; r < kRunning; ++r) {
      cm::model().jobs.insert(runningJob(waiting + r + 1, r * 10), cm::now());
      running_jobs.push_back(runningJob(waiting + r + 1, r * 10));
    }
  }
  for (int i = 0; i < kMachines; ++i) machines.push_back(machine(i, loaded));
  std::vector<Element*> reservations;
  if (loaded)
    for (int r = 0; r < kReservations; ++r) reservations.push_back(reservation(r));
  const std::vector<std::vector<char>> reservation_answer = encodeAll(kReservationWord, reservations);
  for (Element* e : reservations) vd::freeElement(e);
  const std::vector<std::vector<char>> machine_answer = encodeAll(kMachineWord, machines);
  const std::vector<std::vector<char>> schedd_answer = encodeAll(kScheddWord, running_jobs);
  auto* cluster_object = new VdCluster();
  if (loaded) cluster_object->setValue("SCHEDULE_BY_RESOURCES", string(vd_bench::kAnalysisScheduleBy));
  const std::vector<std::vector<char>> cluster_answer = encodeAll(kClusterWord, {cluster_object});
  vd::freeElement(cluster_object);
  for (Element* e : machines) vd::freeElement(e);
  for (Element* e : running_jobs) vd::freeElement(e);

  vd_test::ScriptedPeer cmPeer(cluster.address(1));
  cmPeer.on(vd::kCmdQuery, [](vd_test::ScriptedRequest& r) {
    QueryParms* q = cm::readQueryParms(r.stream, "bench query");
    if (q == nullptr) return;
    const std::vector<char>& bytes = answerFor(*q);
    vd::freeElement(q);
    vd_bench::sendChunks(r.stream, kJobWord, {&bytes});
  });
  cmPeer.on(vd::kCmdQueryMachines, [&](vd_test::ScriptedRequest& r) {
    vd::freeElement(cm::readQueryParms(r.stream, "bench machine query"));
    sendAll(r.stream, kMachineWord, machine_answer);
  });
  cmPeer.on(vd::kCmdQueryCluster, [&](vd_test::ScriptedRequest& r) {
    vd::freeElement(cm::readQueryParms(r.stream, "bench cluster query"));
    sendAll(r.stream, kClusterWord, cluster_answer);
  });
  cmPeer.on(vd::kCmdQueryReservations, [&](vd_test::ScriptedRequest& r) {
    vd::freeElement(cm::readQueryParms(r.stream, "bench reservation query"));
    sendAll(r.stream, kReservationWord, reservation_answer);
  });
  if (!cmPeer.start(9614).empty()) return 1;
  vd_test::ScriptedPeer scheddPeer(cluster.address(1));
  scheddPeer.on(vd::kCmdQuery, [&](vd_test::ScriptedRequest& r) {
    vd::freeElement(cm::readQueryParms(r.stream, "bench queue daemon query"));
    sendAll(r.stream, kScheddWord, schedd_answer);
  });
  if (!scheddPeer.start(9605).empty()) return 1;

  printf("vdq -s over %d machines (%d running a step) and %d waiting steps%s\n", kMachines, kRunning, waiting,
         loaded ? ", three consumables and four switch adapters on two fabrics per machine, 200 reservations" : "");
  std::string file = "/var/tmp/vdq_s_bench_listing";
  for (int asked = 1; asked <= largest; asked = asked == 1 ? 100 : asked * 10) {
    std::vector<std::string> args = {"-s"};
    for (int i = 0; i < asked; ++i) args.push_back("node1." + std::to_string(i + 1) + ".0");
    // The central manager's answers are made by the first run, untimed.
    vd_bench::VdqRun first = launcher.run(args, "/dev/null");
    if (!first.ok) printf("%7d asked steps: vdq failed\n", asked);
    int n = asked == 1 ? runs : std::max(1, runs / (asked / 100 + 1));
    vd_bench::reportVdq(launcher, "asked, to /dev/null", asked, args, "/dev/null", n);
    vd_bench::reportVdq(launcher, "asked, to a file", asked, args, file.c_str(), n);
  }
  scheddPeer.stop();
  cmPeer.stop();
  return 0;
}
