/*
 * Runs a server whose replies a test scripts per command number, on a TCP, Unix stream or Unix
 * datagram socket. An accepted connection gets its own worker thread, which authenticates the
 * client, reads headers in a loop and passes each request to a handler or else a rule; datagrams
 * are read by one separate thread. lock_ guards the handler and rule tables, the per-command
 * counts and the lists of descriptors and workers, and changed_ wakes waiting tests. stop() joins
 * the threads, after which the peer can be started again.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/framework/connection_stream.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/resolver.h"

namespace vd_test {

bool ScriptedRequest::readInt(int& v) { return xdr_int(stream.xdrs(), &v) != 0; }

bool ScriptedRequest::readString(std::string& v) {
  string s;
  if (!stream.route(s)) return false;
  v = s.c_str();
  return true;
}

// Turns the stream round to write one int as a complete record, then back to reading even on
// failure, because the serving loop goes on to read from the same stream.
bool ScriptedRequest::answerInt(int v) {
  stream.encode();
  bool ok = xdr_int(stream.xdrs(), &v) && stream.endofrecord(1);
  stream.decode();
  return ok;
}

ScriptedPeer::ScriptedPeer(std::string address) : address_(std::move(address)) {}

// The order matters: stop() may itself take hold of the TCP port, so the release has to come after
// it.
ScriptedPeer::~ScriptedPeer() {
  stop();
  releasePort();
}

void ScriptedPeer::releasePort() {
  if (held_fd_ >= 0) ::close(held_fd_);
  held_fd_ = -1;
}

// Keeps the port bound without listening, so clients are refused while the peer is stopped and the
// number is not handed out to another socket. A failed bind leaves held_fd_ at -1, which means
// nothing is held.
void ScriptedPeer::holdPort() {
  releasePort();
  std::string why;
  held_fd_ = boundSocket(port_, &why);
}

// Returns a bound socket that does not listen yet and that the caller must close, or -1 with the
// reason in *why. Port 0 lets the kernel choose. SO_REUSEADDR is what allows a restart to bind
// beside the socket held by holdPort().
int ScriptedPeer::boundSocket(int port, std::string* why) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    *why = "not a numeric IPv4 address: " + address_;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *why = "cannot listen on " + address_ + ": " + strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void ScriptedPeer::on(int command, Handler h) {
  std::lock_guard<std::mutex> g(lock_);
  handlers_[command] = std::move(h);
}

void ScriptedPeer::rule(int command, Rule r) {
  std::lock_guard<std::mutex> g(lock_);
  rules_[command] = std::move(r);
}

void ScriptedPeer::misbehave(Misbehaviour m, int times) {
  std::lock_guard<std::mutex> g(lock_);
  misbehaviour_ = m;
  misbehave_times_ = m == Misbehaviour::kNone ? 0 : times;
}

// Called once per accepted connection. With times at 2, the first two connections misbehave and
// the third is normal; a negative count is never reduced, so it lasts until misbehave() is called
// again.
Misbehaviour ScriptedPeer::takeMisbehaviour() {
  std::lock_guard<std::mutex> g(lock_);
  if (misbehaviour_ == Misbehaviour::kNone || misbehave_times_ == 0) return Misbehaviour::kNone;
  Misbehaviour m = misbehaviour_;
  if (misbehave_times_ > 0 && --misbehave_times_ == 0) misbehaviour_ = Misbehaviour::kNone;
  return m;
}

std::string ScriptedPeer::start(int port) {
  if (listen_fd_ >= 0) return "already started";
  // The port held since a stop is bound beside (a restart) or let go.
  if (port == 0 || port != port_) releasePort();
  host_ = vd::canonicalHostName(address_.c_str()).c_str();
  std::string why;
  int fd = boundSocket(port, &why);
  if (fd < 0) return why;
  sockaddr_in sa = {};
  socklen_t len = sizeof sa;
  if (listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::string why = "cannot listen on " + address_ + ": " + strerror(errno);
    ::close(fd);
    return why;
  }
  // Read back from the socket, so that port_ holds the real number when the caller asked for port
  // 0.
  port_ = ntohs(sa.sin_port);
  return listenOn(fd);
}

std::string ScriptedPeer::listenOn(int fd) {
  listen_fd_ = fd;
  // Cleared before the thread starts; a value left true by an earlier stop() would end the accept
  // loop at once.
  stopping_ = false;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return "";
}

std::string ScriptedPeer::startUnix(const std::string& path) {
  if (listen_fd_ >= 0) return "already started";
  host_ = vd::officialHostName("").c_str();
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte: where sun_path has 108 bytes, 107 is the
  // longest path accepted. A socket file left at the path is unlinked below, since bind fails on a
  // name that exists.
  if (path.size() >= sizeof sa.sun_path) return "socket path too long: " + path;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ::unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    std::string why = "cannot listen on " + path + ": " + strerror(errno);
    ::close(fd);
    return why;
  }
  unix_path_ = path;
  port_ = 0;
  return listenOn(fd);
}

std::string ScriptedPeer::startUnixDatagram(const std::string& path) {
  if (dgram_fd_ >= 0) return "already listening for datagrams";
  // A stream listener started earlier has already set the host name, and it is kept.
  if (host_.empty()) host_ = vd::officialHostName("").c_str();
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return "socket path too long: " + path;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ::unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // SO_PASSCRED makes the kernel attach the sender's credentials, without which datagramLoop()
  // refuses a datagram. Mode 0666 lets processes of other users send to the socket.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || chmod(path.c_str(), 0666) != 0) {
    std::string why = "cannot listen for datagrams on " + path + ": " + strerror(errno);
    if (fd >= 0) ::close(fd);
    return why;
  }
  dgram_fd_ = fd;
  dgram_path_ = path;
  stopping_ = false;
  dgram_thread_ = std::thread([this] { datagramLoop(); });
  return "";
}

void ScriptedPeer::datagramLoop() {
  FileDesc fd(dgram_fd_);  // closed when the loop ends
  while (!stopping_) {
    pollfd p = {fd.fd(), POLLIN, 0};
    // The 50 ms limit bounds how long stop() waits for this thread to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    VdDatagramStream in;
    struct ucred cred {};
    bool found = false;
    if (in.receiveFrom(fd, nullptr, nullptr, &cred, &found) != 1) continue;
    ++connections_;
    Exchange x;
    x.direction = "in";
    x.local = host_;
    x.outcome = "ok";
    vd::PeerIdentity peer;
    if (found) {
      vd::identityFromCredentials(cred, &peer);
      x.host = peer.host.c_str();
      x.uid = static_cast<int>(peer.uid);
    }
    vd::ClientHello hello;
    vd::TransactionHeader h;
    // Without credentials the head is not even read; such a datagram is logged as refused and
    // counts as a connection, but not as authenticated.
    if (!found || !vd::receiveDatagramHead(in, hello, h)) {
      x.outcome = "refused";
      x.error = found ? "the datagram's head does not read" : "no sender credentials came with the datagram";
      if (log_) log_(x);
      note();
      continue;
    }
    ++authenticated_;
    in.setRouteWord(h.route_word);
    x.code = h.command;
    x.word = h.route_word;
    x.answer_word = h.route_word;
    Rule rule;
    bool ruled = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      headers_[h.command]++;
      order_.push_back(h.command);
      auto r = rules_.find(h.command);
      if (r != rules_.end()) {
        rule = r->second;
        ruled = true;
      }
      changed_.notify_all();
    }
    // Only the layout of a rule is used here: a datagram gets no answer, so delay, drop and answer
    // have no effect. Handlers are not consulted either.
    if (ruled) {
      std::string why;
      if (!readItems(in, rule.layout, verbose_, x.items, &why)) {
        x.outcome = "closed";
        x.error = why;
      }
    }
    if (log_) log_(x);
    // Counted after the log call, so a test woken by waitServed() finds the exchange already
    // logged. A datagram whose items did not read is counted too.
    if (ruled) {
      std::lock_guard<std::mutex> g(lock_);
      served_[h.command]++;
      changed_.notify_all();
    }
  }
}

void ScriptedPeer::stop() {
  // The datagram thread goes first and may be the only one running. Its descriptor is just
  // forgotten here, because the FileDesc in the loop has closed it.
  if (dgram_thread_.joinable()) {
    stopping_ = true;
    dgram_thread_.join();
    dgram_fd_ = -1;
    ::unlink(dgram_path_.c_str());
    dgram_path_.clear();
  }
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // Joined before the workers are collected, so that no new worker can appear afterwards.
  acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  // An empty unix_path_ means the listener was TCP; only then is there a port to hold for a
  // restart.
  if (unix_path_.empty()) holdPort();
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  unix_path_.clear();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Shutting the sockets down wakes workers blocked in a read or write. The threads are moved
    // out under the lock but joined without it, since each worker needs the lock to take its
    // descriptor off the list.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void ScriptedPeer::acceptLoop() {
  int serial = 0;
  while (!stopping_) {
    pollfd p = {listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    vd::sendWithoutDelay(fd);
    ++connections_;
    // Taken before the lock below, because takeMisbehaviour() locks the same mutex.
    Misbehaviour m = takeMisbehaviour();
    std::lock_guard<std::mutex> g(lock_);
    // The lock is held until the worker is recorded, so the worker cannot remove its descriptor
    // before it has been added.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, s = ++serial, m] { serve(fd, s, m); });
    changed_.notify_all();
  }
}

namespace {

// Waits, reading nothing, until the peer closes or the server stops.
void holdSilently(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0) return;
    if (r == 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) return;
    char c;
    // MSG_PEEK leaves the bytes in the socket buffer, so the client's data stays unread; a result
    // of 0 means that the client closed.
    if (recv(fd, &c, 1, MSG_PEEK) <= 0) return;
    // Bytes wait unread; only a close ends the wait.
    ::poll(nullptr, 0, 50);
  }
}

}  // namespace

void ScriptedPeer::note() {
  std::lock_guard<std::mutex> g(lock_);
  changed_.notify_all();
}

void ScriptedPeer::serve(int raw_fd, int serial, Misbehaviour m) {
  // A client that gave up must not end the test program: writes to it
  // fail with EPIPE on this thread instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  {
    // Destruction runs backwards through this block: the lock taken at its end is released first,
    // then the stream goes, and the descriptor last.
    FileDesc fd(raw_fd);
    vd::ConnectionStream s(&fd);
    if (m == Misbehaviour::kNeverAnswer) {
      holdSilently(raw_fd, stopping_);
    } else if (m == Misbehaviour::kRefuseHello) {
      vd::ClientHello hello;
      s.decode();
      // The refusal is sent only to a client whose hello could be read; otherwise the connection
      // just closes.
      if (vd::receiveClientHello(s, hello)) {
        vd::ServerHello answer;
        answer.result = vd::kHelloBadCredential;
        s.encode();
        vd::sendServerHello(s, answer);
      }
    } else if (m != Misbehaviour::kCloseAtOnce) {
      string why;
      int rc = vd::authenticateStreamClient(s, raw_fd, host_.c_str(), port_, &s.peer(), &why);
      if (rc != vd::kHelloAccepted && log_) {
        Exchange x;
        x.direction = "in";
        x.local = host_;
        x.outcome = "refused";
        x.error = why.c_str();
        x.connection = serial;
        log_(x);
      }
      if (rc == vd::kHelloAccepted) {
        ++authenticated_;
        note();
        const vd::PeerIdentity& peer = s.peer();
        s.setPeerIdentity(&s.peer());
        while (!stopping_) {
          vd::TransactionHeader h;
          s.decode();
          if (!vd::receiveTransactionHeader(s, h)) break;
          s.headerRead();
          if (h.command == vd::kCmdEndConnection) {
            ++ends_;
            note();
            break;
          }
          Handler handler;
          Rule rule;
          bool ruled = false;
          {
            // The handler or rule is copied under the lock and run without it, so a test may
            // replace it meanwhile, and a handler may call methods of the peer that lock.
            std::lock_guard<std::mutex> g(lock_);
            headers_[h.command]++;
            order_.push_back(h.command);
            auto it = handlers_.find(h.command);
            if (it != handlers_.end()) handler = it->second;
            auto r = rules_.find(h.command);
            if (r != rules_.end()) {
              rule = r->second;
              ruled = true;
            }
            changed_.notify_all();
          }
          Exchange x;
          x.direction = "in";
          x.local = host_;
          x.host = peer.host.c_str();
          x.uid = static_cast<int>(peer.uid);
          x.code = h.command;
          x.word = h.route_word;
          x.answer_word = h.route_word;
          x.connection = serial;
          x.outcome = "ok";
          // The header is already counted at this point, but the request is neither logged nor
          // counted as served, so headers() can exceed served().
          if (m == Misbehaviour::kCloseAfterHeader) break;
          if (m == Misbehaviour::kSilentAfterHeader) {
            holdSilently(raw_fd, stopping_);
            break;
          }
          bool keep = true;
          // A handler takes precedence over a rule for the same command. A command with neither is
          // only logged and gets no answer.
          if (handler) {
            ScriptedRequest req{s, h, s.peer(), serial};
            handler(req);
            if (log_) log_(x);
          } else if (ruled) {
            keep = runRule(s, rule, x);
            if (log_) log_(x);
          } else if (log_) {
            log_(x);
          }
          // Counted after the answer and the log call, and also when the rule failed or dropped
          // the connection.
          if (handler || ruled) {
            std::lock_guard<std::mutex> g(lock_);
            served_[h.command]++;
            changed_.notify_all();
          }
          if (!keep) break;
          if (m == Misbehaviour::kAnswerThenDrop) break;
          // Moves past whatever is left of this request, so that the next header is read from the
          // start of a record.
          if (s.get_fd() < 0 || !s.alignToNextRecord()) break;
        }
      }
    }
    // The descriptor leaves the list before it closes, so stop never
    // shuts down a number reused by another socket.
    std::lock_guard<std::mutex> g(lock_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), raw_fd), open_fds_.end());
  }
  note();
}

// Plays one rule in fixed order: read the items, delay, then stay silent, drop or answer. True
// keeps the connection for another request; false makes serve() close it, with the reason noted in
// x.
bool ScriptedPeer::runRule(VdStream& s, const Rule& r, Exchange& x) {
  std::string why;
  if (!readItems(s, r.layout, verbose_, x.items, &why)) {
    x.outcome = "closed";
    x.error = why;
    return false;
  }
  // A layout that ends in kEndOfRecord or kRest has already dealt with the record's end; after
  // others the remainder is skipped here.
  if (r.layout.empty() || (r.layout.back().kind != ItemKind::kEndOfRecord && r.layout.back().kind != ItemKind::kRest))
    s.skiprecord();
  if (r.delay_ms > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.delay_ms);
    // Slept in 5 ms slices, so that a long delay does not hold up stop().
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (r.never) {
    holdSilently(s.get_fd(), stopping_);
    x.outcome = "closed";
    x.error = "never answered";
    return false;
  }
  if (r.drop == Rule::Drop::kBefore) {
    x.outcome = "closed";
    x.drop = "before";
    return false;
  }
  if (r.answers) {
    // An answer word of 0 in the rule means that the request's own word is used. The stream's word
    // is changed only while the answer is written and is put back afterwards.
    x.answer_word = r.answer_word != 0 ? r.answer_word : x.word;
    s.encode();
    int word = s.routeWord();
    s.setRouteWord(x.answer_word);
    std::vector<WireItem> items = r.answer;
    // An end of record is added unless the script's last item supplies the ending. It goes into
    // the copy only, so the logged answer shows the items as scripted.
    bool closed = !items.empty() && (items.back().kind == ItemKind::kEndOfRecord ||
                                      items.back().kind == ItemKind::kEnding);
    if (!closed) items.push_back(WireItem{ItemKind::kEndOfRecord, 0, "", {}, {}, nullptr});
    bool ok = writeItems(s, items);
    s.setRouteWord(word);
    s.decode();
    x.answer = describeItems(r.answer, verbose_);
    if (!ok) {
      x.outcome = "closed";
      x.error = "cannot write the answer";
      return false;
    }
  }
  if (r.drop == Rule::Drop::kAfter) {
    x.drop = "after";
    return false;
  }
  return true;
}

std::string exchangeJson(const Exchange& x) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char time[64];
  // Nanoseconds are cut to microseconds and padded to six digits: 5000000 ns is printed as 005000.
  snprintf(time, sizeof time, "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  char word[16], answer_word[16];
  snprintf(word, sizeof word, "0x%08X", static_cast<unsigned>(x.word));
  snprintf(answer_word, sizeof answer_word, "0x%08X", static_cast<unsigned>(x.answer_word));
  const char* name = x.code > 0 && x.code < 256 ? vd::commandName(x.code) : nullptr;
  std::string out = "{\"time\":" + std::string(time) + ",\"dir\":" + jsonString(x.direction) +
                    ",\"local\":" + jsonString(x.local) + ",\"host\":" + jsonString(x.host) +
                    ",\"uid\":" + std::to_string(x.uid) + ",\"code\":" + std::to_string(x.code) +
                    ",\"name\":" + jsonString(name != nullptr ? name : "") + ",\"word\":\"" + word +
                    "\",\"answer_word\":\"" + answer_word + "\",\"items\":" + jsonArray(x.items) +
                    ",\"answer\":" + jsonArray(x.answer) + ",\"outcome\":" + jsonString(x.outcome);
  if (!x.error.empty()) out += ",\"error\":" + jsonString(x.error);
  if (!x.drop.empty()) out += ",\"drop\":" + jsonString(x.drop);
  return out + ",\"connection\":" + std::to_string(x.connection) + "}";
}

int ScriptedPeer::served(int command) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = served_.find(command);
  return it == served_.end() ? 0 : it->second;
}

int ScriptedPeer::headers(int command) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = headers_.find(command);
  return it == headers_.end() ? 0 : it->second;
}

std::vector<int> ScriptedPeer::order() const {
  std::lock_guard<std::mutex> g(lock_);
  return order_;
}

bool ScriptedPeer::waitServed(int command, int n, int seconds) const {
  return waitFor([&] { return served(command) >= n; }, seconds);
}

// pred runs without the lock because it may call served() or headers(), which lock the same mutex.
// Each wait lasts at most 50 ms, so a change that came without a notice, or just before the wait
// began, is still seen. With seconds at 0, pred is still tried once.
bool ScriptedPeer::waitFor(const std::function<bool()>& pred, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock<std::mutex> lk(lock_);
  while (true) {
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (changed_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return false;
  }
}

}  // namespace vd_test
