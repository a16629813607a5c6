// The way of an accepted stream connection before and around its
// transactions: the verdict on its address, the wait for its whole hello
// (one watcher thread for all), the hello slots, and the working slots
// with their share per uid (docs/identity.md, "Before the peer is proved").
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vdapi/auth/address_gate.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/connection_arg.h"
#include "vdapi/framework/hello_queue.h"
#include "vdapi/framework/net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/refusal_log.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/net_record_stream.h"
#include "vdapi/sync/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest record a hello can be: magic, version, the host and the
// credential, each text with its length word and padding.
constexpr long kLongestHello = 4 + 4 + (4 + vd::kMaxHelloHost + 3) + (4 + vd::kMaxHelloCredential + 3);

// kEnded: closed before a byte came; kBroken: closed with the hello unfinished.
enum class HelloArrival { kPartial, kWhole, kEnded, kBroken };

// How far the hello on `fd` has come, seen without reading it (MSG_PEEK):
// whole once the record's last fragment is in; a record longer than any
// hello counts as whole too (its reader refuses it from its length
// words). `hungUp` says the peer closed its side: a hello still partial
// then never comes.
HelloArrival helloArrival(int fd, bool hungUp) {
  unsigned char buf[kLongestHello + 16];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return HelloArrival::kEnded;
  if (n < 0)
    return errno == EAGAIN || errno == EINTR ? (hungUp ? HelloArrival::kEnded : HelloArrival::kPartial)
                                             : HelloArrival::kEnded;
  long at = 0, total = 0;
  while (at + 4 <= n) {
    unsigned long mark =
        (static_cast<unsigned long>(buf[at]) << 24) | (buf[at + 1] << 16) | (buf[at + 2] << 8) | buf[at + 3];
    long length = static_cast<long>(mark & 0x7FFFFFFFUL);
    total += length;
    if (total > kLongestHello) return HelloArrival::kWhole;
    if (at + 4 + length > n) break;
    if (mark & 0x80000000UL) return HelloArrival::kWhole;
    at += 4 + length;
  }
  return hungUp ? HelloArrival::kBroken : HelloArrival::kPartial;
}

// The same for the SSL listener, whose client speaks first with a TLS
// record (a five-byte header: type, version, length): whole once that
// first record is in. The handshake's further round trips then run on the
// hello slot, under the handshake's own deadline.
HelloArrival tlsArrival(int fd, bool hungUp) {
  constexpr long kLongestRecord = 5 + 16384 + 2048;
  unsigned char head[5];
  ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return HelloArrival::kEnded;
  if (n < 0) return errno == EAGAIN || errno == EINTR ? (hungUp ? HelloArrival::kEnded : HelloArrival::kPartial)
                                                       : HelloArrival::kEnded;
  if (n < 5) return hungUp ? HelloArrival::kBroken : HelloArrival::kPartial;
  long length = 5 + ((static_cast<long>(head[3]) << 8) | head[4]);
  if (length > kLongestRecord) return HelloArrival::kWhole;
  std::vector<unsigned char> record(static_cast<size_t>(length));
  n = ::recv(fd, record.data(), record.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n >= length) return HelloArrival::kWhole;
  return hungUp ? HelloArrival::kBroken : HelloArrival::kPartial;
}

}  // namespace

int NetProcess::waitingCount() {
  std::lock_guard<std::mutex> g(conn_lock_);
  return static_cast<int>(waiting_.size());
}

int NetProcess::parkedCount() {
  std::lock_guard<std::mutex> g(conn_lock_);
  return parked_count_;
}

int NetProcess::startWatcher() {
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    if (epoll_fd_ >= 0) return 0;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return -errno;
    threads_++;
  }
  int r = Thread::start(Thread::default_attrs, watcherBody, this, 0, "hello watcher");
  if (r < 0 && r != Thread::kQueued) {
    std::lock_guard<std::mutex> g(conn_lock_);
    ::close(epoll_fd_);
    epoll_fd_ = -1;
    threads_--;
    conn_cv_.notify_all();
    return r;
  }
  return 0;
}

void NetProcess::admitConnection(ConnectionArg* c) {
  c->deadline = Clock::now() + std::chrono::seconds(NetRecordStream::timeout_interval);
  std::string why;
  vd::AddressVerdict verdict = vd::AddressVerdict::kAdmit;
  // Decided from the hosts file and the cached answers only: this is the
  // listener's thread, and every accept would wait behind a name server.
  if (!c->unix_socket) verdict = vd::judgeAddress(c->address, admitsHostsOutsideTheCluster(), false, &why);
  std::string refused;
  std::vector<std::string> lookups;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    if (stopping_) {
      refused = " ";
    } else if (verdict == vd::AddressVerdict::kRefuse) {
      refused = why;
    } else if (verdict == vd::AddressVerdict::kUndecided && undecided_count_ >= MAX_UNDECIDED) {
      refused = "its name is not known yet, and enough connections wait for names";
    } else if (static_cast<int>(waiting_.size()) >= MAX_WAITING_HELLOS) {
      // The oldest unfinished hello of the busiest address makes room:
      // a dripping peer, not a client whose hello came in one piece.
      std::string busiest;
      int most = 0;
      for (const auto& [address, n] : waiting_by_address_) {
        if (n > most) {
          most = n;
          busiest = address;
        }
      }
      ConnectionArg* oldest = nullptr;
      for (const auto& [fd, w] : waiting_) {
        if (w->address == busiest && !w->whole && (!oldest || w->deadline < oldest->deadline)) oldest = w;
      }
      if (oldest) {
        unwaitLocked(oldest);
        closeLocked(oldest);
      } else {
        refused = "enough connections wait for a hello slot";
      }
    }
    if (refused.empty()) {
      c->decided = verdict == vd::AddressVerdict::kAdmit;
      waiting_[c->fd] = c;
      waiting_by_address_[c->address]++;
      conn_fds_.insert(c->fd);
      if (!c->decided) {
        undecided_count_++;
        if (deciding_.count(c->address) == 0) undecided_.insert(c->address);
        decideNextLocked(&lookups);
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.fd = c->fd;
      c->watched = epoll_fd_ >= 0 && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) == 0;
    }
  }
  for (const std::string& address : lookups) startDecision(address);
  if (refused.empty()) return;
  if (refused != " ") {
    vd::refusalLog().refused(myName(), c->address,
                             string::format("%s: connection from %s refused at accept: %s; closed.\n", myName(),
                                            c->address.c_str(), refused.c_str())
                                 .c_str());
  }
  ::close(c->fd);
  delete c;
}

void NetProcess::unwaitLocked(ConnectionArg* c) {
  if (waiting_.erase(c->fd) == 0) return;
  auto n = waiting_by_address_.find(c->address);
  if (n != waiting_by_address_.end() && --n->second <= 0) waiting_by_address_.erase(n);
  if (c->watched && epoll_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
  c->watched = false;
  if (!c->decided) undecided_count_--;
  auto e = eligible_.find(c->address);
  if (e != eligible_.end()) {
    e->second.erase(std::remove(e->second.begin(), e->second.end(), c), e->second.end());
    if (e->second.empty()) eligible_.erase(e);
  }
}

void NetProcess::closeLocked(ConnectionArg* c) {
  conn_fds_.erase(c->fd);
  // A connection with its stream made closes through the stream's file.
  if (!c->file) ::close(c->fd);
  delete c;
}

std::vector<NetProcess::ConnectionArg*> NetProcess::takeHellosLocked() {
  std::vector<ConnectionArg*> out;
  while (!stopping_ && hellos_.load() < MAX_HELLO_THREADS && !eligible_.empty()) {
    ConnectionArg* c = vd::takeWaitingHello(eligible_, hellos_by_address_, last_hello_address_, MAX_HELLOS_PER_ADDRESS,
                                            static_cast<ConnectionArg*>(nullptr));
    if (!c) break;
    last_hello_address_ = c->address;
    hellos_++;
    threads_++;
    unwaitLocked(c);
    out.push_back(c);
  }
  return out;
}

void NetProcess::decideNextLocked(std::vector<std::string>* lookups) {
  while (static_cast<int>(deciding_.size()) < MAX_DECIDING && !undecided_.empty()) {
    std::string address = *undecided_.begin();
    undecided_.erase(undecided_.begin());
    deciding_.insert(address);
    threads_++;
    lookups->push_back(address);
  }
}

void NetProcess::startDecision(const std::string& address) {
  std::string* arg = new std::string(address);
  int t = Thread::start(Thread::default_attrs, decideBody, this, arg, 0, "address lookup");
  if (t >= 0 || t == Thread::kQueued) return;
  delete arg;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    threads_--;
    conn_cv_.notify_all();
  }
  applyVerdict(address, false, "its name cannot be looked up now");
}

void NetProcess::decideBody(void* vself, void* varg) {
  NetProcess* self = static_cast<NetProcess*>(vself);
  std::string* address = static_cast<std::string*>(varg);
  std::string why;
  // Here the name server may be asked, bounded (docs/identity.md); the
  // answer is cached for the verdicts at accept that follow.
  bool admitted =
      vd::judgeAddress(*address, self->admitsHostsOutsideTheCluster(), true, &why) == vd::AddressVerdict::kAdmit;
  self->applyVerdict(*address, admitted, why);
  delete address;
  std::lock_guard<std::mutex> g(self->conn_lock_);
  self->threads_--;
  self->conn_cv_.notify_all();
}

void NetProcess::applyVerdict(const std::string& address, bool admitted, const std::string& why) {
  std::vector<ConnectionArg*> start;
  std::vector<std::string> lookups;
  int closed = 0;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    deciding_.erase(address);
    std::vector<ConnectionArg*> refused;
    for (const auto& [fd, c] : waiting_) {
      if (c->address != address || c->decided) continue;
      if (!admitted) {
        refused.push_back(c);
        continue;
      }
      c->decided = true;
      undecided_count_--;
      if (c->whole) eligible_[address].push_back(c);
    }
    for (ConnectionArg* c : refused) {
      unwaitLocked(c);
      closeLocked(c);
      ++closed;
    }
    decideNextLocked(&lookups);
    start = takeHellosLocked();
  }
  for (int i = 0; i < closed; ++i) {
    vd::refusalLog().refused(myName(), address,
                             string::format("%s: connection from %s refused at accept: %s; closed.\n", myName(),
                                            address.c_str(), why.c_str())
                                 .c_str());
  }
  for (const std::string& a : lookups) startDecision(a);
  for (ConnectionArg* c : start) startConnectionThread(c, false);
}

void NetProcess::watcherBody(void* vself) {
  NetProcess* self = static_cast<NetProcess*>(vself);
  epoll_event events[64];
  Clock::time_point flushed = Clock::now();
  while (!self->stopping_) {
    int n = epoll_wait(self->epoll_fd_, events, 64, 200);
    std::vector<ConnectionArg*> start;
    struct Refusal {
      std::string address, where, reason;
    };
    std::vector<Refusal> refusals;
    {
      std::lock_guard<std::mutex> g(self->conn_lock_);
      for (int i = 0; i < n; ++i) {
        auto it = self->waiting_.find(events[i].data.fd);
        if (it == self->waiting_.end()) continue;
        ConnectionArg* c = it->second;
        if (c->whole) continue;
        bool hungUp = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        HelloArrival a = c->tls ? tlsArrival(c->fd, hungUp) : helloArrival(c->fd, hungUp);
        if (a == HelloArrival::kEnded) {
          // A peer that connects and closes without a hello (a monitor
          // testing that the port answers) is routine, not a refusal.
          dprintfx(D_FULLDEBUG, "%s: connection on %s closed before its hello.\n", self->myName(), c->where.c_str());
          self->unwaitLocked(c);
          self->closeLocked(c);
        } else if (a == HelloArrival::kBroken) {
          refusals.push_back({c->address, c->where.c_str(), "-4: the hello ended unfinished"});
          self->unwaitLocked(c);
          self->closeLocked(c);
        } else if (a == HelloArrival::kWhole) {
          c->whole = true;
          if (c->watched) epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
          c->watched = false;
          if (c->decided) self->eligible_[c->address].push_back(c);
        }
      }
      // Security: the whole hello within one time-out of the accept,
      // however long the connection waited and however its bytes drip.
      Clock::time_point now = Clock::now();
      std::vector<ConnectionArg*> late;
      for (const auto& [fd, c] : self->waiting_) {
        if (!c->whole && c->deadline <= now) late.push_back(c);
      }
      for (ConnectionArg* c : late) {
        refusals.push_back({c->address, c->where.c_str(), "-4: no hello within the time-out"});
        self->unwaitLocked(c);
        self->closeLocked(c);
      }
      start = self->takeHellosLocked();
    }
    for (const Refusal& r : refusals) {
      vd::refusalLog().refused(self->myName(), r.address,
                               string::format("%s: connection from %s on %s refused (%s); closed.\n", self->myName(),
                                              r.address.c_str(), r.where.c_str(), r.reason.c_str())
                                   .c_str());
    }
    for (ConnectionArg* c : start) self->startConnectionThread(c, false);
    if (Clock::now() - flushed >= std::chrono::seconds(1)) {
      vd::refusalLog().flush();
      flushed = Clock::now();
    }
  }
  std::lock_guard<std::mutex> g(self->conn_lock_);
  self->threads_--;
  self->conn_cv_.notify_all();
}

void NetProcess::releaseHelloSlot(const std::string& address) {
  std::vector<ConnectionArg*> start;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    hellos_--;
    auto own = hellos_by_address_.find(address);
    if (own != hellos_by_address_.end() && --own->second <= 0 && eligible_.count(address) == 0) {
      hellos_by_address_.erase(own);
    }
    start = takeHellosLocked();
    conn_cv_.notify_all();
  }
  for (ConnectionArg* c : start) startConnectionThread(c, false);
}

bool NetProcess::takeWorkingSlot(ConnectionArg* c) {
  std::string refused;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    auto mayWork = [this](ConnectionArg* w) {
      if (connections_.load() >= MAX_CONNECTION_THREADS) return false;
      if (w->daemon) return true;
      auto mine = working_by_uid_.find(w->uid);
      return user_working_ < MAX_CONNECTION_THREADS - DAEMON_WORKING_SLOTS &&
             (mine == working_by_uid_.end() || mine->second < MAX_WORKING_PER_USER);
    };
    if (stopping_) {
      closeLocked(c);
      return false;
    }
    // A uid's connections wait behind its own earlier ones, never ahead.
    auto queue = parked_.find(c->uid);
    if ((queue == parked_.end() || queue->second.empty()) && mayWork(c)) {
      connections_++;
      if (!c->daemon) {
        user_working_++;
        working_by_uid_[c->uid]++;
      }
      return true;
    }
    std::deque<ConnectionArg*>& mine = parked_[c->uid];
    if (parked_count_ < MAX_PARKED && static_cast<int>(mine.size()) < MAX_PARKED_PER_USER) {
      mine.push_back(c);
      parked_count_++;
      return false;
    }
    if (mine.empty()) parked_.erase(c->uid);
    refused = std::to_string(c->uid);
    closeLocked(c);
  }
  vd::refusalLog().refused(myName(), "uid " + refused,
                           string::format("%s: a proved connection of uid %s closed: %s.\n", myName(), refused.c_str(),
                                          "enough of its connections wait for a working slot")
                               .c_str());
  return false;
}

void NetProcess::releaseWorkingSlot(ConnectionArg* c) {
  std::vector<ConnectionArg*> resumed;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    connections_--;
    if (!c->daemon) {
      user_working_--;
      auto mine = working_by_uid_.find(c->uid);
      if (mine != working_by_uid_.end() && --mine->second <= 0) working_by_uid_.erase(mine);
    }
    // Parked connections that may run now, the daemons' first, then the
    // uids in turn from the one served last.
    for (bool taken = true; taken && !stopping_ && connections_.load() < MAX_CONNECTION_THREADS;) {
      taken = false;
      ConnectionArg* next = nullptr;
      for (auto& [uid, queue] : parked_) {
        if (!queue.empty() && queue.front()->daemon) {
          next = queue.front();
          break;
        }
      }
      if (!next && user_working_ < MAX_CONNECTION_THREADS - DAEMON_WORKING_SLOTS) {
        auto from = parked_.upper_bound(last_parked_uid_);
        for (size_t seen = 0; seen < parked_.size(); ++seen, ++from) {
          if (from == parked_.end()) from = parked_.begin();
          if (from->second.empty() || from->second.front()->daemon) continue;
          auto mine = working_by_uid_.find(from->first);
          if (mine != working_by_uid_.end() && mine->second >= MAX_WORKING_PER_USER) continue;
          next = from->second.front();
          break;
        }
      }
      if (!next) break;
      std::deque<ConnectionArg*>& queue = parked_[next->uid];
      queue.pop_front();
      if (queue.empty()) parked_.erase(next->uid);
      parked_count_--;
      last_parked_uid_ = next->uid;
      connections_++;
      if (!next->daemon) {
        user_working_++;
        working_by_uid_[next->uid]++;
      }
      threads_++;
      resumed.push_back(next);
      taken = true;
    }
    conn_cv_.notify_all();
  }
  for (ConnectionArg* r : resumed) startConnectionThread(r, true);
}

void NetProcess::dropWaitingHellos() {
  std::lock_guard<std::mutex> g(conn_lock_);
  std::vector<ConnectionArg*> all;
  for (const auto& [fd, c] : waiting_) all.push_back(c);
  for (ConnectionArg* c : all) {
    unwaitLocked(c);
    closeLocked(c);
  }
  for (auto& [uid, queue] : parked_) {
    for (ConnectionArg* c : queue) closeLocked(c);
  }
  parked_.clear();
  parked_count_ = 0;
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  epoll_fd_ = -1;
}
