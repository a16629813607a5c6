// The transaction bases. An inbound transaction is made by the command
// driver (common/command_driver.h) for one request that arrived on a
// connection; an outbound one is queued for a peer (the queues are
// MachineQueue's). Both are reference counted: the count changes under
// the transaction's own semaphore, the release that reaches 0 deletes the
// transaction, a release below 0 stops the program.
#ifndef VDAPI_FRAMEWORK_TRANS_ACTION_H
#define VDAPI_FRAMEWORK_TRANS_ACTION_H

#include "common/vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/net/socket_type.h"
#include "vdapi/sync/semaphore.h"

class Element;
class Machine;
class MachineQueue;
class UnixListenInfo;
class VdStream;

namespace vd {
struct PeerIdentity;
}

class TransAction {
 public:
  TransAction() = default;
  virtual ~TransAction();
  TransAction(const TransAction&) = delete;
  TransAction& operator=(const TransAction&) = delete;

  // Non-zero when the sub-element is to be written; 1 here.
  virtual int enableRoute(Element* child);
  // The peer's protocol version; the stream's, vd::kVersionUnknown without one.
  virtual int remoteVersion();
  // Takes the thread control (Thread::gainControl) and returns its result.
  virtual int set_thread_control();
  // The requested attribute numbers, null for all.
  virtual Vector<int>* specificationVector() { return nullptr; }
  // The reference count, changed under its own semaphore; the label is
  // not used. rel_ref deletes the transaction at 0 and stops the program
  // below 0. Both return the new count. Any thread.
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();
  virtual int routeFlag() = 0;
  // The transaction's own work.
  virtual void do_command() = 0;
  // Bracket do_command; reExecute holds the configuration read lock across
  // both. Defaults do nothing.
  virtual void log_trans_start() {}
  virtual void log_trans_end() {}

  // One pass: set_thread_control, the configuration read lock,
  // log_trans_start, do_command, log_trans_end, release of the read lock.
  // Returns 1: no pass is left.
  int reExecute();

  int status() const { return status_; }
  void setStatus(int s) { status_ = s; }
  VdStream* stream() const { return stream_; }
  Machine* machine() const { return machine_; }
  void* commandData() const { return data_; }
  void setCommandData(void* data) { data_ = data; }

 protected:
  Semaphore ref_lock_{1, 0};
  int ref_count_ = 0;
  int word1_ = 1;
  int word0_ = 0;
  int status_ = 1;  // non-zero: success
  VdStream* stream_ = nullptr;
  Machine* machine_ = nullptr;
  void* data_ = nullptr;
};

class InboundTransAction : public TransAction {
 public:
  // The driver's form: the request's stream and the sending machine (or
  // the validation-failure marker).
  InboundTransAction(VdStream& stream, Machine* machine);

  int enableRoute(Element* child) override;
  int remoteVersion() override;
  // The route word the sender put in the transaction header.
  int routeFlag() override;
  // Non-zero refuses the sender (the driver logs and skips the run); 0
  // accepts everyone.
  virtual int commandFilter() { return 0; }
  // The driver's call for a peer that failed validation: status 1, result 1.
  virtual int validateFailure();
  // 1 when the verified user of the connection is one of `administrators`
  // (exact comparison); 0 otherwise and for an empty or null list.
  // Security: the identity is the transport's, never a name in the request.
  virtual int admin_match(Vector<string>* administrators);

  // The verified peer of the request being served on this thread, null
  // outside the framework's connections.
  const vd::PeerIdentity* peer() const;
  // The Unix listener that accepted the request's connection
  // (vd::currentListener), null for any other.
  const UnixListenInfo* listener() const;
};

// Requests that only the configured central manager may send.
class InboundCmTransAction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Refuses every sender but the central manager's daemons.
  int commandFilter() override;
};

class OutboundTransAction : public TransAction {
 public:
  // What reInit answers unless a class has its own rule: 1 try again.
  static int _reinit_rc;

  OutboundTransAction(int command, SocketType type);

  int enableRoute(Element* child) override;
  int remoteVersion() override;
  // (high kind << 28) | ((low kind << 24) & 0x0F000000) | (command & 0xFFFFFF).
  int routeFlag() override;

  // One attempt on `s`: the stream becomes the transaction's, its route
  // word the transaction's, and do_command runs. Returns the status.
  virtual int executeCommand(VdStream* s);
  // The queue's notices: put on `q`, taken off. Record the queue only.
  virtual void enqueued(MachineQueue* q) { queue_ = q; }
  virtual void dequeued() { queue_ = nullptr; }
  // Hooks of the queue's later work; the base does nothing.
  virtual void requeue() {}
  virtual void start() {}
  // A purge of the transaction's owner (a step's own transactions): takes
  // it out of its queue, settled as a purge settles (cancel(), dequeued(),
  // the queue's release); nothing when it is not queued. The caller keeps
  // its own reference. An override calls this one.
  virtual void purge();
  // What a purge's loss means; the base does nothing.
  virtual void cancel() {}
  // After a failed attempt: 1 again, 0 give up, 2 requeued elsewhere.
  virtual int reInit(int attempt);

  int command() const { return command_; }
  SocketType socketType() const { return socket_type_; }
  int highKind() const { return high_kind_; }
  int lowKind() const { return low_kind_; }
  MachineQueue* queue() const { return queue_; }
  // The queue's bookkeeping: the machine the transaction was queued for,
  // and the stream of the attempt (null between attempts, so nothing
  // reads a closed connection's stream).
  void setMachine(Machine* m) { machine_ = m; }
  void setStream(VdStream* s) { stream_ = s; }

 protected:
  int command_;
  SocketType socket_type_;
  int high_kind_ = 0;
  int low_kind_ = 0;
  MachineQueue* queue_ = nullptr;
};

// The name of command `code` for log lines ("UNKNOWN" for a code without
// one).
const char* transaction_name(int code);

#endif
