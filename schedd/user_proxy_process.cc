// UserProxyProcess: starting the user proxy, its identity step, its flags
// and acknowledgements, the reaper that drains its standard error, and its
// end. The local staging operations are in user_proxy_staging.cc.
#include "schedd/user_proxy_process.h"

#include <rpc/xdr.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/arg_list.h"
#include "schedd/lm_daemon.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/proc/child_side.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/event.h"
#include "vdapi/sync/thread.h"

namespace {

// Names the reaper thread and also labels the reference it holds, so the taking and the release
// can be matched in the log.
constexpr const char* kReaperName = "UserProxyProcess::waitAndDeRef";
// Flags for texts with a catalogue number; the uncatalogued ones use D_NOHEADER alone.
constexpr unsigned long long kText = D_NOHEADER | D_NLS;

}  // namespace

// For a proxy without a stream to forward.
UserProxyProcess::UserProxyProcess(const char* modeArguments, LmJob* job, string& errorText)
    : UserProxyProcess(nullptr, modeArguments, job, errorText) {}

// Only stores settings; no process is started until spawnChild. errorText is kept by pointer and
// appended to by later calls, so the caller's string must outlive their use of it. The three
// descriptor slots start as null so the destructor may run even if nothing was spawned.
UserProxyProcess::UserProxyProcess(VdStream* stream, const char* modeArguments, LmJob* job, string& errorText)
    : error_text_(&errorText),
      machine_(LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->ownMachine() : nullptr),
      mode_arguments_(modeArguments ? modeArguments : ""),
      child_fds_(new FileDesc*[3]{nullptr, nullptr, nullptr}),
      job_(job),
      forward_stream_(stream) {
  string bin = param("BIN");
  program_ = bin + "/vduserproxy";
}

UserProxyProcess::~UserProxyProcess() {
  // The streams were built on the first two descriptors, so they go before them. The job and the
  // forward stream are not freed here.
  delete to_child_;
  delete from_child_;
  delete completion_;
  for (int i = 0; i < 3; ++i) delete child_fds_[i];
  delete[] child_fds_;
}

// The count is copied under the lock, so the logged number belongs to this very change even when
// other threads are counting too.
int UserProxyProcess::get_ref(const char* label) {
  ref_lock_.p();
  int n = ++ref_count_;
  ref_lock_.v();
  dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", label ? label : "", n);
  return n;
}

// Dropping the last reference deletes the object, so a caller must not touch it afterwards. Only
// the local n is used after the delete. A count below zero means one release too many, and the
// daemon aborts.
int UserProxyProcess::rel_ref(const char* label) {
  ref_lock_.p();
  int n = --ref_count_;
  ref_lock_.v();
  dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", label ? label : "", n);
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

// A snapshot only: another thread may change the count as soon as the lock is released.
int UserProxyProcess::display_ref() {
  ref_lock_.p();
  int n = ref_count_;
  ref_lock_.v();
  return n;
}

const char* UserProxyProcess::hostName() const { return machine_ ? machine_->name().c_str() : ""; }

// Logs the whole error text gathered so far, not just the latest addition.
void UserProxyProcess::logFailure(const char* operation) {
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", operation, error_text_->c_str());
}

// Checks that the program is a regular, executable file. On failure errno tells why; a directory,
// for instance, passes stat, so EACCES is set by hand.
int UserProxyProcess::prepare() {
  struct stat st;
  if (stat(program_.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  return access(program_.c_str(), X_OK) == 0 ? 0 : -1;
}

// Makes root the effective user in the child. The raw system call changes only the calling thread
// and skips the C library's signalling of other threads, which do not exist after a fork. The -1
// arguments leave the real and saved ids alone.
int UserProxyProcess::initialize() {
  // A daemon thread may have forked under another effective user.
  if (geteuid() != 0 && syscall(SYS_setresuid, -1, 0, -1) != 0) {
    vd::childPrintf(2, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "UserProxyProcess::initialize", 0);
    // _exit skips the exit handlers and stdio buffers copied from the daemon, which must not run
    // or be flushed twice.
    _exit(255);
  }
  return 0;
}

// Goes to standard error, the pipe the reaper drains, so the reason reaches the daemon through
// reportChildStdErr.
void UserProxyProcess::exec_failure() {
  vd::childPrintf(2, "%s: Error: exec of %s process failed, errno = %d.\n", "UserProxyProcess::execIt", path(), errno);
}

// Starts the proxy, puts a record stream on its standard input and output, and starts the reaper
// on its standard error. Returns 0, or -2 with the reason appended to the error text and logged.
int UserProxyProcess::spawnChild() {
  static const char* const kFn = "int UserProxyProcess::spawnChild()";
  string text;
  ArgList args;
  // The mode text is one argument: its blanks stay inside it, the proxy
  // splits it itself.
  int added = args.add(program_.c_str(), program_.length()) + args.add("-i", 2) +
              args.add(mode_arguments_.c_str(), mode_arguments_.length());
  if (added < 0) {
    dprintfToBuf(text, D_NOHEADER,
                 "%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child process.\n", "",
                 hostName());
    *error_text_ += text;
    logFailure(kFn);
    return -2;
  }
  completion_ = new Event();
  if (open(completion_, child_fds_, program_.c_str(), args.argv()) != 0) {
    // Saved at once, before the calls below can overwrite errno.
    int err = errno;
    char why[128];
    dprintfToBuf(text, kText, 56, 59,
                 "%s3867-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "", hostName(),
                 program_.c_str(), err, strerror_r(err, why, sizeof why));
    *error_text_ += text;
    // Back to null, because reportChildStdErr takes a null event as the sign that there is no
    // child to wait for.
    delete completion_;
    completion_ = nullptr;
    logFailure(kFn);
    return -2;
  }
  to_child_ = new VdStream(child_fds_[0], 4096, 4096);
  from_child_ = new VdStream(child_fds_[1], 4096, 4096);
  to_child_->encode();
  from_child_->decode();
  to_child_->setPeerVersion(121);
  from_child_->setPeerVersion(121);
  // The reaper reads standard error for the whole run, however long the
  // child works: a child tracing a long list would otherwise fill the pipe
  // and stop while this side waits for its records.
  child_fds_[2]->setTimeout(0, 0);
  // Taken before the thread starts: a quick child could otherwise let the reaper release a
  // reference it never had, or the owner delete the object under it.
  get_ref(kReaperName);
  int rc = Thread::start(Thread::default_attrs, waitAndDeRef, this, 0, kReaperName);
  // kQueued is negative too but means that the thread will still run, so it is no failure.
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
    kill(SIGKILL);
    // No thread will release the reaper's reference, so it is given back here.
    rel_ref(kReaperName);
    dprintfToBuf(text, D_NOHEADER,
                 "%s The Schedd on %s cannot watch the vduserproxy child process; it was ended.\n", "", hostName());
    *error_text_ += text;
    logFailure(kFn);
    return -2;
  }
  return 0;
}

// The reaper thread. It reads standard error until end of file or an error, keeps the newest part
// for reportChildStdErr, waits for the process to end, and then gives up its reference, which may
// delete the object.
void UserProxyProcess::waitAndDeRef(void* object) {
  UserProxyProcess* self = static_cast<UserProxyProcess*>(object);
  char buffer[4096];
  for (;;) {
    ssize_t got = self->child_fds_[2]->read(buffer, sizeof buffer);
    if (got <= 0) break;
    std::lock_guard<std::mutex> g(self->drain_lock_);
    std::string& tail = self->drain_tail_;
    tail.append(buffer, static_cast<size_t>(got));
    if (tail.size() > kDrainKept) {
      // The oldest lines go, whole where a line break allows.
      size_t cut = tail.size() - kDrainKept;
      size_t nl = tail.find('\n', cut);
      // If 10 bytes were kept and 14 had gathered, cut is 4; a line break at index 6 removes 7
      // bytes, so the tail starts with a whole line. Without a break exactly 4 go.
      tail.erase(0, nl == std::string::npos ? cut : nl + 1);
    }
  }
  {
    std::lock_guard<std::mutex> g(self->drain_lock_);
    self->drain_ended_ = true;
  }
  self->drained_.notify_all();
  // The wait comes before the release because the destructor deletes this event, and the status
  // logged below is that of the ended process.
  if (self->completion_) self->completion_->wait();
  dprintfx(D_FULLDEBUG, "%s: vduserproxy process %d ended with status %d.\n", kReaperName,
           static_cast<int>(self->pid()), self->waitStatus());
  self->rel_ref(kReaperName);
}

// Waits for the reaper to reach the end of standard error, then logs what was kept line by line
// and, with a nonzero flag, adds it to the error text. Returns the number of bytes, 0 without a
// child, or -1 if the time ran out first.
int UserProxyProcess::reportChildStdErr(const char* label, int flag) {
  if (!child_fds_[2] || !completion_) return 0;
  std::string text;
  bool ended;
  {
    vd::BlockingRegion region;
    std::unique_lock<std::mutex> g(drain_lock_);
    int seconds = NetRecordStream::timeout_interval;
    // A timeout interval of zero or less means waiting without a limit, and then -1 cannot be
    // returned.
    if (seconds > 0) {
      drained_.wait_for(g, std::chrono::seconds(seconds), [this] { return drain_ended_; });
    } else {
      drained_.wait(g, [this] { return drain_ended_; });
    }
    ended = drain_ended_;
    // The text is taken out, so a second call reports only what arrived since.
    text.swap(drain_tail_);
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    dprintfx(D_ALWAYS, "%s: %s\n", label, text.substr(at, end - at).c_str());
    // For "a\nb" the loop logs "a", goes on at 2, logs "b" and stops at 4. A closing line break
    // yields no empty extra line.
    at = end + 1;
  }
  if (flag) *error_text_ += string(text.c_str(), static_cast<int>(text.size()));
  return ended ? static_cast<int>(text.size()) : -1;
}

// Asks the child to end and gives it the time reportChildStdErr waits. Standard error still open
// after that is taken as a child that has not ended, and SIGKILL follows.
void UserProxyProcess::childTermination() {
  static const char* const kFn = "void UserProxyProcess::childTermination()";
  kill(SIGTERM);
  if (reportChildStdErr(kFn, 0) < 0) {
    dprintfx(D_ALWAYS, "%s: The vduserproxy process %d did not end within %d seconds of SIGTERM; it is killed.\n", kFn,
             static_cast<int>(pid()), NetRecordStream::timeout_interval);
    kill(SIGKILL);
  }
}

// Sends the job's credential as one record and then waits for the proxy's ready flag, which must
// be read before any acknowledgement. Returns 0 or -2, with the reason in the error text.
int UserProxyProcess::giveChildIdentity() {
  static const char* const kFn = "int UserProxyProcess::giveChildIdentity()";
  Credential* cred = job_ ? job_->credential() : nullptr;
  const char* user = cred ? cred->userName().c_str() : "";
  dprintfx(D_MUSTER, "(MUSTER) %s: Writing user %s credential to vduserproxy child process.\n", kFn, user);
  to_child_->encode();
  Element* element = cred;
  // A missing credential takes the same path as a failed write. The record is pushed out at once,
  // since the proxy's answer is awaited next.
  if (!cred || !to_child_->route(element) || !to_child_->endofrecord(1)) {
    string text;
    dprintfToBuf(text, kText, 56, 60,
                 "%s3867-885 The Schedd on %s cannot write the user %s credentials to the vduserproxy child process.\n",
                 "", hostName(), user);
    *error_text_ += text;
    return -2;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Reading ready to read list flag from vduserproxy process.\n", kFn);
  return childIsReady() == 1 ? 0 : -2;
}

// Call it right after reading the flag or acknowledgement, before moving to the next record, or
// the reason is lost.
void UserProxyProcess::appendChildMessage() {
  // The message is in the same record as its flag or acknowledgement.
  string reason;
  if (from_child_->route(reason)) {
    *error_text_ += reason;
    return;
  }
  string text;
  dprintfToBuf(text, kText, 56, 63,
               "%s3867-888 The Schedd on %s cannot read the error message from the vduserproxy child process.\n", "",
               hostName());
  *error_text_ += text;
}

int UserProxyProcess::childIsReady() {
  string text;
  from_child_->decode();
  dprintfx(D_MUSTER, "Receiving ready flag from vduserproxy child.\n");
  // Starts outside the valid answers, so it cannot pass for a flag that was read.
  int flag = -1;
  bool read = from_child_->moveToNextRecord() && xdr_int(from_child_->xdrs(), &flag);
  if (read && flag == 1) return 1;
  if (!read || flag != 0) {
    // The proxy writes 0 or 1 only: anything else is a broken child.
    dprintfToBuf(text, kText, 56, 61,
                 "%s3867-886 The Schedd on %s cannot read the ready flag from the vduserproxy child process.\n", "",
                 hostName());
    *error_text_ += text;
    return 0;
  }
  dprintfToBuf(text, kText, 56, 62, "%s3867-887 The vduserproxy child process cannot continue on %s.\n", "",
               hostName());
  *error_text_ += text;
  // A flag of 0 is a refusal, and the proxy's own reason follows the general text.
  appendChildMessage();
  return 0;
}

// Turns the proxy's answer into a result: 1 gives 0, -1 gives -1 with no text added, and 0 gives
// -2 with the proxy's reason. An unreadable answer also gives -2.
int UserProxyProcess::receiveAck(const char* operation) {
  static const char* const kFn = "int UserProxyProcess::receiveAck(const char*)";
  string text;
  from_child_->decode();
  int ack = 0;
  bool read = from_child_->moveToNextRecord() && xdr_int(from_child_->xdrs(), &ack);
  if (read) dprintfx(D_MUSTER, "%s: received ack = %d from vduserproxy.\n", kFn, ack);
  if (!read || ack < -1) {
    // The proxy acknowledges with 1, 0 or -1 only.
    dprintfToBuf(text, kText, 56, 64,
                 "%s3867-889 The Schedd on %s cannot read the acknowledgement from the vduserproxy child process.\n",
                 "", hostName());
    *error_text_ += text;
    return -2;
  }
  // Set for a refusal as well: it records that an answer came, not that the operation succeeded.
  ack_read_ = true;
  if (ack > 0) return 0;
  if (ack == -1) return -1;
  // Only "copy" and "delete" have a general text of their own; for another operation, or null, the
  // proxy's reason stands alone.
  if (operation && strcmp(operation, "copy") == 0) {
    dprintfToBuf(text, kText, 56, 65,
                 "%s3867-890 The vduserproxy child process of the Schedd on %s could not copy all files.\n", "",
                 hostName());
    *error_text_ += text;
  } else if (operation && strcmp(operation, "delete") == 0) {
    dprintfToBuf(text, kText, 56, 69,
                 "%s3867-894 The vduserproxy child process of the Schedd on %s could not delete all files.\n", "",
                 hostName());
    *error_text_ += text;
  }
  appendChildMessage();
  return -2;
}
