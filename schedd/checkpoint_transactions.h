// Checkpoints of a running step: the order of a user (CkptOrder 94), which
// the daemon checks, marks on the step and sends to the machine daemon of
// the step's first machine; the events the starter reports through its
// machine daemon (CkptUpdate 93: start, end, start failure), which the
// daemon applies to the step and passes on to the central manager and to
// whoever ordered the checkpoint; and the relay of an event back towards
// another cluster (RemoteCkptUpdate 146).
//
// Who may: a 93 is applied only when it comes from a machine of the step;
// a 146 is relayed only towards a configured cluster whose outbound queue
// daemons include the one the route names; an order acts for the proved
// user (or the user a relaying daemon of this cluster names), its
// requester is the connection's machine, and refusals go back as a
// start-failure record with the user's message.
#ifndef SCHEDD_CHECKPOINT_TRANSACTIONS_H
#define SCHEDD_CHECKPOINT_TRANSACTIONS_H

#include "schedd/schedd_commands.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/queue/ckpt_transactions.h"

class LmDaemon;
class ScheddStep;
class VdMachine;

// The event record as the queue daemon applies it.
class ScheddCkptUpdateData : public CkptUpdateData {
 public:
  // Applies the record to its step (under the step lock); `from` must be
  // one of the step's machines, else the record is dropped.
  void runProcessData(VdMachine* from);
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;

 private:
  // Sends this record to whoever ordered the checkpoint: through the
  // step's remote route when it has one, else to the API listener at the
  // requester host and port (nothing for a negative port).
  void tellRequester(Step* step, bool remote);
  void tellCentralManager();
};

class ScheddCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  int commandFilter() override { return scheddCommandFilter(93, *this); }
  void do_command() override;
};

class ScheddRemoteCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  int commandFilter() override { return scheddCommandFilter(146, *this); }
  void do_command() override;
  // Hands the record back to the command waiting in the origin cluster; 0.
  int sendCkptUpdateData(ScheddCkptUpdateData* record);
};

// The order as the queue daemon keeps it: with the machine it was sent to.
class ScheddCkptParms : public CkptParms {
 public:
  string& machineName() { return machine_name_; }
  // The worker thread's body: sends the order under the step lock.
  static void runCkptOrder(void* order);
  // Sends the order to the step's first machine (the caller holds the
  // step lock).
  void startCkpt(Step* step);
  // A start-failure record with `text` to the requester.
  void sendStartError(string& text);
  // The machine daemon could not be reached: the requester is told.
  void ckptOrderFailure() override;

 private:
  string machine_name_;
};

class ScheddCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
 public:
  using CkptOrderInboundTransaction::CkptOrderInboundTransaction;
  int commandFilter() override { return scheddCommandFilter(94, *this); }
  void do_command() override;
};

#endif
