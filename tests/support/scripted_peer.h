// A test server that speaks the daemons' wire protocol: it listens on a
// loopback address (ephemeral port unless one is asked for), proves each
// TCP connection as a daemon does (server side of the munge hello; start
// the private munged first, tests/support/munge_daemon.h), reads
// transaction headers and calls the handler registered for the command
// with the stream positioned after the header. It counts what it saw and
// misbehaves on demand. Each connection is served on its own thread.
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

class ScriptedPeer {
 public:
  using Handler = std::function<void(ScriptedRequest&)>;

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
  // Misbehaves on the next `times` connections (-1: until told otherwise);
  // kNone goes back to serving.
  void misbehave(Misbehaviour m, int times = -1);

  // Starts listening; `port` 0 takes an ephemeral one, another value that
  // port again (a restart). "" on success, else why not.
  std::string start(int port = 0);
  // Listens on the Unix-domain stream socket `path` instead (the peer is
  // then proved by SO_PEERCRED). "" or why not.
  std::string startUnix(const std::string& path);
  // Closes the listener and every connection and joins their threads.
  void stop();

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  const std::string& hostName() const { return host_; }
  // Handlers of `command` that returned.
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
  std::string listenOn(int fd);
  std::string unix_path_;
  void serve(int fd, int serial, Misbehaviour m);
  Misbehaviour takeMisbehaviour();
  void note();

  std::string address_;
  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<int, Handler> handlers_;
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
