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
// Connections: one pooled thread per accepted connection (at most
// MAX_CONNECTION_THREADS at once; further connections wait in the
// listen backlog). The thread reads the hello and authenticates the
// peer, then reads transaction headers: code 0 closes; a code without a
// driver logs "Unknown command" and closes; otherwise the driver runs
// and its result 1 keeps the connection (aligned on the next record), 0
// or a filter refusal closes it; no header within STREAM_TIMEOUT closes it. The thread
// control is never held while a connection waits for a header.
#ifndef VDAPI_FRAMEWORK_NET_PROCESS_H
#define VDAPI_FRAMEWORK_NET_PROCESS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/command_table.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/sync/event.h"

class FileDesc;
class InboundProtocol;
class NetRecordStream;
class Socket;
class VdStream;

class NetProcess {
 public:
  static constexpr int MAX_CONNECTION_THREADS = 256;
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
  // Connection threads running now.
  int connectionCount() const { return connections_.load(); }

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
  bool acquireConnectionSlot();
  void releaseConnectionSlot(int fd);

  std::atomic<int> connections_{0};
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
// The start-up every daemon's main does before it makes a thread: async
// signals blocked (see blockAsyncSignals), SIGPIPE ignored, the per-thread
// end hook, the process manager's statics and the timers' configuration
// lock installed. Called once, from the main thread; cannot fail.
void prepareDaemonStart();
}  // namespace vd

#endif
