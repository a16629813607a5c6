// The inbound orders of the central manager (JobStart 3, JobFlags 4,
// JobPrio 5, JobRemove 6, JobNotRun 65, JobPreempt 95, JobResume 96) and a
// machine daemon's status report (JobStatus 63). The orders are accepted
// only from the configured central manager; each hands its stream to the
// daemon's operation, which reads and answers the rest.
#ifndef SCHEDD_CM_ORDER_TRANSACTIONS_H
#define SCHEDD_CM_ORDER_TRANSACTIONS_H

#include "schedd/lm_daemon.h"
#include "schedd/schedd_commands.h"
#include "vdapi/framework/trans_action.h"


// One class per order: `Op` is the daemon's operation, `Code` its row of
// the command table, whose rule is the filter.
template <int Code, void (LmDaemon::*Op)(VdStream&)>
class CmOrderInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  int commandFilter() override { return scheddCommandFilter(Code, *this); }
  void do_command() override;
};

using JobStartInboundTransaction = CmOrderInboundTransaction<3, &LmDaemon::jobStartCommand>;
using JobFlagsInboundTransaction = CmOrderInboundTransaction<4, &LmDaemon::jobFlagsCommand>;
using JobPrioInboundTransaction = CmOrderInboundTransaction<5, &LmDaemon::jobPrioCommand>;
using JobRemoveInboundTransaction = CmOrderInboundTransaction<6, &LmDaemon::jobRemoveCommand>;
using JobNotrunInboundTransaction = CmOrderInboundTransaction<65, &LmDaemon::jobNotrunCommand>;
using JobPreemptInboundTransaction = CmOrderInboundTransaction<95, &LmDaemon::jobPreemptCommand>;
using JobResumeInboundTransaction = CmOrderInboundTransaction<96, &LmDaemon::jobResumeCommand>;

// JobStatus 63 from a machine daemon. It gives the thread control up, so
// reports from many machines run side by side, serialised per step by the
// step lock.
class StatusUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // A daemon of the cluster; the body then checks the machine is the step's.
  int commandFilter() override { return scheddCommandFilter(63, *this); }
  int set_thread_control() override;
  void do_command() override;
};

// MachineFailure 2 from the central manager: the statuses of the listed
// machines become Vacated (14) with a message naming them, are stored,
// and are applied once the answer reached the central manager; a failed
// store or answer puts them back.
class MachineFailureInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  int commandFilter() override { return scheddCommandFilter(2, *this); }
  void do_command() override;
};

// JobTerminate 133 from the central manager: a user's remove (type 0) or
// vacate (1; 2 with the user hold; 3 with bit 0x8) of one step.
class JobTerminateInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  int commandFilter() override { return scheddCommandFilter(133, *this); }
  void do_command() override;
};

// The drivers, for the command table.
int runJobStart(VdStream& s, Machine* m, void* d);
int runJobFlags(VdStream& s, Machine* m, void* d);
int runJobPrio(VdStream& s, Machine* m, void* d);
int runJobRemove(VdStream& s, Machine* m, void* d);
int runJobNotrun(VdStream& s, Machine* m, void* d);
int runJobPreempt(VdStream& s, Machine* m, void* d);
int runJobResume(VdStream& s, Machine* m, void* d);
int runStatusUpdate(VdStream& s, Machine* m, void* d);
int runMachineFailure(VdStream& s, Machine* m, void* d);
int runJobTerminate(VdStream& s, Machine* m, void* d);

#endif
