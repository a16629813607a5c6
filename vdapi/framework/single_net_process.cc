#include "vdapi/framework/single_net_process.h"

#include "vdapi/framework/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/sync/thread.h"

VdSingleNetProcess* VdSingleNetProcess::theSingleNetProcess = nullptr;

VdSingleNetProcess::VdSingleNetProcess(int kind) : VdNetProcess(kind) {
  theSingleNetProcess = this;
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
  fds.push_back({wake_[0], POLLIN, 0});
  fds.push_back({signal_fd_, POLLIN, 0});
  int pm = ProcessQueuedInterrupt::process_manager ? ProcessQueuedInterrupt::process_manager->readyFd() : -1;
  fds.push_back({pm, POLLIN, 0});
  for (UnixListenInfo* l : unix_listeners_) fds.push_back({l->socket() ? l->socket()->fd() : -1, POLLIN, 0});
  int ran = FileDesc::dispatchReady(0);
  if (ran > 0) return ran;
  int r;
  {
    Thread::loseControl();
    // Short slices, so that registrations made by a callback are seen soon.
    r = ::poll(fds.data(), fds.size(), timeout_ms < 0 || timeout_ms > 50 ? 50 : timeout_ms);
    Thread::gainControl();
  }
  if (r < 0) return 0;
  ran = FileDesc::dispatchReady(0);
  if (fds[0].revents) {
    char buf[64];
    while (::read(wake_[0], buf, sizeof(buf)) > 0) {
    }
    std::vector<LoopEvent*> fired;
    {
      std::lock_guard<std::mutex> g(fired_lock_);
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
  for (size_t i = 3; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    vd::ListenerScope scope(unix_listeners_[i - 3]);
    serveConnection(c, 0, unix_listeners_[i - 3]->identity().c_str());
    ++ran;
  }
  return done_ ? -1 : ran;
}

int SingleThread::dispatcher() {
  VdSingleNetProcess* p = VdSingleNetProcess::theSingleNetProcess;
  if (!p) return -1;
  while (p->dispatchOnce(-1) >= 0) {
  }
  return p->shutdownCode();
}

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
