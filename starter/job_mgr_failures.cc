// A child's start-up failure on both sides, the head of the start-up mail
// and the removal of an empty standard-error file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/cluster_mailer.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/proc/euid_switch.h"

// Ends the calling child for good: the message goes out over the socket at path, a null path being
// sent as an empty string. _exit is used so that no exit handlers or buffered output copied from
// the starter run a second time in the child. Callers rely on this method not returning.
void JobMgr::startupFailure(string& msg, const char* path) {
  vd::sendStartupFailure(path ? path : "", msg);
  _exit(-1);
}

// Looks the child up by pid among the listed processes. A report with an unknown pid is logged and
// changes nothing.
void JobMgr::childStartupFailure(int pid, const string& message) {
  StarterProcess* found = nullptr;
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->pid() == pid) {
      found = p;
      break;
    }
  }
  if (!found) {
    dprintfx(D_ALWAYS, "%s Startup failure of process %d, which is not a child of this step, ignored.\n",
             Starter::step_id, pid);
    return;
  }
  // The entry stays in the list, so processes_.count() still includes it, but the signal methods
  // and liveProcessCount pass it over from now on.
  found->markStartupFailed();
  string text = message;
  int code = status_mgr_->processStartupFailed(found, text);
  // Only codes 12 and 13 turn the child's failure into an error of the whole step; with another
  // code the handling ends here.
  if (code == 12 || code == 13) stepError(text, code);
}

// Returns a mailer made with new and kept nowhere here, so the caller takes it over, with the head
// written and room for more lines.
Mailer* JobMgr::startupMailHeader() {
  Mailer* mailer = nullptr;
  string recipient;
  ClusterInfo* info = job_->clusterInfo();
  // A job with a submitting cluster goes through the forwarding mailer to the user there; a
  // missing or empty cluster name means local mail to the credential's user.
  if (info && info->submittingCluster().length() > 0) {
    mailer = new ForwardMailer(job_->holderHost(), info->submittingCluster());
    recipient = info->submittingUser();
  } else {
    mailer = new LocalMailer();
    recipient = credential()->userName();
  }
  StepVars& vars = stepVars();
  // A notify user replaces the recipient chosen above and goes with an empty host; the kind of
  // mailer stays as chosen.
  if (vars.notifyUser().length() > 0) {
    mailer->initialize(vars.notifyUser(), string(""), job_->name());
  } else {
    mailer->initialize(recipient, job_->submitHost(), job_->name());
  }
  string line;
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 1, "\nVandrel Job Step: %s", step_->name().c_str());
  mailer->append_line("%s\n", line.c_str());
  line = "";
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 2, "Your job step, \"%s\" has started.\n", step_->id().c_str());
  mailer->append_line("%s\n", line.c_str());
  // The buffer has to be empty here, because the length test below tells whether mailMsg wrote
  // something.
  line = "";
  credential()->mailMsg(program_name_, line);
  if (line.length() > 0) mailer->append_line("%s\n", line.c_str());
  line = "";
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 3, "Starter Information:");
  mailer->append_line("%s\n", line.c_str());
  line = "";
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 4, "Submitted:");
  char when[64] = "";
  time_t t = job_->queueTime();
  // ctime_r ends its text with a newline, so the format below has none.
  ctime_r(&t, when);
  mailer->append_line("%18s %s", line.c_str(), when);
  return mailer;
}

void JobMgr::cleanupStdErr() {
  StepVars& vars = stepVars();
  if (!master_task_ || step_->ckptGoodTime() > 0 || (vars.flags() & VARS_RESTART_FROM_CKPT)) return;
  const string& name = vars.errorFile();
  if (name == "/dev/null" || name.length() == 0) return;
  // A relative name counts from the initial directory: "err" with "/u/a" gives "/u/a/err".
  string path = name.c_str()[0] == '/' ? name : vars.initialDir() + "/" + name;
  Credential* cred = credential();
  // stat and unlink run with the owner's rights. Past this point there must be no return before
  // unsetThreadEuid, or the thread would keep the owner's identity.
  if (!cred || vd::setThreadEuid(cred->uid()) != 0) return;
  struct stat st;
  int rc = stat(path.c_str(), &st);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", Starter::step_id, path.c_str(), rc,
             errno, strerror(errno));
  } else if (st.st_size == 0) {
    dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", Starter::step_id, path.c_str());
    rc = unlink(path.c_str());
    if (rc != 0) {
      dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", Starter::step_id,
               path.c_str(), rc, errno, strerror(errno));
    }
  }
  vd::unsetThreadEuid();
}
