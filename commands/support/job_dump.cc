/*
 * Writes a labelled, nested listing of a job to a stream. print_job prints the job's own fields,
 * then its credential, environment entries and step list, and calls print_step for the steps one
 * by one; print_step goes down to adapter requirements, step variables and nodes, and print_node
 * to tasks and their variables. Each function prints the same banner before and after its part, so
 * nested parts appear as inner banner pairs. Nothing is kept between calls. Only print_credential
 * accepts a null object; the others dereference theirs at once.
 */
#include "commands/support/job_dump.h"

#include <time.h>

#include <cstdint>
#include <ostream>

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

// The banners are fixed texts, 38 characters each.
void banner(std::ostream& os, const char* text) { os << text << "\n"; }

// TRUE carries a trailing blank so that both words are five characters wide.
const char* truth(bool value) { return value ? "TRUE " : "FALSE"; }

// The low 32 bits of a value, as a signed number (-1 stays -1).
int low32(long long value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// The conversion to const void* picks the stream's pointer output, so an address is printed
// whatever the type of the object, and a plain nullptr can be passed too.
const void* address(const void* p) { return p; }

// ctime's text, which ends in its own newline.
void timeLine(std::ostream& os, const char* label, long long when) {
  time_t t = static_cast<time_t>(when);
  // ctime_r needs room for at least 26 characters, including the newline and the closing null.
  char buffer[64];
  const char* text = ctime_r(&t, buffer);
  // ctime_r returns null for a time it cannot convert; the bare newline then still ends the line,
  // so the next label starts on its own.
  os << label << (text ? text : "\n");
}

void limitLine(std::ostream& os, const char* label, long long soft, long long hard) {
  // Limits are cut to 32 bits: 4294967296 prints as 0, and 9223372036854775807, whose low 32 bits
  // are all ones, prints as -1. The label already ends in "S = ", so only the hard limit's marker
  // is added here.
  os << label << low32(soft) << "  H = " << low32(hard) << "\n";
}

}  // namespace

int print_job(Job* job, std::ostream& os) {
  const char* kBanner = "---------- print_job        ----------";
  banner(os, kBanner);
  os << "Job::                     :" << address(job) << "\n";
  os << "Job::number               :" << job->number() << "\n";
  os << "Job::name()               :" << job->name().c_str() << "\n";
  os << "Job::scheddHost           :" << job->scheddHost().c_str() << "\n";
  os << "Job::submitHost           :" << job->submitHost().c_str() << "\n";
  timeLine(os, "Job::queued               :", job->queueTime());
  // A time of 0 is not treated specially: it prints as the start of the epoch in local time.
  timeLine(os, "Job::completed            :", job->completionDate());
  // The two lines are separate comparisons, so a job of some other kind shows FALSE on both.
  os << "Job::isBatch              :" << truth(job->kind() == JOB_BATCH) << "\n";
  os << "Job::isInteractive        :" << truth(job->kind() == JOB_INTERACTIVE) << "\n";
  print_credential(job->credential(), os);
  print_environment(job, os);
  // This part gives only the addresses of the steps; their contents follow from the loop below.
  print_steplist(&job->stepList(), os);
  os << "Job::stepCount            :" << job->stepList().count() << "\n";
  // The cursor holds the place in the list between calls, so the same variable must go to
  // firstStep and then to nextStep.
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) print_step(s, os);
  banner(os, kBanner);
  return 0;
}

int print_credential(Credential* c, std::ostream& os) {
  const char* kBanner = "---------- print_credential ----------";
  banner(os, kBanner);
  os << "Credential::              :" << address(c) << "\n";
  // A job without a credential still gets both banners and the address line, but no fields.
  if (c) {
    os << "Credential::uname         :" << c->userName().c_str() << "\n";
    // The unsigned cast keeps large ids positive: an id stored as -2 in 32 bits prints as
    // 4294967294.
    os << "Credential::uid           :" << static_cast<unsigned>(c->uid()) << "\n";
    os << "Credential::gname         :" << c->groupName().c_str() << "\n";
    os << "Credential::gid           :" << static_cast<unsigned>(c->gid()) << "\n";
    // No AFS token or DCE environment exists here: their address is null.
    os << "Credential::afsToken      :" << address(nullptr) << "\n";
    os << "Credential::dce_env       :" << address(nullptr) << "\n";
  }
  banner(os, kBanner);
  return 0;
}

int print_environment(Job* job, std::ostream& os) {
  const char* kBanner = "---------- print_environment ---------";
  banner(os, kBanner);
  // One address is printed for each step index from 0 to stepCount() - 1, and a job without steps
  // leaves the banners empty. The strings of a step's environment are printed by print_stepvars
  // instead.
  for (int i = 0; i < job->stepCount(); i++) {
    os << "Job::Environment          :" << address(job->environmentEntry(i)) << "\n";
  }
  banner(os, kBanner);
  return 0;
}

int print_steplist(StepList* steps, std::ostream& os) {
  const char* kBanner = "---------- print_steplist   ----------";
  banner(os, kBanner);
  os << "StepList::                :" << address(steps) << "\n";
  os << "StepList::stepCount       :" << steps->count() << "\n";
  // Order 1 means independent and 0 sequential; any other value prints FALSE on both lines.
  os << "StepList::isIndependent(T):" << truth(steps->order() == 1) << "\n";
  os << "StepList::isSequential(F) :" << truth(steps->order() == 0) << "\n";
  UiLink<JobStep>* cursor = nullptr;
  // Steps are listed by address only, which keeps this part short and leaves their fields to
  // print_step.
  for (JobStep* s = steps->first(cursor); s; s = steps->next(cursor)) {
    os << "StepList::jobstep         :" << address(s) << "\n";
  }
  banner(os, kBanner);
  return 0;
}

int print_step(Step* step, std::ostream& os) {
  const char* kBanner = "---------- print_step       ----------";
  banner(os, kBanner);
  // Mode and sharing are read once, so the name line and the truth lines below describe the same
  // value.
  int mode = step->mode();
  int sharing = step->sharing();
  os << "Step::                    :" << address(step) << "\n";
  os << "Step::name                :" << step->name().c_str() << "\n";
  os << "Step::number              :" << step->number() << "\n";
  os << "Step::mode                :" << vd::stepModeName(mode) << "\n";
  // The mode lines are independent comparisons with single values; a mode matching none of them
  // shows FALSE throughout, and only stepModeName tells what it is.
  os << "Step::isSerial            :" << truth(mode == MODE_SERIAL) << "\n";
  os << "Step::isParallel          :" << truth(mode == MODE_PARALLEL) << "\n";
  os << "Step::isSkyloom          :" << truth(mode == MODE_SKY_LOOM) << "\n";
  // This line tests a flag bit rather than the mode, so it can be TRUE beside any of the mode
  // lines.
  os << "Step::sustainingJobstep   :" << truth((step->flags() & SUSTAINING_JOBSTEP) != 0) << "\n";
  os << "Step::isPVM               :" << truth(mode == MODE_PVM) << "\n";
  os << "Step::isNQS               :" << truth(mode == MODE_NQS) << "\n";
  os << "Step::dependency          :" << step->dependency().c_str() << "\n";
  os << "Step::prio - JCL          :" << step->prio() << "\n";
  os << "Step::userSysprio         :" << step->userSysprio() << "\n";
  os << "Step::groupSysprio        :" << step->groupSysprio() << "\n";
  os << "Step::classSysprio        :" << step->classSysprio() << "\n";
  os << "Step::sysprio             :" << step->sysprio() << "\n";
  os << "Step::tracker             :" << step->tracker().c_str() << "\n";
  os << "Step::trackerArgs         :" << step->trackerArgs().c_str() << "\n";
  os << "Step::umask               :" << step->umask().c_str() << "\n";
  os << "Step::sharing             :" << vd::stepSharingName(sharing) << "\n";
  // Sharing values 0 to 4 have one truth line each, so at most one is TRUE; a value of 5 would
  // leave all five FALSE.
  os << "Step::isShared            :" << truth(sharing == 0) << "\n";
  os << "Step::isSharedStep        :" << truth(sharing == 1) << "\n";
  os << "Step::isNotSharedStep     :" << truth(sharing == 2) << "\n";
  os << "Step::isNotShared         :" << truth(sharing == 3) << "\n";
  os << "Step::isSliceNotShared    :" << truth(sharing == 4) << "\n";
  os << "\n";
  // Walks the flag word from the lowest bit up and prints one line per named bit: flags of 0x5
  // lead to lookups for masks 1 and 4.
  for (int bit = 0; bit < 32; bit++) {
    // The constant is unsigned so that the shift by 31 is well defined.
    unsigned mask = 1u << bit;
    if (!(step->flags() & mask)) continue;
    // A set bit for which stepFlagName returns null is passed over without a line.
    if (const char* name = vd::stepFlagName(mask)) os << "Step::flags()             :" << name << "\n";
  }
  os << "\n";
  // A null cursor makes the first next() start at the head of the list; the walk ends at the first
  // null answer.
  UiLink<AdapterReq>* ac = nullptr;
  while (AdapterReq* a = step->adapterReqs().list().next(ac)) print_adapter_requirements(a, os);
  // Step variables are reached through JobStep alone, so for another kind of Step the cast gives
  // null and the whole part is left out.
  if (JobStep* js = dynamic_cast<JobStep*>(step)) print_stepvars(&js->stepVars(), os);
  os << "Step::nodeCount           :" << step->nodes().count() << "\n";
  UiLink<Node>* nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) print_node(n, os);
  banner(os, kBanner);
  return 0;
}

int print_stepvars(StepVars* v, std::ostream& os) {
  const char* kBanner = "---------- print_stepvars   ----------";
  banner(os, kBanner);
  os << "StepVars::                :" << address(v) << "\n";
  // Disk and image size go through low32 as well, so a value of 2147483648 prints as -2147483648.
  os << "StepVars::disk            :" << low32(v->disk()) << "\n";
  os << "StepVars::imageSize       :" << low32(v->imageSize()) << "\n";
  os << "StepVars::userPriority    :" << v->userPriority() << "\n";
  os << "StepVars::account         :" << v->account().c_str() << "\n";
  os << "StepVars::comment         :" << v->comment().c_str() << "\n";
  os << "StepVars::group           :" << v->group().c_str() << "\n";
  os << "StepVars::jobClass        :" << v->jobClass().c_str() << "\n";
  os << "StepVars::shell           :" << v->shell().c_str() << "\n";
  os << "StepVars::initialDir      :" << v->initialDir().c_str() << "\n";
  os << "StepVars::inputFile       :" << v->inputFile().c_str() << "\n";
  os << "StepVars::outputFile      :" << v->outputFile().c_str() << "\n";
  os << "StepVars::errorFile       :" << v->errorFile().c_str() << "\n";
  timeLine(os, "Stepvars::startdate       :", v->startDate());
  os << "StepVars::checkpoint      :" << vd::checkpointName(v->checkpoint()) << "\n";
  os << "StepVars::ckptDir         :" << v->ckptDir().c_str() << "\n";
  os << "StepVars::ckptExecuteDir  :" << v->ckptExecuteDir().c_str() << "\n";
  os << "StepVars::ckptExecDirSrc  :" << vd::ckptExecDirSrcName(v->ckptExecDirSrc()) << "\n";
  os << "StepVars::ckptFile        :" << v->ckptFile().c_str() << "\n";
  // The restart lines each test one bit of the flags of the StepVars, not of the step's own flag
  // word printed by print_step.
  os << "StepVars::restart_from_ckpt:" << truth((v->flags() & VARS_RESTART_FROM_CKPT) != 0) << "\n";
  os << "StepVars::restart_on_same_nodes:" << truth((v->flags() & VARS_RESTART_ON_SAME_NODES) != 0) << "\n";
  os << "StepVars::hold            :" << vd::stepHoldName(v->hold()) << "\n";
  os << "StepVars::notification    :" << vd::notificationName(v->notification()) << "\n";
  os << "StepVars::notifyUser      :" << v->notifyUser().c_str() << "\n";
  os << "StepVars::restart         :" << truth((v->flags() & VARS_RESTART) != 0) << "\n";
  limitLine(os, "StepVars::ckptTimeLimit   : S = ", v->ckptTimeLimit().soft(), v->ckptTimeLimit().hard());
  // Pairs each label with the index of its limit. The rows print in table order, so moving one
  // changes the listing, and a further process limit needs only a new row.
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
    limitLine(os, l.label, p.soft(), p.hard());
  }
  // These two limits have accessors of their own and are not reached through processLimit(), so
  // they stay outside the table.
  limitLine(os, "StepVars::stepCpuLimit    : S = ", v->jobCpuLimit().soft(), v->jobCpuLimit().hard());
  limitLine(os, "StepVars::wallClockLimit  : S = ", v->wallClockLimit().soft(), v->wallClockLimit().hard());
  os << "StepVars::machine_order   :" << (v->machineOrder() ? "CPUS " : "MACHPRIO") << "\n";
  os << "StepVars::blocking        :";
  // Two settings print as words; the blocking factor is read only when neither applies, since it
  // is a number just in that case.
  if (v->blocking() == BLOCKING_UNSPECIFIED) {
    os << "UNSPECIFIED";
  } else if (v->blocking() == BLOCKING_UNLIMITED) {
    os << "UNLIMITED";
  } else {
    os << v->blockingFactor();
  }
  os << "\n";
  // The environment has its own banner pair but no function of its own, so it sits inside the step
  // variables' pair.
  const char* kEnvBanner = "---------- print_envref     ----------";
  banner(os, kEnvBanner);
  // The step's environment is both the reference and its list of strings.
  Vector<string>& env = v->environment();
  os << "StepVars::EnvRef          :" << address(&env) << "\n";
  // Both address lines refer to the same vector and therefore show the same value.
  os << "EnvRef::Vector<string>    :" << address(&env) << "\n";
  // Strings are written as they stand, one per line; an empty environment leaves just the two
  // address lines.
  for (int i = 0; i < env.size(); i++) os << "EnvRef::" << env[i].c_str() << "\n";
  banner(os, kEnvBanner);
  banner(os, kBanner);
  return 0;
}

int print_node(Node* node, std::ostream& os) {
  const char* kBanner = "---------- print_node       ----------";
  banner(os, kBanner);
  os << "Node::                    :" << address(node) << "\n";
  os << "Node::name                :" << node->name().c_str() << "\n";
  os << "Node::minInstances        :" << node->minInstances() << "\n";
  os << "Node::maxInstances        :" << node->maxInstances() << "\n";
  os << "Node::preferences         :" << node->preferences().c_str() << "\n";
  os << "Node::requirements        :" << node->requirements().c_str() << "\n";
  // The count comes from the node's own taskCount(), not from the walk below.
  os << "Node::taskCount           :" << node->taskCount() << "\n";
  // The cursor is local to this call, so the task walk of one node cannot disturb that of another.
  UiLink<Task>* tc = nullptr;
  while (Task* t = node->tasks().list().next(tc)) print_task(t, os);
  banner(os, kBanner);
  return 0;
}

int print_task(Task* task, std::ostream& os) {
  const char* kBanner = "---------- print_task       ----------";
  banner(os, kBanner);
  os << "Task::                    :" << address(task) << "\n";
  // A task is the master exactly when its parallel type is 1; the next line names the same value.
  os << "Task::isMaster            :" << truth(task->parallelType() == 1) << "\n";
  os << "Task::parallelType        :" << vd::parallelTypeName(task->parallelType()) << "\n";
  os << "Task::numTasks            :" << task->numTasks() << "\n";
  print_taskvars(&task->taskVars(), os);
  banner(os, kBanner);
  return 0;
}

int print_taskvars(TaskVars* v, std::ostream& os) {
  const char* kBanner = "---------- print_taskvars   ----------";
  banner(os, kBanner);
  os << "TaskVars::                :" << address(v) << "\n";
  os << "TaskVars::executable      :" << v->executable().c_str() << "\n";
  os << "TaskVars::execArgs        :" << v->execArgs().c_str() << "\n";
  os << "TaskVars::execBase        :" << v->execBase().c_str() << "\n";
  os << "TaskVars::execPath        :" << v->execPath().c_str() << "\n";
  os << "TaskVars::taskExec..      :" << v->taskExecutable().c_str() << "\n";
  os << "TaskVars::taskExecArgs    :" << v->taskExecArgs().c_str() << "\n";
  os << "TaskVars::taskExecBase    :" << v->taskExecBase().c_str() << "\n";
  os << "TaskVars::taskExecPath    :" << v->taskExecPath().c_str() << "\n";
  // Only the low 32 bits are shown: a size of 4294967301 prints as 5.
  os << "TaskVars::execSize        :" << low32(v->execSize()) << "\n";
  banner(os, kBanner);
  return 0;
}

int print_adapter_requirements(const AdapterReq* a, std::ostream& os) {
  const char* kBanner = "---------- print_adapter    ----------";
  banner(os, kBanner);
  // Both values are read once and then serve the name lines and the comparisons alike.
  int sharing = a->sharing();
  int subsystem = a->subsystem();
  os << "AdapterReq::              :" << address(a) << "\n";
  os << "AdapterReq::name          :" << a->name().c_str() << "\n";
  os << "AdapterReq::comm          :" << a->comm().c_str() << "\n";
  os << "AdapterReq::sharing       :" << AdapterReq::sharingName(sharing) << "\n";
  // Sharing 0, 1 and 2 each have a line; any other value prints FALSE on all three and shows only
  // in the name above.
  os << "AdapterReq::isSHARED      :" << truth(sharing == 0) << "\n";
  os << "AdapterReq::isSTEP_SHARED :" << truth(sharing == 1) << "\n";
  os << "AdapterReq::isNOT_SHARED  :" << truth(sharing == 2) << "\n";
  os << "AdapterReq::subsystem     :" << AdapterReq::subsystemName(subsystem) << "\n";
  // Subsystem 0 is IP and 1 is US, so another value is FALSE on both lines.
  os << "AdapterReq::isIP          :" << truth(subsystem == 0) << "\n";
  // The one truth line without the padding blank.
  os << "AdapterReq::isUS          :" << (subsystem == 1 ? "TRUE" : "FALSE") << "\n";
  os << "AdapterReq::comm_level    :" << AdapterReq::commLevelName(a->commLevel()) << "\n";
  os << "AdapterReq::instances     :" << a->instances() << "\n";
  banner(os, kBanner);
  return 0;
}
