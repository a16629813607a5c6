// Process: the base of every child process a program starts.
//
// A start runs in three places:
//   1. prepare(), in the parent before the fork: every lookup and
//      allocation the child will need (user entries, texts, arguments);
//   2. in the child, between fork and exec (see child_side.h for what is
//      allowed there): the signal mask is emptied and every signal set to
//      its default action (a daemon ignores SIGPIPE and blocks signals, and
//      both would reach the program through exec), the descriptors are
//      set up, initialize() runs, then execIt();
//   3. the child's end, seen by the process manager: the wait status is
//      recorded, terminated() runs, then the event given at the start is
//      posted.
// A failed initialize() ends the child after init_failure() with status
// 255; an execIt() that returns ends it after exec_failure() with status
// (-errno) & 255, so a parent reads 256 - status as the exec's errno.
//
// Every descriptor of the daemon is closed in the program: the ones the
// start hands over become 0, 1, 2 (and further ones in order), all others
// are marked close-on-exec in the child.
//
// A Process is used by the thread that starts it; its end may be handled
// on another thread (the one that reaps). Delete the object after its end
// was delivered (its event was posted, or wait() returned) or inside its
// own terminated(). Deleted while its child runs, the child is reaped
// later and its status dropped; but an end already being delivered on
// another thread would run terminated() on an object whose subclass part
// is gone, so objects with their own terminated() wait for the end first.
// An object that deletes itself in terminated() gets no event post: it is
// started without an event, or owns the event (an Event's destructor wakes
// its waiters with -1).
#ifndef VDAPI_PROC_PROCESS_H
#define VDAPI_PROC_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/proc/identity.h"

class FileDesc;
class SynchronizationEvent;
class ProcessManager;

class Process {
 public:
  // REQUIRES: the process manager exists (ProcessQueuedInterrupt::
  // initStatics); else the program stops on the assertion "process_manager".
  Process();
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `path` with `argv` (argv[0] is the program's name). The child's
  // standard input, output and error are pipes; their parent ends go into
  // fds[0] (write), fds[1] and fds[2] (read), owned by the caller, who
  // deletes them after the run. With `fds` null the child keeps the
  // program's own 0, 1 and 2. `event` (may be null) is posted when the
  // child has ended. Returns 0, or -1 with errno set (the child was not
  // created; fds stay null).
  int open(SynchronizationEvent* event, FileDesc** fds, const char* path, char* const* argv);

  // Starts `path` with `argv`; the child's descriptor i is fds[i] for i
  // below `count` (a null entry gives "/dev/null"); `count` -1 (or fds
  // null) keeps the program's own 0, 1 and 2. The descriptors stay the
  // caller's. Returns the child's pid, or -1 with errno set.
  int spawnv(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, char* const* argv);
  // The same with the environment `envp` (null-ended "NAME=value").
  int spawnve(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, char* const* argv,
              char* const* envp);
  // The same with the arguments listed, argument 0 first, ended by null.
  int spawnl(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, const char* arg0, ...)
      __attribute__((sentinel));

  // Starts `path` as spawnve(event, 3, {null, null, null}, path, argv,
  // envp) would, but through vfork: the child shares the parent's memory
  // until its exec instead of copying it, which spares a large threaded
  // daemon the copy of its page tables and the child their release at the
  // exec. For a child that needs nothing done before its exec: it runs no
  // initialize() and no execIt(); descriptors 0, 1 and 2 are "/dev/null",
  // every other one is closed at the exec, every signal is at its default
  // and none is blocked; a program that cannot be executed ends the child
  // as in a fork. prepare() runs as for every start. Returns the pid, or -1
  // with errno set.
  int spawnveShared(SynchronizationEvent* event, const char* path, char* const* argv, char* const* envp);

  // Sends `sig` to the child. -1 with ESRCH when no child runs (never
  // started, or already reaped: its pid may belong to another process by
  // now). 0, or -1 with errno set.
  int kill(int sig);

  // The last child's pid (-1 before the first start); it stays after the
  // child's end, for the log lines.
  pid_t pid() const { return pid_.load(); }
  // The last child's wait status (waitpid form), 0 until it has ended.
  int waitStatus() const { return status_.load(); }
  // The last child's resource usage as its reaping found it (wait4);
  // zero until it has ended.
  const struct rusage& resourceUsage() const { return usage_; }
  // True from a successful start until the child's end has been recorded.
  bool running() const;

  // Waits until the child has ended and terminated() has returned, at most
  // `timeout_ms` (-1: no limit). The end is reaped by this call when no one
  // else reaps it first. 0; -1 with errno ETIMEDOUT, or ECHILD when no
  // child was started. Gives the thread control up while it waits. For
  // single-threaded programs and tests; daemon threads wait on the event.
  int wait(int timeout_ms = -1);

  // Reads `fd` (a child's standard error) to its end, within the
  // descriptor's time-out, and logs each line at D_ALWAYS as
  // "<label>: <line>". With `flag` non-zero the text is also appended to
  // `text`. Returns the number of bytes read, or -1 with errno set when a
  // read failed or timed out (what arrived before is logged).
  static int reportStdErr(FileDesc* fd, const char* label, int flag, string& text);

  // The child side. execIt() replaces the child's image: execv (execve
  // after spawnve) of the start's path and arguments; it returns only when
  // that failed, with its result. initialize() returns 0 to go on;
  // anything else ends the child after init_failure(). The base
  // init_failure(), exec_failure() and terminated() do nothing.
  virtual int execIt();
  virtual void init_failure();
  virtual int initialize();
  virtual void exec_failure();
  virtual void terminated();

 protected:
  // In the parent before each fork. 0 to go on; -1 with errno set refuses
  // the start. The base does nothing.
  virtual int prepare();

  // For prepare(): looks `user` up now, so that vd_linux_setpcred(user, ...)
  // in the child needs no lookup. 0, or -1 with errno set (0 for an
  // unknown user).
  int prepareCredentials(const char* user);

  // The start's program path, arguments and environment (null when none),
  // as copied by the start; valid in the child and until the next start.
  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return has_env_ ? envp_.data() : nullptr; }

 private:
  friend class ProcessManager;

  int start(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, char* const* argv,
            char* const* envp, bool own_pipes, FileDesc** parent_ends);
  // The checks and copies every start makes, then prepare(). 0, or -1 with
  // errno set.
  int beginStart(const char* path, char* const* argv, char* const* envp);
  [[noreturn]] void runChild(int count, int* child_fds);

  ProcessManager* manager_;
  std::atomic<pid_t> pid_{-1};
  std::atomic<int> status_{0};
  struct rusage usage_ {};  // written before the end is delivered
  std::string path_;
  std::vector<std::string> arg_text_;
  std::vector<char*> argv_;
  std::vector<std::string> env_text_;
  std::vector<char*> envp_;
  bool has_env_ = false;
  vd::PreparedCred cred_;
};

#endif
