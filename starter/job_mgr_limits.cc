// The child's limits, umask, identity and standard files before the
// user's program; the machine daemon's limit notices.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/proc/limits.h"

namespace {
const char* childSocket() { return Starter::theStarter ? Starter::theStarter->childSocketPath().c_str() : ""; }
}  // namespace

// Prepares the child in a fixed order: limits and umask, a snapshot of the limits, the owner's
// identity, then a second look at the limits. Failures that must stop the child leave through
// startupFailure, so the return value is 0 on each path.
int JobMgr::initTask() {
  // With a process group of its own, the child and what it starts can be signalled together
  // without hitting the starter's group.
  setpgid(0, getpid());
  StepVars& vars = stepVars();
  // The limits come before the change of identity, since raising a hard limit or lowering the nice
  // value needs rights that the owner may not have.
  setProcessLimits(vars);
  setUmask();
  struct rlimit64 saved[6];
  bool have_saved = true;
  for (int r = 0; r <= 10; ++r) {
    // saved has room for resources 0 to 5 only, so higher numbers must be skipped before the
    // store.
    if (r >= 6) continue;
    if (vd_linux_getrlimit64(r, &saved[r]) != 0) {
      dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", program_name_, r, errno);
      have_saved = false;
      break;
    }
  }
  Credential* cred = credential();
  if (int rc = cred->setProcessCredentials(Credential::kSetGroups | Credential::kSetGids | Credential::kSetUids)) {
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 30, "%s: Unable to set uid for user.\n", program_name_);
    cred->errorMsg(rc, program_name_, msg);
    startupFailure(msg, childSocket());
  }
  // Without a full snapshot there is nothing to compare the later limits with. initMasterTask
  // still finds an unusable directory through its own chdir.
  if (!have_saved) return 0;
  // access checks with the real user id, so the question makes sense only after the owner's
  // identity has been taken.
  if (access(vars.initialDir().c_str(), R_OK | X_OK) != 0) {
    // errno is copied first because the formatting calls below may change it.
    int err = errno;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program_name_,
                 "initial working", vars.initialDir().c_str(), OfficialHostname.c_str(), static_cast<int>(geteuid()),
                 err, strerror(err));
    startupFailure(msg, childSocket());
  }
  // Taking the owner's identity never raises a limit above what the step
  // set.
  for (int r = 0; r < 6; ++r) {
    struct rlimit64 now;
    if (vd_linux_getrlimit64(r, &now) != 0) {
      dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", program_name_, r, errno);
      continue;
    }
    bool changed = false;
    // A soft limit saved as 100 and now 200 goes back to 100, while one now at 50 stays. An
    // unlimited value is the largest unsigned number, so the comparison holds for it too.
    if (now.rlim_cur > saved[r].rlim_cur) {
      now.rlim_cur = saved[r].rlim_cur;
      changed = true;
    }
    // Both values are cut to the saved pair, so the soft limit cannot end above the hard one.
    // Lowering a hard limit needs no privilege.
    if (now.rlim_max > saved[r].rlim_max) {
      now.rlim_max = saved[r].rlim_max;
      changed = true;
    }
    if (changed && vd_linux_setrlimit64(r, &now) != 0) {
      dprintfx(D_ALWAYS, "%s: setrlimit64() failed for resource number = %d; errno=%d\n", program_name_, r, errno);
    }
  }
  return 0;
}

// Reads the class's nice value, makes sure of root, sets the limit credentials and then the limits
// one by one. A limit that cannot be set ends the child, whereas a failed nice is only logged.
void JobMgr::setProcessLimits(StepVars& vars) {
  int nice_value = 0;
  // A class without a stanza leaves the nice value at 0. The reference taken by the lookup is
  // given back once the value has been read.
  if (VdConfig* c = VdConfig::get_stanza(vars.jobClass(), 2)) {
    nice_value = c->intValue("nice", 0);
    c->rel_ref(0);
  }
  // Asks for root as both real and effective user when the effective user is another one, as the
  // limits below may have to be raised.
  if (geteuid() != 0) syscall(SYS_setreuid, 0, 0);
  Credential* cred = credential();
  if (int rc = cred->setLimitCredentials()) {
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 15, "%s: Unable to set process limits for user.\n",
                 program_name_);
    cred->errorMsg(rc, program_name_, msg);
    startupFailure(msg, childSocket());
  }
  // The CPU limit goes first and the loop passes over it, so it is set once.
  setLimit(LIMIT_CPU);
  for (int i = 0; i < LIMIT_COUNT; ++i) {
    if (i != LIMIT_CPU) setLimit(i);
  }
  dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", program_name_, nice_value);
  // nice returns the new nice value, and -1 is a valid one: adding 4 to -5 gives -1 without an
  // error. Only errno, cleared beforehand, tells the two cases apart.
  errno = 0;
  if (nice(nice_value) == -1 && errno != 0) {
    dprintfx(D_ALWAYS, "%s: Unable to nice(%d) : errno=%d\n", program_name_, nice_value, errno);
  }
}

// The text from limit.set is added after the general message, so the report names both the limit
// and the reason.
void JobMgr::setLimit(int index) {
  ProcessLimit& limit = stepVars().processLimit(index);
  string error;
  if (limit.set(step_->id(), program_name_, error) != 0) {
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 16, "%s: Unable to set %s limit for user.\n", program_name_,
                 limit.name().c_str());
    msg += error;
    startupFailure(msg, childSocket());
  }
}

// Each of the nine positions stands for one permission bit, and a matching letter there takes that
// permission away. "----W--W-" matches at 4 and 7, which gives 0020 and 0002, a mask of 022. A
// short or empty text leaves the remaining bits clear.
void JobMgr::setUmask() {
  static const char kLetters[] = "RWXRWXRWX";
  const string& text = step_->umask();
  mode_t mask = 0;
  for (int i = 0; i < 9 && i < text.length(); ++i) {
    if (text.c_str()[i] == kLetters[i]) mask |= static_cast<mode_t>(0400 >> i);
  }
  umask(mask);
}

// Closes descriptors 0 to 255 and then opens the three standard files in ascending order, so that
// each open normally gets the lowest free number, the one wanted.
void JobMgr::setStdio(StepVars& vars, int truncate) {
  // Printing stops first, as a log line written later could land in a user file that has taken
  // over a closed descriptor.
  if (Printer* p = Printer::getDefPrinter()) p->disablePrint();
  for (int fd = 0; fd < 256; ++fd) ::close(fd);
  openStd(0, vars.initialDir(), vars.inputFile(), O_RDONLY);
  int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0);
  openStd(1, vars.initialDir(), vars.outputFile(), flags);
  // With equal names both descriptors share one open file and one offset, so output and error text
  // do not overwrite each other. The names are compared as text: "out" and "./out" count as two
  // files.
  if (vars.errorFile() == vars.outputFile()) {
    dup2(1, 2);
  } else {
    openStd(2, vars.initialDir(), vars.errorFile(), flags);
  }
}

// Opens a relative name under dir and makes sure the file ends up on fd. New files get mode 0600,
// less what the umask removes.
void JobMgr::openStd(int fd, const string& dir, const string& name, int flags) {
  string path = name.c_str()[0] == '/' ? name : dir + "/" + name;
  int got = ::open(path.c_str(), flags, 0600);
  if (got < 0) {
    int err = errno;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 program_name_, path.c_str(), flags, err, strerror(err));
    startupFailure(msg, childSocket());
  }
  // If open returned another number, the file is moved to fd and the spare descriptor closed, so
  // the program does not inherit it.
  if (got != fd) {
    dup2(got, fd);
    ::close(got);
  }
}

namespace {

// The type numbers differ by kind: 2 and 4 name the wall clock and checkpoint limits when hard, 3
// and 5 when soft. Any other number falls to the job CPU limit, so a hard 3 does too.
VdLimit& selectLimit(StepVars& vars, int type, bool hard) {
  int second = hard ? 2 : 3;
  int ckpt = hard ? 4 : 5;
  if (type == second) return vars.wallClockLimit();
  if (type == ckpt) return vars.ckptTimeLimit();
  return vars.jobCpuLimit();
}

}  // namespace

void JobMgr::hardLimitExceeded(int type) {
  VdLimit& limit = selectLimit(stepVars(), type, true);
  // Recorded before the state test, so the flag is set even when the step has already terminated
  // and the notice is ignored.
  if (type == 4) status_mgr_->setHardCkptLimit(1);
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER,
             "%s hard %s limit has been exceeded but is being ignored because step is already in a terminated state "
             "(%s).\n",
             Starter::step_id, limit.name().c_str(), s->stateName());
    return;
  }
  string msg;
  dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
               program_name_, limit.name().c_str(), limit.soft(), limit.hard());
  // The final state must be recorded first, because terminateStep goes straight to the clean-up
  // when no process is listed.
  status_mgr_->stepTerminated(msg, 13);
  terminateStep(hardLimitSignal());
}

// Unlike the hard case, this does not record a terminated state itself; it reports the limit
// together with the process count and then chooses what to do.
void JobMgr::softLimitExceeded(int type) {
  VdLimit& limit = selectLimit(stepVars(), type, false);
  Status* s = status_mgr_->statusRec();
  if (s && s->isTerminated()) {
    dprintfx(D_STARTER,
             "%s soft %s limit has been exceeded but is being ignored because step is already in a terminated state "
             "(%s).\n",
             Starter::step_id, limit.name().c_str(), s->stateName());
    return;
  }
  string msg;
  dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
               program_name_, limit.name().c_str(), limit.soft(), limit.hard());
  status_mgr_->softLimitExceeded(msg, processes_.count());
  // Type 5 goes to the checkpoint handling. For the others, an empty process list means the step
  // can be ended now; otherwise the children other than task processes get signal 24 and the step
  // goes on until they react.
  if (type == 5) {
    status_mgr_->setSoftCkptLimit(1);
    softCkptLimitExceeded();
  } else if (processes_.count() == 0) {
    terminateStep(24);
  } else {
    signalMaster(24);
  }
}
