// The inbound orders of the central manager (JobStart 3, JobFlags 4,
// JobPrio 5, JobRemove 6, JobNotRun 65, JobPreempt 95, JobResume 96) and a
// machine daemon's status report (JobStatus 63). The orders are accepted
// only from the configured central manager; each hands its stream to the
// daemon's operation, which reads and answers the rest.
#ifndef SCHEDD_CM_ORDER_TRANSACTIONS_H
#define SCHEDD_CM_ORDER_TRANSACTIONS_H

#include "schedd/lm_daemon.h"
#include "vdapi/framework/trans_action.h"


// One class per order: `Op` is the daemon's operation.
template <void (LmDaemon::*Op)(VdStream&)>
class CmOrderInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

using JobStartInboundTransaction = CmOrderInboundTransaction<&LmDaemon::jobStartCommand>;
using JobFlagsInboundTransaction = CmOrderInboundTransaction<&LmDaemon::jobFlagsCommand>;
using JobPrioInboundTransaction = CmOrderInboundTransaction<&LmDaemon::jobPrioCommand>;
using JobRemoveInboundTransaction = CmOrderInboundTransaction<&LmDaemon::jobRemoveCommand>;
using JobNotrunInboundTransaction = CmOrderInboundTransaction<&LmDaemon::jobNotrunCommand>;
using JobPreemptInboundTransaction = CmOrderInboundTransaction<&LmDaemon::jobPreemptCommand>;
using JobResumeInboundTransaction = CmOrderInboundTransaction<&LmDaemon::jobResumeCommand>;

// JobStatus 63 from a machine daemon. It gives the thread control up, so
// reports from many machines run side by side, serialised per step by the
// step lock.
class StatusUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int set_thread_control() override;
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

#endif
