// The process manager: forks the children of Process objects and reaps
// them. One per program.
//
// It reaps only the children it started, each with wait4(pid, WNOHANG),
// never waitpid(-1): a child that other code started (popen, system) stays
// that code's to wait for.
//
// Ends reach it in one of three ways:
//   - the framework's signal thread takes SIGCHLD and calls childSignal();
//   - a single-threaded dispatcher polls readyFd(), readable after a
//     SIGCHLD, and calls childSignal();
//   - Process::wait reaps its own child.
// childSignal() delivers each end on the calling thread: the wait status
// is recorded, terminated() runs, then the start's event is posted. In a
// threaded daemon it is called where daemon code may run (holding the
// thread control).
#ifndef VDAPI_PROC_PROCESS_MANAGER_H
#define VDAPI_PROC_PROCESS_MANAGER_H

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class Process;
class SynchronizationEvent;

class ProcessManager {
 public:
  // Installs the SIGCHLD handler that makes readyFd() readable (a handler
  // the program had is still called after it). Made once, by
  // ProcessQueuedInterrupt::initStatics.
  ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Reaps every child of this manager that has ended and delivers each
  // end. Returns the number of ends delivered. Any thread.
  int childSignal();

  // A descriptor that becomes readable when SIGCHLD arrived (while the
  // signal is not blocked); childSignal() empties it. Owned by the manager.
  int readyFd() const { return ready_read_; }

  // Children started and not yet reaped (orphans of deleted Process
  // objects included).
  int childCount();

 private:
  friend class Process;

  struct Child {
    Process* process;  // null once the object was deleted
    SynchronizationEvent* event;
    int pidfd;  // -1 when the kernel has none
  };
  struct Delivery {
    Process* process;
    std::thread::id thread;
    bool deleted;
  };

  // Forks under the manager's lock and registers the child in the parent
  // before any reap can look for it. Returns the pid in the parent (-1
  // with errno set when fork failed), 0 in the child.
  pid_t forkChild(Process* p, SynchronizationEvent* event);
  // The same for a child started by `spawn` (0 with the pid put into its
  // argument, or an error number). Returns the pid, or -1 with errno set.
  pid_t spawnChild(Process* p, SynchronizationEvent* event, const std::function<int(pid_t*)>& spawn);
  // Reaps `pid` when it has ended; delivers the end. 1 delivered, 0 not
  // ended yet.
  int reapOne(pid_t pid);
  // Waits for `p`'s end, as Process::wait.
  int waitFor(Process* p, int timeout_ms);
  // The object is going: forget it, or wait for a delivery to it on
  // another thread to finish.
  void forget(Process* p);
  bool running(const Process* p);
  int signalChild(const Process* p, int sig);

  // Under lock_: takes `pid`'s entry off the table after waitpid gave its
  // status, records the end and adds the delivery to make to `out`.
  bool collectLocked(pid_t pid, int status, const struct rusage* usage, std::vector<Child>& out);
  // Without the lock: runs terminated(), then posts the event.
  void deliver(const Child& c);
  // Under lock_: waitpid for `pid`; an end found is collected.
  void reapLocked(pid_t pid, std::vector<Child>& ended);
  // Under lock_: `p` has a running child of this manager.
  bool ownsLocked(const Process* p) const;
  // Under lock_: another thread delivers an end of `p`.
  bool deliveringElsewhereLocked(const Process* p) const;
  // Waits, the lock and the thread control given up, until no other
  // thread delivers an end of `p`. `lk` holds lock_ before and after.
  void awaitDeliveries(std::unique_lock<std::mutex>& lk, const Process* p);

  std::mutex lock_;
  std::condition_variable delivered_;
  std::map<pid_t, Child> children_;    // under lock_
  std::vector<Delivery*> deliveries_;  // under lock_
  int ready_read_ = -1;
};

// Where the program's process manager lives.
class ProcessQueuedInterrupt {
 public:
  // The manager; null until initStatics.
  static ProcessManager* process_manager;
  // Makes the manager once (later calls do nothing); it lives until the
  // program ends. The framework calls it at start-up; single-threaded
  // programs and tests call it before their first Process. Any thread.
  static void initStatics();
};

#endif
