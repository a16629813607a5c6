#include "vdapi/queue/machine_queue.h"

#include <atomic>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/single_net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/queue/sigpipe_hold.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

std::mutex g_timings_lock;
bool g_timings_set = false;  // under g_timings_lock
QueueTimings g_timings;      // under g_timings_lock

const char* const kCtorFn = "MachineQueue::MachineQueue(const char*, SocketType)";
const char* const kRunFn = "void MachineQueue::run(bool)";

int secondsParam(const char* key, int fallback) {
  string v = param(key);
  if (v.length() == 0) return fallback;
  int n = atoi(v.c_str());
  return n > 0 ? n : fallback;
}

void count(Machine* m, int type) {
  if (m) m->transactionCounter().incrData(type);
}

// The thread control and the configuration read lock around a call into
// a transaction made by the queue itself (enqueued, dequeued, reInit,
// the release): the same footing as its do_command.
class TransactionFooting {
 public:
  TransactionFooting() {
    Thread::gainControl();
    vd::configLock(vd::frameworkConfigLock(), vd::LockMode::kRead, kRunFn);
  }
  ~TransactionFooting() {
    vd::configUnlock(vd::frameworkConfigLock(), kRunFn);
    Thread::loseControl();
  }
  TransactionFooting(const TransactionFooting&) = delete;
  TransactionFooting& operator=(const TransactionFooting&) = delete;
};

string thisHostName() {
  std::shared_ptr<vd::Configuration> config = vd::currentConfig();
  return config ? config->officialHostname() : vd::officialHostName("");
}

}  // namespace

void MachineQueue::setTimings(const QueueTimings& timings) {
  std::lock_guard<std::mutex> g(g_timings_lock);
  g_timings = timings;
  g_timings_set = true;
}

QueueTimings MachineQueue::timings() {
  std::lock_guard<std::mutex> g(g_timings_lock);
  if (g_timings_set) return g_timings;
  QueueTimings t;
  t.idle_close_ms = secondsParam("QUEUE_IDLE_CLOSE", 5) * 1000;
  t.block_limit_ms = secondsParam("QUEUE_BLOCK_LIMIT", 300) * 1000;
  return t;
}

void MachineQueue::resetTimings() {
  std::lock_guard<std::mutex> g(g_timings_lock);
  g_timings = QueueTimings();
  g_timings_set = false;
}

MachineQueue::MachineQueue(const char* path, SocketType type) : kind_(kUnixPath), type_(type) {
  path_ = path ? path : "";
  identity_ = string("path ") + path_;
  init();
}

MachineQueue::MachineQueue(const char* service, const char* host, int port, SocketType type)
    : kind_(kInetPort), type_(type) {
  service_ = service ? service : "";
  host_ = host ? host : "";
  port_ = port;
  identity_ = string::format("port %d", port);
  init();
}

void MachineQueue::init() {
  eot_ = new EOTCmd(type_);
  int n = eot_->get_ref(kCtorFn);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", kCtorFn, n);
  {
    std::lock_guard<std::mutex> g(ref_lock_);
    n = ++ref_count_;
  }
  dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", kCtorFn, identity_.c_str(), n);
  // A single-threaded daemon has no thread to give a queue: its queues
  // run inside enQueue, backing off from 1 s on a local socket and 4 s
  // towards a port.
  if (VdSingleNetProcess::theSingleNetProcess) setSynchronous(kind_ == kUnixPath ? 1000 : 4000);
}

MachineQueue::~MachineQueue() {
  static const char* const kFn = "MachineQueue::~MachineQueue()";
  {
    vd::BlockingRegion region;
    std::unique_lock<std::mutex> lk(lock_);
    stopping_ = true;
    // Cut an exchange in progress short; its transaction stays pending.
    if (active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
    wake_.notify_all();
    wake_.wait(lk, [this] { return !thread_running_ && !sync_running_; });
  }
  conn_.reset();
  std::deque<Pending> left;
  {
    std::lock_guard<std::mutex> g(lock_);
    left.swap(pending_);
  }
  // The settling runs daemon code (the transactions' destructors): with
  // the thread control, which the queue's own thread does not hold when
  // it ends a retired queue.
  bool gained = !left.empty() && Thread::gainControl() != 0;
  for (Pending& p : left) {
    p.t->dequeued();
    p.t->rel_ref(kFn);
  }
  if (gained) Thread::loseControl();
  int n = eot_->display_ref() - 1;
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kFn, n);
  eot_->rel_ref(kFn);
}

int MachineQueue::get_ref() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return ++ref_count_;
}

int MachineQueue::rel_ref() {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_lock_);
    n = --ref_count_;
  }
  if (n < 0) {
    fprintf(stderr, "MachineQueue: reference count below zero (%d)\n", n);
    abort();
  }
  if (n == 0) retire();
  return n;
}

void MachineQueue::retire() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    if (active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
    wake_.notify_all();
    // The last release may come from a thread that holds the
    // configuration lock, which the queue's thread may be waiting for
    // behind a reconfiguration: never wait for that thread here. It ends
    // the queue itself, soon, since its connection is shut down.
    // Likewise a synchronous run (the release may come from inside it, on
    // its own thread): the run deletes the queue when it ends.
    if (thread_running_ || sync_running_) {
      retired_ = true;
      return;
    }
  }
  delete this;
}

void MachineQueue::setSynchronous(int firstBackoffMs) {
  synchronous_ = true;
  first_backoff_ms_ = firstBackoffMs;
}

int MachineQueue::pendingCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(pending_.size());
}

bool MachineQueue::connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return active_fd_ >= 0;
}

bool MachineQueue::isBlocked() const {
  std::lock_guard<std::mutex> g(lock_);
  return blocked_;
}

void MachineQueue::blockQueue() {
  std::lock_guard<std::mutex> g(lock_);
  if (!blocked_) blocked_at_ = vd::Clock::monotonic();
  blocked_ = true;
}

void MachineQueue::unBlockQueue(VdMachine*) {
  std::lock_guard<std::mutex> g(lock_);
  blocked_ = false;
  wake_.notify_all();
}

int MachineQueue::enQueue(OutboundTransAction* t, Machine* machine) {
  if (!t) return 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return 0;
  }
  t->get_ref("int MachineQueue::enQueue(OutboundTransAction*, Machine*)");
  t->setMachine(machine);
  t->enqueued(this);
  bool start = false;
  bool runHere = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_.push_back(Pending{t, machine, 0, ++next_seq_});
    if (synchronous_) {
      runHere = !sync_running_;
      if (runHere) sync_running_ = true;
    } else if (!thread_running_) {
      start = thread_running_ = true;
    }
    wake_.notify_all();
  }
  if (start) startThread();
  if (runHere) {
    // The caller's thread runs the queue to its end; the control is given
    // up around the waits and taken for each call into a transaction.
    bool had = Thread::loseControl() != 0;
    outcome_ = 0;
    run(true);
    bool gone;
    {
      std::lock_guard<std::mutex> g(lock_);
      sync_running_ = false;
      gone = retired_;
      wake_.notify_all();
    }
    if (gone) delete this;
    if (had) Thread::gainControl();
  }
  return 1;
}

void MachineQueue::startThread() {
  int rc = Thread::start(Thread::default_attrs, threadBody, this, 0, "machine queue");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "%s: no thread for the queue %s to %s (%d); its transactions wait.\n", kRunFn,
             identity_.c_str(), host_.c_str(), rc);
    std::lock_guard<std::mutex> g(lock_);
    thread_running_ = false;  // the next enQueue tries again
    wake_.notify_all();
  }
}

void MachineQueue::threadBody(void* self) {
  MachineQueue* q = static_cast<MachineQueue*>(self);
  while (true) {
    q->run(false);
    std::lock_guard<std::mutex> g(q->lock_);
    // Work that came while the idle thread was leaving keeps it.
    if (!q->stopping_ && !q->pending_.empty()) continue;
    q->thread_running_ = false;
    q->wake_.notify_all();
    if (q->retired_) break;
    // Nothing of the queue is touched after this: the destructor may run.
    return;
  }
  delete q;
}

void MachineQueue::pause(int ms) {
  std::unique_lock<std::mutex> lk(lock_);
  long long deadline = vd::Clock::monotonic() + vd::scaleInterval(ms);
  backing_off_ = true;
  while (!stopping_) {
    long long left = deadline - vd::Clock::monotonic();
    if (left <= 0) break;
    // Slices: a manual clock moves without telling anybody.
    wake_.wait_for(lk, std::chrono::milliseconds(left < 50 ? left : 50));
  }
  backing_off_ = false;
}

bool MachineQueue::backingOff() const {
  std::lock_guard<std::mutex> g(lock_);
  return backing_off_;
}

void MachineQueue::backoff() {
  QueueTimings t = timings();
  int first = first_backoff_ms_ > 0 ? first_backoff_ms_ : t.backoff_first_ms;
  if (backoff_ms_ == 0) {
    backoff_ms_ = first;
  } else {
    backoff_ms_ = backoff_ms_ >= t.backoff_limit_ms / 2 ? t.backoff_limit_ms : backoff_ms_ * 2;
  }
  pause(backoff_ms_);
}

bool MachineQueue::waitForWork(bool untilEmpty) {
  QueueTimings t = timings();
  long long idle_since = vd::Clock::monotonic();
  std::unique_lock<std::mutex> lk(lock_);
  while (true) {
    if (stopping_) return false;
    long long now = vd::Clock::monotonic();
    if (blocked_ && now - blocked_at_ >= vd::scaleInterval(t.block_limit_ms)) {
      blocked_ = false;
      dprintfx(D_ALWAYS, "%s: queue %s to %s was blocked for %d seconds; unblocked.\n", kRunFn, identity_.c_str(),
               host_.c_str(), t.block_limit_ms / 1000);
    }
    if (!pending_.empty() && !blocked_) {
      return true;
    }
    if (untilEmpty && pending_.empty()) return false;
    bool idle = now - idle_since >= vd::scaleInterval(t.idle_close_ms);
    // An idle queue gives its thread back; the next enQueue starts one.
    if (idle && !conn_ && pending_.empty()) return false;
    if (conn_ && idle) {
      lk.unlock();
      closeConnection(true);
      lk.lock();
      continue;
    }
    wake_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

void MachineQueue::useTls(const char* cluster) {
  tls_ = true;
  tls_cluster_ = cluster ? cluster : "";
  identity_ = string::format("ssl port %d", port_);
}

std::unique_ptr<vd::OutboundConnection> MachineQueue::connectTls(string* why) {
  // Security: never a plain connection in place of TLS.
  if (port_ <= 0) {
    *why = string::format("cluster %s gives no secure_schedd_port; nothing is sent to it without SSL",
                          tls_cluster_.c_str());
    return nullptr;
  }
  SslSecurity* security = NetProcess::theNetProcess ? NetProcess::theNetProcess->sslSecurity() : nullptr;
  if (!security) {
    *why = string::format("there is no SSL environment for cluster %s", tls_cluster_.c_str());
    return nullptr;
  }
  return vd::OutboundConnection::openTls(host_.c_str(), port_, vd::connectTimeout(), *security, why);
}

bool MachineQueue::openConnection(string* why) {
  std::unique_ptr<vd::OutboundConnection> c =
      kind_ == kUnixPath ? vd::OutboundConnection::openUnix(path_.c_str(), vd::connectTimeout(), why)
      : tls_             ? connectTls(why)
                         : vd::OutboundConnection::open(host_.c_str(), port_, vd::connectTimeout(), why,
                                                       vd::serverForService(service_.c_str()));
  if (!c) return false;
  std::lock_guard<std::mutex> g(lock_);
  if (stopping_) return false;
  active_fd_ = c->fd();
  conn_ = std::move(c);
  return true;
}

void MachineQueue::closeConnection(bool sendEot) {
  if (!conn_) return;
  if (sendEot) {
    VdStream& s = conn_->stream();
    s.encode();
    vd::TransactionHeader h;
    h.command = 0;
    h.version = vd::kProtocolVersion;
    h.route_word = eot_->routeFlag();
    if (vd::sendTransactionHeader(s, h)) {
      eot_->set_thread_control();
      eot_->executeCommand(&s);
    }
    eot_->setStream(nullptr);
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    active_fd_ = -1;
  }
  conn_.reset();
}

void MachineQueue::countForMachine(Machine* machine, int type) {
  // A queue being torn down may outlive its machine (the last release
  // comes from the machine's own end): nothing is counted then. The check
  // and the count hold the lock the release takes to stop the queue, so
  // the machine cannot go in between.
  std::lock_guard<std::mutex> g(lock_);
  if (!stopping_) count(machine, type);
}

bool MachineQueue::exchange(Pending& p) {
  OutboundTransAction* t = p.t;
  countForMachine(p.machine, TransActionCounter::kOutboundStarted);
  VdStream& s = conn_->stream();
  t->set_thread_control();
  vd::configLock(vd::frameworkConfigLock(), vd::LockMode::kRead, kRunFn);
  t->log_trans_start();
  s.encode();
  vd::TransactionHeader h;
  h.command = t->command();
  h.version = vd::kProtocolVersion;
  h.route_word = t->routeFlag();
  int status = 0;
  if (vd::sendTransactionHeader(s, h)) {
    status = t->executeCommand(&s);
  } else {
    t->setStatus(0);
  }
  t->log_trans_end();
  t->setStream(nullptr);
  vd::configUnlock(vd::frameworkConfigLock(), kRunFn);
  Thread::loseControl();
  return status != 0;
}

bool MachineQueue::sendDatagram(Pending& p) {
  OutboundTransAction* t = p.t;
  countForMachine(p.machine, TransActionCounter::kOutboundStarted);
  sockaddr_storage to{};
  socklen_t to_len = 0;
  int family = AF_UNIX;
  string server;
  if (kind_ == kUnixPath) {
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&to);
    un->sun_family = AF_UNIX;
    if (path_.length() == 0 || static_cast<size_t>(path_.length()) >= sizeof un->sun_path) return false;
    strncpy(un->sun_path, path_.c_str(), sizeof un->sun_path - 1);
    to_len = sizeof(sockaddr_un);
  } else {
    SimpleVector<string> addresses(0, 4);
    if (port_ <= 0 || !vd::resolveName(host_.c_str(), &server, &addresses) || addresses.size() == 0) return false;
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    string svc = string::format("%d", port_);
    if (getaddrinfo(addresses[0].c_str(), svc.c_str(), &hints, &found) != 0 || !found) return false;
    memcpy(&to, found->ai_addr, found->ai_addrlen);
    to_len = found->ai_addrlen;
    family = found->ai_family;
    freeaddrinfo(found);
  }
  FileDesc fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.fd() < 0) return false;
  if (family != AF_UNIX) {
    sockaddr_storage local;
    socklen_t local_len = 0;
    if (vd::localBindAddress(nullptr, &local, &local_len) && local.ss_family == family &&
        bind(fd.fd(), reinterpret_cast<sockaddr*>(&local), local_len) != 0)
      return false;
  }
  VdDatagramStream s;
  s.setTimeout(vd::streamTimeout());
  string me = thisHostName();
  vd::ClientHello hello;
  hello.version = vd::kProtocolVersion;
  hello.host = me;
  vd::TransactionHeader h;
  h.command = t->command();
  h.version = vd::kProtocolVersion;
  h.route_word = t->routeFlag();
  t->set_thread_control();
  vd::configLock(vd::frameworkConfigLock(), vd::LockMode::kRead, kRunFn);
  t->log_trans_start();
  bool head;
  if (kind_ == kInetPort) {
    vd::DatagramCredentialScope scope(me.c_str(), server.c_str(), port_);
    head = vd::sendDatagramHead(s, hello, h) != 0;
  } else {
    head = vd::sendDatagramHead(s, hello, h) != 0;
  }
  int status = head ? t->executeCommand(&s) : 0;
  if (!head) t->setStatus(0);
  t->log_trans_end();
  t->setStream(nullptr);
  vd::configUnlock(vd::frameworkConfigLock(), kRunFn);
  Thread::loseControl();
  return status != 0 && s.sendTo(fd, reinterpret_cast<sockaddr*>(&to), to_len);
}

void MachineQueue::settle(OutboundTransAction* t, bool cancelIt) {
  static const char* const kFn = "void MachineQueue::settle(OutboundTransAction*, bool)";
  if (cancelIt) t->cancel();
  t->dequeued();
  t->rel_ref(kFn);
}

bool MachineQueue::takePending(unsigned long long seq) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->seq == seq) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

namespace {
std::atomic<MachineQueue::AttemptHook> g_attempt_hook{nullptr};
}

void MachineQueue::setAttemptHook(AttemptHook hook) { g_attempt_hook.store(hook); }

void MachineQueue::failedAttempt(unsigned long long seq) {
  static const char* const kFn = "void MachineQueue::failedAttempt(unsigned long long)";
  OutboundTransAction* t = nullptr;
  Machine* machine = nullptr;
  int failures = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (Pending& p : pending_) {
      if (p.seq == seq) {
        t = p.t;
        machine = p.machine;
        failures = ++p.failures;
        break;
      }
    }
    if (!t) return;  // cancelled meanwhile
    // Held while reInit runs: a purge may settle the entry meanwhile.
    t->get_ref(kFn);
  }
  TransactionFooting footing;
  int rc = t->reInit(failures);
  if (rc == 1) {
    countForMachine(machine, TransActionCounter::kOutboundRetried);
  } else if (takePending(seq)) {
    if (rc == 2) {
      // It queued itself elsewhere, and that queue holds its own
      // reference: only this queue's reference goes.
      t->rel_ref(kFn);
    } else {
      if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s transaction answered %d after a failed attempt; given up.\n", kFn,
                 transaction_name(t->command()), rc);
      }
      countForMachine(machine, TransActionCounter::kOutboundFailed);
      outcome_ = kind_ == kUnixPath ? 2 : 1;
      settle(t, false);
    }
  }
  t->rel_ref(kFn);
}

void MachineQueue::run(bool untilEmpty) {
  vd::SigpipeHold hold;
  backoff_ms_ = 0;
  while (waitForWork(untilEmpty)) {
    Pending head{nullptr, nullptr, 0, 0};
    {
      std::lock_guard<std::mutex> g(lock_);
      head = pending_.front();
      // Held for the attempt: a purge may settle the entry meanwhile.
      head.t->get_ref(kRunFn);
    }
    bool ok;
    bool reached = true;
    if (type_ == SOCK_TYPE_DGRAM) {
      ok = sendDatagram(head);
    } else {
      string why;
      reached = conn_ || openConnection(&why);
      if (!reached) {
        ok = false;
        bool stop;
        {
          std::lock_guard<std::mutex> g(lock_);
          stop = stopping_;
        }
        if (!stop) {
          dprintfx(D_ALWAYS, "%s: cannot send to %s %s: %s\n", kRunFn, host_.length() ? host_.c_str() : "local",
                   identity_.c_str(), why.c_str());
        }
      } else {
        ok = exchange(head);
      }
    }
    bool stop;
    {
      std::lock_guard<std::mutex> g(lock_);
      stop = stopping_;
    }
    if (kind_ == kInetPort && type_ != SOCK_TYPE_DGRAM && (ok || !stop)) {
      if (AttemptHook hook = g_attempt_hook.load()) hook(this, ok);
    }
    if (ok) {
      countForMachine(head.machine, TransActionCounter::kOutboundSucceeded);
      if (takePending(head.seq)) {
        TransactionFooting footing;
        settle(head.t, false);
      }
      backoff_ms_ = 0;
    } else if (!stop) {
      // The connection's state is unknown after a failure: start afresh.
      closeConnection(false);
      if (reached) {
        failedAttempt(head.seq);
      } else {
        // Nobody answered: every pending transaction had its attempt.
        std::vector<unsigned long long> all;
        {
          std::lock_guard<std::mutex> g(lock_);
          for (Pending& p : pending_) all.push_back(p.seq);
        }
        for (unsigned long long seq : all) failedAttempt(seq);
      }
    }
    {
      TransactionFooting footing;
      head.t->rel_ref(kRunFn);
    }
    // A transaction kept for another attempt waits first; after a
    // connection failure whatever is left waits.
    bool again;
    {
      std::lock_guard<std::mutex> g(lock_);
      again = !pending_.empty() && !stopping_ && (!reached || pending_.front().seq == head.seq);
    }
    if (stop) break;
    if (!ok && again) backoff();
  }
  // Leaving: a healthy connection is ended properly unless the queue is
  // being torn down (its peer may be the reason).
  bool stop;
  {
    std::lock_guard<std::mutex> g(lock_);
    stop = stopping_;
  }
  closeConnection(!stop);
}

void MachineQueue::cancelTransactions() {
  std::deque<Pending> all;
  {
    // No wait for an exchange in progress: the queue's thread holds its
    // own reference on that transaction and drops the outcome of an
    // attempt whose entry is gone.
    std::lock_guard<std::mutex> g(lock_);
    all.swap(pending_);
  }
  for (Pending& p : all) settle(p.t, true);
}

int MachineQueue::purgeTransaction(OutboundTransAction* t) {
  static const char* const kFn = "int MachineQueue::purgeTransaction(OutboundTransAction*)";
  int held = 0;
  {
    // As cancelTransactions: an exchange in progress is not waited for.
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->t == t) {
        it = pending_.erase(it);
        ++held;
      } else {
        ++it;
      }
    }
  }
  if (held == 0) return 0;
  t->cancel();
  t->dequeued();
  // One reference per entry; an entry only repeats while a transaction
  // moves itself to the queue it is on.
  while (held-- > 0) t->rel_ref(kFn);
  return 1;
}
