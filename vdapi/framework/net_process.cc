/*
 * Carries a daemon from start-up to its end. The main thread does the set-up, starts the signal
 * thread and the daemon's own threads, then waits on an event until shutdown posts the exit code.
 * Signals stay blocked and are read from a signalfd, so their handlers run as ordinary code under
 * the thread control. shutdown only wakes the other threads; main waits for the thread count to
 * reach zero before it closes the listeners. conn_lock_ guards the sets of listeners and
 * connections, and conn_cv_ reports changes of the count.
 */
#include "vdapi/framework/net_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/single_net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/interval_timer.h"
#include "vdapi/sync/thread.h"

namespace vd {

namespace {
const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGCHLD, SIGALRM};
}

const int* frameworkSignals(int* count) {
  *count = static_cast<int>(sizeof(kSignals) / sizeof(kSignals[0]));
  return kSignals;
}

void blockAsyncSignals() {
  sigset_t all;
  sigfillset(&all);
  // A fault of the thread itself must still stop it where it happened.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void nameProgram(const char* name) {
  if (*dprintf_command() == '\0' && name != nullptr) MyName = name;
}

void dieBySignal(int sig) {
  // Death by a signal skips the flushing that exit() does, so buffered output would be lost
  // without this.
  fflush(nullptr);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // The framework blocks it on every thread and takes it through its
  // signalfd: raised while blocked it would only be pending again.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

void prepareDaemonStart() {
  blockAsyncSignals();
  signal(SIGPIPE, SIG_IGN);
  Thread::setBodyEndHook(vd::threadBodyEnd);
  ProcessQueuedInterrupt::initStatics();
  IntervalTimer::setConfigLock(&vd::frameworkConfigLock());
}

}  // namespace vd

NetProcess* NetProcess::theNetProcess = nullptr;

NetProcess::NetProcess() {
  theNetProcess = this;
  Thread::setSignalHandlerHook(&vd::registerSignalHandler);
}

NetProcess::~NetProcess() {
  // A later NetProcess may have taken the pointer over; it is cleared only while it still names
  // this object.
  if (theNetProcess == this) theNetProcess = nullptr;
  for (ListenInfo* l : owned_listeners_) delete l;
  for (int fd : signal_stop_) {
    if (fd >= 0) ::close(fd);
  }
}

int NetProcess::initialize(int, char**) { return 0; }

int NetProcess::validate(VdStream&, Socket*) { return 1; }

int NetProcess::protocol_recovery(NetRecordStream&, InboundProtocol&) { return 0; }

void NetProcess::exit(int code) {
  shutdown(code);
  ::exit(code);
}

int NetProcess::main(int argc, char** argv) {
  vd::nameProgram(myName());
  // Signals first: every thread made from here on inherits the mask, so
  // only the signal thread ever takes one.
  vd::prepareDaemonStart();
  Thread::gainControl();

  int rc = initialize(argc, argv);
  if (rc == 0) rc = config();
  if (rc == 0) {
    do_sec_setup();
    init_printer(0);
    configWarnings();
    set_sigs();
    if (pipe2(signal_stop_, O_CLOEXEC) == 0) {
      // Counted before the thread exists, because signalBody takes the count back when it ends.
      // Only an outright failure undoes it here; kQueued keeps the count.
      threads_++;
      signal_running_ = true;
      int started = Thread::start(Thread::default_attrs, signalBody, this, 0, "signal thread");
      if (started < 0 && started != Thread::kQueued) {
        signal_running_ = false;
        threads_--;
        dprintfx(D_ALWAYS, "%s: the signal thread could not be started.\n", myName());
      }
    }
    startThreads();
    rc = done_.wait();
    // Every framework thread refers to this object and its listeners:
    // wait for them before main returns. The lock goes before the control
    // is taken back, as in every wait of the library.
    {
      vd::BlockingRegion region;
      std::unique_lock<std::mutex> wait_lk(conn_lock_);
      conn_cv_.wait(wait_lk, [this] { return threads_.load() == 0; });
    }
    dropWaitingHellos();
    std::unique_lock<std::mutex> lk(conn_lock_);
    // shutdown left these descriptors open: closing one while its thread still polled it could let
    // the system reuse the number under that thread.
    for (ListenInfo* l : listeners_) l->close();
    listeners_.clear();
  }
  Thread::loseControl();
  return rc;
}

void NetProcess::shutdown(int code) {
  // The first call decides the exit code: after shutdown(0), a shutdown(3) returns here and main
  // still gives 0.
  if (stopping_.exchange(true)) return;
  exit_code_ = code;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    for (ListenInfo* l : listeners_) {
      // A shut-down listening socket wakes its thread out of poll.
      if (l->requestStop() && l->socket()) ::shutdown(l->socket()->fd(), SHUT_RDWR);
    }
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  conn_cv_.notify_all();
  if (signal_stop_[1] >= 0) {
    char c = 0;
    ssize_t n = ::write(signal_stop_[1], &c, 1);
    (void)n;
  }
  // Posted last, so that main begins its wait for the threads after the listeners, the connections
  // and the signal thread have been told to stop.
  done_.do_post(code);
}

int NetProcess::registerSignal(int sig, void (*handler)(int)) {
  int n = 0;
  const int* sigs = vd::frameworkSignals(&n);
  for (int i = 0; i < n; ++i) {
    // Only listed signals are stored, which keeps the index within handlers_; SIGPIPE, for
    // example, gives -1.
    if (sigs[i] == sig) {
      handlers_[sig] = handler;
      return 0;
    }
  }
  return -1;
}

void NetProcess::dispatchSignal(int sig) {
  // A registered handler replaces the whole default: one for SIGCHLD also keeps the signal from
  // the process manager.
  if (sig > 0 && sig < 65 && handlers_[sig]) {
    handlers_[sig](sig);
    return;
  }
  switch (sig) {
    case SIGHUP: handleSighup(); break;
    case SIGINT: handleSigint(); break;
    case SIGQUIT: handleSigquit(); break;
    case SIGTERM: handleSigterm(); break;
    case SIGTSTP: handleSigtstp(); break;
    case SIGUSR1: handleSigusr1(); break;
    case SIGUSR2: handleSigusr2(); break;
    case SIGCONT: handleSigcont(); break;
    case SIGCHLD:
      if (ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager->childSignal();
      break;
    default: break;
  }
}

void NetProcess::signalBody(void* arg) {
  NetProcess* self = static_cast<NetProcess*>(arg);
  sigset_t set;
  sigemptyset(&set);
  int n = 0;
  const int* sigs = vd::frameworkSignals(&n);
  for (int i = 0; i < n; ++i) sigaddset(&set, sigs[i]);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  while (sfd >= 0) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {self->signal_stop_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe is looked at before the signal is read, so once a stop is seen, signals still
    // pending are not dispatched.
    if (r < 0 || fds[1].revents) break;
    signalfd_siginfo info{};
    if (::read(sfd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
    // Held for one dispatch at a time, never during poll, so other threads can run daemon code
    // between signals.
    Thread::gainControl();
    self->dispatchSignal(static_cast<int>(info.ssi_signo));
    Thread::loseControl();
  }
  if (sfd >= 0) ::close(sfd);
  self->signal_running_ = false;
  // main tests the count under this lock, so it cannot see zero and go on to destroy the object
  // before the notify below is done.
  std::lock_guard<std::mutex> g(self->conn_lock_);
  self->threads_--;
  self->conn_cv_.notify_all();
}
