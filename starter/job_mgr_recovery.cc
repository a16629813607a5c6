// Recovery of a step whose starter ended early; the step's task list and
// host list; resource sets of the task instances.
#include <unistd.h>

#include "starter/job_mgr.h"
#include "starter/outbound.h"
#include "starter/starter.h"
#include "starter/status_mgr.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/usage_cpu.h"
#include "vdapi/proc/status_file.h"

// Starts no user program: it gives the step a final state if it has none, finds out which epilogs
// are still due, fetches the owner's credentials if the user epilog needs them, and enters the
// normal end of the step through cleanupJob.
void JobMgr::jobRecovery() {
  dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", Starter::step_id);
  Status* s = status_mgr_->statusRec();
  // Read before stepInitialization, which may change the record; the value decides further down
  // between rejected and vacated. A missing record counts as 1.
  int received = s ? s->state() : 1;
  status_mgr_->stepInitialization();
  env_.initTaskEnv(step_);
  // A state that is already final is kept, so recovery does not replace the real outcome of the
  // step.
  if (!(s && s->isTerminated())) {
    string msg;
    if (received == 1) {
      dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 53,
                   "%s: The Vandl_starter process terminated before the job step completed. The job step is "
                   "rejected.\n",
                   program_name_);
      status_mgr_->stepTerminated(msg, 12);
    } else {
      dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 34,
                   "%s: The Vandl_starter process terminated before the job step completed. The job step is "
                   "vacated.\n",
                   program_name_);
      status_mgr_->stepTerminated(msg, 15);
    }
  }
  status_mgr_->restore();
  // An epilog without a configured program is closed here, so it does not count as due below. The
  // cast is needed because a bare nullptr would not say which overload is meant.
  if (configValue("JOB_EPILOG").length() == 0) status_mgr_->epilogComplete(static_cast<StarterProcess*>(nullptr));
  if (configValue("JOB_USER_EPILOG").length() == 0) {
    status_mgr_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
  }
  if (status_mgr_->ueEpilogDue() || status_mgr_->epilogDue()) {
    // Without the saved environment the epilogs are still tried, only with fewer values to go by.
    if (env_.restore(status_file_) != 0) {
      dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
    }
    Credential* cred = credential();
    if (status_mgr_->ueEpilogDue() && cred) {
      GetCredentialsOutboundTransaction* tx = new GetCredentialsOutboundTransaction(this, cred, step_->id());
      // This reference keeps the transaction alive past the queue call, as received() is read
      // afterwards; it must not be released earlier.
      tx->get_ref("JobMgr::jobRecovery");
      int failed = vd::queueToSchedd(tx, job_->holderHost());
      // Sending without an answer counts as a failure too, because cred would then not hold the
      // owner's credentials.
      if (!tx->received()) failed = 1;
      tx->rel_ref("JobMgr::jobRecovery");
      string msg;
      string text;
      if (failed) {
        // msg stays empty on this path, so the user epilog is dropped without an error mail.
        status_mgr_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
      } else if (int rc = cred->authorized(text)) {
        dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 52,
                     "%1$s: 3861-938 User credentials are not authorized.\n", program_name_);
        cred->errorMsg(rc, program_name_, msg);
        if (text.length() > 0) msg += text;
        // Security: an owner this machine no longer recognises gets no
        // program run in its name.
        status_mgr_->ueEpilogComplete(msg);
      } else if (int rc2 = cred->setCredentials()) {
        dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 19, "%s: Cannot set user credentials.\n", program_name_);
        cred->errorMsg(rc2, program_name_, msg);
      }
      // A filled msg means that one of the credential steps failed, and the text goes into both
      // the error mail and the status record.
      if (msg.length() > 0) {
        status_mgr_->setErrorMail(1);
        if (Status* st = status_mgr_->statusRec()) st->setMessage(msg, Status::MSG_ERROR);
      }
      // Asked again because the branches above may have closed the user epilog.
      if (!failed && status_mgr_->ueEpilogDue()) {
        // The children take the owner's identity from the starter's
        // thread, as in a normal run.
        cred->setGroups();
        // The groups have to be set before this line, since a process whose effective user is no
        // longer root may not change them.
        cred->setUserEuid();
      }
    }
  }
  cleanupJob();
}

// Builds a list in ascending order of task id with each id once; of several instances with the
// same id the first one met stays. The full job is preferred to the job, and step_ serves if
// neither gives a step.
void JobMgr::buildTaskList() {
  task_list_.clear();
  Job* job = full_job_ ? full_job_ : job_;
  UiLink<JobStep>* sc = nullptr;
  Step* step = job ? job->firstStep(sc) : nullptr;
  if (!step) step = step_;
  UiLink<Node>* nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* i = t->instances().list().next(ic)) {
        // Finds the first place whose id is not smaller. With 1 and 4 in the list, 3 stops at
        // index 1 and gives 1, 3, 4, while a second 4 stops on its equal and is skipped.
        size_t at = 0;
        bool dup = false;
        while (at < task_list_.size()) {
          int id = task_list_[at]->taskId();
          if (id == i->taskId()) dup = true;
          if (id >= i->taskId()) break;
          ++at;
        }
        if (dup) continue;
        // The list holds plain pointers into the step's tree of nodes and tasks, so it must be
        // rebuilt when that tree changes.
        task_list_.insert(task_list_.begin() + static_cast<long>(at), i);
      }
    }
  }
}

// Works from task_list_, so buildTaskList has to run first.
void JobMgr::buildHostList() {
  host_list_.clear();
  for (TaskInstance* i : task_list_) {
    // An entry with a negative id gives no host unless it is the only one, so a step with a single
    // such task still has a host.
    if (i->taskId() < 0 && task_list_.size() != 1) continue;
    host_list_.insert(i->machineName());
  }
}

void JobMgr::setupTaskProcessAttrs() {
  int mode = atoi(configValue("RSET_SUPPORT").c_str());
  int want = step_->rsetType();
  // Mode 1 accepts any type, whereas modes 0 and 2 need a step of the same number: mode 2 with
  // type 0 returns here. An empty setting reads as 0.
  if (!((mode == 0 && want == 0) || (mode == 2 && want == 2) || mode == 1)) return;
  string names;
  UiLink<Node>* nc = nullptr;
  while (Node* n = step_->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* i = t->instances().list().next(ic)) {
        if (i->cpuUsage().count() == 0) continue;
        // An instance whose set could not be made is left out of the names, so the record lists
        // only sets that exist.
        if (i->setupRSet() != 0) continue;
        string cpus;
        i->cpuUsage().to_string(cpus);
        // Separates the sets by a blank, with none in front of the first.
        if (names.length() > 0) names += " ";
        names += cpus;
      }
    }
  }
  // The sets go into the status file, so that a recovery starter finds
  // what this one set up.
  if (mode != 2 && names.length() > 0) {
    dprintfx(D_ALWAYS, "%s Resource sets of the task instances: %s\n", Starter::step_id, names.c_str());
    status_mgr_->rsetAllocated(names);
  }
}

void JobMgr::cleanupTaskProcessAttrs() {
  if (!status_mgr_->rset()) return;
  // A CPU set lives with its processes: once the tasks ended there is
  // nothing left to release but the record.
  dprintfx(D_ALWAYS, "%s Resource sets freed: %s\n", Starter::step_id, status_mgr_->rsetList().c_str());
  status_mgr_->rsetFreed();
}
