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
// Connections: one pooled thread per accepted connection. Its hello (the
// peer not yet proved) must arrive whole within one STREAM_TIMEOUT, and
// such connections are counted apart from the working ones: at most
// MAX_HELLO_THREADS at once, MAX_HELLOS_PER_ADDRESS from one address (one
// uid on a Unix socket). A connection beyond those limits is accepted and
// waits, never closed, until a hello of its address ends; so peers that
// hold hellos open delay only their own address, and a proved peer always
// finds a working slot (at most MAX_CONNECTION_THREADS at once; it waits
// for one holding its hello slot). Then the thread reads transaction
// headers: code 0 closes; a code without a driver logs "Unknown command"
// and closes; a peer that failed validation is closed after its driver's
// validateFailure, so a code served and one not served look alike to it;
// otherwise the driver runs and its result 1 keeps the connection (aligned
// on the next record), 0, a filter refusal or a record over its decoding
// budget closes it; no header within STREAM_TIMEOUT closes it. The thread
// control is never held while a connection waits for a header.
#ifndef VDAPI_FRAMEWORK_NET_PROCESS_H
#define VDAPI_FRAMEWORK_NET_PROCESS_H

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
  // Accepted connections waiting for a hello slot; beyond it the listener
  // stops accepting until some have started.
  static constexpr int MAX_WAITING_HELLOS = 4096;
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

 protected:
  // What the signal thread does with `sig`: the registered handler, else
  // the hook; SIGCHLD goes to the process manager. Holds the control.
  void dispatchSignal(int sig);
  // The connection protocol on an accepted socket; `port` is the
  // listener's (0 for a Unix socket), which a TCP hello must name.
  void serveConnection(int fd, int port, const char* where);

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
  // The hello slots: admitConnection starts `c` at once or makes it wait
  // for its address; releaseHelloSlot ends a hello and starts the next
  // waiting one that may run. Any thread.
  void admitConnection(ConnectionArg* c);
  void releaseHelloSlot(const std::string& address);
  // Starts the thread of `c`, whose hello slot is taken; on failure the
  // slot is given back and the connection closed.
  void startConnectionThread(ConnectionArg* c);
  // Waits for a working slot; false when the process stops meanwhile.
  bool acquireConnectionSlot();
  void releaseConnectionSlot();
  // The thread's end: its descriptor leaves the open set.
  void connectionThreadEnded(int fd);
  // True when MAX_WAITING_HELLOS connections wait for a hello slot.
  bool waitingHellosFull() {
    std::lock_guard<std::mutex> g(conn_lock_);
    return waiting_count_ >= MAX_WAITING_HELLOS;
  }
  // Closes the connections still waiting for a hello slot (at the end of
  // main, once no listener runs).
  void dropWaitingHellos();
  // The authenticated part of serveConnection: transactions until the
  // connection closes (a ConnectionStream or a TlsConnectionStream).
  template <class Served>
  void serveTransactions(Served& s, Machine* machine);
  // A proved connection (null: refused) takes a working slot, gives its
  // hello slot of `address` back and is served.
  template <class Served>
  void serveProved(Served* s, Machine* machine, const std::string& address);
  // The hello part: true with the peer proved (`machine` set).
  bool acceptHello(vd::ConnectionStream& s, int fd, int port, const char* where, Machine** machine);
  // The SSL listener's hello: the TLS handshake with another cluster's
  // key, within one time-out. The stream with its peer proved (`machine`
  // set; the caller deletes it), or null after a D_ALWAYS line.
  vd::TlsConnectionStream* acceptTls(int fd, const char* where, Machine** machine);
  // The machine the driver gets for a proved peer.
  Machine* machineFor(const vd::PeerIdentity& peer);

  std::atomic<int> connections_{0};
  std::atomic<int> hellos_{0};
  std::map<std::string, int> hellos_by_address_;                      // under conn_lock_
  std::map<std::string, std::deque<ConnectionArg*>> waiting_hellos_;  // under conn_lock_
  int waiting_count_ = 0;                                             // under conn_lock_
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
