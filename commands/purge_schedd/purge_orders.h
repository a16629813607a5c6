// The purge's orders: StartdPurge 16 and RmStartdFiles 17 to a machine
// daemon (on the machine's "startd" queue), and JobStatus 8, the report of
// a removed step, to the central manager (on the negotiator queue).
//
//  - 16: string step id, int port; the answer is one int. 1: the machine
//    daemon purges the step and reports it with a 63 to that port. 0: it
//    does not know the step, which is forced at once. Any other value
//    read ends the order (the machine waits for the time-out). An answer
//    that cannot be read is a failed attempt; after three retries the
//    machine is given up on and forced, its purge left unconfirmed.
//  - 17: string step id; no answer. Three retries. The step's removal
//    counts its file orders down as each one ends, whatever its outcome.
//  - 8: string step id, int dispatch time 0; the answer is one int.
//    Retried until the central manager's answer has been read, and only
//    then counted as reported (once).
#ifndef COMMANDS_PURGE_SCHEDD_PURGE_ORDERS_H
#define COMMANDS_PURGE_SCHEDD_PURGE_ORDERS_H

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/retry_limit.h"

class PurgeSchedd;
class PurgeStep;
class VdMachine;

class PurgeJobOutboundTransaction : public OutboundTransAction {
 public:
  // `machine` is an index machine (it lives as long as the program).
  PurgeJobOutboundTransaction(PurgeSchedd& tool, const string& stepId, VdMachine* machine, int listenPort);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  PurgeSchedd& tool_;
  string step_id_;
  VdMachine* machine_to_;
  int listen_port_;
  vd::RetryLimit retry_{3};
};

class RmStartdFilesOutboundTransaction : public OutboundTransAction {
 public:
  // Holds a reference on `step` until it ends, when the step's removal
  // is told (PurgeSchedd::fileOrderEnded).
  RmStartdFilesOutboundTransaction(PurgeSchedd& tool, PurgeStep* step, VdMachine* machine);
  ~RmStartdFilesOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempt) override;

 private:
  PurgeSchedd& tool_;
  PurgeStep* step_;
  string step_id_;
  VdMachine* machine_to_;
  vd::RetryLimit retry_{3};
};

class JobStatusOutboundTransaction : public OutboundTransAction {
 public:
  // `counted`: the step is one of the purge's, whose reports the purge
  // waits for.
  JobStatusOutboundTransaction(PurgeSchedd& tool, const string& stepId, bool counted);
  void do_command() override;

 private:
  PurgeSchedd& tool_;
  string step_id_;
  bool counted_;
  bool reported_ = false;
};

#endif
