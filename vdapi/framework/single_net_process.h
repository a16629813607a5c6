// VdSingleNetProcess: the framework of a single-threaded daemon (the
// starter, the user proxy). Everything runs on one thread in
// SingleThread::dispatcher(), a poll loop over the one-shot
// FileDesc::register_fd descriptors, the daemon's Unix listeners, a
// signalfd and the timers' wake-ups; each event runs to its end before the
// next one is looked at. Signals are blocked from main on and arrive
// through the signalfd (SIGCHLD goes to the process manager).
#ifndef VDAPI_FRAMEWORK_SINGLE_NET_PROCESS_H
#define VDAPI_FRAMEWORK_SINGLE_NET_PROCESS_H

#include <memory>
#include <vector>

#include "vdapi/framework/vd_net_process.h"
#include "vdapi/sync/synchronization_event.h"

class VdSingleNetProcess : public VdNetProcess {
 public:
  explicit VdSingleNetProcess(int kind = 0);
  ~VdSingleNetProcess() override;

  static VdSingleNetProcess* theSingleNetProcess;

  // As NetProcess::main, without a signal thread: after startThreads the
  // daemon's own code calls SingleThread::dispatcher().
  int main(int argc, char** argv) override;
  // 1 when the parent is gone (the parent id became 1).
  int check_orphan() override;
  // Ends the dispatcher loop; main returns `code` after it.
  void shutdown(int code = 0) override;

  // Serves the Unix stream socket of `info` in the loop: each connection
  // is read and driven on the dispatcher's thread, one request at a time;
  // a connection the peer keeps open waits in the loop for its next
  // request, so that it never holds the other events up.
  int enableUnixConnection(UnixListenInfo& info);

  // The starter's signal functions, registered with
  // vd::registerSignalHandler; each calls the matching handleSig*.
  static void sigcontHandler(int);
  static void sighupHandler(int);
  static void sigintHandler(int);
  static void sigquitHandler(int);
  static void sigtermHandler(int);
  static void sigtstpHandler(int);
  static void sigusr1Handler(int);
  static void sigusr2Handler(int);

  // A wake-up for the loop: a Timer posts it (from the timer thread); the
  // loop then runs `callback(arg)` on its own thread.
  class LoopEvent : public SynchronizationEvent {
   public:
    LoopEvent(void (*callback)(void*), void* arg) : callback_(callback), arg_(arg) {}
    void post_ready() override;

   private:
    friend class VdSingleNetProcess;
    void (*callback_)(void*);
    void* arg_;
  };

  // One pass of the loop: waits up to `timeout_ms` and runs what is ready.
  // Returns the number of events run, -1 once shutdown was asked.
  int dispatchOnce(int timeout_ms);
  int shutdownCode() const { return code_; }

 private:
  struct KeptConnection;
  void wake();
  // The hello of a connection just accepted on `listener`, then its
  // requests; kept when it stays open.
  void serveAccepted(int fd, UnixListenInfo* listener);
  // Serves the requests `k` has ready: false once it closed.
  bool serveReady(KeptConnection& k);
  void dropKept(KeptConnection* k);
  std::vector<UnixListenInfo*> unix_listeners_;
  std::vector<std::unique_ptr<KeptConnection>> kept_;
  std::vector<LoopEvent*> fired_;  // under fired_lock_
  std::mutex fired_lock_;
  int wake_[2] = {-1, -1};
  int signal_fd_ = -1;
  bool done_ = false;
  int code_ = 0;
};

namespace vd {
// Registers `handler` for `sig` with the running framework (the form of
// Thread::register_signal_handler). 0, -1 without one or for a signal it
// does not take.
int registerSignalHandler(int sig, void (*handler)(int));
}  // namespace vd

class SingleThread {
 public:
  // Runs the single-threaded daemon's loop until shutdown. Returns the
  // shutdown code.
  static int dispatcher();
};

#endif
