/*
 * Runs a parallel step on one machine, in one of two roles told apart by whether master_task_ is
 * set. The master's machine first fetches the full job from the queue daemon and starts the master
 * on order; another machine keeps the job it has and goes straight from its prologs to set-up.
 * Tasks are then started by requests on a descriptor, each matched to a task instance whose pid
 * marks it as running. taskCompletes() reads the process list to choose between waiting, readying
 * the tasks again and cleanupJob(), which unloads the switch windows before the base clean-up when
 * that is the starter's share.
 */
#include "starter/parallel_mgr.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "starter/outbound.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/mailer.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

// getFullJob() lets full_job_ point at job_ itself on a machine without the master, so the full
// job is deleted here just when it is a separate object.
ParallelMgr::~ParallelMgr() {
  if (full_job_ && full_job_ != job_) delete full_job_;
}

bool ParallelMgr::masterNode() { return master_task_ != nullptr; }

// Walks nodes, tasks and instances in list order and returns the first match, or null. Master
// tasks are passed over, so asking for the master's id finds nothing.
TaskInstance* ParallelMgr::findTaskInstance(int id, int state) {
  // The parallel instances of this machine, in the step whose states the
  // status manager keeps: the task list is the whole step's (other
  // machines' instances included) and is built on the master's machine
  // only.
  UiLink<Node>* nc = nullptr;
  while (Node* n = step_->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      if (t->isMaster()) continue;
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* i = t->instances().list().next(ic)) {
        // An id of 0 or more is compared alone and the state is ignored: (4, -1) finds task 4
        // whatever its state, while (-1, 1) finds the first instance in state 1.
        if (id >= 0 ? i->taskId() == id : i->state() == state) return i;
      }
    }
  }
  return nullptr;
}

// Sets full_job_ and returns 0, or ends in stepError() with full_job_ untouched. The queue is
// synchronous, so the answer can be read as soon as queueToSchedd() returns.
int ParallelMgr::getFullJob() {
  if (!masterNode()) {
    full_job_ = job_;
    return 0;
  }
  SendJobStepOutboundTransaction* tx = new SendJobStepOutboundTransaction(step_->id(), vd::kDestQueueDaemon);
  // This reference keeps the transaction alive past the queuing call. takeJob() has to come before
  // rel_ref(), since tx may be gone after it.
  tx->get_ref("ParallelMgr::getFullJob");
  int failed = vd::queueToSchedd(tx, job_->holderHost());
  Job* got = tx->takeJob();
  tx->rel_ref("ParallelMgr::getFullJob");
  // A run that was not given up can still bring no job, so a null job counts as a failure too. A
  // job that came with a failed run is freed here; deleting null does nothing.
  if (failed || !got) {
    delete got;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 31, "%s: Cannot receive job data from schedd on %s.\n",
                 program_name_, job_->holderHost().c_str());
    return stepError(msg, 12);
  }
  full_job_ = got;
  return 0;
}

// The switch table is merely logged here. The roles part at the end: a machine without the master
// completes its set-up at once, while the master's machine goes through runCheckPriv() first.
int ParallelMgr::prologsComplete() {
  if (startdHandlesSwitchTable()) {
    dprintfx(D_ALWAYS, "switch table loaded by Startd\n");
  } else {
    dprintfx(D_SWITCH | D_STARTER, "%s: Loading of switch table is not done for Linux platforms.\n",
             "ParallelMgr::prologsComplete");
  }
  if (!masterNode()) return setupComplete();
  return runCheckPriv();
}

// The socket is opened before READY is reported, because READY is what lets the start order come,
// and the tasks started after it are passed over that socket. Either failure ends in stepError(),
// so a step without its socket does not report READY.
int ParallelMgr::setupComplete() {
  string msg;
  if (Starter::theStarter && Starter::theStarter->enableBaseUnixSocket(msg) == 1) return stepError(msg, 12);
  if (status_mgr_->setupComplete() != 0) {
    msg = "";
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 32,
                 "%s: Cannot send READY status to the startd, the job step will be rejected.\n", program_name_);
    return stepError(msg, 12);
  }
  return 0;
}

// Starts the master when the step is READY and no process is listed. An order repeated while a
// process is still listed is logged and dropped, which keeps a second master from being started.
void ParallelMgr::initiateExecOrder() {
  int state = stepState();
  if (state == Status::READY && processes_.count() == 0) {
    runMaster();
  } else if (state == Status::READY) {
    dprintfx(D_ALWAYS,
             "%s Ignoring request to start executable because active process count is not zero (process count = "
             "%d).\n",
             Starter::step_id, processes_.count());
  } else {
    Status* s = status_mgr_->statusRec();
    dprintfx(D_ALWAYS, "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
             Starter::step_id, s ? s->stateName() : "");
  }
}

// Serves one start request: a task id (command 130 sends none), a command line, then the verdict,
// and after a 0 the fork. The verdicts are 0 for accepted, -1 for an unknown task id, -2 for a
// task already running or no task ready, and -8 for a terminated step.
void ParallelMgr::runSlaveTask(int fd, int command) {
  FileDesc file(fd);
  VdStream stream(&file, 4096, 4096);
  stream.decode();
  Status* s = status_mgr_->statusRec();
  // Sends one int as a record of its own and turns the stream back to decoding, so that the reads
  // that follow still work. False means that the answer could not be sent.
  auto answer = [&](int v) {
    stream.encode();
    bool ok = xdr_int(stream.xdrs(), &v) && stream.endofrecord(1);
    stream.decode();
    return ok;
  };
  if (s && s->isTerminated()) {
    // The rest of the request is passed over unread before the refusal goes out.
    stream.skiprecord();
    answer(-8);
    return;
  }
  if (s && s->state() == Status::PREEMPTED) {
    dprintfx(D_FULLDEBUG, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning\n");
    return;
  }
  // Stays -1 for command 130, which further down selects the first ready instance instead of a
  // given task.
  int task_id = -1;
  if (command == 130) {
    dprintfx(D_STARTER, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
             Starter::step_id);
    // Command 130 is answered twice: this 0 goes out before the command line is read, the verdict
    // after it.
    answer(0);
  } else if (!xdr_int(stream.xdrs(), &task_id)) {
    dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", Starter::step_id);
    return;
  }
  string cmd;
  if (!stream.route(cmd)) {
    dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", Starter::step_id);
    return;
  }
  stream.skiprecord();
  TaskInstance* instance = nullptr;
  int result = 0;
  if (task_id == -1) {
    instance = findTaskInstance(-1, 1);
    if (!instance) {
      dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", Starter::step_id);
      result = -2;
    }
  } else {
    instance = findTaskInstance(task_id, -1);
    if (!instance) {
      dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", Starter::step_id, task_id);
      result = -1;
    } else if (instance->pid() > 0) {
      dprintfx(D_ALWAYS, "%s Request to start task %d failed, process is already running for this task.\n",
               Starter::step_id, task_id);
      result = -2;
    }
  }
  // The verdict has to go out before the fork, because the descriptor then becomes the task's own.
  // A fork that fails later can therefore no longer be told to the peer and goes to stepError()
  // instead. A verdict that cannot be sent also stops the start.
  if (!answer(result) || result != 0) return;
  TaskProcess* p = new TaskProcess(this, StarterProcess::kTask, instance);
  // The requester's descriptor fills all three slots, so the task talks to the requester directly.
  FileDesc* fds[3] = {&file, &file, &file};
  EnvArray env = env_.getTaskEnv();
  string line = string("/bin/sh -c ") + cmd;
  if (p->setpenv(nullptr, 3, fds, credential()->userName().c_str(), 1, env.data(), line.c_str()) != 0) {
    // Saved first, since deleting the process object may change errno.
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "parallel task", err, strerror(err));
    stepError(msg, 12);
    return;
  }
  addProcess(p);
  // With this pid set, a second request for the same task id is answered with -2.
  instance->setPid(p->pid());
  // Without a task id, one process stands for the whole set: a single instance carries its pid,
  // and the status manager is told that all tasks have started.
  if (task_id == -1) {
    dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", Starter::step_id,
             cmd.c_str(), p->pid(), processes_.count());
    status_mgr_->allTasksStarted();
  } else {
    dprintfx(D_ALWAYS, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n",
             Starter::step_id, task_id, cmd.c_str(), p->pid(), processes_.count());
    status_mgr_->taskStarted(instance);
  }
}

// Tells the machine daemon the master's pid, in switch table mode 0 only. Where no master process
// is listed, nothing is sent.
void ParallelMgr::registerMaster() {
  if (switchTableMode() != 0) return;
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->kind() != StarterProcess::kMasterTask || !Starter::theStarter) continue;
    MasterTaskStartedOutboundTransaction* tx = new MasterTaskStartedOutboundTransaction(p->pid(), step_->id());
    tx->get_ref("ParallelMgr::registerMaster");
    Starter::theStarter->enqueueToStartd(tx);
    tx->rel_ref("ParallelMgr::registerMaster");
  }
}

void ParallelMgr::suspendOrder() {
  // A parallel step is not suspended.
}

void ParallelMgr::preemptOrder() {
  // Nor stopped by a preemption: it is only reported Preempted.
  statusMgr()->stepPreempt();
}

void ParallelMgr::ckptOrder(CkptParms* parms) {
  dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", Starter::step_id,
           parms->typeName());
  // No parallel checkpoint on this platform; the requester still hears
  // that the order was refused, so that its markers clear.
  refuseCkptOrder();
}

// Signals the process groups of the tasks and leaves the master alone. SIGWINCH is ignored by
// default, so a task without a handler for it simply runs on.
void ParallelMgr::softCkptLimitExceeded() {
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->kind() != StarterProcess::kTask) continue;
    dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to parallel job process (%d).\n",
             Starter::step_id, p->pid());
    p->signalProcessGroup(SIGWINCH);
  }
}

// Hands out the pids in the order of the walk, so the caller must list them by node, task and
// instance. The master's instances take a slot too, unlike in findTaskInstance(). With pids {100,
// 101} and three instances, the first two get 100 and 101.
void ParallelMgr::updateTaskPids(int* pids, int count) {
  int index = 0;
  int mode = atoi(param("RSET_SUPPORT").c_str());
  int want = step_->rsetType();
  // Mode 1 attaches whatever the step asks for; modes 0 and 2 attach when the step's type is the
  // same number. Mode 0 with type 2 gives false. atoi() turns a setting that is not a number into
  // mode 0.
  bool attach = (mode == 0 && want == 0) || (mode == 2 && want == 2) || mode == 1;
  UiLink<Node>* nc = nullptr;
  while (Node* n = step_->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* i = t->instances().list().next(ic)) {
        // Instances beyond the count keep their pid.
        if (index < count) i->setPid(pids[index++]);
        // Outside the count check on purpose of reach: an instance beyond the count is attached as
        // well if it already has a pid.
        if (attach && i->pid() > 0 && i->cpuUsage().count() > 0) i->attachRSet(i->pid());
      }
    }
  }
}

// Returns 0 while there is something to wait for, else the result of cleanupJob(). On the master's
// machine a listed master means that the step goes on, so the tasks are made ready again.
int ParallelMgr::taskCompletes() {
  if (masterNode()) {
    UiLink<TaskInstance>* c = nullptr;
    TaskInstance* first = master_task_->instances().list().next(c);
    StarterProcess* master = findProcess(StarterProcess::kMasterTask);
    if (first && master) {
      dprintfx(D_STARTER, "%s taskCompletes: master task has not completed, resetting task state (process count = %d).\n",
               Starter::step_id, processes_.count());
      status_mgr_->readyTasks();
      return 0;
    }
    int tasks = 0;
    UiLink<StarterProcess>* cursor = nullptr;
    while (StarterProcess* p = processes_.next(cursor)) tasks += p->kind() == StarterProcess::kTask ? 1 : 0;
    if (tasks > 0) {
      // The flag lets signal 15 go out once. If the master ends with three tasks left, the first
      // call signals them, the calls with two and one left just wait, and the call with none left
      // moves on to the clean-up.
      if (!exit_timer_armed_) {
        exit_timer_armed_ = true;
        terminateProcesses(15);
      }
      dprintfx(D_STARTER, "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process count = %d).\n",
               Starter::step_id, processes_.count());
      return 0;
    }
    dprintfx(D_STARTER, "%s taskCompletes: master task and all other tasks have completed.\n", Starter::step_id);
    if (!status_mgr_->ckptInProgress()) return cleanupJob();
    return 0;
  }
  // An empty process list is not enough without the master here, since more tasks may still be
  // requested; the step must have terminated as well.
  if (!stepTerminated()) {
    dprintfx(D_STARTER, "%s taskCompletes: master task not running on this node, resetting task state (process count = %d).\n",
             Starter::step_id, processes_.count());
    status_mgr_->readyTasks();
    return 0;
  }
  if (processes_.count() == 0) return cleanupJob();
  return 0;
}

void ParallelMgr::setCkptVars() {
  if (stepVars().checkpoint() == CKPT_NO) return;
  env_.setCkptState();
  env_.changeCkptFile(step_);
}

int ParallelMgr::cleanupJob() {
  if (startdHandlesSwitchTable()) {
    dprintfx(D_ALWAYS, "switch table handled by Startd\n");
  } else if (status_mgr_->switchTable()) {
    unloadSwitchTable();
  }
  return JobMgr::cleanupJob();
}

// If this machine is not found, or is not a VdMachine, the adapter list stays empty and the table
// is simply marked as unloaded. An adapter that fails is reported and the loop goes on with the
// next one.
void ParallelMgr::unloadSwitchTable() {
  SimpleVector<VdSwitchAdapter*> adapters(0, 4);
  if (VdMachine* local = dynamic_cast<VdMachine*>(Machine::find_machine(OfficialHostname.c_str()))) {
    local->getSwitchAdapters(adapters);
  }
  for (int i = 0; i < adapters.size(); ++i) {
    VdSwitchAdapter* a = adapters[i];
    // A copy: the status manager hands out one list it refills per call.
    SimpleVector<int> windows(0, 5);
    SimpleVector<int>& held = status_mgr_->adapterWindowList(a->lid());
    for (int w = 0; w < held.size(); ++w) windows.insert(held[w]);
    dprintfx(D_FULLDEBUG, "%s: Number of windows to be unloaded on adapter with lid %d  = %d.\n", Starter::step_id,
             a->lid(), windows.size());
    if (a->unloadWindows(windows, step_->id()) < 0) reportAdapterFailure(a);
  }
  status_mgr_->switchTableUnloaded();
}

void ParallelMgr::reportAdapterFailure(VdSwitchAdapter* adapter) {
  Vector<int> bad(0, 5);
  if (adapter->windowIds().badWindows(bad) == 0) return;
  string ids;
  for (int i = 0; i < bad.size(); ++i) {
    if (i > 0) ids += ", ";
    ids += string(bad[i]);
  }
  dprintfx(D_ALWAYS, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
           adapter->adapterName().c_str(), ids.c_str());
  if (!Starter::theStarter) return;
  SwitchTableFailureOutboundTransaction* tx = new SwitchTableFailureOutboundTransaction(adapter->adapterName(), bad);
  tx->get_ref("ParallelMgr::reportAdapterFailure");
  Starter::theStarter->enqueueToStartd(tx);
  tx->rel_ref("ParallelMgr::reportAdapterFailure");
}

// Builds the restart text with a placeholder count, since the number of entries is known only at
// the end. The caller owns the string returned.
string* ParallelMgr::setRestartData() {
  string text("ENVC 0000 ");
  int count = env_.setRestartEnv(step_, text);
  // This entry goes in whole, name included, and is counted. The one below contributes just its
  // value and is not: "MP_JEX_RESTART_SLEEP=30" becomes "RESTART_SLEEP 30 ".
  if (string* v = env_.findUserVar(string("MP_CHILD_RESTART_SLEEP"))) {
    text += *v;
    text += "\n";
    ++count;
  }
  text += " ";
  if (string* v = env_.findUserVar(string("MP_JEX_RESTART_SLEEP"))) {
    std::string entry = v->c_str();
    size_t eq = entry.find('=');
    text += "RESTART_SLEEP ";
    text += eq == std::string::npos ? "" : entry.substr(eq + 1).c_str();
    text += " ";
  }
  text += "BATCH 1 ";
  char digits[8];
  snprintf(digits, sizeof digits, "%04d", count);
  std::string raw = text.c_str();
  // The placeholder's four digits start at offset 5, after "ENVC ". A count of 12 gives "ENVC 0012
  // "; the field has room for 9999 at most.
  raw.replace(5, 4, digits, 4);
  return new string(raw.c_str());
}

void ParallelMgr::sendStartupMail() {
  Mailer* m = startupMailHeader();
  string exe = master_task_ ? master_task_->taskVars().executable() : string();
  string label;
  dprintfToBuf(label, D_ALWAYS | D_NOHEADER | D_NLS, 20, 5, "Executable:");
  m->append_line("%18s %s\n", label.c_str(), exe.c_str());
  label = "";
  dprintfToBuf(label, D_ALWAYS | D_NOHEADER | D_NLS, 20, 6, "Job Step Type:");
  m->append_line("%18s %s\n", label.c_str(), "Parallel");
  label = "";
  dprintfToBuf(label, D_ALWAYS | D_NOHEADER | D_NLS, 20, 45, "Number of Tasks:");
  // The task count is the length of host_list_, so a host entered twice counts twice and is
  // printed twice below.
  m->append_line("%18s %d\n", label.c_str(), host_list_.size());
  label = "";
  dprintfToBuf(label, D_ALWAYS | D_NOHEADER | D_NLS, 20, 46, "Host Name:");
  m->append_line("%-30.30s\n", label.c_str());
  m->append_line("%-30.30s\n", "------------------------------");
  for (int i = 0; i < host_list_.size(); ++i) m->append_line("%-30s\n", host_list_[i].c_str());
  m->send();
  delete m;
}
