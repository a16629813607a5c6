#include "commands/vdsubmit/job_dump.h"

#include <time.h>

#include <cstdint>
#include <iostream>

#include "vdapi/log/printer.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_vars.h"

namespace {

std::ostream& out() { return std::cout; }

// The banners are fixed texts, 38 characters each.
void banner(const char* text) { out() << text << "\n"; }

const char* truth(bool value) { return value ? "TRUE " : "FALSE"; }

// The low 32 bits of a value, as a signed number (-1 stays -1).
int low32(long long value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

const void* address(const void* p) { return p; }

// ctime's text, which ends in its own newline.
void timeLine(const char* label, long long when) {
  time_t t = static_cast<time_t>(when);
  char buffer[64];
  const char* text = ctime_r(&t, buffer);
  out() << label << (text ? text : "\n");
}

void limitLine(const char* label, long long soft, long long hard) {
  out() << label << low32(soft) << "  H = " << low32(hard) << "\n";
}

}  // namespace

int print_job(Job* job) {
  if (Printer* p = Printer::defPrinter()) p->catalog("vandl.cat", "vdparse", 0);
  const char* kBanner = "---------- print_job        ----------";
  banner(kBanner);
  out() << "Job::                     :" << address(job) << "\n";
  out() << "Job::number               :" << job->number() << "\n";
  out() << "Job::name()               :" << job->name().c_str() << "\n";
  out() << "Job::scheddHost           :" << job->scheddHost().c_str() << "\n";
  out() << "Job::submitHost           :" << job->submitHost().c_str() << "\n";
  timeLine("Job::queued               :", job->queueTime());
  timeLine("Job::completed            :", job->completionDate());
  out() << "Job::isBatch              :" << truth(job->kind() == JOB_BATCH) << "\n";
  out() << "Job::isInteractive        :" << truth(job->kind() == JOB_INTERACTIVE) << "\n";
  print_credential(job->credential());
  print_environment(job);
  print_steplist(&job->stepList());
  out() << "Job::stepCount            :" << job->stepList().count() << "\n";
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) print_step(s);
  banner(kBanner);
  return 0;
}

int print_credential(Credential* c) {
  const char* kBanner = "---------- print_credential ----------";
  banner(kBanner);
  out() << "Credential::              :" << address(c) << "\n";
  if (c) {
    out() << "Credential::uname         :" << c->userName().c_str() << "\n";
    out() << "Credential::uid           :" << static_cast<unsigned>(c->uid()) << "\n";
    out() << "Credential::gname         :" << c->groupName().c_str() << "\n";
    out() << "Credential::gid           :" << static_cast<unsigned>(c->gid()) << "\n";
    // No AFS token or DCE environment exists here: their address is null.
    out() << "Credential::afsToken      :" << address(nullptr) << "\n";
    out() << "Credential::dce_env       :" << address(nullptr) << "\n";
  }
  banner(kBanner);
  return 0;
}

int print_environment(Job* job) {
  const char* kBanner = "---------- print_environment ---------";
  banner(kBanner);
  for (int i = 0; i < job->stepCount(); i++) {
    out() << "Job::Environment          :" << address(job->environmentEntry(i)) << "\n";
  }
  banner(kBanner);
  return 0;
}

int print_steplist(StepList* steps) {
  const char* kBanner = "---------- print_steplist   ----------";
  banner(kBanner);
  out() << "StepList::                :" << address(steps) << "\n";
  out() << "StepList::stepCount       :" << steps->count() << "\n";
  out() << "StepList::isIndependent(T):" << truth(steps->order() == 1) << "\n";
  out() << "StepList::isSequential(F) :" << truth(steps->order() == 0) << "\n";
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = steps->first(cursor); s; s = steps->next(cursor)) {
    out() << "StepList::jobstep         :" << address(s) << "\n";
  }
  banner(kBanner);
  return 0;
}

int print_step(Step* step) {
  const char* kBanner = "---------- print_step       ----------";
  banner(kBanner);
  int mode = step->mode();
  int sharing = step->sharing();
  out() << "Step::                    :" << address(step) << "\n";
  out() << "Step::name                :" << step->name().c_str() << "\n";
  out() << "Step::number              :" << step->number() << "\n";
  out() << "Step::mode                :" << vd::stepModeName(mode) << "\n";
  out() << "Step::isSerial            :" << truth(mode == MODE_SERIAL) << "\n";
  out() << "Step::isParallel          :" << truth(mode == MODE_PARALLEL) << "\n";
  out() << "Step::isSkyloom          :" << truth(mode == MODE_SKY_LOOM) << "\n";
  out() << "Step::sustainingJobstep   :" << truth((step->flags() & SUSTAINING_JOBSTEP) != 0) << "\n";
  out() << "Step::isPVM               :" << truth(mode == MODE_PVM) << "\n";
  out() << "Step::isNQS               :" << truth(mode == MODE_NQS) << "\n";
  out() << "Step::dependency          :" << step->dependency().c_str() << "\n";
  out() << "Step::prio - JCL          :" << step->prio() << "\n";
  out() << "Step::userSysprio         :" << step->userSysprio() << "\n";
  out() << "Step::groupSysprio        :" << step->groupSysprio() << "\n";
  out() << "Step::classSysprio        :" << step->classSysprio() << "\n";
  out() << "Step::sysprio             :" << step->sysprio() << "\n";
  out() << "Step::tracker             :" << step->tracker().c_str() << "\n";
  out() << "Step::trackerArgs         :" << step->trackerArgs().c_str() << "\n";
  out() << "Step::umask               :" << step->umask().c_str() << "\n";
  out() << "Step::sharing             :" << vd::stepSharingName(sharing) << "\n";
  out() << "Step::isShared            :" << truth(sharing == 0) << "\n";
  out() << "Step::isSharedStep        :" << truth(sharing == 1) << "\n";
  out() << "Step::isNotSharedStep     :" << truth(sharing == 2) << "\n";
  out() << "Step::isNotShared         :" << truth(sharing == 3) << "\n";
  out() << "Step::isSliceNotShared    :" << truth(sharing == 4) << "\n";
  out() << "\n";
  for (int bit = 0; bit < 32; bit++) {
    unsigned mask = 1u << bit;
    if (!(step->flags() & mask)) continue;
    if (const char* name = vd::stepFlagName(mask)) out() << "Step::flags()             :" << name << "\n";
  }
  out() << "\n";
  UiLink<AdapterReq>* ac = nullptr;
  while (AdapterReq* a = step->adapterReqs().list().next(ac)) print_adapter_requirements(a);
  if (JobStep* js = dynamic_cast<JobStep*>(step)) print_stepvars(&js->stepVars());
  out() << "Step::nodeCount           :" << step->nodes().count() << "\n";
  UiLink<Node>* nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) print_node(n);
  banner(kBanner);
  return 0;
}

int print_stepvars(StepVars* v) {
  const char* kBanner = "---------- print_stepvars   ----------";
  banner(kBanner);
  out() << "StepVars::                :" << address(v) << "\n";
  out() << "StepVars::disk            :" << low32(v->disk()) << "\n";
  out() << "StepVars::imageSize       :" << low32(v->imageSize()) << "\n";
  out() << "StepVars::userPriority    :" << v->userPriority() << "\n";
  out() << "StepVars::account         :" << v->account().c_str() << "\n";
  out() << "StepVars::comment         :" << v->comment().c_str() << "\n";
  out() << "StepVars::group           :" << v->group().c_str() << "\n";
  out() << "StepVars::jobClass        :" << v->jobClass().c_str() << "\n";
  out() << "StepVars::shell           :" << v->shell().c_str() << "\n";
  out() << "StepVars::initialDir      :" << v->initialDir().c_str() << "\n";
  out() << "StepVars::inputFile       :" << v->inputFile().c_str() << "\n";
  out() << "StepVars::outputFile      :" << v->outputFile().c_str() << "\n";
  out() << "StepVars::errorFile       :" << v->errorFile().c_str() << "\n";
  timeLine("Stepvars::startdate       :", v->startDate());
  out() << "StepVars::checkpoint      :" << vd::checkpointName(v->checkpoint()) << "\n";
  out() << "StepVars::ckptDir         :" << v->ckptDir().c_str() << "\n";
  out() << "StepVars::ckptExecuteDir  :" << v->ckptExecuteDir().c_str() << "\n";
  out() << "StepVars::ckptExecDirSrc  :" << vd::ckptExecDirSrcName(v->ckptExecDirSrc()) << "\n";
  out() << "StepVars::ckptFile        :" << v->ckptFile().c_str() << "\n";
  out() << "StepVars::restart_from_ckpt:" << truth((v->flags() & VARS_RESTART_FROM_CKPT) != 0) << "\n";
  out() << "StepVars::restart_on_same_nodes:" << truth((v->flags() & VARS_RESTART_ON_SAME_NODES) != 0) << "\n";
  out() << "StepVars::hold            :" << vd::stepHoldName(v->hold()) << "\n";
  out() << "StepVars::notification    :" << vd::notificationName(v->notification()) << "\n";
  out() << "StepVars::notifyUser      :" << v->notifyUser().c_str() << "\n";
  out() << "StepVars::restart         :" << truth((v->flags() & VARS_RESTART) != 0) << "\n";
  limitLine("StepVars::ckptTimeLimit   : S = ", v->ckptTimeLimit().soft(), v->ckptTimeLimit().hard());
  struct {
    const char* label;
    int index;
  } const processLimits[] = {
      {"StepVars::coreLimit       : S = ", LIMIT_CORE}, {"StepVars::cpuLimit        : S = ", LIMIT_CPU},
      {"StepVars::dataLimit       : S = ", LIMIT_DATA}, {"StepVars::fileLimit       : S = ", LIMIT_FILE},
      {"StepVars::rssLimit        : S = ", LIMIT_RSS},  {"StepVars::stackLimit      : S = ", LIMIT_STACK},
  };
  for (const auto& l : processLimits) {
    ProcessLimit& p = v->processLimit(l.index);
    limitLine(l.label, p.soft(), p.hard());
  }
  limitLine("StepVars::stepCpuLimit    : S = ", v->jobCpuLimit().soft(), v->jobCpuLimit().hard());
  limitLine("StepVars::wallClockLimit  : S = ", v->wallClockLimit().soft(), v->wallClockLimit().hard());
  out() << "StepVars::machine_order   :" << (v->machineOrder() ? "CPUS " : "MACHPRIO") << "\n";
  out() << "StepVars::blocking        :";
  if (v->blocking() == BLOCKING_UNSPECIFIED) {
    out() << "UNSPECIFIED";
  } else if (v->blocking() == BLOCKING_UNLIMITED) {
    out() << "UNLIMITED";
  } else {
    out() << v->blockingFactor();
  }
  out() << "\n";
  const char* kEnvBanner = "---------- print_envref     ----------";
  banner(kEnvBanner);
  // The step's environment is both the reference and its list of strings.
  Vector<string>& env = v->environment();
  out() << "StepVars::EnvRef          :" << address(&env) << "\n";
  out() << "EnvRef::Vector<string>    :" << address(&env) << "\n";
  for (int i = 0; i < env.size(); i++) out() << "EnvRef::" << env[i].c_str() << "\n";
  banner(kEnvBanner);
  banner(kBanner);
  return 0;
}

int print_node(Node* node) {
  const char* kBanner = "---------- print_node       ----------";
  banner(kBanner);
  out() << "Node::                    :" << address(node) << "\n";
  out() << "Node::name                :" << node->name().c_str() << "\n";
  out() << "Node::minInstances        :" << node->minInstances() << "\n";
  out() << "Node::maxInstances        :" << node->maxInstances() << "\n";
  out() << "Node::preferences         :" << node->preferences().c_str() << "\n";
  out() << "Node::requirements        :" << node->requirements().c_str() << "\n";
  out() << "Node::taskCount           :" << node->taskCount() << "\n";
  UiLink<Task>* tc = nullptr;
  while (Task* t = node->tasks().list().next(tc)) print_task(t);
  banner(kBanner);
  return 0;
}

int print_task(Task* task) {
  const char* kBanner = "---------- print_task       ----------";
  banner(kBanner);
  out() << "Task::                    :" << address(task) << "\n";
  out() << "Task::isMaster            :" << truth(task->parallelType() == 1) << "\n";
  out() << "Task::parallelType        :" << vd::parallelTypeName(task->parallelType()) << "\n";
  out() << "Task::numTasks            :" << task->numTasks() << "\n";
  print_taskvars(&task->taskVars());
  banner(kBanner);
  return 0;
}

int print_taskvars(TaskVars* v) {
  const char* kBanner = "---------- print_taskvars   ----------";
  banner(kBanner);
  out() << "TaskVars::                :" << address(v) << "\n";
  out() << "TaskVars::executable      :" << v->executable().c_str() << "\n";
  out() << "TaskVars::execArgs        :" << v->execArgs().c_str() << "\n";
  out() << "TaskVars::execBase        :" << v->execBase().c_str() << "\n";
  out() << "TaskVars::execPath        :" << v->execPath().c_str() << "\n";
  out() << "TaskVars::taskExec..      :" << v->taskExecutable().c_str() << "\n";
  out() << "TaskVars::taskExecArgs    :" << v->taskExecArgs().c_str() << "\n";
  out() << "TaskVars::taskExecBase    :" << v->taskExecBase().c_str() << "\n";
  out() << "TaskVars::taskExecPath    :" << v->taskExecPath().c_str() << "\n";
  out() << "TaskVars::execSize        :" << low32(v->execSize()) << "\n";
  banner(kBanner);
  return 0;
}

int print_adapter_requirements(const AdapterReq* a) {
  const char* kBanner = "---------- print_adapter    ----------";
  banner(kBanner);
  int sharing = a->sharing();
  int subsystem = a->subsystem();
  out() << "AdapterReq::              :" << address(a) << "\n";
  out() << "AdapterReq::name          :" << a->name().c_str() << "\n";
  out() << "AdapterReq::comm          :" << a->comm().c_str() << "\n";
  out() << "AdapterReq::sharing       :" << AdapterReq::sharingName(sharing) << "\n";
  out() << "AdapterReq::isSHARED      :" << truth(sharing == 0) << "\n";
  out() << "AdapterReq::isSTEP_SHARED :" << truth(sharing == 1) << "\n";
  out() << "AdapterReq::isNOT_SHARED  :" << truth(sharing == 2) << "\n";
  out() << "AdapterReq::subsystem     :" << AdapterReq::subsystemName(subsystem) << "\n";
  out() << "AdapterReq::isIP          :" << truth(subsystem == 0) << "\n";
  // The one truth line without the padding blank.
  out() << "AdapterReq::isUS          :" << (subsystem == 1 ? "TRUE" : "FALSE") << "\n";
  out() << "AdapterReq::comm_level    :" << AdapterReq::commLevelName(a->commLevel()) << "\n";
  out() << "AdapterReq::instances     :" << a->instances() << "\n";
  banner(kBanner);
  return 0;
}
