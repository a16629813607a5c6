#include "vdapi/client/return_sender.h"

#include <cstdlib>

#include "vdapi/client/cluster_list.h"
#include "vdapi/client/remote_return_transaction.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"

namespace vd {
namespace {

// Queues `record` for `host`: to the command's listener there ("API" at
// `port`), else on the host's multicluster queue (the queue daemon of
// another cluster: TLS when the clusters use SSL).
int queueTo(const string& host, int port, ReturnData* record, bool toListener) {
  auto* machine = dynamic_cast<VdMachine*>(Machine::get_machine(host.c_str()));
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", __func__, host.c_str());
    return 0;
  }
  auto* t = new RemoteReturnDataOutboundTransaction(record, machine, toListener);
  t->get_ref(__func__);
  int queued = 0;
  if (toListener) {
    queued = machine->queueTransaction("API", port, t, SOCK_TYPE_STREAM, 0);
  } else if (MachineQueue* q = machine->queueSet().multiclusterQueue(host.c_str())) {
    queued = q->enQueue(t, machine);
    q->rel_ref();
  }
  if (!queued) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot queue the return data for %s%s.\n", __func__, host.c_str(),
             toListener ? string::format(" port %d", port).c_str() : "");
  }
  t->rel_ref(__func__);  // the queue holds its own reference when it took it
  return queued ? 1 : 0;
}

}  // namespace

void addressReturnData(ReturnData& record, RemoteCmdParms& route) {
  record.destHostName() = route.origHostName();
  record.setSocketPort(route.socketPort());
  record.nonce() = route.returnNonce();
}

int sendReturnData(ReturnData* record, const string& cluster, const string& host) {
  (void)cluster;  // the host's multicluster queue knows its cluster's port
  return queueTo(host, 0, record, false);
}

int sendReturnDataToListener(ReturnData* record) {
  return queueTo(record->destHostName(), record->socketPort(), record, true);
}

int sendCmdReturnData(RemoteCmdParms* route, ReturnCmdType type, int kind, int code, int status,
                      const string& text) {
  if (route == nullptr) return 0;
  auto* record = new ReturnData(type);
  record->get_ref(__func__);
  addressReturnData(*record, *route);
  record->setRc(status);
  record->setCmd(code);
  record->messages() = text;
  record->clusterName() = localClusterName();
  if (kind == kReturnInfo) record->setFlags(record->flags() | kReturnInformation);
  int rc;
  string here = localClusterName();
  if (route->origClusterName().empty() || route->origClusterName() == here) {
    rc = sendReturnDataToListener(record);
  } else {
    rc = sendReturnData(record, route->origClusterName(), route->localOutboundSchedd());
  }
  record->rel_ref(__func__);
  return rc;
}

namespace {

bool somebodyWaits(Job* job) {
  ClusterInfo* info = job ? job->clusterInfo() : nullptr;
  if (info == nullptr || info->cmdPort() <= 0 || info->cmdHost().empty()) {
    dprintfx(D_FULLDEBUG, "(MUSTER) sendSubmitReturnData: nobody waits for the answers of this job.\n");
    return false;
  }
  return true;
}

// Fills `record` (the caller holds a reference) from the job's record and
// sends it on its road.
int sendAboutJob(Job* job, ReturnData* record, int kind, int code, int status, const string& text) {
  ClusterInfo* info = job->clusterInfo();
  record->destHostName() = info->cmdHost();
  record->setSocketPort(info->cmdPort());
  record->nonce() = info->cmdNonce();
  record->setRc(status);
  record->setCmd(code);
  record->messages() = text;
  record->clusterName() = localClusterName();
  if (kind == kReturnInfo) record->setFlags(record->flags() | kReturnInformation);
  int rc = 0;
  // The command waits in the cluster that asked: for a move, the cluster
  // the job was moved from, which need not be the one it was submitted in.
  string to = info->cmdCluster();
  if (to.empty()) to = info->submittingCluster();  // a record stored before the command's cluster was kept
  if (to.empty() || to == localClusterName()) {
    rc = sendReturnDataToListener(record);
  } else if (info->sendingSchedd().length() > 0) {
    // The queue daemon of the command's cluster that sent the job here
    // passes it on.
    rc = sendReturnData(record, to, info->sendingSchedd());
  } else if (to == info->submittingCluster() && info->outboundSchedds().size() > 0) {
    rc = sendReturnData(record, to, info->outboundSchedds()[0]);
  } else {
    dprintfx(D_ALWAYS, "(MUSTER) %s: no queue daemon of cluster %s to send the answer through.\n", __func__,
             to.c_str());
  }
  return rc;
}

}  // namespace

int sendSubmitReturnData(Job* job, ReturnCmdType side, int kind, int code, int status, const string& text) {
  if (!somebodyWaits(job)) return 0;
  auto* record = new ReturnData(side);
  record->get_ref(__func__);
  int rc = sendAboutJob(job, record, kind, code, status, text);
  record->rel_ref(__func__);
  return rc;
}

int sendMoveConfirmation(Job* job, const string& home, int status, const string& text) {
  if (!somebodyWaits(job)) return 0;
  auto* record = new MoveReturnData(0);
  record->get_ref(__func__);
  record->jobId() = job->id();
  record->jobHost() = home;
  record->setFlags(record->flags() | 0x1);
  int rc = sendAboutJob(job, record, kReturnConfirmed, kCmdMoveJob, status, text);
  record->rel_ref(__func__);
  return rc;
}

}  // namespace vd

int VdNetProcess::sendSubmitReturnData(Job* job, int side, int dataType, int code, int status, const string& text) {
  return vd::sendSubmitReturnData(job, side, dataType, code, status, text);
}

int VdNetProcess::sendCmdReturnData(RemoteCmdParms* route, int returnType, int dataType, int code, int status,
                                    const string& text) {
  return vd::sendCmdReturnData(route, returnType, dataType, code, status, text);
}

int VdNetProcess::sendReturnData(ReturnData* record, const string& cluster, const string& host) {
  return vd::sendReturnData(record, cluster, host);
}
