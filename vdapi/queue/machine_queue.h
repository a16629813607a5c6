// MachineQueue: the outbound transactions to one peer program, sent in
// the order they were queued over one connection (docs/machine-queues.md).
// A queued transaction belongs to the queue: it is run, retried as its
// reInit answers, and released by the queue.
//
// Kind 1 queues talk to a Unix-domain path, kind 2 queues to a host and
// port. Stream queues keep one connection (hello once, then one
// transaction header per transaction, closed by the end-of-transmission
// command after an idle time); datagram queues send each transaction as
// one datagram. A threaded queue has one thread of its own while it has
// work or a connection (an idle queue gives the thread back); a synchronous
// queue (the single-threaded daemons') runs on the caller's thread inside
// enQueue.
#ifndef VDAPI_QUEUE_MACHINE_QUEUE_H
#define VDAPI_QUEUE_MACHINE_QUEUE_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/net/socket_type.h"
#include "vdapi/queue/eot_cmd.h"

class Machine;
class VdMachine;

namespace vd {
class OutboundConnection;
}

// The queues' intervals in milliseconds, before TIMER_SCALE divides them.
struct QueueTimings {
  int backoff_first_ms = 1000;     // after the first failed attempt
  int backoff_limit_ms = 60000;    // doubling stops here
  int idle_close_ms = 5000;        // QUEUE_IDLE_CLOSE
  int block_limit_ms = 300000;     // QUEUE_BLOCK_LIMIT
};

class MachineQueue {
 public:
  enum Kind { kUnixPath = 1, kInetPort = 2 };

  // A kind-1 queue on the Unix-domain socket at `path`.
  MachineQueue(const char* path, SocketType type);
  // A kind-2 queue to `host`:`port`; `service` names it in the log.
  MachineQueue(const char* service, const char* host, int port, SocketType type);
  // Stops the queue's thread (an exchange in progress is cut short: its
  // connection is shut down) and settles every pending transaction with
  // dequeued() and the queue's release. Nothing is cancelled: tearing a
  // queue down never changes what a transaction stands for. Only the
  // owner's reference may be left (rel_ref).
  virtual ~MachineQueue();
  MachineQueue(const MachineQueue&) = delete;
  MachineQueue& operator=(const MachineQueue&) = delete;

  // The queue's reference count; the constructor holds the first. The
  // release that reaches 0 stops the queue: it is deleted at once, or,
  // while its thread (or a synchronous run, even the caller's own) still
  // runs, by that run as soon as the exchange in progress is cut short
  // (the caller never waits for it). Both return
  // the new count. Any thread.
  int get_ref();
  int rel_ref();

  // Makes the queue speak TLS to another cluster's queue daemon (the
  // framework's SslSecurity) in place of the munge hello; `cluster` names
  // that cluster in the log, and a port of 0 or below (its stanza gives no
  // secure port) fails every attempt. Set before the first enQueue.
  void useTls(const char* cluster);
  bool tls() const { return tls_; }

  // Makes the queue synchronous: no thread; enQueue runs the queue to its
  // end on the caller's thread. `firstBackoffMs` is the first back-off
  // (doubling after each failure). Set before the first enQueue.
  void setSynchronous(int firstBackoffMs);
  bool synchronous() const { return synchronous_; }

  // Queues `t` for `machine` (may be null; its counter counts the
  // attempts). The queue takes a reference and calls t->enqueued(this)
  // on the caller's thread, with the caller's locks. Returns 1: queued
  // (the queue owns it from now on); 0 when the queue is being destroyed
  // (the transaction stays the caller's). A synchronous queue returns when
  // every pending transaction has ended; outcome() then tells how (unless
  // the queue's last reference went meanwhile: then it is gone).
  int enQueue(OutboundTransAction* t, Machine* machine);

  // Settles every pending transaction as a purge does: cancel() (the
  // class stores what the loss means), dequeued(), release. The outcome
  // of an exchange in progress is dropped; nothing waits for it.
  void cancelTransactions();
  // The same for `t` alone (OutboundTransAction::purge): taken out and
  // settled when pending; 1 then, else 0. Daemon code, with the thread
  // control.
  int purgeTransaction(OutboundTransAction* t);

  // A blocked queue starts no exchange until unBlockQueue, or until the
  // block limit has passed (then lifted with a D_ALWAYS line).
  void blockQueue();
  void unBlockQueue(VdMachine* machine = nullptr);
  bool isBlocked() const;

  int kind() const { return kind_; }
  SocketType socketType() const { return type_; }
  const string& path() const { return path_; }
  const string& service() const { return service_; }
  const string& host() const { return host_; }
  int port() const { return port_; }
  // "path <path>" or "port <port>", as the log names the queue.
  const string& identity() const { return identity_; }
  // Transactions waiting, the one being run included.
  int pendingCount() const;
  // True while the queue holds an open connection.
  bool connected() const;
  // True while the queue waits out a back-off.
  bool backingOff() const;
  // The last run of a synchronous queue: 0 nothing was given up, 1 a
  // transaction was given up towards a kind-2 peer, 2 on a kind-1 queue.
  int outcome() const { return outcome_; }

  // The process-wide intervals; set by tests, else from the configuration
  // (QUEUE_IDLE_CLOSE, QUEUE_BLOCK_LIMIT in seconds) when a queue starts.
  // Told the outcome of each attempt of a kind-2 stream queue (true: it
  // succeeded; a connection nobody accepted is one failed attempt), on the
  // queue's thread after the attempt, holding no lock of the queue. One
  // hook per process, null for none (the default). The framework's watch
  // of the central manager uses it.
  typedef void (*AttemptHook)(MachineQueue* queue, bool ok);
  static void setAttemptHook(AttemptHook hook);

  static void setTimings(const QueueTimings& timings);
  static QueueTimings timings();
  static void resetTimings();

 private:
  struct Pending {
    OutboundTransAction* t;
    Machine* machine;
    int failures;
    unsigned long long seq;  // unique within the queue
  };
  void init();
  void retire();
  void startThread();
  static void threadBody(void* self);
  // Runs until the list is empty (synchronous) or the queue stops.
  void run(bool untilEmpty);
  // Waits for work or stop; while connected, closes after the idle time.
  // False when the queue stops.
  bool waitForWork(bool untilEmpty);
  bool openConnection(string* why);
  std::unique_ptr<vd::OutboundConnection> connectTls(string* why);
  void closeConnection(bool sendEot);
  // Counts `type` on the machine unless the queue is being torn down.
  void countForMachine(Machine* machine, int type);
  // One exchange of the head transaction: true when its status stayed
  // non-zero.
  bool exchange(Pending& p);
  bool sendDatagram(Pending& p);
  // After a failed attempt of entry `seq`: its reInit, and the answer
  // acted on.
  void failedAttempt(unsigned long long seq);
  // Takes the entry out of the list; false when a purge took it first.
  bool takePending(unsigned long long seq);
  void settle(OutboundTransAction* t, bool cancelIt);
  void backoff();
  // Sleeps `ms` (scaled) unless stop or another wake-up comes first.
  void pause(int ms);
  bool lockedBlocked(long long now);

  const int kind_;
  const SocketType type_;
  string path_;
  string service_;
  string host_;
  int port_ = 0;
  string identity_;
  EOTCmd* eot_ = nullptr;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Pending> pending_;          // under lock_
  unsigned long long next_seq_ = 0;      // under lock_
  bool stopping_ = false;                // under lock_
  bool thread_running_ = false;          // under lock_: a thread runs or was asked for
  bool blocked_ = false;                 // under lock_
  bool backing_off_ = false;             // under lock_
  bool retired_ = false;                 // under lock_: the thread (or the synchronous run) deletes the queue
  long long blocked_at_ = 0;             // under lock_
  int active_fd_ = -1;                   // under lock_
  bool synchronous_ = false;
  bool tls_ = false;
  string tls_cluster_;
  bool sync_running_ = false;            // under lock_
  int first_backoff_ms_ = 0;             // 0: the timings'
  int backoff_ms_ = 0;                   // the queue's thread only
  int outcome_ = 0;
  std::unique_ptr<vd::OutboundConnection> conn_;  // the queue's thread only

  std::mutex ref_lock_;
  int ref_count_ = 0;
};

// A datagram queue on a Unix-domain path.
class MachineDgramQueue : public MachineQueue {
 public:
  explicit MachineDgramQueue(const char* path) : MachineQueue(path, SOCK_TYPE_DGRAM) {}
};

#endif
