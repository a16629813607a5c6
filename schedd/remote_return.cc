/*
 * Takes in the answer that another cluster's queue daemon returns, acknowledges it, and passes it
 * to the command waiting on a host of this cluster. When the answer is the final one to a job
 * move, it also queues an order to the job's home queue daemon to remove the job there. That order
 * is a transaction of its own, whose reInit either gives up after a limit or, when a callback
 * waits for the outcome, keeps asking.
 */
#include "schedd/remote_return.h"

#include <utility>

#include "schedd/lm_daemon.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/config/cluster_hosts.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"

namespace {

// At file scope because do_command and removeMovedJob both log under this name.
const char kFn[] = "RemoteReturnInboundTransaction::do_command";

// Null stands for no element and for one of another type alike; the caller still owns the element
// and frees it. The range test relies on the order of the type constants, and the move record lies
// outside it: a new answer type must fall inside the range or be named here.
ReturnData* asReturnData(Element* e) {
  if (e == nullptr) return nullptr;
  int type = e->sub_type();
  bool answer = (type >= kTypeReturnData && type <= kTypeCkptReturnData) || type == kTypeMoveReturnData;
  return answer ? dynamic_cast<ReturnData*>(e) : nullptr;
}

// A queue daemon of this cluster: a machine of it whose stanza says
// schedd_host.
bool isClusterSchedd(const string& host) {
  // With no queue daemon configured the list is empty, the result false, and queueRemoveMovedJob
  // refuses the host.
  SimpleVector<string> schedds(0, 8);
  getClusterMachineNames(schedds, nullptr, nullptr, 1);
  for (int i = 0; i < schedds.size(); ++i) {
    if (vd::nameCompare(schedds[i].c_str(), host.c_str()) == 0) return true;
  }
  return false;
}

// The move's step: a final answer built by the target cluster to a move
// (143), carrying the job and its home queue daemon.
void removeMovedJob(ReturnData& record) {
  // Answers to other commands, and those without the 0x1 flag, leave silently as the ordinary
  // case. What passes claims to concern a move, so a wrong record type or a merely informational
  // one is logged below.
  if (record.cmd() != vd::kCmdMoveJob || (record.flags() & 0x1) == 0) return;
  auto* move = dynamic_cast<MoveReturnData*>(&record);
  if (move == nullptr || (record.flags() & vd::kReturnInformation) != 0) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: an answer to a move that is no final move record; no job is removed.\n", kFn);
    return;
  }
  // The answer's rc and nonce travel on as the order's result and token; the home daemon gets the
  // removal order for failed moves too, and the result tells it which it was.
  vd_schedd::queueRemoveMovedJob(move->jobHost(), move->jobId(), record.rc(), record.nonce());
}

}  // namespace

void RemoteReturnInboundTransaction::do_command() {
  dprintfx(D_MUSTER | D_SCHEDD, "(MUSTER) %s: Received RemoteReturnCmd.\n", kFn);
  VdStream& s = *stream_;
  // A job query's answer may be a whole queue: past vd::MAX_RECORD from
  // another cluster's queue daemon.
  s.allowDaemonAnswer();
  s.decode();
  Element* e = nullptr;
  // e and record point to the same object on success. When an element of another type arrives, e
  // alone is set, which is why the branch below frees e.
  ReturnData* record = Element::route_decode(s, e) ? asReturnData(e) : nullptr;
  if (record == nullptr) {
    if (e != nullptr) vd::freeElement(e);
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot returnData object.\n", kFn);
    status_ = vd::sendAck(s, 0);
    if (!status_) dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack = %d.\n", kFn, 0);
    return;
  }
  // Held until the end of the method: the listener send and the move step both use the record.
  record->get_ref(kFn);
  dprintfx(D_MUSTER,
           "(MUSTER) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d flags = "
           "%d timestamp = %d\nmessages = %s\n",
           record->rc(), record->destHostName().c_str(), record->socketPort(), record->returnType(), record->cmd(),
           record->flags(), record->timestamp(), record->messages().c_str());
  // Acknowledges that the record was read, before any check on it. The sender gets 1 even when the
  // answer is then refused or its host turns out to be unknown.
  status_ = vd::sendAck(s, 1);
  if (!status_) dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack %d.\n", kFn, 1);

  // Security: an answer is relayed only from the cluster it names, and only
  // to a host of this cluster, where the command waits; a forged record
  // never makes this daemon connect elsewhere.
  const vd::PeerIdentity* from = peer();
  const string& dest = record->destHostName();
  // A record that names cluster east but arrives from a peer known as west is logged and dropped,
  // and no job is removed on its word. A peer without an identity is treated the same way.
  if (from == nullptr || record->clusterName() != from->remote_cluster) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: the answer names cluster %s but comes from %s; it is not relayed.\n", kFn,
             record->clusterName().c_str(), from ? from->describe().c_str() : "an unknown sender");
  } else {
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending return data to host %s.\n", kFn, dest.c_str());
    if (!vd::isClusterMachine(dest.c_str())) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", kFn, dest.c_str());
    } else {
      vd::sendReturnDataToListener(record);
    }
    // Runs even when the destination host was refused above: removing the moved job does not
    // depend on reaching the command, and queueRemoveMovedJob checks the home host itself.
    removeMovedJob(*record);
  }
  record->rel_ref(kFn);
}

// ---- RemoveMovedJob 144 ----

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& jobId, int result,
                                                                     const string& token,
                                                                     std::function<void()> onAnswered)
    : OutboundTransAction(vd::kCmdRemoveMovedJob, SOCK_TYPE_STREAM),
      job_id_(jobId),
      result_(result),
      token_(token),
      on_answered_(std::move(onAnswered)) {
  // Both ends of this order are queue daemons.
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestQueueDaemon;
}

// Job id, result and token go out in this order in one record, and the reader must take them in
// the same order. An acknowledgement of 1 is the one success; everything else sets status 0 and
// leads to reInit.
void RemoveMovedJobOutboundTransaction::do_command() {
  static const char* const kName = "RemoveMovedJobOutboundTransaction::do_command";
  const char* host = machine() ? machine()->name().c_str() : "";
  VdStream& s = *stream();
  s.encode();
  // xdr_int wants a pointer to a modifiable int, so it gets a copy and the member stays as it is
  // for a later attempt.
  int result = result_;
  // The chain stops at the first failure, so a status that is already 0 means nothing is written.
  bool sent = status() != 0 && s.route(job_id_) && xdr_int(s.xdrs(), &result) && s.route(token_) &&
              s.endofrecord(1);
  if (!sent) {
    dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", kName, host);
    setStatus(0);
    return;
  }
  int ack = -1;
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", kName, host);
    setStatus(0);
    return;
  }
  if (ack != 1) {
    setStatus(0);
    return;
  }
  // Reached after an acknowledgement of 1 alone. The test is needed because calling an empty
  // std::function throws.
  if (on_answered_) on_answered_();
}

// The callback decides the policy: with one, the order is repeated without limit; without one, it
// is dropped once the limit is passed.
int RemoveMovedJobOutboundTransaction::reInit(int) {
  ++attempts_;
  if (on_answered_) {
    // The sender keeps its copy until the home knows: a home that stays
    // away is asked again, however long it takes.
    if (attempts_ % limit_ == 0) {
      dprintfx(D_ALWAYS, "%s: The cancel order for job %s has not reached schedd on %s after %d attempts; it is sent "
               "again.\n", "RemoveMovedJobOutboundTransaction::reInit", job_id_.c_str(),
               machine() ? machine()->name().c_str() : "", attempts_);
    }
    return 1;
  }
  // The first try is not counted against the limit: if limit_ were 3, failures one to three would
  // return 1 and the fourth would return 0.
  if (attempts_ <= limit_) return 1;
  dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
           "RemoveMovedJobOutboundTransaction::reInit", job_id_.c_str(),
           machine() ? machine()->name().c_str() : "");
  return 0;
}

int vd_schedd::queueRemoveMovedJob(const string& host, const string& jobId, int result, const string& token,
                                   std::function<void()> onAnswered) {
  static const char* const kName = "vd_schedd::queueRemoveMovedJob";
  // Security: a removal goes to a queue daemon of this cluster only.
  auto* m = isClusterSchedd(host) ? dynamic_cast<VdMachine*>(Machine::get_machine(host.c_str())) : nullptr;
  // Null covers a host that is no queue daemon of this cluster as well as one without a machine
  // object. The callback is not run in that case; the 0 is the caller's sign.
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", kName, host.c_str());
    return 0;
  }
  auto* t = new RemoveMovedJobOutboundTransaction(jobId, result, token, std::move(onAnswered));
  // Keeps the transaction alive while it is offered to the queue; if no queue takes it, the
  // release below lets it go.
  t->get_ref(kName);
  int queued = 0;
  if (MachineQueue* q = m->queueSet().scheddQueue(m->name().c_str())) {
    queued = q->enQueue(t, m);
    // The queue was handed out with a reference, which is given back whether or not the
    // transaction was accepted.
    q->rel_ref();
  }
  if (!queued) dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot queue the removal of job %s for %s.\n", kName, jobId.c_str(), host.c_str());
  t->rel_ref(kName);
  return queued;
}
