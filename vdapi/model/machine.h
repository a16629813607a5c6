// Machine: what a daemon knows of one peer host. There is one object per
// machine name for the life of the program, kept in a class-wide index
// under the "MachineSync" lock; the daemons find it by name when a peer
// connects or when they send to one. It carries the peer's two protocol
// versions (the one last known and the one the peer sent with its current
// message) under the machine's "protocol lock", and its transaction
// statistics.
//
// A Machine is the machine stanza of the configuration (a VdConfig of type
// 6) so that VdMachine, the record the machine daemons report, is both a
// Machine and a VdConfig. Machines are shared by reference count: the
// index holds one reference, which is never given back while the program
// runs, so a pointer from find_machine or get_machine stays valid without
// a reference of the caller's. A list that stores machines counts its own
// references through incr_ref/decr_ref.
//
// The transaction queues of a machine (queueTransaction, queueStreamMaster,
// deleteQueue, cancelTransactions, reInit of the queues) come with the
// daemon's outbound transaction layer and are not part of this class yet.
#ifndef VDAPI_MODEL_MACHINE_H
#define VDAPI_MODEL_MACHINE_H

#include "vdapi/config/vd_config.h"
#include "vdapi/model/transaction_counter.h"
#include "vdapi/sync/semaphore.h"

class BT_Path;

class Machine : public VdConfig {
 public:
  // A machine named `name` (stored as given; get_machine passes the
  // canonical name). Both versions start at 0, "not heard from".
  explicit Machine(const string& name);
  ~Machine() override;

  int sub_type() const override { return kTypeMachine; }
  const char* type_name() const override { return "Machine"; }

  // The protocol version last seen from this peer, and the version the
  // peer sent with its current message. Each takes the "protocol lock" for
  // read and traces the take and the release. Any thread.
  int getLastKnownVersion();
  int getSenderVersion();
  // Records a message's version: the sender version becomes `version`, and
  // so does the last known one. Under the protocol lock for write.
  void setVersion(int version);
  void setLastKnownVersion(int version);
  void setSenderVersion(int version);

  TransActionCounter& transactionCounter() { return counter_; }

  // Lists that keep machines count references: these forward to
  // get_ref(0) / rel_ref(0), unlike other contexts' which do nothing.
  void incr_ref() override { get_ref(nullptr); }
  void decr_ref() override { rel_ref(nullptr); }

  // The machine of `name`, or null when there is none; never creates.
  // The name matches as nameCompare says (canonical names without case, a
  // short name against a full one of the local domain). Takes "MachineSync"
  // for write. May block on the resolver before it takes the lock. Any
  // thread; the result is borrowed (see the header comment).
  static Machine* find_machine(const char* name);

  // The machine whose name is exactly `canonical` (as the machine records
  // carry it on the wire), or null; never asks the resolver, never
  // creates. Takes "MachineSync". Any thread; the result is borrowed.
  static Machine* find_indexed(const char* canonical);

  // The machine of `name`, created through _allocFcn when there is none
  // yet. Null only when the resolver does not know the name (or the name
  // is empty) or the factory gives nothing. The new machine carries the
  // canonical name. May block on the resolver before it takes the lock.
  // Any thread; the result is borrowed.
  static Machine* get_machine(const char* name);

  // As get_machine, except that a name the resolver does not know is not
  // refused: the machine named exactly `name` is found or made (through
  // _allocFcn) without the resolver. For the readers of stored records,
  // whose machines may be retired or renamed. Null only for an empty name
  // or when the factory gives nothing. Any thread; the result is borrowed.
  static Machine* get_recorded_machine(const char* name);

  // Adds every machine's transaction counter into *total, walking the
  // machines in name order under "MachineSync". Any thread.
  static void get_transaction_data(TransActionCounter* total);

  // The number of machines known. Any thread.
  static int machineCount();

  // Forgets every machine and drops the index's references. Only when no
  // other thread uses a machine (program end, tests).
  static void clearMachines();

  // Makes the machine for `name` (canonical); a daemon replaces it at
  // start-up with its own class (the queue daemon's ScheddMachine). The
  // decoders' factory for type 6 calls it with an empty name. Null fails
  // the creation.
  static Machine* (*_allocFcn)(const string& name);
  // The library's default: a VdMachine.
  static Machine* allocateVdMachine(const string& name);

  // The class-wide lock over the index, and the index's path (name order).
  static Semaphore* MachineSync;
  static BT_Path* machineNamePath;

 protected:
  // The machine with that canonical name in the index, or null.
  // REQUIRES: MachineSync held.
  static Machine* do_find_machine(const char* canonical);

 private:
  // The machine named exactly `name` in the index, made through _allocFcn
  // when there is none. Takes MachineSync.
  static Machine* indexOrMake(const string& name);

  Semaphore protocol_lock_{1, 0};
  int last_known_version_ = 0;  // under protocol_lock_
  int sender_version_ = 0;      // under protocol_lock_
  TransActionCounter counter_;
};

#endif
