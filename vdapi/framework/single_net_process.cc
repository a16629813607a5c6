/*
 * Runs a daemon on one polling loop: dispatchOnce waits on a wake pipe, a signal descriptor, the
 * process manager, the listeners and the kept connections, then serves what is ready. An accepted
 * connection goes through serveAccepted and serveReady and stays in kept_ while its peer leaves it
 * open. post_ready queues an event and shutdown sets the stop flag, and both then write to the
 * pipe to end the wait. Thread control is held while callbacks and requests run and released for
 * the wait.
 */
#include "vdapi/framework/single_net_process.h"

#include "vdapi/framework/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "vdapi/framework/connection_stream.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/sync/thread.h"

VdSingleNetProcess* VdSingleNetProcess::theSingleNetProcess = nullptr;

// An accepted connection between two of its requests. The peer may keep
// it open for its next one (a daemon's queue keeps its connection for a
// while): the loop goes on meanwhile and polls it with the rest.
struct VdSingleNetProcess::KeptConnection {
  explicit KeptConnection(int raw_fd) : fd(raw_fd), stream(&fd) {
    // The next request stays in the descriptor, where the poll sees it.
    stream.followRecordMarks();
  }
  // Must be declared before stream, which is built with its address; members are constructed in
  // this order.
  FileDesc fd;
  vd::ConnectionStream stream;
  Machine* machine = nullptr;
  const UnixListenInfo* listener = nullptr;
  string from;
};

namespace {
bool readableNow(int fd) {
  pollfd p = {fd, POLLIN, 0};
  // Hangup and error count as ready too, so a closed peer is noticed by the read that follows.
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace

VdSingleNetProcess::VdSingleNetProcess(int kind) : VdNetProcess(kind) {
  theSingleNetProcess = this;
  // Non-blocking, so that a full pipe can't stall a writer and draining it ends. On failure both
  // ends are -1, which wake skips and poll ignores.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

VdSingleNetProcess::~VdSingleNetProcess() {
  if (theSingleNetProcess == this) theSingleNetProcess = nullptr;
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

int VdSingleNetProcess::main(int argc, char** argv) {
  vd::nameProgram(myName());
  vd::prepareDaemonStart();
  sigset_t set;
  sigemptyset(&set);
  int n = 0;
  const int* sigs = vd::frameworkSignals(&n);
  for (int i = 0; i < n; ++i) sigaddset(&set, sigs[i]);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  Thread::gainControl();
  int rc = initialize(argc, argv);
  if (rc == 0) rc = config();
  if (rc == 0) {
    do_sec_setup();
    init_printer(0);
    set_sigs();
    startThreads();
    rc = done_ ? code_ : 0;
  }
  Thread::loseControl();
  return rc;
}

int VdSingleNetProcess::check_orphan() { return getppid() == 1 ? 1 : 0; }

void VdSingleNetProcess::shutdown(int code) {
  done_ = true;
  code_ = code;
  wake();
}

void VdSingleNetProcess::wake() {
  if (wake_[1] >= 0) {
    char c = 0;
    // The result doesn't matter when the pipe is full: unread bytes already make it readable.
    ssize_t w = ::write(wake_[1], &c, 1);
    (void)w;
  }
}

void VdSingleNetProcess::LoopEvent::post_ready() {
  VdSingleNetProcess* p = theSingleNetProcess;
  if (!p) return;
  {
    std::lock_guard<std::mutex> g(p->fired_lock_);
    p->fired_.push_back(this);
  }
  p->wake();
}

int VdSingleNetProcess::enableUnixConnection(UnixListenInfo& info) {
  FileDesc* fd = vd::openUnixSocket(info.path().c_str(), info.mode(), info.owner(), info.group(), SOCK_STREAM);
  int rc = fd ? 0 : -errno;
  if (fd) {
    info.setSocket(fd);
    unix_listeners_.push_back(&info);
  }
  handleOpenReturn(rc);
  return rc;
}

int VdSingleNetProcess::dispatchOnce(int timeout_ms) {
  if (done_) return -1;
  // The listeners, the signals and the wake pipe are polled here; the
  // one-shot descriptors through FileDesc's own dispatcher, given no time
  // of its own so that one wait covers both.
  std::vector<pollfd> fds;
  // The order fixes the indexes used below: 0 wake pipe, 1 signals, 2 process manager, 3 onward
  // the listeners, then the kept connections. A missing descriptor goes in as -1, which keeps its
  // slot and is ignored by poll.
  fds.push_back({wake_[0], POLLIN, 0});
  fds.push_back({signal_fd_, POLLIN, 0});
  int pm = ProcessQueuedInterrupt::process_manager ? ProcessQueuedInterrupt::process_manager->readyFd() : -1;
  fds.push_back({pm, POLLIN, 0});
  for (UnixListenInfo* l : unix_listeners_) fds.push_back({l->socket() ? l->socket()->fd() : -1, POLLIN, 0});
  size_t first_kept = fds.size();
  for (const auto& k : kept_) fds.push_back({k->fd.fd(), POLLIN, 0});
  int ran = FileDesc::dispatchReady(0);
  if (ran > 0) return ran;
  int r;
  {
    // Control is given up only for the wait. A timeout of -1 or 200 becomes 50 ms; 10 stays 10.
    Thread::loseControl();
    // Short slices, so that registrations made by a callback are seen soon.
    r = ::poll(fds.data(), fds.size(), timeout_ms < 0 || timeout_ms > 50 ? 50 : timeout_ms);
    Thread::gainControl();
  }
  if (r < 0) return 0;
  ran = FileDesc::dispatchReady(0);
  if (fds[0].revents) {
    char buf[64];
    // Emptied before the queue is taken: an event added after the swap writes a new byte and is
    // seen next round.
    while (::read(wake_[0], buf, sizeof(buf)) > 0) {
    }
    std::vector<LoopEvent*> fired;
    {
      std::lock_guard<std::mutex> g(fired_lock_);
      // Swapped out so that callbacks run without the lock and may post again.
      fired.swap(fired_);
    }
    for (LoopEvent* e : fired) {
      e->callback_(e->arg_);
      ++ran;
    }
  }
  if (fds[1].revents) {
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      dispatchSignal(static_cast<int>(info.ssi_signo));
      ++ran;
    }
  }
  if (fds[2].revents && ProcessQueuedInterrupt::process_manager) {
    ran += ProcessQueuedInterrupt::process_manager->childSignal();
  }
  // Pointers are collected first because dropKept shifts the indexes of kept_, while the objects
  // themselves stay where they are.
  std::vector<KeptConnection*> ready;
  for (size_t i = first_kept; i < fds.size(); ++i) {
    if (fds[i].revents) ready.push_back(kept_[i - first_kept].get());
  }
  for (KeptConnection* k : ready) {
    if (!serveReady(*k)) dropKept(k);
    ++ran;
  }
  // Slot i belongs to listener i - 3, so fds[3] is unix_listeners_[0]. Connections kept here are
  // first polled in the next round.
  for (size_t i = 3; i < first_kept; ++i) {
    if (!fds[i].revents) continue;
    int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serveAccepted(c, unix_listeners_[i - 3]);
    ++ran;
  }
  return done_ ? -1 : ran;
}

void VdSingleNetProcess::serveAccepted(int fd, UnixListenInfo* listener) {
  auto k = std::make_unique<KeptConnection>(fd);
  k->listener = listener;
  vd::ListenerScope scope(listener);
  const char* where = listener->identity().c_str();
  // A failed hello returns before the connection enters kept_, so k is destroyed here.
  if (!acceptHello(k->stream, fd, 0, where, where, k->stream.timeout(), &k->machine)) return;
  k->from = k->stream.peer().describe();
  if (serveReady(*k)) kept_.push_back(std::move(k));
}

// True means the connection stays open for the loop to poll; false, also given when the daemon is
// stopping, means the caller must let it go.
bool VdSingleNetProcess::serveReady(KeptConnection& k) {
  vd::ListenerScope scope(k.listener);
  while (!done_) {
    if (!serveTransaction(k.stream, k.machine, k.from.c_str())) return false;
    // A request the peer sent meanwhile, or its close, is served now;
    // otherwise the connection waits in the loop for its next one.
    if (!readableNow(k.fd.fd())) return true;
  }
  return false;
}

void VdSingleNetProcess::dropKept(KeptConnection* k) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->get() == k) {
      kept_.erase(it);
      return;
    }
  }
}

int SingleThread::dispatcher() {
  VdSingleNetProcess* p = VdSingleNetProcess::theSingleNetProcess;
  if (!p) return -1;
  // A round that ran nothing returns 0 and the loop goes on; only the -1 of a stop ends it.
  while (p->dispatchOnce(-1) >= 0) {
  }
  return p->shutdownCode();
}

// A handler is called with just the signal number, so it finds its object through
// theSingleNetProcess and does nothing when there is none.
#define VD_SIG_FN(fn, hook) \
  void VdSingleNetProcess::fn(int) {                 \
    if (theSingleNetProcess) theSingleNetProcess->hook(); \
  }
VD_SIG_FN(sigcontHandler, handleSigcont)
VD_SIG_FN(sighupHandler, handleSighup)
VD_SIG_FN(sigintHandler, handleSigint)
VD_SIG_FN(sigquitHandler, handleSigquit)
VD_SIG_FN(sigtermHandler, handleSigterm)
VD_SIG_FN(sigtstpHandler, handleSigtstp)
VD_SIG_FN(sigusr1Handler, handleSigusr1)
VD_SIG_FN(sigusr2Handler, handleSigusr2)
#undef VD_SIG_FN

namespace vd {
int registerSignalHandler(int sig, void (*handler)(int)) {
  NetProcess* p = NetProcess::theNetProcess;
  return p ? p->registerSignal(sig, handler) : -1;
}
}  // namespace vd
