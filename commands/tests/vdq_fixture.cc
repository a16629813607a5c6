/*
 * Builds a fixed queue of seven jobs out of the real model classes and answers job queries from it
 * over a stream. A request's flags and lists are first turned into a set of chosen jobs and steps;
 * the jobs are then routed in queue order, each under a scope that holds back the steps not
 * chosen, names the requested fields and says whether the requester is privileged for that job.
 * The choice is kept as pointers, so the same queue must serve both stages. A request can also be
 * written out as one line of text.
 */
#include "commands/tests/vdq_fixture.h"

#include <algorithm>
#include <set>

#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/node.h"
#include "vdapi/model/node_machine_usage.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"

namespace vd_test {
namespace {

// The times and keys follow from the number, so the output can be compared byte for byte: job 2 is
// queued two hours after kFixtureQueued, and job 123456 gets queue key 456 and a queue time 56
// hours after it. The caller receives a plain pointer to a new object.
Job* job(const char* host, int number, const char* owner, int uid) {
  auto* j = new Job();
  j->setScheddHost(string(host));
  j->setNumber(number);
  j->setName(string(std::string(host).append(".").append(std::to_string(number)).c_str()));
  j->submitHost() = host;
  j->setQueueKey(number % 1000);
  j->setQueueTime(static_cast<int>(kFixtureQueued + 3600L * (number % 100)));
  auto* cred = new Credential();
  cred->setIdentity(owner, uid, "staff", 500);
  j->setCredential(cred);
  return j;
}

// The step's id is put together from the job's host and number, as in node1.3.0, so both must be
// set on the job before this call. The step number is free and need not follow on from the steps
// already added.
JobStep* step(Job* j, int number, int state, const char* jobClass, int prio, int qSysprio) {
  auto* s = new JobStep();
  std::string id = std::string(j->scheddHost().c_str()) + "." + std::to_string(j->number()) + "." +
                   std::to_string(number);
  s->setId(string(id.c_str()));
  s->setNumber(number);
  s->setName(string(number));
  s->setState(state);
  s->setPrio(prio);
  s->setQSysprio(qSysprio);
  s->stepVars().jobClass() = jobClass;
  j->stepList().addStep(s);
  return s;
}

// When no VdMachine comes back for the name, the step silently stays without that machine, and a
// query by host would then pass it over.
void runOn(JobStep* s, const char* machine) {
  VdMachine* m = dynamic_cast<VdMachine*>(Machine::get_machine(machine));
  if (m == nullptr) return;
  auto* st = new Status();
  st->state(4);
  s->machineList().addMachine(m, st);
}

// The memory is in bytes, so the callers' 64LL << 20 is 67108864. The IP usages here are given
// window -1 and memory 0.
AdapterUsage* usage(const char* name, const char* protocol, int mode, int window, long long memory) {
  auto* u = new AdapterUsage();
  u->adapterName() = name;
  u->protocol() = protocol;
  u->mode(mode);
  u->window(window);
  u->memory(memory);
  return u;
}

// The IP usage comes first and the user-space one second, which fixes their order in the listing.
// The instance is returned so that the caller can append further usages to it.
TaskInstance* instance(Task* t, int id, const char* machine, bool userSpace) {
  auto* inst = new TaskInstance();
  inst->taskId(id);
  inst->state(4);
  inst->machine(string(machine), nullptr);
  inst->adapterUsages().append(usage("en0", "MPI", AdapterUsage::IP, -1, 0));
  if (userSpace) inst->adapterUsages().append(usage("sn0", "MPI", AdapterUsage::US, 0, 64LL << 20));
  // Two processors per instance with no overlap between ids: instance 0 has 0 and 1, instance 1
  // has 2 and 3, instance 2 has 4 and 5.
  inst->cpuUsage().add(id * 2);
  inst->cpuUsage().add(id * 2 + 1);
  t->instances().append(inst);
  return inst;
}

// Two nodes: a master task on node1, a parallel task of two instances on
// node1 and node2, each with an IP and a user-space adapter usage.
void parallelNodes(JobStep* s) {
  Node* master = new Node();
  master->name() = "head";
  master->minInstances(1);
  master->maxInstances(1);
  master->requirements() = "(Arch == \"x86_64\")";
  NodeMachineUsage* mu = master->addMachine(string("node1"), nullptr);
  mu->adapterUsages().append(usage("en0", "MPI", AdapterUsage::IP, -1, 0));
  mu->cpuUsage().add(0);
  Task* mt = new Task();
  mt->name() = "master";
  mt->parallelType(1);
  mt->taskVars().executable(string("/bin/mpirun"));
  mt->taskVars().execArgs() = "-np 2";
  mt->addResourceReq(string("ConsumableCpus"), 1);
  master->addTask(mt);
  instance(mt, 0, "node1", false);
  s->nodes().append(master);

  // The node's two instances, its two machines and the task's count of 2 must agree with the two
  // instance calls below. Instance ids run on across the nodes, the master holding 0 and the
  // workers 1 and 2.
  Node* workers = new Node();
  workers->name() = "workers";
  workers->minInstances(2);
  workers->maxInstances(2);
  for (const char* m : {"node1", "node2"}) {
    NodeMachineUsage* w = workers->addMachine(string(m), nullptr);
    w->adapterUsages().append(usage("sn0", "MPI", AdapterUsage::US, 0, 64LL << 20));
    w->cpuUsage().add(2);
  }
  Task* pt = new Task();
  pt->name() = "ranks";
  pt->parallelType(2);
  pt->numTasks(2);
  pt->addResourceReq(string("ConsumableCpus"), 2);
  pt->addResourceReq(string("ConsumableMemory"), 512);  // megabytes, as the parser stores it
  workers->addTask(pt);
  instance(pt, 1, "node1", true);
  TaskInstance* wide = instance(pt, 2, "node2", true);
  // An adapter whose text passes 128 characters (cut to 123 and "...)"),
  // and more than the instance's 512-character text holds: the adapter
  // that does not fit is left out after its separator, and so are the
  // ones after it.
  wide->adapterUsages().append(usage(std::string(120, 'w').c_str(), "MPI", AdapterUsage::US, 1, 0));
  // Each name has 93 characters. Windows 2 to 5 continue after sn0's 0 and the long adapter's 1,
  // so each user-space usage of this instance has a window of its own.
  for (int i = 0; i < 4; ++i) {
    std::string name = "ib" + std::to_string(i) + std::string(90, 'x');
    wide->adapterUsages().append(usage(name.c_str(), "MPI", AdapterUsage::US, 2 + i, 0));
  }
  s->nodes().append(workers);

  auto* req = new AdapterReq();
  req->name() = "sn_all";
  req->comm() = "MPI";
  req->subsystem(AdapterReq::US);
  req->sharing(AdapterReq::NOT_SHARED);
  req->instances(1);
  s->adapterReqs().append(req);
  s->stepVars().setBlocking(2, 4);
}

// Selection by the request: the steps (by pointer) that go.
struct Selection {
  // The steps are held as Element pointers because that is what the route scope is asked about;
  // membership is by identity, not by id text.
  std::set<Job*> jobs;
  std::set<Element*> steps;
};

// The match is exact and an empty list matches nothing, so a filter flag sent with an empty list
// selects no step.
bool inList(Vector<string>& list, const std::string& text) {
  for (int i = 0; i < list.size(); ++i) {
    if (text == list[i].c_str()) return true;
  }
  return false;
}

// With 0x2 or 0x4 set, a step goes if its job's id or its own id is listed, and the other filters
// are not looked at. Otherwise the filters set must all hold: flags 0x28 with user vdtest1 and
// class short leave out node1.2 by its owner and take both steps of node1.3. With no filter flag
// set, every step goes.
Selection select(QueryParms& q, std::vector<Job*>& queue) {
  Selection sel;
  int flags = q.queryFlags();
  bool byId = (flags & 0x6) != 0;
  for (Job* j : queue) {
    UiLink<JobStep>* c = nullptr;
    for (JobStep* s = j->firstStep(c); s != nullptr; s = j->nextStep(c)) {
      bool take;
      if (byId) {
        take = ((flags & 0x2) && inList(q.jobList(), j->id().c_str())) ||
               ((flags & 0x4) && inList(q.stepList(), s->id().c_str()));
      } else {
        take = true;
        if (flags & 0x8) take = take && j->credential() && inList(q.userList(), j->credential()->userName().c_str());
        if (flags & 0x20) take = take && inList(q.classList(), s->stepVars().jobClass().c_str());
        if (flags & 0x800) take = take && inList(q.reservationList(), s->reservationId().c_str());
        if (flags & 0x40) {
          // One listed machine is enough, so the parallel step node1.3.0 is found by node1 as well
          // as by node2. A step with no machine, such as an idle one, fails this filter.
          bool on = false;
          StepMachineList::Link* at = nullptr;
          for (VdMachine* m = s->getFirstMachine(at); m != nullptr; m = s->getNextMachine(at)) {
            on = on || inList(q.hostList(), m->name().c_str());
          }
          take = take && on;
        }
      }
      if (take) {
        // The job is entered only along with a chosen step, so a job none of whose steps match is
        // left out of the answer altogether.
        sel.jobs.insert(j);
        sel.steps.insert(s);
      }
    }
  }
  return sel;
}

// Keeps a reference to the selection and a pointer to the field list, so both must outlive the
// scope.
class AnswerScope : public vd::RouteScope {
 public:
  AnswerScope(const Selection& sel, const Vector<int>* fields, bool privileged)
      : sel_(sel), fields_(fields), privileged_(privileged) {}
  int peerVersion() const override { return vd::kVersionUnknown; }
  int enableRoute(Element* child) override {
    // Elements other than steps pass unasked, so a job's remaining parts still go out with it; the
    // selection decides for steps alone.
    if (dynamic_cast<Step*>(child) == nullptr) return 1;
    return sel_.steps.count(child) ? 1 : 0;
  }
  const Vector<int>* specificationVector() const override { return fields_; }
  bool requesterPrivileged() const override { return privileged_; }

 private:
  const Selection& sel_;
  const Vector<int>* fields_;
  bool privileged_;
};

}  // namespace

// Each call builds new objects and hands back plain pointers. The order of the vector is the order
// in which the jobs are answered.
std::vector<Job*> fixtureQueue() {
  std::vector<Job*> q;
  // node1.1: vdtest1, one step running on node2.
  Job* j1 = job("node1", 1, "vdtest1", 5001);
  j1->commandFile() = "# @ executable = /bin/sleep\n# @ arguments = 600\n# @ class = short\n# @ queue\n";
  JobStep* s10 = step(j1, 0, STATE_RUNNING, "short", 50, 100);
  s10->stepVars().environment().insert(string("HOME=/home/vdtest1"));
  s10->stepVars().environment().insert(string("PATH=/bin:/usr/bin"));
  // Job 1 is queued at 3600 seconds past kFixtureQueued, so it waited 100 seconds before this
  // dispatch.
  s10->setDispatchTime(static_cast<int>(kFixtureQueued + 3700));
  s10->stepRusage().usage().ru_utime.tv_sec = 61;
  s10->stepRusage().usage().ru_stime.tv_sec = 2;
  runOn(s10, "node2");
  // Being checkpointed: listed as "CK" from whole jobs and from the 29
  // fields alike.
  s10->setCheckpointing(1);
  q.push_back(j1);

  // node1.2: vdtest2, user hold, move hold, completed.
  Job* j2 = job("node1", 2, "vdtest2", 5002);
  step(j2, 0, STATE_IDLE, "long", 40, 80)->setFlags(USER_HOLD);
  step(j2, 1, STATE_IDLE, "long", 40, 70)->setFlags(MOVE_JOB_HOLD);
  JobStep* done = step(j2, 2, STATE_COMPLETED, "long", 40, 60);
  done->setCompletionCode(0);
  // Job 2 is queued at 7200 seconds, so this lies 100 seconds after it; a completion date below
  // that would precede the queue time.
  done->setCompletionDate(static_cast<int>(kFixtureQueued + 7300));
  q.push_back(j2);

  // node1.3: vdtest1, a parallel step on node1 and node2, a preempted one.
  Job* j3 = job("node1", 3, "vdtest1", 5001);
  JobStep* par = step(j3, 0, STATE_RUNNING, "short", 60, 120);
  par->setMode(MODE_PARALLEL);
  parallelNodes(par);
  runOn(par, "node1");
  runOn(par, "node2");
  JobStep* pre = step(j3, 1, STATE_PREEMPTED, "short", 60, 110);
  pre->preemptReason() = std::string(80, 'r').c_str();
  q.push_back(j3);

  // node2.4: vdtest1, idle favoured at its class's limit, bound to a
  // reservation, checkpointing by interval; and a deferred step.
  Job* j4 = job("node2", 4, "vdtest1", 5001);
  JobStep* fav = step(j4, 0, STATE_IDLE, "short", 70, 90);
  fav->setFlags(ORDERED | CLASS_MAXJOBS);
  fav->reservationId() = "node2.7.r";
  fav->stepVars().setCheckpoint(CKPT_INTERVAL);
  fav->stepVars().ckptDir() = "/tmp/";
  fav->stepVars().ckptFile() = "ckpt.file";
  // Limits set beside limits left unlimited.
  fav->stepVars().processLimit(LIMIT_CPU).setValues(1800, 3600);
  // The unlimited value stands first in this pair and second in the next, so each position is met
  // once with a figure beside it.
  fav->stepVars().processLimit(LIMIT_DATA).setValues(kUnlimited, 1LL << 30);
  fav->stepVars().processLimit(LIMIT_STACK).setValues(8LL << 20, kUnlimited);
  fav->stepVars().wallClockOriginal().setValues(7000, 7200);
  fav->stepVars().jobCpuLimit().setValues(kUnlimited, 600);
  JobStep* deferred = step(j4, 1, STATE_DEFERRED, "short", 70, 90);
  // Three days after kFixtureQueued, which is 68 hours after the job's own queue time, since job 4
  // is queued four hours in.
  deferred->stepVars().setStartDate(kFixtureQueued + 86400 * 3);
  // The root folder keeps its one "/" before a relative file.
  deferred->stepVars().ckptDir() = "/";
  deferred->stepVars().ckptFile() = "deferred.ckpt";
  q.push_back(j4);

  // node2.5: vdtest2, not queued: its queue daemon is down and it waits
  // on another step.
  Job* j5 = job("node2", 5, "vdtest2", 5002);
  step(j5, 0, STATE_NOT_QUEUED, "long", 30, 50)->setFlags(SCHEDD_DOWN | DEPENDENT_STEP);
  q.push_back(j5);

  // A host named with the 26 letters, job 123456, step 10.
  Job* j6 = job("abcdefghijklmnopqrstuvwxyz", 123456, "vdtest1", 5001);
  // The step's id comes to 36 characters, 26 of them the host, which tries columns that have to
  // shorten a long id.
  step(j6, 10, STATE_IDLE, "short", 50, 40);
  q.push_back(j6);

  // node2.6: a Sky Loom step holding a partition, and two idle steps equal
  // in state and queue priority.
  Job* j7 = job("node2", 6, "vdtest2", 5002);
  JobStep* sky = step(j7, 0, STATE_RUNNING, "long", 50, 95);
  sky->setMode(MODE_SKY_LOOM);
  sky->setSkAllocation(2, 128, 4, 4, 8, SK_TORUS, string("PART001"), 3);
  runOn(sky, "node1");
  JobStep* absolute = step(j7, 1, STATE_IDLE, "long", 50, 30);
  // A file named from the root takes no folder before it.
  absolute->stepVars().ckptDir() = "/tmp";
  absolute->stepVars().ckptFile() = "/var/ckpt/sky.ckpt";
  step(j7, 2, STATE_IDLE, "long", 50, 30);
  q.push_back(j7);
  return q;
}

// The encoding direction and the route word are set before anything is routed. Jobs follow the
// queue vector, not the pointer order of the set, so the answer is the same on each run.
void answerJobs(VdStream& s, int word, const QueryParms& request, std::vector<Job*>& queue,
                const std::string& requester) {
  // The cast is there because the request's accessors are not const; the request is only read
  // here.
  QueryParms& q = const_cast<QueryParms&>(request);
  Selection sel = select(q, queue);
  // Null stands for a request that names no fields. Otherwise this points into the request itself,
  // which must therefore live until the last job is routed.
  const Vector<int>* fields = q.requestedFields().size() > 0 ? &q.requestedFields() : nullptr;
  s.encode();
  s.setRouteWord(word);
  for (Job* j : queue) {
    if (!sel.jobs.count(j)) continue;
    // Decided afresh for each job: vdtest1 is privileged for node1.1 but not for node1.2, which
    // vdtest2 owns. An empty requester is privileged for none, and a job without a credential
    // leaves root alone.
    bool privileged = requester == "root" ||
                      (!requester.empty() && j->credential() && requester == j->credential()->userName().c_str());
    AnswerScope scope(sel, fields, privileged);
    vd::RouteScope::Enter in(&scope);
    s.route(j);
  }
  // Sent even when no job was chosen, so that an empty answer is still ended.
  vd::sendEndingInteger(s);
}

// Empty lists are left out and the flags are printed in decimal, so 0x28 with one user and one
// class gives "flags=40 users=vdtest1 classes=short". The order of the parts is fixed by the calls
// below, and expected texts depend on it.
std::string describeRequest(QueryParms& q) {
  std::string out = "flags=" + std::to_string(q.queryFlags());
  auto list = [&](const char* name, Vector<string>& l) {
    if (l.size() == 0) return;
    out += std::string(" ") + name + "=";
    for (int i = 0; i < l.size(); ++i) out += std::string(i ? "," : "") + l[i].c_str();
  };
  list("jobs", q.jobList());
  list("steps", q.stepList());
  list("users", q.userList());
  list("classes", q.classList());
  list("hosts", q.hostList());
  list("reservations", q.reservationList());
  if (q.requestedFields().size() > 0) {
    out += " fields=";
    for (int i = 0; i < q.requestedFields().size(); ++i) out += std::string(i ? "," : "") + std::to_string(q.requestedFields()[i]);
  }
  // A negative selection is left out, while 0 is a value and is printed.
  if (q.dataSelection() >= 0) out += " selection=" + std::to_string(q.dataSelection());
  return out;
}

}  // namespace vd_test
