// A test server that speaks the daemons' wire protocol: it listens on a
// loopback address (ephemeral port unless one is asked for), proves each
// TCP connection as a daemon does (server side of the munge hello; start
// the private munged first, tests/support/munge_daemon.h), reads
// transaction headers and calls the handler registered for the command
// with the stream positioned after the header. It counts what it saw and
// misbehaves on demand. Each connection is served on its own thread.
//
// Besides C++ handlers, a command may have a rule: read the body by a
// layout, then answer with items, after a delay, or drop the connection
// before or after answering, or never answer. Every exchange can be
// reported as an Exchange (the JSON lines of vdpeer, docs/vdpeer.md).
#ifndef TESTS_SUPPORT_SCRIPTED_PEER_H
#define TESTS_SUPPORT_SCRIPTED_PEER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wire_items.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/vd_stream.h"

namespace vd_test {

// What the peer does instead of serving.
enum class Misbehaviour {
  kNone,
  kNeverAnswer,       // accepts, reads nothing, answers nothing (until stop)
  kCloseAtOnce,       // accepts and closes before the hello
  kRefuseHello,       // answers the hello with a refusal, then closes
  kCloseAfterHeader,  // hello, reads one header, closes
  kSilentAfterHeader, // hello, reads one header, then waits silently
  kAnswerThenDrop,    // serves one request, then closes the connection
};

struct ScriptedRequest {
  VdStream& stream;  // decoding, after the header
  vd::TransactionHeader header;
  const vd::PeerIdentity& peer;
  int connection;  // serial number of the connection, from 1

  // Reads one XDR int / string of the body. False on failure.
  bool readInt(int& v);
  bool readString(std::string& v);
  // Sends one XDR int in its own record (an acknowledgement). False on
  // failure.
  bool answerInt(int v);
};

// One exchange, in or out, as it is logged.
struct Exchange {
  std::string direction;  // "in" or "out"
  std::string local;      // this side's host name
  std::string host;       // the other side's host ("" when unknown)
  int uid = -1;           // the other side's uid (in), -1 when unknown
  int code = 0;
  int word = 0;           // the route word of the header
  int answer_word = 0;    // the word the answer was encoded or decoded under
  std::vector<std::string> items;   // JSON values of the body
  std::vector<std::string> answer;  // JSON values of the answer
  std::string outcome;    // "ok", "refused", "closed" or "timeout"
  std::string error;      // why, when not ok
  std::string drop;       // "before" / "after" when a rule dropped it
  int connection = 0;
};
// The JSON line of `x` (without the newline): time, dir, local, host, uid,
// code, name, word, answer_word, items, answer, outcome, error, drop.
std::string exchangeJson(const Exchange& x);

// What the peer does with a command that has no C++ handler.
struct Rule {
  std::vector<LayoutItem> layout;  // read first; then the record is skipped
  bool answers = false;          // answer with `answer`, under `answer_word`
  std::vector<WireItem> answer;  // an end of record is added when missing
  int answer_word = 0;           // 0: the header's word
  int delay_ms = 0;              // before answering (or dropping)
  enum class Drop { kNone, kBefore, kAfter } drop = Drop::kNone;
  bool never = false;            // read the body, then stay silent
};

class ScriptedPeer {
 public:
  using Handler = std::function<void(ScriptedRequest&)>;
  using ExchangeLog = std::function<void(const Exchange&)>;

  // Listens on `address` (numeric, loopback). The host name the hello
  // checks is the address's canonical name (a hosts-file name when the
  // configuration has one).
  explicit ScriptedPeer(std::string address = "127.0.0.1");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The handler of `command`; a command without one is read to the end of
  // its record and not answered. Set before start or between requests.
  void on(int command, Handler h);
  // The rule of `command` (a handler set with `on` wins).
  void rule(int command, Rule r);
  // Called for every exchange (hello refusals included), from the
  // connection's thread. Set before start.
  void onExchange(ExchangeLog log) { log_ = std::move(log); }
  // Elements in the log in full.
  void setVerbose(bool on) { verbose_ = on; }
  // Misbehaves on the next `times` connections (-1: until told otherwise);
  // kNone goes back to serving.
  void misbehave(Misbehaviour m, int times = -1);

  // Starts listening; `port` 0 takes an ephemeral one, another value that
  // port again (a restart). "" on success, else why not.
  std::string start(int port = 0);
  // Listens on the Unix-domain stream socket `path` instead (the peer is
  // then proved by SO_PEERCRED). "" or why not.
  std::string startUnix(const std::string& path);
  // Listens on the Unix-domain datagram socket `path` (mode 0666, with
  // SO_PASSCRED: each sender is known by the credentials the kernel
  // passes). Each datagram is one request: the hello fields, the header
  // and the body, which the command's rule layout reads; nothing is
  // answered. Besides a stream listener or alone. "" or why not.
  std::string startUnixDatagram(const std::string& path);
  // Closes the listener and every connection and joins their threads.
  // A TCP port stays bound, without a listener, until a restart on it or
  // the end of this object: a connection to it is refused, and no other
  // test running at the same time can take it meanwhile.
  void stop();

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  const std::string& hostName() const { return host_; }
  // Handlers of `command` that returned. A handler returns after it has
  // answered, so a client that has its answer waits (waitServed) before
  // it counts.
  int served(int command) const;
  // Headers of `command` read (whatever happened next).
  int headers(int command) const;
  // Connections accepted, and those whose hello was accepted.
  int connections() const { return connections_.load(); }
  int authenticated() const { return authenticated_.load(); }
  // End-of-connection headers (code 0) received.
  int endOfConnections() const { return ends_.load(); }
  // Commands in the order their headers arrived.
  std::vector<int> order() const;
  // Waits up to `seconds` until served(command) >= n. True when reached.
  bool waitServed(int command, int n, int seconds = 20) const;
  // Waits up to `seconds` until pred() holds (checked on every event).
  bool waitFor(const std::function<bool()>& pred, int seconds = 20) const;

 private:
  void acceptLoop();
  void datagramLoop();
  int dgram_fd_ = -1;
  std::string dgram_path_;
  std::thread dgram_thread_;
  std::string listenOn(int fd);
  std::string unix_path_;
  void serve(int fd, int serial, Misbehaviour m);
  Misbehaviour takeMisbehaviour();
  void note();

  std::string address_;
  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  // The stopped listener's port, bound and not listening.
  int held_fd_ = -1;
  void holdPort();
  void releasePort();
  // A TCP socket bound (SO_REUSEADDR) to the address and `port`; -1 and
  // why not.
  int boundSocket(int port, std::string* why) const;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<int, Handler> handlers_;
  std::map<int, Rule> rules_;
  ExchangeLog log_;
  bool verbose_ = false;
  // Serves one request by its rule; false when the connection ends.
  bool runRule(VdStream& s, const Rule& r, Exchange& x);
  std::map<int, int> served_;
  std::map<int, int> headers_;
  std::vector<int> order_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  Misbehaviour misbehaviour_ = Misbehaviour::kNone;
  int misbehave_times_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> authenticated_{0};
  std::atomic<int> ends_{0};
};

}  // namespace vd_test

#endif
