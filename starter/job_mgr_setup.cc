// The set-up chain: runJob to setupComplete.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "starter/job_mgr.h"
#include "starter/outbound.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/euid_switch.h"

// Each refused step ends in stepError, and its result goes back to the caller. Otherwise the
// result of enableRyAcct is narrowed to 1 for a failure and 0 for anything else.
int JobMgr::runJob() {
  status_mgr_->stepInitialization();
  Credential* cred = credential();
  // A missing credential is refused just like a privileged one; the message then prints uid=0 and
  // gid=0.
  if (!cred || cred->isPrivileged()) {
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n",
                 program_name_, cred ? static_cast<int>(cred->uid()) : 0, cred ? static_cast<int>(cred->gid()) : 0);
    return stepError(msg, 12);
  }
  // No login restriction applies on this platform.
  if (getFullJob() == 1) return 1;
  env_.initPrologEnv(step_, status_file_, jobType());
  env_.initTaskEnv(step_);
  // Only the starter of the master task builds these lists. buildHostList has to come before
  // initResourceList, which is given host_list_.
  if (master_task_) {
    buildTaskList();
    buildHostList();
    env_.initResourceList(step_, host_list_, status_file_);
  }
  // The owner's groups are looked up here, so that a child only applies
  // them (no lookup between fork and exec).
  cred->setGroups();
  return enableRyAcct() == 1 ? 1 : 0;
}

// Returning 0 after a start means only that the child is running. The chain then stops here and is
// taken up again by prologExit; with no program configured, continueSetup is called at once
// instead.
int JobMgr::runProlog() {
  string path = configValue("JOB_PROLOG");
  status_mgr_->prologProcessingStarted();
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", Starter::step_id);
    return continueSetup() == 1 ? 1 : 0;
  }
  StarterProcess* p = new StarterProcess(this, StarterProcess::kProlog);
  EnvArray env = env_.getPrologEnv();
  // argv and env.data() point into the locals path and env, so both must stay alive and unchanged
  // until spawnve returns.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  dprintfx(D_STARTER, "%s Using execle to start prolog, \"%s\".\n", Starter::step_id, path.c_str());
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  int pid = p->spawnve(nullptr, 3, fds, path.c_str(), argv, env.data());
  if (pid <= 0) {
    // errno is copied before the delete, which may run calls that overwrite it.
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "prolog", err, strerror(err));
    return stepError(msg, 12);
  }
  // The process is listed only once it has started, and prologExit finds it again in this list by
  // its kind, kProlog. Adding it before the log line makes the printed count include it.
  addProcess(p);
  dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", Starter::step_id, path.c_str(),
           pid, processes_.count());
  return 0;
}

int JobMgr::initProlog() {
  // In the child, as root: the Vandrel account from its home, with
  // /dev/null for its standard files.
  if (Starter::theStarter && Starter::theStarter->setVandlUid() != 0) _exit(-1);
  // The child leads a process group of its own, so a signal sent to the group also reaches the
  // processes that the program starts and leaves in it.
  setpgid(0, getpid());
  if (SorvaneHome.length() > 0 && chdir(SorvaneHome.c_str()) != 0) {
    // Its home may be missing; the program still runs from where it is.
  }
  // open returns the lowest free descriptor, so with 0 to 255 closed the three opens that follow
  // land on 0, 1 and 2 in that order. Any other open placed between them would shift the standard
  // files.
  for (int fd = 0; fd < 256; ++fd) ::close(fd);
  ::open("/dev/null", O_RDONLY);
  ::open("/dev/null", O_WRONLY);
  ::open("/dev/null", O_WRONLY);
  return 0;
}

int JobMgr::initEpilog() { return initProlog(); }

// The process leaves processes_ before it is deleted, so the list never holds a dangling pointer,
// and prologComplete reads its result while it still exists. With no prolog listed, the call does
// nothing beyond cancelling the timer.
void JobMgr::prologExit() {
  cancelExitTimer();
  StarterProcess* p = findProcess(StarterProcess::kProlog);
  if (!p) return;
  processes_.delete_elem(p);
  dprintfx(D_STARTER, "%s Prolog process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
           processes_.count());
  int ok = status_mgr_->prologComplete(p, &env_);
  delete p;
  if (ok) {
    continueSetup();
  } else {
    // A failed prolog still leads to the epilog, whereas a failed user environment prolog goes
    // straight to cleanupJob.
    runEpilog();
  }
}

// Reached from runProlog when there is no prolog to run, or from prologExit after a good one.
// prologExit ignores the return value, so each failure has to be reported through stepError before
// returning.
int JobMgr::continueSetup() {
  string execute = configValue("EXECUTE");
  setCkptVars();
  string msg;
  // The working directory belongs to the whole process, and children inherit it unless they change
  // it. For the master task, masterSetup may move it on to the run directory.
  if (chdir(execute.c_str()) != 0) {
    int err = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program_name_, "execute",
                 execute.c_str(), OfficialHostname.c_str(), static_cast<int>(geteuid()), err, strerror(err));
    return stepError(msg, 12);
  }
  Credential* cred = credential();
  // The verify calls return 0 for success; any other value is passed to errorMsg together with the
  // message begun here.
  if (int rc = cred->verifyUid()) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 20, "%s: Uid cannot be verified on %s.\n", program_name_,
                 OfficialHostname.c_str());
    cred->errorMsg(rc, program_name_, msg);
    return stepError(msg, 12);
  }
  if (int rc = cred->verifyGid()) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 21, "%s: Gid cannot be verified on %s.\n", program_name_,
                 OfficialHostname.c_str());
    cred->errorMsg(rc, program_name_, msg);
    return stepError(msg, 12);
  }
  if (cred->needsFetch()) {
    GetCredentialsOutboundTransaction* tx = new GetCredentialsOutboundTransaction(this, cred, step_->id());
    // This reference keeps the transaction alive after queueToSchedd drops its own, so that
    // received() can still be asked.
    tx->get_ref("JobMgr::continueSetup");
    int failed = vd::queueToSchedd(tx, job_->holderHost());
    // The return value alone does not prove that the credentials came, because queueToSchedd
    // reports a failure only for outcome 1.
    if (!tx->received()) failed = 1;
    tx->rel_ref("JobMgr::continueSetup");
    if (failed) {
      dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 22, "%s: Cannot get user credentials from Schedd.\n",
                   program_name_);
      return stepError(msg, 12);
    }
  }
  // masterSetup has already passed its failure to stepError, so it is not reported a second time.
  // The listen socket, by contrast, only fills msg and leaves the reporting to this method.
  if (master_task_ && masterSetup(nullptr) == 1) return 1;
  if (Starter::theStarter && Starter::theStarter->childListenSocket(step_, msg) == 1) return stepError(msg, 12);
  setupTaskProcessAttrs();
  return runUeProlog() == 1 ? 1 : 0;
}

// Settles the run directory, checks it, enters it and fetches the executable into it. The
// effective uid becomes the user's at the start and is not switched back on return, so directories
// made here belong to the user and later steps start from that identity.
int JobMgr::masterSetup(VdMachine*) {
  Credential* cred = credential();
  string msg;
  if (int rc = cred->setUserEuid()) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 46, "%s: Unable to set uid for user on %s.\n", program_name_,
                 OfficialHostname.c_str());
    cred->errorMsg(rc, program_name_, msg);
    return stepError(msg, 12);
  }
  StepVars& vars = stepVars();
  // Tells whether run_dir_ names a parent under which the step gets its own directory, which may
  // then be made here, or is already the final directory.
  bool create = false;
  if (vars.checkpoint() == CKPT_NO) {
    run_dir_ = configValue("EXECUTE");
    create = true;
  } else {
    // Source 0 ends the method before any directory or executable is handled. Source 1 takes the
    // configured directory as a parent, while source 2 uses it as it stands and needs it to exist,
    // since mkdir is skipped and lstat then fails.
    switch (vars.ckptExecDirSrc()) {
      case 0:
        return 0;
      case 1:
        run_dir_ = vars.ckptExecuteDir();
        create = true;
        break;
      case 2:
        run_dir_ = vars.ckptExecuteDir();
        break;
      default:
        break;
    }
  }
  if (create) {
    // With a parent of /work and a step id of s.1, run_dir_ becomes /work/s.1.
    run_dir_ += "/";
    run_dir_ += step_->id();
    dprintfx(D_ALWAYS, "%s run_dir = %s\n", Starter::step_id, run_dir_.c_str());
  }
  staged_executable_ = run_dir_ + "/" + master_task_->taskVars().execBase();
  // access follows links, so a link to a missing target looks absent here. The exclusive open in
  // GetExecutableOutboundTransaction still refuses such a path.
  if (access(staged_executable_.c_str(), F_OK) == 0) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 54,
                 "%1$s: 3861-939 The staged executable %2$s already exists on %3$s for the checkpointable job step %4$s.\n",
                 program_name_, staged_executable_.c_str(), OfficialHostname.c_str(), step_->id().c_str());
    return stepError(msg, 12);
  }
  struct stat st;
  // This test only decides whether the directory has to be made. Because stat follows links, it
  // cannot tell a real directory from a link to one; the lstat that follows can.
  if (stat(run_dir_.c_str(), &st) == 0) {
    // The machine daemon makes the run folder of every step in EXECUTE
    // before it starts the starter; an earlier run of the step may have
    // left one elsewhere.
    dprintfx(D_ALWAYS,
             "%s The run directory %s is there already (made by the machine daemon or an earlier run); it is "
             "used.\n",
             Starter::step_id, run_dir_.c_str());
  } else if (create && mkdir(run_dir_.c_str(), 0700) != 0) {
    int err = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 4,
                 "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program_name_, "run",
                 run_dir_.c_str(), OfficialHostname.c_str(), static_cast<int>(geteuid()), err, strerror(err));
    return stepError(msg, 12);
  }
  // Security: the execute directory is writable by every user, so a run
  // directory planted by another user could swap the executable that then
  // runs as the owner. Only a real directory of the owner's, closed to
  // group and others, is used.
  if (lstat(run_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != cred->uid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Only the write bits, octal 022, count in the mode test. A directory of mode 0755 passes,
    // while 0775 leaves 020 and is refused.
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER,
                 "%s: The run directory %s on %s is not a directory of uid %d without group or other write access.\n",
                 program_name_, run_dir_.c_str(), OfficialHostname.c_str(), static_cast<int>(cred->uid()));
    return stepError(msg, 12);
  }
  if (chdir(run_dir_.c_str()) != 0) {
    int err = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program_name_, "run",
                 run_dir_.c_str(), OfficialHostname.c_str(), static_cast<int>(geteuid()), err, strerror(err));
    return stepError(msg, 12);
  }
  // The buffer is emptied first because its length is used afterwards to tell whether the
  // transaction left a reason of its own. If it did not, the general message is put there.
  msg_buffer_ = "";
  GetExecutableOutboundTransaction* tx =
      new GetExecutableOutboundTransaction(this, step_, staged_executable_, cred->uid(), &msg_buffer_);
  tx->get_ref("JobMgr::masterSetup");
  int failed = vd::queueToSchedd(tx, job_->holderHost());
  if (!tx->received()) failed = 1;
  tx->rel_ref("JobMgr::masterSetup");
  if (failed) {
    if (msg_buffer_.length() == 0) {
      dprintfToBuf(msg_buffer_, D_ALWAYS | D_NOHEADER | D_NLS, 19, 23, "%s: Cannot receive executable from Schedd\n",
                   program_name_);
    }
    string text = msg_buffer_;
    return stepError(text, 12);
  }
  return 0;
}

int JobMgr::runUeProlog() {
  Credential* cred = credential();
  string user = cred->userName();
  string path = configValue("JOB_USER_PROLOG");
  string msg;
  // The switch is made here as well because only the master task goes through masterSetup.
  if (int rc = cred->setUserEuid()) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 46, "%s: Unable to set uid for user on %s.\n", program_name_,
                 OfficialHostname.c_str());
    cred->errorMsg(rc, program_name_, msg);
    return stepError(msg, 12);
  }
  string text;
  // A user who is not authorized ends the set-up, with any text from the check added to the
  // message.
  if (int rc = cred->authorized(text)) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 52, "%1$s: 3861-938 User credentials are not authorized.\n",
                 program_name_);
    cred->errorMsg(rc, program_name_, msg);
    if (text.length() > 0) msg += text;
    status_mgr_->setErrorMail(1);
    if (Status* st = status_mgr_->statusRec()) st->setMessage(msg, Status::MSG_ERROR);
    return stepError(msg, 12);
  }
  // Cleared so that the log line after the next step prints only what that step produced.
  msg = "";
  // Unlike the authorization, a failure here does not stop the chain: it asks for the error mail,
  // records the message in the status and goes on.
  if (int rc = cred->setCredentials()) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 19, "%s: Cannot set user credentials.\n", program_name_);
    cred->errorMsg(rc, program_name_, msg);
    status_mgr_->setErrorMail(1);
    if (Status* st = status_mgr_->statusRec()) st->setMessage(msg, Status::MSG_ERROR);
  } else {
    cred->mailMsg(program_name_, msg);
  }
  if (msg.length() > 0) dprintfx(D_ALWAYS, "%s", msg.c_str());
  if (!step_->ueExitsConfigured()) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", Starter::step_id);
    return prologsComplete() == 1 ? 1 : 0;
  }
  // Marked before the path is tested, so a step whose exits are configured but whose program is
  // empty still counts as having begun this phase.
  status_mgr_->uePrologProcessingStarted();
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", Starter::step_id);
    return prologsComplete() == 1 ? 1 : 0;
  }
  // uePrologExit keeps the finished object, so one left from an earlier run is freed here before
  // its pointer is replaced.
  delete ue_prolog_;
  ue_prolog_ = new PrologProcess(this, &env_, status_file_);
  FileDesc* null_in = FileDesc::open("/dev/null", O_RDONLY);
  if (!null_in) {
    int err = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 program_name_, "/dev/null", 0, err, strerror(err));
    delete ue_prolog_;
    ue_prolog_ = nullptr;
    return stepError(msg, 12);
  }
  if (ue_prolog_->initPipe() < 0) {
    int err = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n",
                 program_name_, "user environment prolog", err, strerror(err));
    delete null_in;
    delete ue_prolog_;
    // The pointer is cleared with every delete on the failure paths, because uePrologExit takes a
    // non-null value to mean that a process exists.
    ue_prolog_ = nullptr;
    return stepError(msg, 12);
  }
  // Standard output and standard error share one end of the pipe, so the parent reads both as a
  // single stream.
  FileDesc* fds[3] = {null_in, ue_prolog_->processPipe(1), ue_prolog_->processPipe(1)};
  EnvArray env = env_.getTaskEnv();
  dprintfx(D_STARTER, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n", Starter::step_id,
           path.c_str(), user.c_str());
  int rc = ue_prolog_->setpenv(nullptr, 3, fds, user.c_str(), 1, env.data(), path.c_str());
  delete null_in;
  if (rc != 0) {
    int err = errno;
    delete ue_prolog_;
    ue_prolog_ = nullptr;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "user environment prolog", err, strerror(err));
    return stepError(msg, 12);
  }
  addProcess(ue_prolog_);
  // The child has its own copy of this end by now. While the parent kept its copy open, the
  // reading side would never see end of file.
  ue_prolog_->closePipe(1);
  dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n",
           Starter::step_id, path.c_str(), ue_prolog_->pid(), processes_.count());
  return 0;
}

namespace {

// The owner's identity in a child that starts as root or as the owner's
// effective uid: groups, then group ids, then `uids` of the user ids.
// Each failure ends the child with 1.
void takeOwnerGroups(Credential* cred, const char* what) {
  if (!cred) _exit(1);
  // The parent switched to the owner with its effective uid only; the
  // child returns to root for the group steps (its real uid is 0).
  if (geteuid() != 0 && syscall(SYS_setresuid, -1, 0, -1) != 0) _exit(1);
  // Setting supplementary groups needs privilege, so groups and group ids are handled while the
  // child is still root. The user ids are left to the caller, which must change them last.
  if (cred->setProcessCredentials(Credential::kSetGroups) != 0) _exit(1);
  if (cred->setUserRgidEgid() != 0) {
    (void)what;
    _exit(1);
  }
}

}  // namespace

int JobMgr::initUeProlog() {
  setpgid(0, getpid());
  takeOwnerGroups(credential(), "initUeProlog");
  // takeOwnerGroups has already ended the child if there was no credential, so the pointer can be
  // used without another test.
  if (credential()->setProcessCredentials(Credential::kSetUids) != 0) _exit(1);
  return 0;
}

int JobMgr::initUeEpilog() { return initUeProlog(); }

// The object is taken off the process list but not deleted, and ue_prolog_ keeps pointing to it.
// That differs from prologExit, which frees its process.
void JobMgr::uePrologExit() {
  cancelExitTimer();
  StarterProcess* p = ue_prolog_;
  if (!p) return;
  processes_.delete_elem(p);
  dprintfx(D_STARTER, "%s User environment prolog process (%d) exited, process_count=%d.\n", Starter::step_id,
           p->pid(), processes_.count());
  if (status_mgr_->uePrologComplete(p, &env_)) {
    prologsComplete();
  } else {
    cleanupJob();
  }
}

// The ways past the user environment prolog meet here: not configured, no program named, or a
// program that ended well.
int JobMgr::prologsComplete() { return runCheckPriv(); }

namespace {
// register_fd takes a plain function and an argument, so this passes the event on to the object.
void checkPrivReady(void* arg) { static_cast<JobMgr*>(arg)->checkPrivOutput(); }
}  // namespace

// Starts the check and returns without waiting for it. Its end is known from two events that may
// come in either order, the end of its output and the exit of the process; each sets its flag, and
// the later one calls finishCheckPriv.
int JobMgr::runCheckPriv() {
  StepVars& vars = stepVars();
  // A restart from a checkpoint skips the check of the stdio files and goes directly to the end of
  // the set-up.
  if (vars.flags() & VARS_RESTART_FROM_CKPT) return setupComplete();
  string path = programDir() + "/vdcheckpriv";
  char* argv[] = {const_cast<char*>("vdcheckpriv"), const_cast<char*>(vars.initialDir().c_str()),
                  const_cast<char*>(vars.inputFile().c_str()), const_cast<char*>(vars.outputFile().c_str()),
                  const_cast<char*>(vars.errorFile().c_str()), nullptr};
  dprintfx(D_STARTER, "%s Using execv to start vdcheckpriv program, \"%s\".\n", Starter::step_id, path.c_str());
  StarterProcess* p = new StarterProcess(this, StarterProcess::kCheckPriv);
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  // Both flags and the text are reset before the start, or values left by an earlier check could
  // end this one too soon.
  check_ended_ = false;
  check_output_done_ = false;
  check_output_ = "";
  if (p->open(nullptr, fds, path.c_str(), argv) != 0) {
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "check privilege program", err, strerror(err));
    return stepError(msg, 12);
  }
  addProcess(p);
  check_priv_ = p;
  // The check's line comes on its standard output; its input and error
  // are not used. The output is read by the loop, so that orders and the
  // exit timer are served while the check runs.
  delete fds[0];
  delete fds[2];
  check_pipe_ = fds[1];
  check_pipe_->register_fd(checkPrivReady, this);
  return 0;
}

// Does one read for each event and registers again until the output ends. A line may arrive in
// several pieces, so they are joined in check_output_.
void JobMgr::checkPrivOutput() {
  if (!check_pipe_) return;
  char buf[132];
  ssize_t n = ::read(check_pipe_->fd(), buf, sizeof buf);
  if (n < 0 && errno == EINTR) {
    check_pipe_->register_fd(checkPrivReady, this);
    return;
  }
  if (n > 0) {
    // read adds no terminating null, so the length is passed explicitly.
    check_output_ += string(buf, static_cast<int>(n));
    check_pipe_->register_fd(checkPrivReady, this);
    return;
  }
  // Reached at end of file and also on read errors other than EINTR; both count as the end of the
  // output, so the check cannot wait for it forever.
  delete check_pipe_;
  check_pipe_ = nullptr;
  check_output_done_ = true;
  if (check_ended_) finishCheckPriv();
}

int JobMgr::initCheckPriv() {
  Credential* cred = credential();
  takeOwnerGroups(cred, "initCheckPriv");
  // With the owner's real and effective uid, the program meets the same file permissions as the
  // owner would.
  if (cred->setUserRuidEuid() != 0) _exit(1);
  setUmask();
  return 0;
}

void JobMgr::checkPrivExit() {
  check_ended_ = true;
  if (check_output_done_) finishCheckPriv();
}

// Runs once both the output and the process have ended, so check_output_ is complete. Clearing
// check_priv_ straight away makes a repeated call return at the null test.
void JobMgr::finishCheckPriv() {
  StarterProcess* p = check_priv_;
  if (!p) return;
  check_priv_ = nullptr;
  cancelExitTimer();
  processes_.delete_elem(p);
  dprintfx(D_STARTER, "%s vdcheckpriv program process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
           processes_.count());
  // The wait status holds the exit code in bits 8 to 15 and the signal in the low 7 bits. A status
  // of 65280 gives 255, which as a signed char is -1 and means stdin; a status of 139 gives signal
  // 11 with the core flag set.
  int status = p->waitStatus();
  int code = static_cast<signed char>((status >> 8) & 255);
  int sig = status & 127;
  dprintfx(D_ALWAYS, "%s vdcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id,
           sig, (status & 128) ? 1 : 0, code);
  delete p;
  // A step terminated while the check was running is cleaned up whatever the check found.
  if (stepTerminated()) {
    cleanupJob();
    return;
  }
  string msg;
  // This must come before the switch on the code: a process killed by signal 9 has code 0, which
  // would otherwise pass for success.
  if (sig != 0) {
    dprintfx(D_ALWAYS, "%s The vdcheckpriv program exited with signal %d.\n", Starter::step_id, sig);
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 25, "%s: Unable to validate privileges for stdio.\n",
                 program_name_);
    stepError(msg, 12);
    return;
  }
  string supplemental;
  credential()->getSupplimentalMsg(program_name_, supplemental);
  const char* which = nullptr;
  switch (code) {
    case 0:
      setupComplete();
      return;
    case 1:
      dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 19, "%s: Cannot set user credentials.\n", program_name_);
      stepError(msg, 12);
      return;
    case 2:
      dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 25, "%s: Unable to validate privileges for stdio.\n",
                   program_name_);
      stepError(msg, 12);
      return;
    case -1:
      which = "stdin";
      break;
    case -2:
      which = "stdout";
      break;
    case -3:
      which = "stderr";
      break;
    default:
      break;
  }
  if (which) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 24, "%s: Cannot open %s file. %s\n", program_name_, which,
                 check_output_.c_str());
  } else {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 25, "%s: Unable to validate privileges for stdio.\n",
                 program_name_);
  }
  // Only the codes that leave the switch by break get the extra text; 1 and 2 have returned with
  // their fixed messages.
  msg += supplemental;
  stepError(msg, 12);
}

int JobMgr::setupComplete() {
  status_mgr_->setupComplete();
  return runMaster();
}
