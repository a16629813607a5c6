// Reading and checking the master's configuration, at start-up and at
// every reconfiguration. A refusal logs its lines and begins a shutdown
// that ends with status 1; the reading goes on with its next step.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "master/fs_monitor.h"
#include "master/master.h"
#include "master/master_util.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/halvix_error_log.h"
#include "vdapi/log/build_info.h"
#include "vdapi/net/resolver.h"
#include "vdapi/proc/access_check.h"
#include "vdapi/proc/process.h"
#include "vdapi/sync/clock.h"

// POSIX leaves this declaration to the program; init_environ walks the array to its closing null
// pointer.
extern char** environ;

namespace {

constexpr unsigned int kConfigLogId = 0x7E329831;

// Only logs the line, and passing it through "%s" keeps a percent sign in it literal. The shutdown
// is a separate step, so each fatal check calls sigShutdown(1) itself afterwards.
void refuse(const char* line) { dprintfx(D_ALWAYS, "%s", line); }

// A child that runs the administrator's start-up file as its owner.
class VandlrcProcess : public Process {
 public:
  VandlrcProcess(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {}

 protected:
  // The group must change first: once setuid has given up root, the process may no longer change
  // to another group. Either failure returns -1, so a half-changed identity is never reported as
  // success.
  int initialize() override {
    if (setgid(gid_) != 0 || setuid(uid_) != 0) return -1;
    return 0;
  }

 private:
  uid_t uid_;
  gid_t gid_;
};

}  // namespace

// Runs in a fixed order: the environment is completed, the base class reads the configuration, and
// only then does init_params look up keywords. A failed read returns 1 without reaching
// init_params. A refusal inside init_params still yields 0 here, because it is signalled through
// sigShutdown and not through the return value.
int Master::config() {
  dprintfx(D_FULLDEBUG, "Entering Master::config\n");
  init_environ();
  int rc = VdNetProcess::config();
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: the configuration could not be read.\n", myName());
    reportNotStarted();
    return 1;
  }
  init_params();
  dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
  return 0;
}

// Supplies a default PATH only when the scan finds none, so an inherited one is left as it is. The
// second loop starts again from environ because setenv may have moved the array.
void Master::init_environ() {
  dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
  bool has_path = false;
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, "PATH", 4) == 0) has_path = true;
  }
  if (!has_path) setenv("PATH", "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc", 1);
  dprintfx(D_FULLDEBUG, "New environment\n");
  for (char** e = environ; e && *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
  dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

// Checks run top to bottom and a refusal does not return, so one pass can log several problems and
// call sigShutdown more than once. Later steps must therefore cope with values that an earlier
// step has already refused, such as an empty program path.
void Master::init_params() {
  // -V lists the versions and ends: it reads only BIN and the daemons'
  // paths and changes nothing, so that asking for the version never
  // removes this machine's central manager record, starts the file-system
  // monitor or runs .vdrc.
  if (versionOption) {
    binDirectory = param("BIN");
    return;
  }
  const string program = myName();
  // 1, 2: allocators and large pages the daemons cannot run with.
  {
    const char* mt = getenv("MALLOCTYPE");
    const char* vmt = getenv("VD_MALLOCTYPE");
    // MALLOCTYPE is tolerated when VD_MALLOCTYPE holds exactly the same text, which lets an
    // administrator choose the allocator deliberately. An unset or empty MALLOCTYPE passes too.
    if (mt && *mt && (!vmt || strcmp(mt, vmt) != 0)) {
      dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
      refuse("Vandrel daemons cannot be run with environment variable MALLOCTYPE set. Vandrel has NOT been started.\n");
      sigShutdown(1);
    }
    const char* ldr = getenv("LDR_CNTRL");
    if (ldr && *ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
      dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
      refuse("Vandrel daemons cannot be run with large pages enabled.\n You must disable large pages in your "
             "environment before starting Vandrel.  Vandrel has NOT been started.\n");
      sigShutdown(1);
    }
  }
  // 4-6: security products this platform does not have.
  string mech = param("SECURITY_MECHANISM");
  // Three settings can each turn dce on: the enablement flag, the mechanism name in any letter
  // case, or an authentication pair of exactly two words that both equal the marker below.
  bool dce = boolParam("DCE_ENABLEMENT", 0) || strcasecmp(mech.c_str(), "DCE") == 0;
  std::vector<string> pair = splitWords(param("AUTHENTICATION_PAIR"));
  if (!dce && pair.size() == 2 && pair[0] == "linux_dce_authentication_pair_used" &&
      pair[1] == "linux_dce_authentication_pair_used")
    dce = true;
  // DCE is tested first, so when the flag asks for DCE and the mechanism is TQSEC, only DCE is
  // named in the message. A null result means neither was requested.
  const char* unsupported = dce ? "DCE" : (strcasecmp(mech.c_str(), "TQSEC") == 0 ? "TQSEC" : nullptr);
  if (unsupported) {
    dprintfx(D_ALWAYS | D_NLS, 1, 69, "%1$s: 3861-047 Version %2$s of Vandrel for Linux does not support %3$s security.\n",
             program.c_str(), vd::kRelease, unsupported);
    refuse("Vandrel will be terminated.\n");
    sigShutdown(1);
  }
  // 7: the gang scheduler.
  if (strcasecmp(param("SCHEDULER_TYPE").c_str(), "GANG") == 0) {
    dprintfx(D_ALWAYS | D_NLS, 1, 70, "%1$s: 3861-048 Version %2$s of Vandrel for Linux does not support the %3$s scheduler.\n",
             program.c_str(), vd::kRelease, "GANG");
    refuse("Vandrel will be terminated.\n");
    sigShutdown(1);
  }
  // 8, 10: keywords of products that do not exist here.
  const struct {
    const char* key;
    const char* product;
    const char* word;
  } kProducts[] = {{"NQS_DIR", "NQS", "nqs_dir"}, {"PVM_ROOT", "PVM", "pvm_root"}};
  // Each keyword is judged separately and any non-empty value counts, so setting both NQS_DIR and
  // PVM_ROOT logs two sets of messages.
  for (const auto& p : kProducts) {
    if (param(p.key).length() == 0) continue;
    dprintfx(D_ALWAYS | D_NLS, 1, 71, "%1$s: 3861-049 Version %2$s of Vandrel for Linux does not support %3$s.\n",
             program.c_str(), vd::kRelease, p.product);
    dprintfx(D_ALWAYS, "The %s keyword can not be used in this version of Vandrel.\n", p.word);
    refuse("Vandrel will be terminated.\n");
    sigShutdown(1);
  }
  // 9: the checkpoint product is never installed here.
  if (boolParam("VORTISK_ENABLEMENT", 0)) {
    dprintfx(D_ALWAYS | D_NLS, 26, 172,
             "%1$s: 3861-621 The value of the VORTISK_ENABLEMENT configuration keyword is TRUE. However, Vortisk "
             "software is not installed on this system.\n",
             program.c_str());
    refuse("Vandrel will be terminated.\n");
    sigShutdown(1);
  }
  // 11: the master's own program.
  masterExecutable = param("MASTER");
  if (masterExecutable.length() == 0) {
    HalvixErrorLog(kConfigLogId, "master/Master", __LINE__, "1.1", "MASTER not specified in config file. Exiting");
    refuse("MASTER not specified in config file.\n");
    refuse("Vandrel will be terminated\n");
    sigShutdown(1);
  }
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n", masterExecutable.c_str());
  // An empty MASTER also arrives here, since the check above does not return. access then fails on
  // the empty path, and both problems are logged.
  int arc = access(masterExecutable.c_str(), X_OK);
  if (arc != 0) {
    // errno is copied at once because the logging calls that follow may overwrite it before it is
    // printed.
    int err = errno;
    HalvixErrorLog(kConfigLogId, "master/Master", __LINE__, "1.1", "MASTER=%s: cannot execute. Exiting",
                   masterExecutable.c_str());
    dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, access rc = %d, errno = %d\n", masterExecutable.c_str(), arc, err);
    refuse("Vandrel will be terminated\n");
    sigShutdown(1);
  }
  // 12: its log.
  masterLog = param("MASTER_LOG");
  if (masterLog.length() == 0) {
    HalvixErrorLog(kConfigLogId, "master/Master", __LINE__, "1.1", "MASTER_LOG not specified in config file. Exiting.");
    refuse("MASTER_LOG not specified in config file.\n");
    refuse("Vandrel will be terminated\n");
    sigShutdown(1);
  }
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", masterLog.c_str());
  // 13: this machine in the machine list.
  machineAuthenticate = boolParam("MACHINE_AUTHENTICATE", 0);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", machineAuthenticate);
  string self = localHost();
  bool listed = false;
  for (const string& m : splitWords(param("MACHINE_LIST"))) {
    if (vd::nameCompare(m.c_str(), self.c_str()) == 0) {
      dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", self.c_str());
      listed = true;
      break;
    }
  }
  // Being absent from MACHINE_LIST is fatal only with MACHINE_AUTHENTICATE on; otherwise the
  // machine passes without a message. An empty list leaves listed false and so counts as absent.
  if (!listed && machineAuthenticate) {
    HalvixErrorLog(kConfigLogId, "master/Master", __LINE__, "1.1", "This machine is not in machine list. Exiting");
    refuse("Vandrel cannot continue; this host not in machine list\n");
    sigShutdown(1);
  }
  // 14: administrators.
  std::vector<string> admins = splitWords(param("VANDL_ADMIN"));
  if (admins.empty()) {
    HalvixErrorLog(kConfigLogId, "master/Master", __LINE__, "1.1", "VANDL_ADMIN not specified in config file. Exiting");
    refuse("VANDL_ADMIN not specified in config file\n");
    refuse("Vandrel will be terminated\n");
    sigShutdown(1);
  }
  for (const string& a : admins) dprintfx(D_FULLDEBUG, "%s is a Vandrel administrator \n", a.c_str());
  // 15: BIN.
  binDirectory = param("BIN");
  // Unlike a missing MASTER or MASTER_LOG, a missing BIN is only reported: no shutdown is begun
  // and binDirectory stays empty.
  if (binDirectory.length() == 0) {
    refuse("BIN not specified in config file; function may be lost.\n");
  } else {
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - VandlBin = %s\n", binDirectory.c_str());
  }
  // 17: obituaries.
  publishObituaries = boolParam("PUBLISH_OBITUARIES", 1);
  obituaryLines = intParam("OBITUARY_LOG_LENGTH", 25);
  if (obituaryLines < 0) obituaryLines = 0;
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n", publishObituaries);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", obituaryLines);
  // 18: restarts.
  restartsPerHour = intParam("RESTARTS_PER_HOUR", 12);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", restartsPerHour);
  // The warning comes before the reset so that it shows the configured number and not 0.
  if (restartsPerHour < 0) {
    dprintfx(D_ALWAYS, "RESTARTS_PER_HOUR %d is negative; 0 is used.\n", restartsPerHour);
    restartsPerHour = 0;
  }
  // The cap keeps the restart period at 30 seconds or longer: 3600000 / 120 = 30000 ms.
  if (restartsPerHour > 120) {
    restartsPerHour = 120;
    dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", restartsPerHour);
  }
  // Computed after both limits are applied, so the timer never sees an out-of-range rate. The
  // default of 12 restarts gives 3600000 / 12 = 300000 ms, five minutes.
  restartInterval = restartIntervalFor(restartsPerHour);
  restartTimer.update_interval(restartInterval);
  // 19, 20: policies the master only warns about.
  string jlp = param("JOB_LIMIT_POLICY");
  // An unset keyword gives no warning. Text that does not begin with a number becomes 0 in atoi
  // and is warned about like a real 0.
  if (jlp.length() > 0 && atoi(jlp.c_str()) < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", atoi(jlp.c_str()));
    dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
    dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
  }
  // The value is used only for this warning and is not stored in the master.
  int jaqp = intParam("JOB_ACCT_Q_POLICY", 300);
  if (jaqp < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", jaqp);
    dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
  }
  // 21, 22: heartbeat and time-out.
  cmHeartbeat = intParam("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_heartbeat = %d\n", cmHeartbeat);
  // The heartbeat has to be corrected before the time-out is worked out, because the time-out is a
  // multiple of it; a zero left here would make cmTimeout zero as well.
  if (cmHeartbeat < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
    dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", cmHeartbeat, 300);
    cmHeartbeat = 300;
  }
  int timeout = intParam("CENTRAL_MANAGER_TIMEOUT", 6);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_timeout = %d\n", timeout);
  // CENTRAL_MANAGER_TIMEOUT counts heartbeats, while cmTimeout holds seconds. With both defaults
  // that is 6 * 300 = 1800. An invalid count falls back to six of the configured heartbeats, so a
  // heartbeat of 60 gives 360.
  if (timeout < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", timeout);
    cmTimeout = 6 * cmHeartbeat;
    dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", cmTimeout);
  } else {
    cmTimeout = timeout * cmHeartbeat;
  }
  // 16, 23: central manager roles and the failover timer.
  cmr_init();
  // A primary ticks once per heartbeat, and an alternate waits the whole time-out. The primary
  // test comes first and wins if both hold. With neither role, cmrInterval keeps its previous
  // value.
  if (primaryCM) {
    cmrInterval = cmHeartbeat;
  } else if (cmRole & kAlternateRole) {
    cmrInterval = cmTimeout;
  }
  // The interval is kept in seconds and the timer takes milliseconds: a primary's 300 becomes
  // 300000, an alternate's 1800 becomes 1800000.
  cmrTimer.update_interval(cmrInterval * 1000);
  // The cluster's save-logs flag starts set when SAVELOGS is; later passes
  // keep what enableSavelogs made of it.
  if (!savelogs_initialised_) {
    clusterSavelogs_ = param("SAVELOGS").length() > 0;
    savelogs_initialised_ = true;
  }
  // 24, 25.
  start_fs_monitor();
  // The script's status is ignored, so a failing start-up file does not stop the master. The call
  // does wait for the script, which delays the end of the configuration pass.
  run_vandlrc();
  dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
}

// Checks COMM once and remembers it: comm_ is set only after every test has passed, and while it
// is set later calls return it without looking at the directory again. On failure the function
// does not return; it logs, mails the administrators, reports that the master did not start and
// ends the process.
const string& Master::commDirectory() {
  if (comm_.length() != 0) return comm_;
  string dir = param("COMM");
  int rc = 0;
  int err = 0;
  // These are the access mode values for existence, read, write and search. Testing them one at a
  // time, existence first, makes the saved errno belong to the first right that is missing.
  const int modes[] = {0, 4, 2, 1};
  for (int m : modes) {
    rc = vd_accessx(dir.c_str(), m, vd::kAccessAll);
    if (rc != 0) {
      err = errno;
      break;
    }
  }
  // Security: a directory every user may write to holds the daemons'
  // sockets; without the sticky bit and root as its owner any user could
  // remove or replace them.
  string extra;
  struct stat st{};
  // Looked at only when the access tests passed, so their errno is not replaced. Both conditions
  // must hold: a root-owned directory of mode 1777 is accepted, while mode 0777, or 1777 under
  // another owner, is refused with EPERM.
  if (rc == 0 && ::stat(dir.c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0)) {
    rc = -1;
    err = EPERM;
    extra = string::format("The communication directory %s must be owned by root and have its sticky bit set.\n",
                           dir.c_str());
  }
  if (rc == -1) {
    string self = localHost();
    string text = string::format(
        "Access is not permitted for all users to the communication directory %s specified by the COMM configuration "
        "keyword. errno=%d [%s]\n",
        dir.c_str(), err, strerror(err));
    text += "\n";
    text += string::format("Vandrel daemons cannot run on %s with this communication directory access problem.\n",
                           self.c_str());
    text += "\n";
    text += string::format("The \"COMM\" keyword in the configuration file must be changed on %s\n", self.c_str());
    text += "\n";
    if (extra.length() > 0) text += extra;
    dprintfx(D_ALWAYS, "%s", text.c_str());
    dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
    // The mail and the not-started report must come before _exit, which ends the process at once
    // without running exit handlers or destructors.
    mail_to_admin(masterMessage(20, 32, "Vandrel Problem\n"), text, 0);
    reportNotStarted();
    ::_exit(1);
  }
  comm_ = dir;
  return comm_;
}

// Returns 0 when the file is absent, refused or cannot be started, and otherwise the child's wait
// status. A caller therefore cannot tell a script that was skipped from one that succeeded.
int Master::run_vandlrc() {
  string path = SorvaneHome + "/.vdrc";
  struct stat st{};
  // lstat does not follow a symbolic link, so a link is seen as a link and fails the regular-file
  // test below, whatever it points to.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Security: the file runs with its owner's rights; only root's or the
  // administrative user's own file, writable by nobody else, is trusted.
  bool owner_ok = st.st_uid == 0 || (SorvaneUid != static_cast<uid_t>(-1) && st.st_uid == SorvaneUid);
  if (!S_ISREG(st.st_mode) || !owner_ok || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    dprintfx(D_ALWAYS, "%s is not a regular file owned by root or %s and writable only by its owner; not run.\n",
             path.c_str(), SorvaneUidName.c_str());
    return 0;
  }
  // By this point the owner is either root or the administrative user, so these two groups cover
  // every case.
  gid_t gid = st.st_uid == 0 ? 0 : SorvaneGid;
  VandlrcProcess p(st.st_uid, gid);
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  // The shell is given the path as its script, so the file needs no execute bit. The cast on the
  // final null matters: a variable argument list needs a real pointer as its end mark.
  if (p.spawnl(nullptr, 3, fds, "/bin/sh", "sh", path.c_str(), static_cast<char*>(nullptr)) < 0) {
    dprintfx(D_ALWAYS, "%s could not be run: %s\n", path.c_str(), strerror(errno));
    return 0;
  }
  // A nonzero result is taken as a time-out. The child is then killed and waited for again, so
  // that waitStatus is read after that second wait.
  if (p.wait(vd::scaleInterval(60000)) != 0) {
    dprintfx(D_ALWAYS, "%s did not finish within 60 seconds; killed.\n", path.c_str());
    p.kill(SIGKILL);
    p.wait(-1);
  }
  return p.waitStatus();
}
