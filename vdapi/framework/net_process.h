// NetProcess: the daemon framework. A daemon derives from VdNetProcess
// (or VdSingleNetProcess for a single-threaded one), fills its command
// table, and calls main, which runs the start-up in this order:
//   initialize, config, do_sec_setup, init_printer, set_sigs, the signal
//   thread, startThreads
// and then waits until shutdown. Before any of these, main blocks every
// asynchronous signal (the signal thread takes them one by one with the
// thread control, so no handler ever runs in the middle of daemon code),
// ignores SIGPIPE, installs the pool threads' identity reset and makes
// the process manager. The main thread runs daemon code holding the
// thread control.
//
// Connections (docs/identity.md, "Before the peer is proved"): an
// accepted TCP connection's source address is judged at once from the
// hosts file and the cached lookups (vd::judgeAddress): one without a
// forward-confirmed name, or outside the cluster (unless the daemon admits
// outside hosts), is closed at once; one that cannot be decided without a
// name server waits for a lookup made elsewhere (MAX_UNDECIDED of them).
// The others wait, holding no thread, in one watcher thread until their
// whole hello has arrived; its deadline is one STREAM_TIMEOUT after the
// accept, and a connection past it is closed unread. Whole hellos are read
// and proved on hello slots: at most MAX_HELLO_THREADS at once,
// MAX_HELLOS_PER_ADDRESS from one address (one uid on a Unix socket),
// taken round the addresses. A proved peer gives its hello slot back and
// takes a working slot (at most MAX_CONNECTION_THREADS; an ordinary uid
// at most MAX_WORKING_PER_USER, and ordinary uids together leave
// DAEMON_WORKING_SLOTS to the daemons' uids) or, when its share is used,
// is parked without a thread until one of its uid's slots is free. Then
// the thread reads transaction headers: code 0 closes; a code without a
// driver logs "Unknown command" and closes; a peer that failed validation
// is closed after its driver's validateFailure, so a code served and one
// not served look alike to it; otherwise the driver runs and its result 1
// keeps the connection (aligned on the next record), 0, a filter refusal
// or a record over its decoding budget closes it; no header within
// STREAM_TIMEOUT closes it. The thread control is never held while a
// connection waits for a header. Refusals are logged once per source and
// interval (vd::refusalLog).
#ifndef VDAPI_FRAMEWORK_NET_PROCESS_H
#define VDAPI_FRAMEWORK_NET_PROCESS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/command_table.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/sync/event.h"

class FileDesc;
class InboundProtocol;
class Machine;
class NetRecordStream;
class Socket;
class SslSecurity;
class VdStream;
namespace vd {
class ConnectionStream;
class TlsConnectionStream;
struct PeerIdentity;
}

class NetProcess {
 public:
  static constexpr int MAX_CONNECTION_THREADS = 256;
  static constexpr int MAX_HELLO_THREADS = 128;
  static constexpr int MAX_HELLOS_PER_ADDRESS = 16;
  // Accepted connections waiting for their whole hello or a hello slot;
  // a new one beyond it closes the oldest unfinished hello of the address
  // that has the most waiting (or, with none unfinished, is closed).
  static constexpr int MAX_WAITING_HELLOS = 4096;
  // Of those, the ones whose address waits for a name server's answer,
  // and the addresses looked up at once.
  static constexpr int MAX_UNDECIDED = 64;
  static constexpr int MAX_DECIDING = 8;
  // Working slots of one ordinary uid, and the ones ordinary uids leave to
  // the daemons' (root's and the administrative user's).
  static constexpr int MAX_WORKING_PER_USER = 32;
  static constexpr int DAEMON_WORKING_SLOTS = 64;
  // Proved connections parked for a working slot, of one uid and in all;
  // beyond it a proved connection is closed.
  static constexpr int MAX_PARKED_PER_USER = 1024;
  static constexpr int MAX_PARKED = 4096;
  // The daemon object, set by the constructor; null before.
  static NetProcess* theNetProcess;

  NetProcess();
  virtual ~NetProcess();
  NetProcess(const NetProcess&) = delete;
  NetProcess& operator=(const NetProcess&) = delete;

  // Runs the start-up (see the header) and waits until shutdown(). The
  // exit code given to shutdown, or the non-zero result of initialize or
  // config. Call once, from the program's main thread.
  virtual int main(int argc, char** argv);
  // Serve one accepted connection (on its own pooled thread). The fd is
  // owned by the connection.
  virtual void acceptStreamConnection(InetListenInfo* listener);
  virtual void acceptUnixConnection(UnixListenInfo* listener);
  virtual void startThreads() {}
  virtual void listen() {}
  // shutdown, then the process ends with `code`.
  virtual void exit(int code);
  // 0 to go on; non-zero ends main with that value.
  virtual int initialize(int argc, char** argv);
  virtual int config() { return 0; }
  virtual void set_sigs() {}
  virtual void usage() {}
  // Extra acceptance test of an authenticated connection (`socket` is
  // null); 0 makes every request of the connection a validation failure.
  // Runs on the connection's thread. Default 1.
  virtual int validate(VdStream& stream, Socket* socket);
  // Whether a proved peer outside the cluster reaches the command table
  // with its machine record, so that the table's rules judge it (the queue
  // daemon admits another cluster's queue daemons this way). Every other
  // peer outside the cluster gets the validation-failure marker. Runs on
  // the connection's thread. Default false.
  virtual bool servesRemoteCluster(const vd::PeerIdentity& peer);
  // The TLS keys of the SSL listener and of the TLS multicluster queues;
  // null (the default) when the daemon has none. Any thread.
  virtual SslSecurity* sslSecurity() { return nullptr; }
  virtual int protocol_recovery(NetRecordStream& stream, InboundProtocol& protocol);
  virtual const char* netprocessService() { return nullptr; }
  virtual int netprocessStreamPort() { return 0; }
  virtual int netprocessDgramPort() { return 0; }
  // The daemon's Unix sockets; null for none.
  virtual const char* netprocessUnixPath() { return nullptr; }
  virtual const char* netprocessUnixDgramPath() { return nullptr; }
  virtual const char* myName() { return "netprocess"; }
  virtual const char* myDebugName() { return "netprocess_debug"; }
  // Start-up steps that VdNetProcess fills in: the security set-up after
  // config, the printers and log before the signals.
  virtual void do_sec_setup() {}
  virtual void init_printer(int flag) { (void)flag; }
  // Told the result of opening a listener (0, or -errno); does nothing.
  virtual void handleOpenReturn(int rc) { (void)rc; }
  // Security: whether hosts outside the cluster may reach a hello (their
  // address must still have a forward-confirmed name). False, the default,
  // closes them at accept; a daemon whose table serves some of its codes
  // to other hosts answers true.
  virtual bool admitsHostsOutsideTheCluster() { return false; }
  // Warnings about the configuration read, once the log is open (right
  // after init_printer); VdNetProcess gives them again at each
  // reconfiguration. The default says nothing.
  virtual void configWarnings() {}

  // Listeners. Each opens its socket, starts a listener thread and
  // returns 0, or -errno (also given to handleOpenReturn). The caller
  // keeps `info` alive until shutdown.
  int startStreamConnectionThread(InetListenInfo& info);
  // A UDP socket whose datagrams (hello fields, header, body) are driven
  // as transactions; no answer goes back.
  int startDgramConnectionThread(InetListenInfo& info);
  // The stream socket at netprocessUnixPath(), mode 0666 (identity by
  // SO_PEERCRED), or as `info` says.
  int enableUnixConnection();
  int enableUnixConnection(UnixListenInfo& info);
  // A Unix datagram socket (SO_PASSCRED).
  int enableUnixDgramConnection(UnixListenInfo& info);

  // The signal hooks the signal thread calls, holding the thread control.
  virtual void handleSigquit() {}
  virtual void handleSigint() {}
  virtual void handleSigterm() {}
  virtual void handleSighup() {}
  virtual void handleSigtstp() {}
  virtual void handleSigusr1() {}
  virtual void handleSigusr2() {}
  virtual void handleSigcont() {}
  virtual void handleSigpipe() {}
  // Replaces the hook of `sig` by `handler` (called with the control
  // held); null restores the hook. 0, -1 for a signal the thread does not
  // take. Call before main or from daemon code.
  int registerSignal(int sig, void (*handler)(int));

  // Stops every listener (state 0 -> 2), wakes and waits for the
  // connection threads, ends the signal thread and lets main return
  // `code`. Any thread, more than once.
  virtual void shutdown(int code = 0);

  CommandTable& commandTable() { return table_; }
  // Connection threads running now with a proved peer.
  int connectionCount() const { return connections_.load(); }
  // Connection threads reading a hello now.
  int helloCount() const { return hellos_.load(); }
  // Accepted connections waiting for their hello or a hello slot, and
  // proved ones parked for a working slot.
  int waitingCount();
  int parkedCount();

 protected:
  // What the signal thread does with `sig`: the registered handler, else
  // the hook; SIGCHLD goes to the process manager. Holds the control.
  void dispatchSignal(int sig);
  // The connection protocol on an accepted socket; `port` is the
  // listener's (0 for a Unix socket), which a TCP hello must name.
  void serveConnection(int fd, int port, const char* where);
  // The parts of serveConnection, for a daemon that serves connections in
  // its own loop. acceptHello: true with the peer proved (`machine` set);
  // `address` names the peer for the refusal log; the whole hello must be
  // read within `seconds`. serveTransaction: one request (its header, then
  // its driver); true while the connection stays open for the next one.
  bool acceptHello(vd::ConnectionStream& s, int fd, int port, const char* where, const std::string& address,
                   int seconds, Machine** machine);
  bool serveTransaction(vd::ConnectionStream& s, Machine* machine, const char* from);

  CommandTable table_;

 private:
  struct ListenerArg;
  struct ConnectionArg;
  static void listenerBody(void* arg);
  static void dgramBody(void* arg);
  static void connectionBody(void* arg, void* arg2);
  static void signalBody(void* arg);
  int startListener(ListenInfo& info, bool unix_socket, bool dgram);
  // Gives `info` the just-opened `fd` and starts its listener; a null `fd`
  // (the open failed, errno still says why) is logged for a stream socket.
  // Either way the result goes to handleOpenReturn and is returned: 0, or
  // -errno. `info` takes ownership of `fd`.
  int attachListener(ListenInfo& info, FileDesc* fd, bool unix_socket, bool dgram);
  // The way of an accepted connection (connection_gate.cc). Any thread.
  // admitConnection judges its address and puts it among the waiting;
  // the watcher thread sees hellos arrive and deadlines pass; a whole
  // hello of a decided address takes a hello slot when one is free.
  void admitConnection(ConnectionArg* c);
  static void watcherBody(void* self);
  static void decideBody(void* self, void* address);
  // Starts the watcher with the first stream listener; -errno on failure.
  int startWatcher();
  // Removes `c` from the waiting (and its epoll watch). REQUIRES: conn_lock_.
  void unwaitLocked(ConnectionArg* c);
  // Closes and deletes `c`, counted nowhere any more. REQUIRES: conn_lock_.
  void closeLocked(ConnectionArg* c);
  // The next whole hellos that may take a hello slot, taken off the
  // waiting and counted; the caller starts their threads after the lock.
  // REQUIRES: conn_lock_.
  std::vector<ConnectionArg*> takeHellosLocked();
  // Takes the next undecided addresses to look up, while fewer than
  // MAX_DECIDING are (counted as threads); the caller starts each with
  // startDecision after the lock. REQUIRES: conn_lock_.
  void decideNextLocked(std::vector<std::string>* lookups);
  void startDecision(const std::string& address);
  // A decided `address`: its waiting connections go on or are closed.
  void applyVerdict(const std::string& address, bool admitted, const std::string& why);
  void releaseHelloSlot(const std::string& address);
  // Starts the thread of `c`, whose slot is taken (a hello slot unless
  // `proved`); on failure the slot is given back and the connection closed.
  void startConnectionThread(ConnectionArg* c, bool proved);
  // A working slot for the proved `c`: true when taken; false when `c` was
  // parked or closed (it is no longer the caller's then).
  bool takeWorkingSlot(ConnectionArg* c);
  // Gives `c`'s working slot back and starts parked connections that may
  // run now.
  void releaseWorkingSlot(ConnectionArg* c);
  // The thread's end: its descriptor leaves the open set.
  void connectionThreadEnded(int fd);
  // Closes the connections still waiting or parked (at the end of main,
  // once no listener runs).
  void dropWaitingHellos();
  // The authenticated part of serveConnection: transactions until the
  // connection closes (a ConnectionStream or a TlsConnectionStream).
  template <class Served>
  void serveTransactions(Served& s, Machine* machine);
  // One request of serveTransactions; true while the connection stays
  // open for the next one.
  template <class Served>
  bool serveOne(Served& s, Machine* machine, const char* from);
  // The SSL listener's hello: the TLS handshake with another cluster's
  // key, within one time-out. The stream with its peer proved (`machine`
  // set; the caller deletes it), or null after a line of the refusal log.
  vd::TlsConnectionStream* acceptTls(int fd, const char* where, const std::string& address, Machine** machine);
  // The machine the driver gets for a proved peer.
  Machine* machineFor(const vd::PeerIdentity& peer);

  std::atomic<int> connections_{0};
  std::atomic<int> hellos_{0};
  std::map<std::string, int> hellos_by_address_;                // under conn_lock_
  std::map<int, ConnectionArg*> waiting_;                       // under conn_lock_: by descriptor
  std::map<std::string, int> waiting_by_address_;               // under conn_lock_
  std::map<std::string, std::deque<ConnectionArg*>> eligible_;  // under conn_lock_: whole and decided
  std::set<std::string> undecided_;                             // under conn_lock_: addresses to look up
  std::set<std::string> deciding_;                              // under conn_lock_: being looked up
  int undecided_count_ = 0;                                     // under conn_lock_: connections
  std::map<uid_t, std::deque<ConnectionArg*>> parked_;          // under conn_lock_
  int parked_count_ = 0;                                        // under conn_lock_
  std::map<uid_t, int> working_by_uid_;                         // under conn_lock_: ordinary uids
  int user_working_ = 0;                                        // under conn_lock_: ordinary uids together
  uid_t last_parked_uid_ = 0;                                   // under conn_lock_: round robin
  std::string last_hello_address_;                              // under conn_lock_: round robin
  int epoll_fd_ = -1;                                           // the watcher's, made with it
  std::atomic<int> threads_{0};  // listener, connection and signal threads running
  std::mutex conn_lock_;
  std::condition_variable conn_cv_;
  std::set<int> conn_fds_;          // under conn_lock_: open connection sockets
  std::vector<ListenInfo*> listeners_;  // under conn_lock_
  std::vector<ListenInfo*> owned_listeners_;  // made here; deleted with the object
  std::atomic<bool> stopping_{false};
  int exit_code_ = 0;
  Event done_;
  int signal_stop_[2] = {-1, -1};  // wakes the signal thread
  std::atomic<bool> signal_running_{false};
  void (*handlers_[65])(int) = {};
};

namespace vd {
// The signals the framework's signal thread takes.
const int* frameworkSignals(int* count);
// Blocks every asynchronous signal of the calling thread (the ones that
// report a fault of the thread itself stay open). Threads made afterwards
// inherit the mask.
void blockAsyncSignals();
// Ends the process by `sig` (one of the blocked ones, say SIGTERM) as its
// default action would: the standard streams flushed, the default
// disposition set, the signal let through on the calling thread and
// raised on it. Returns only when that action does not end the process.
void dieBySignal(int sig);
// The start-up every daemon's main does before it makes a thread: async
// signals blocked (see blockAsyncSignals), SIGPIPE ignored, the per-thread
// end hook, the process manager's statics and the timers' configuration
// lock installed. Called once, from the main thread; cannot fail.
void prepareDaemonStart();
// Makes `name` the program's name (MyName, which dprintf_command() gives
// the catalogued texts) unless the program's main set one already. Every
// daemon's framework main calls it with the daemon's myName() first, so a
// daemon that forgets its own still names itself.
void nameProgram(const char* name);
}  // namespace vd

#endif
