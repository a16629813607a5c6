/*
 * Brings up one starter process, obtains its job, hands the step to a job manager and then serves
 * events until exit. With a step id from the command line, startThreads fetches the job itself;
 * without one it announces the starter as available and assignJob takes the job later. Both ways
 * meet in processJob, which sets the static step_id and the owner ids before a manager is created,
 * because the child socket's path and ownership are built from them. Fatal conditions end in
 * Starter::exit with a distinguishing status, so the code after such a check can rely on what was
 * checked.
 */
#include "starter/starter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "starter/descriptor_socket.h"
#include "starter/job_mgr.h"
#include "starter/outbound.h"
#include "starter/status_mgr.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/model/step.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/identity.h"

Starter* Starter::theStarter = nullptr;
const char* Starter::step_id = "<Uninitialized Job>";

namespace {
// A plain function, because LoopEvent takes a callback with an untyped argument; the cast is valid
// since OrphanTimerEvent passes a Starter pointer.
void orphanFired(void* arg) { static_cast<Starter*>(arg)->orphanTimerFired(); }
}  // namespace

OrphanTimerEvent::OrphanTimerEvent(Starter* starter) : LoopEvent(orphanFired, starter) {}

Starter::Starter(int kind) : VdSingleNetProcess(kind), orphan_event_(this) {
  theStarter = this;
  // Read at construction because getppid() reports a different process once the original parent
  // has ended.
  parent_pid_ = getppid();
}

Starter::~Starter() {
  // The timer goes first so that it cannot fire for a Starter that is being torn down.
  orphan_timer_.cancel();
  delete job_;
  delete child_listen_;
  delete base_unix_;
  delete startd_listen_;
  delete descriptor_socket_;
  if (theStarter == this) theStarter = nullptr;
}

const char* Starter::myName() { return starterName; }
const char* Starter::myDCEName() { return starterName_DCE; }

void Starter::startThreads() {
  // The pid in the name gives each running starter its own socket: pid 4711 listens on
  // <COMM>/.4711_startd_sun.
  own_unix_path_ = commDirectory() + "/." + string(static_cast<int>(getpid())) + "_startd_sun";
  // Security: only uid 0 and the Vandrel account may reach this socket
  // (0600, the account's); the filter checks every request again. Opened
  // with effective uid 0, as the library's client hello expects of a
  // server.
  uid_t owner = SorvaneUid != static_cast<uid_t>(-1) ? SorvaneUid : geteuid();
  gid_t group = SorvaneGid != static_cast<gid_t>(-1) ? SorvaneGid : getegid();
  startd_listen_ = new UnixListenInfo(own_unix_path_.c_str(), 0600, owner, group);
  {
    vd::EuidSwitch root(0);
    int rc = enableUnixConnection(*startd_listen_);
    // rc is a negative errno, hence -rc in the message. A failure is logged and start-up carries
    // on to the job request.
    if (rc != 0) {
      dprintfx(D_ALWAYS, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
               base_name_, own_unix_path_.c_str(), -rc, strerror(-rc));
    }
  }

  if (step_id_.length() > 0) {
    SendJobStepOutboundTransaction* tx = new SendJobStepOutboundTransaction(step_id_, 4);
    // This reference keeps the transaction alive past enqueueToStartd, so that its result can
    // still be read. takeJob() must therefore come before the matching rel_ref.
    tx->get_ref("Starter::startThreads");
    int failed = enqueueToStartd(tx);
    job_ = tx->takeJob();
    tx->rel_ref("Starter::startThreads");
    if (failed || !job_) {
      dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
      exit(7);
    }
    processJob();
  } else {
    AvailableStarterOutboundTransaction* tx = new AvailableStarterOutboundTransaction();
    tx->get_ref("Starter::startThreads");
    int failed = enqueueToStartd(tx);
    // The status is copied out before the reference is dropped. A send that went through but left
    // status 0 still ends the starter with 8, just like a failed one.
    int status = tx->status();
    tx->rel_ref("Starter::startThreads");
    if (failed || status == 0) {
      dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
      exit(8);
    }
  }
  // From here the process lives in the event loop; whatever the dispatcher returns becomes the
  // exit status.
  exit(SingleThread::dispatcher());
}

// Clears outcome_, lets the library run the transaction and then reads outcome_ back, so the word
// describes this send alone. The extra reference keeps tx valid for the log lines after the send,
// whatever the queue does with its own references.
int Starter::enqueueToStartd(OutboundTransAction* tx) {
  outcome_ = 0;
  tx->get_ref("Starter::enqueueToStartd");
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", "int Starter::enqueueToStartd(OutboundTransAction*)",
           tx->display_ref());
  {
    // Security: the machine daemon's socket is the Vandrel account's and
    // a TCP hello must prove a daemon, whatever identity the job manager
    // runs under now.
    vd::EuidSwitch root(0);
    queueLocalStartd(tx);
  }
  // Only outcome 1 is reported as a failure. Outcome 2, given up on the Unix path, returns 0 here
  // like outcome 0.
  int result = outcome_ == 1 ? 1 : 0;
  // The count is printed as display_ref() - 1 before the release, because tx may no longer exist
  // after rel_ref. A count of 2 is logged as 1.
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", "int Starter::enqueueToStartd(OutboundTransAction*)",
           tx->display_ref() - 1);
  tx->rel_ref("Starter::enqueueToStartd");
  return result;
}

namespace {

// True when a connection to `to` fails with `gone`. Anything else (a full
// backlog, a refused permission, a time-out) is a listener that is there.
bool failsWith(int family, const sockaddr* to, socklen_t length, int gone) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be learned, so the listener is taken to be there.
  if (fd < 0) return false;
  // On Linux the send time-out also bounds connect(), so an address that never answers holds up
  // this single-threaded process for about two seconds, not for the kernel's much longer default.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc = ::connect(fd, to, length);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  return rc != 0 && err == gone;
}

// True when the socket file at `path` is gone.
bool noSocketAt(const string& path) {
  sockaddr_un to{};
  // The path must fit together with its terminating zero: with a 108-byte sun_path, 107 characters
  // pass and 108 do not. A path that is too long counts as not gone.
  if (path.length() >= static_cast<int>(sizeof to.sun_path)) return false;
  to.sun_family = AF_UNIX;
  memcpy(to.sun_path, path.c_str(), static_cast<size_t>(path.length()) + 1);
  // ENOENT means that the file itself is missing. A socket file left behind without a listener
  // gives ECONNREFUSED instead and so yields false.
  return failsWith(AF_UNIX, reinterpret_cast<sockaddr*>(&to), sizeof to, ENOENT);
}

// True when every address of `host` refuses a connection on `port`.
bool nothingListensOn(const string& host, int port) {
  SimpleVector<string> addresses(0, 4);
  string canonical;
  // A name that cannot be resolved, or has no addresses, proves nothing about the port, so the
  // answer is false.
  if (!vd::resolveName(host.c_str(), &canonical, &addresses) || addresses.size() == 0) return false;
  for (int i = 0; i < addresses.size(); ++i) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    bool gone;
    if (inet_pton(AF_INET, addresses[i].c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<uint16_t>(port));
      gone = failsWith(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, ECONNREFUSED);
    } else if (inet_pton(AF_INET6, addresses[i].c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<uint16_t>(port));
      gone = failsWith(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, ECONNREFUSED);
    } else {
      gone = false;
    }
    // One address that does not refuse settles it: if the first refuses and the second times out,
    // the result is false and the rest are not tried.
    if (!gone) return false;
  }
  return true;
}

}  // namespace

bool Starter::machineDaemonGone(const char* what) {
  // The cheap test comes first: while the step's processes are running, no connection is attempted
  // and the caller goes on retrying.
  if (!processes_ended_) return false;
  // A daemon that ends on purpose removes its socket; one that died leaves
  // it, and its master is about to start it again, which adopts this
  // starter within the retry window. Its port, which the sends fall back
  // to, must refuse too.
  string path = commDirectory() + "/.vandl_startd_sun";
  if (!noSocketAt(path)) return false;
  string host = theConfig() ? theConfig()->officialHostname() : vd::officialHostName("");
  int port = configuredPort("STARTD_STREAM_PORT", 9611);
  if (!nothingListensOn(host, port)) return false;
  dprintfx(D_ALWAYS,
           "%s No socket at %s and nothing on port %d: the machine daemon has ended and so has the step; %s is not "
           "retried.\n",
           step_id, path.c_str(), port, what);
  return true;
}

// Validates the received job, records its step id and stops the orphan timer before processJob
// starts the work. A null job or one without a step exits with 7, an empty step id with 6.
void Starter::assignJob(Job* job) {
  if (!job) {
    dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
    exit(7);
  }
  job_ = job;
  UiLink<JobStep>* cursor = nullptr;
  JobStep* step = job_->firstStep(cursor);
  if (!step) {
    dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
    exit(7);
  }
  // putenv keeps the pointer it is given and does not copy the text, so the string must outlive
  // the call; a literal does.
  if (step->stepVars().checkpoint() == 2) putenv(const_cast<char*>("CHECKPOINT="));
  step_id_ = step->id();
  if (step_id_.length() == 0) {
    dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
    exit(6);
  }
  vd::roadMark("starter-has-job", step_id_.c_str());
  // Changed configuration files are read again before the job manager is created, so the step
  // starts with the current settings.
  reconfigIfChanged();
  orphan_timer_.cancel();
  processJob();
}

void Starter::buildStepId() {
  UiLink<JobStep>* cursor = nullptr;
  JobStep* step = job_->firstStep(cursor);
  string id = vd::starterStepId(*job_, *step);
  // Duplicated because id ends with this function, while log lines and childListenSocket go on
  // reading step_id.
  char* copy = strdup(id.c_str());
  step_id = copy;
}

void Starter::processJob() {
  UiLink<JobStep>* cursor = nullptr;
  JobStep* step = job_ ? job_->firstStep(cursor) : nullptr;
  if (!step) {
    dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
    exit(7);
  }
  buildStepId();
  if (job_->credential()) {
    owner_uid_ = job_->credential()->uid();
    owner_gid_ = job_->credential()->gid();
  }
  // A new step needs at least one task for this machine. A recovered step skips the test and goes
  // to jobRecovery below.
  if (!recovery_ && step->startdTaskCount() <= 0) {
    dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
    exit(7);
  }
  job_mgr_ = JobMgr::create(job_, step, recovery_ != 0);
  if (!job_mgr_) {
    runWithoutManager(step);
    return;
  }
  if (recovery_) {
    job_mgr_->jobRecovery();
  } else {
    job_mgr_->runJob();
  }
}

void Starter::runWithoutManager(Step* step) {
  // A step that no job manager runs would otherwise never end: report it
  // rejected, as any step whose outcome went in a StarterStatus.
  status_mgr_ = new StatusMgr(step, nullptr, nullptr);
  status_mgr_->stepInitialization();
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "%s: Job step type %d is not supported on %s.\n", base_name_,
               step->mode(), OfficialHostname.c_str());
  status_mgr_->stepTerminated(text, 12);
  // The termination text and the value 12 are handed over before the step is completed, and exit
  // comes last because it does not return.
  status_mgr_->stepComplete();
  exit(0);
}

int Starter::childListenSocket(Step* step, string& error) {
  string path = commDirectory() + "/." + string(step_id) + "_child_sun";
  (void)step;
  // A repeated call replaces the earlier listener instead of leaking it.
  delete child_listen_;
  child_listen_ = new UnixListenInfo(path.c_str(), 0600, owner_uid_, owner_gid_);
  int rc;
  {
    vd::EuidSwitch root(0);
    rc = enableUnixConnection(*child_listen_);
  }
  if (rc != 0) {
    dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 1, 21,
                 "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n", base_name_,
                 path.c_str(), -rc, strerror(-rc));
    return 1;
  }
  // Set only on success, so childSocketPath() does not name a socket that failed to open.
  child_socket_path_ = path;
  return 0;
}

int Starter::enableBaseUnixSocket(string& error) {
  if (!descriptor_socket_) {
    // Both callbacks read the Starter's members when they are called, not now, so they see a job
    // manager or owner that is set later. A descriptor that arrives while there is no manager is
    // closed, as nobody else would own it.
    descriptor_socket_ = new DescriptorSocket(
        [this](int fd, int command) {
          if (job_mgr_) {
            job_mgr_->runSlaveTask(fd, command);
          } else {
            ::close(fd);
          }
        },
        [this] { return owner_uid_; });
  }
  std::string path = std::string(commDirectory().c_str()) + "/." + std::to_string(getpid()) + "_pos_sun";
  uid_t owner = SorvaneUid != static_cast<uid_t>(-1) ? SorvaneUid : geteuid();
  gid_t group = SorvaneGid != static_cast<gid_t>(-1) ? SorvaneGid : getegid();
  return descriptor_socket_->enable(path, owner, group, error);
}

void Starter::jobLimitExceeded(int type) {
  if (!job_mgr_) {
    dprintfx(D_ALWAYS, "%s Limit notice %d ignored: no job manager.\n", step_id, type);
    return;
  }
  switch (type) {
    case 1:
    case 3:
    case 5:
      job_mgr_->softLimitExceeded(type);
      break;
    case 0:
    case 2:
    case 4:
      job_mgr_->hardLimitExceeded(type);
      break;
    default:
      break;
  }
}

int Starter::setVandlUid() {
  // Effective uid 0 comes first because changing the process credentials needs privilege.
  if (geteuid() != 0) {
    int rc = seteuid(0);
    if (rc < 0) return rc;
  }
  if (vd_linux_setpcred(SorvaneUidName.c_str(), nullptr) != 0) {
    dprintfx(D_ALWAYS | D_NLS, 28, 118, "%1$s: 3867-493 Unable to set_user_ruid(%2$d)\n", base_name_,
             static_cast<int>(SorvaneUid));
    return -1;
  }
  return 0;
}

void Starter::exit(int status) {
  // ::exit does not delete the Starter that main allocated, so the listeners are closed here
  // rather than left to the destructor.
  if (child_listen_) child_listen_->close();
  if (base_unix_) base_unix_->close();
  shutdown(status);
  dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id);
  ::exit(status);
}

void Starter::init_printer(int flag) {
  ::close(2);
  // open() returns the lowest free descriptor. With 0 and 1 in use that is 2 and nothing more is
  // needed; if 1 was free, the result is 1 and is moved to 2. Keeping 2 occupied stops a later
  // file or socket from receiving text meant for standard error.
  int fd = ::open("/dev/null", O_RDWR);
  if (fd >= 0 && fd != 2) {
    ::dup2(fd, 2);
    ::close(fd);
  }
  VdNetProcess::init_printer(flag);
}

void Starter::form_logfilename(string& name) {
  // The library's log set-up already appends ".<pid>" to STARTER_LOG.
  if (log_file_.length() == 0) {
    log_file_ = param("STARTER_LOG");
    if (log_file_.length() > 0) {
      log_file_ += ".";
      log_file_ += string(static_cast<int>(getpid()));
    }
  }
  // The name is built once and then reused, so later calls agree even if STARTER_LOG changes.
  // While the parameter is empty the name stays empty and is looked up again.
  name = log_file_;
}

void Starter::removeLog() {
  string name;
  form_logfilename(name);
  if (name.length() > 0) ::unlink(name.c_str());
}

void Starter::init_userid() {
  process_uid_name_ = SorvaneUidName;
  // The group is changed before the user: once the effective uid is no longer 0, the process may
  // lack the privilege to change its group. An id of -1 means none is configured and is skipped; a
  // failure is logged and start-up continues.
  if (SorvaneGid != static_cast<gid_t>(-1) && setegid(SorvaneGid) != 0) {
    dprintfx(D_ALWAYS | D_NLS, 28, 68, "%1$s: 3867-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
             base_name_, static_cast<int>(SorvaneGid), SorvaneGidName.c_str());
  }
  if (SorvaneUid != static_cast<uid_t>(-1) && seteuid(SorvaneUid) != 0) {
    dprintfx(D_ALWAYS | D_NLS, 28, 67, "%1$s: 3867-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
             base_name_, static_cast<int>(SorvaneUid), SorvaneUidName.c_str());
  }
}

void Starter::init_params() {
  if (reconfigure() != 0 && !vd::currentConfig()) {
    // No configuration at all: the defaults answer.
  }
  comm_ = "";
  try {
    dprintf_config("STARTER", -1);
  } catch (VdError* e) {
    // The error is thrown as a pointer, so the handler has to free it. Start-up goes on with
    // whatever logging is in place.
    delete e;
  }
}

void Starter::reconfigIfChanged() {
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  if (c && c->filesChanged()) {
    init_params();
    dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n", step_id);
  }
}
