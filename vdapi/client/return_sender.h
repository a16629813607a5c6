// The daemons' side of the return path: how a queue daemon hands a result
// to a command waiting in this or another cluster. Each answer is a
// ReturnData record carrying the waiting command's host, port and token
// (from its route record) and travels as RemoteReturnCmd (136): straight
// to the command's listener when the command waits in this cluster, else
// to the issuing cluster's queue daemon that relayed the command
// (LocalOutboundSchedd), which passes it on. The transactions go through
// the destination machine's queue (VdMachine::queueTransaction), which
// owns them from then on.
//
// Called on a transaction thread under the configuration read lock.
#ifndef VDAPI_CLIENT_RETURN_SENDER_H
#define VDAPI_CLIENT_RETURN_SENDER_H

#include "vdapi/base/vd_string.h"
#include "vdapi/model/return_data.h"

class Job;
class RemoteCmdParms;

namespace vd {

// The data kinds of an answer: information (more answers may follow; the
// waiting command keeps waiting), an error or result (final), or the
// final confirmation that a job another cluster took is in its queue.
enum ReturnDataKind : int { kReturnInfo = 0, kReturnError = 1, kReturnConfirmed = 2 };

// Addresses `record` to the command that `route` belongs to: its host,
// port and token.
void addressReturnData(ReturnData& record, RemoteCmdParms& route);

// Delivers `record` (filled and addressed by the caller, who holds a
// reference during the call) to the queue daemon `host` of cluster
// `cluster` as 136. 1 when queued; 0 when the host has no machine object
// or the queue refused (logged).
int sendReturnData(ReturnData* record, const string& cluster, const string& host);

// Delivers `record` to the waiting command's listener itself (its host
// and port). 1 when queued, 0 otherwise.
int sendReturnDataToListener(ReturnData* record);

// One answer with `code` (the command it is about), `status` (its outcome)
// and `text` to the command waiting at `route`'s origin: directly when
// that command runs in this cluster, else by way of its cluster's
// LocalOutboundSchedd. The caller keeps `route`. 1 when queued, 0 if not.
int sendCmdReturnData(RemoteCmdParms* route, ReturnCmdType type, int kind, int code, int status,
                      const string& text);

// An answer about `job` to the command that submitted or moved it, at the
// address the job's cluster record carries (the command's host, port and
// token): straight there when the command's cluster (cmdCluster) is this
// one, else as 136 through the queue daemon of that cluster that sent the
// job here (sendingSchedd; for an older record without it, the submitting
// cluster's first outbound queue daemon). `kind` as ReturnDataKind; `code` the command it is about (34
// submission, 143 move, 137 the transfer, -1 none); `status` its result. 1
// when queued; 0 when nobody waits or it could not be queued.
int sendSubmitReturnData(Job* job, ReturnCmdType side, int kind, int code, int status, const string& text);

// The target cluster's confirmation that it stored the moved `job` (code
// 143, final): a MoveReturnData naming the job and its home queue daemon
// `home`, flags 0x1, the move token (the record's cmdNonce) as its token,
// on the road of sendSubmitReturnData. The relaying queue daemon of the
// command's cluster then tells `home` (144 with 0). 1 when queued, 0 if not.
int sendMoveConfirmation(Job* job, const string& home, int status, const string& text);

}  // namespace vd

#endif
