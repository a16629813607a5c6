/*
 * Relays a command or job query from another cluster to the central manager or a queue daemon here
 * and sends the outcome to the command that waits. An attempt writes the record with writeParms,
 * reads an acknowledgement or a list of jobs, and ends in answer or giveBack, except for a
 * checkpoint order whose results are reported elsewhere. A failed step goes through failAttempt,
 * whose status 0 makes the queue call reInit; that asks for another attempt or calls the class's
 * giveUp. The attempts share transaction_rc_, retry_ and answered_, which stops a second sending
 * once a record went back.
 */
#include "schedd/remote_relays.h"

#include <errno.h>

#include "schedd/lm_daemon.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

// The text of a request handed to the central manager or a queue daemon.
string sentTo(bool toCentralManager, const string& cluster) {
  // Callers pass the route's remoteClusterName, not origClusterName: the text names the cluster
  // that carries the request out, not the one it came from.
  string text;
  if (toCentralManager) {
    dprintfToBuf(text, 0x82, 54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
                 cluster.c_str());
  } else {
    dprintfToBuf(text, 0x82, 54, 14, "The remote command has been sent to the Schedd in cluster %s.\n",
                 cluster.c_str());
  }
  return text;
}

// Shared by the give-ups of the user command and modify relays, which log the string and send the
// same string to the command.
string text849(const string& cluster) {
  string text;
  dprintfToBuf(text, 0x82, 56, 24,
               "%s3867-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
               "RemoteCmd: ", cluster.c_str());
  return text;
}

// The central manager's answer to a job control request, as the command
// reads it: 1 sent, 0 nothing to act on, -1 refused; anything else 0.
int verdictOf(int ack) { return ack == 1 || ack == 0 || ack == -1 ? ack : 0; }

}  // namespace

// ---- the skeleton ----

RemoteRelayTransaction::RemoteRelayTransaction(int command, CmdParms* parms, int limit, int dest, bool asCommand)
    : RemoteParmsOutboundTransaction(command, SOCK_TYPE_STREAM, parms, asCommand), retry_(limit) {
  // The peer's kind belongs to an inherited field, so it is assigned here in the body and not in
  // the initialiser list.
  low_kind_ = dest;
}

// The pointer is dereferenced unchecked: a relay must be made with a record that carries its
// route, since the attempts and the give-ups both read cluster and host names from it.
RemoteCmdParms& RemoteRelayTransaction::route() const { return *parms_->remoteCmdParms(); }

// Leaves the stream encoding, so a caller that reads more than an acknowledgement switches it to
// decoding itself. The two failures are told apart because the callers log them differently;
// neither sets the attempt's status, which stays the caller's task through failAttempt.
RemoteRelayTransaction::Written RemoteRelayTransaction::writeParms() {
  VdStream& s = *stream();
  s.encode();
  Element* e = parms_;
  if (!s.route(e)) return Written::kNotWritten;
  if (!s.endofrecord(1)) return Written::kNotEnded;
  return Written::kSent;
}

// Sends nothing to the command. The code stays in transaction_rc_ after the attempt, where the job
// query's giveUp picks it up; status 0 is what leads the queue to reInit.
void RemoteRelayTransaction::failAttempt(int rc) {
  transaction_rc_ = rc;
  setStatus(0);
}

// Unlike giveBack this does not set answered_, so reInit would not know that an answer went out.
// An attempt must therefore call it as its last step, with nothing after it that can fail.
void RemoteRelayTransaction::answer(int status, const string& text) {
  vd::sendCmdReturnData(&route(), 0, vd::kReturnError, vd::kCmdRemoteCmd, status, text);
}

// answered_ has to be set along with the status: a failed skip gives status 0, the queue then
// calls reInit, and the flag is what makes reInit return 0 there instead of asking for another
// attempt.
void RemoteRelayTransaction::giveBack(ReturnData& record, bool skipped) {
  vd_schedd::returnRecord(record, route());
  answered_ = true;
  setStatus(skipped ? 1 : 0);
}

int RemoteRelayTransaction::reInit(int) {
  if (answered_) {
    // Sent again, the request would be carried out twice.
    dprintfx(D_MUSTER, "(MUSTER) %s: the answer went back; the request is not sent again.\n",
             transaction_name(command()));
    return 0;
  }
  // With the limit of 3 that the relays here pass, the first three failures give 1 and the fourth
  // goes on to giveUp, so the peer is tried four times in all.
  if (retry_.again()) return 1;
  giveUp();
  return 0;
}

// An empty host selects the central manager's queue. Without a daemon object the result is 0,
// which queueRelay turns into an immediate give-up answer, so the command is not left waiting.
int vd_schedd::queueTo(OutboundTransAction* relay, const string& host) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (d == nullptr) return 0;
  return host.length() == 0 ? d->queueNegotiator(relay) : d->queueScheddTransaction(relay, host);
}

// ---- priority, cancel, hold ----

UserCmdOutboundTransaction::UserCmdOutboundTransaction(int command, CmdParms* parms)
    : RemoteRelayTransaction(command, parms, 3, vd::kDestCentralManager, true) {}

// Write, acknowledgement, answer: the acknowledgement is the whole reply, so no further record is
// read. All failures leave -1 and send nothing to the command; it hears from this relay after a
// received acknowledgement or from giveUp.
void UserCmdOutboundTransaction::do_command() {
  static const char* const kFn = "virtual void UserCmdOutboundTransaction::do_command()";
  transaction_rc_ = 0;
  switch (writeParms()) {
    case Written::kNotWritten:
      dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Cannot send parameters to CM.\n");
      return failAttempt(-1);
    case Written::kNotEnded:
      dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Error sending endofrecord.\n");
      return failAttempt(-1);
    case Written::kSent:
      break;
  }
  int ack = -1;
  if (!vd::receiveAck(*stream(), ack)) {
    dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n");
    return failAttempt(-1);
  }
  dprintfx(D_MUSTER, "(MUSTER) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
  RemoteCmdParms& r = route();
  dprintfx(D_MUSTER,
           "(MUSTER)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. OrigHostName = "
           "%s, SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
           r.origHostName().c_str(), r.socketPort(), r.origClusterName().c_str(), transaction_rc_);
  // The text is the same for each verdict, a refusal included; the command tells the outcomes
  // apart by the status that goes with it.
  string text = sentTo(true, r.remoteClusterName());
  dprintfx(D_MUSTER, "(MUSTER) %s: %s", kFn, text.c_str());
  // The central manager's verdict is what the command reports.
  answer(verdictOf(ack), text);
}

// Status -9 keeps a request that could not be delivered apart from -1, with which the central
// manager refuses one.
void UserCmdOutboundTransaction::giveUp() {
  static const char* const kFn = "virtual OutboundTransAction::_reinit_rc UserCmdOutboundTransaction::reInit(int)";
  dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
           retry_.made());
  string text = text849(route().remoteClusterName());
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, text.c_str());
  answer(-9, text);
}

// ---- modify ----

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(CmdParms* parms)
    : RemoteRelayTransaction(vd::kCmdJobModify, parms, 3, vd::kDestCentralManager, false) {}

// An acknowledgement of 0 ends the exchange; any other value announces two lists that must be read
// before a record can go back. transaction_rc_ thus ends as 0 for accepted, -2 for refused with
// both lists read, or -1 for a failed attempt.
void ModifyCmdOutboundTransaction::do_command() {
  dprintfx(D_MUSTER, "(MUSTER)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
  transaction_rc_ = 0;
  switch (writeParms()) {
    case Written::kNotWritten:
      dprintfx(D_ALWAYS, "(MUSTER)ModifyCmdOutbound: Cannot send parameters to CM.\n");
      return failAttempt(-1);
    case Written::kNotEnded:
      dprintfx(D_ALWAYS, "(MUSTER)ModifyCmdOutbound: Error sending endofrecord.\n");
      return failAttempt(-1);
    case Written::kSent:
      break;
  }
  VdStream& s = *stream();
  int ack = -1;
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n");
    return failAttempt(-1);
  }
  dprintfx(D_MUSTER, "(MUSTER) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack);
  Vector<int> codes(0, 5);
  Vector<string> texts(0, 5);
  if (ack != 0) {
    // The refusals follow in a record of their own: a code list, then a
    // text list.
    transaction_rc_ = -2;
    Element* e = nullptr;
    // A decode that succeeds but yields no element counts as a failure too, since the list is used
    // right after. failAttempt replaces the -2 set above with -1, and no half-read refusal reaches
    // the command.
    if (!Element::route_decode(s, e) || e == nullptr) return failAttempt(-1);
    e->to_vector(codes);
    vd::freeElement(e);
    // The first list was just freed; the second decode must start from a null pointer, as the
    // first did.
    e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return failAttempt(-1);
    e->to_vector(texts);
    vd::freeElement(e);
  }
  // A record that goes back ends the relay whatever the skip gives: sent
  // again, the modification would be asked for twice.
  bool skipped = ack == 0 || s.skiprecord();
  auto* record = new ModifyReturnData(0);
  // This reference keeps the record alive through giveBack, which leaves it to the caller; the
  // rel_ref at the end matches it.
  record->get_ref(__func__);
  record->setRc(transaction_rc_);
  const string& cluster = route().remoteClusterName();
  if (transaction_rc_ == 0) {
    dprintfx(D_MUSTER, "(MUSTER)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
  } else {
    dprintfx(D_MUSTER,
             "(MUSTER)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. transaction_rc = "
             "%d\n",
             transaction_rc_);
    // The central manager may refuse with empty lists; the record's own lists are then left as
    // they were constructed and rc -2 alone tells of the refusal.
    if (codes.size() > 0) codes.assign(&record->errorCodes());
    if (texts.size() > 0) texts.assign(&record->errorStrings());
  }
  // The central manager got the request in either case; its refusals are
  // in the lists.
  record->messages() += sentTo(true, cluster);
  giveBack(*record, skipped);
  record->rel_ref(__func__);
}

// The give-up is a plain answer with status -1, not a ModifyReturnData, so it carries no refusal
// lists.
void ModifyCmdOutboundTransaction::giveUp() {
  static const char* const kFn = "virtual OutboundTransAction::_reinit_rc ModifyCmdOutboundTransaction::reInit(int)";
  dprintfx(D_ALWAYS, "(MUSTER)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
           retry_.made());
  string text = text849(route().remoteClusterName());
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, text.c_str());
  answer(-1, text);
}

// ---- checkpoint ----

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CkptParms* parms)
    : RemoteRelayTransaction(vd::kCmdCkptOrder, parms, 3, vd::kDestQueueDaemon, true) {}

// The cast needs no check because the constructor accepts a CkptParms and nothing else; the base
// class keeps it as the general parameter type.
CkptParms& CkptCmdOutboundTransaction::order() const { return *static_cast<CkptParms*>(parms_); }

// Delivers the order and waits for the acknowledgement that it arrived. What follows depends on
// the order's wait flag: at 0 the command gets its answer from here, otherwise the attempt ends
// well without one.
void CkptCmdOutboundTransaction::do_command() {
  static const char* const kFn = "virtual void CkptCmdOutboundTransaction::do_command()";
  CkptParms& o = order();
  const char* id = o.stepId().c_str();
  dprintfx(D_MUSTER, "(MUSTER)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n", id,
           o.typeName());
  transaction_rc_ = 0;
  Written w = writeParms();
  if (w == Written::kNotWritten) {
    dprintfx(D_ALWAYS, "(MUSTER)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n", id,
             errno);
    return failAttempt(-1);
  }
  int ack = -1;
  // A record that was written but not ended is handled like a missing acknowledgement. The test
  // order matters: after a failed end the right-hand side is not evaluated, so the relay does not
  // wait for a reply to an incomplete record.
  if (w == Written::kNotEnded || !vd::receiveAck(*stream(), ack)) {
    dprintfx(D_ALWAYS, "(MUSTER)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n",
             id, errno);
    return failAttempt(-1);
  }
  dprintfx(D_MUSTER, "(MUSTER) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
  // The job's queue daemon reports the order's results itself.
  if (o.waitFlag() != 0) return;
  RemoteCmdParms& r = route();
  dprintfx(D_MUSTER,
           "(MUSTER)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. "
           "OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
           r.origHostName().c_str(), r.socketPort(), r.origClusterName().c_str(), transaction_rc_);
  string text = sentTo(false, r.remoteClusterName());
  dprintfx(D_MUSTER, "(MUSTER) %s: %s", kFn, text.c_str());
  answer(0, text);
}

// Adds a log line for each failed attempt, then leaves the decision to the base class, which calls
// this class's giveUp after the last one.
int CkptCmdOutboundTransaction::reInit(int attempt) {
  dprintfx(D_ALWAYS, "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n",
           order().stepId().c_str());
  return RemoteRelayTransaction::reInit(attempt);
}

void CkptCmdOutboundTransaction::giveUp() {
  static const char* const kFn = "virtual OutboundTransAction::_reinit_rc CkptCmdOutboundTransaction::reInit(int)";
  const char* id = order().stepId().c_str();
  dprintfx(D_ALWAYS,
           "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. Giving "
           "up.\n",
           id, retry_.made());
  // Set here as well because giveUp can run without any attempt, when the order could not be
  // queued, and transaction_rc_ would still be 0.
  transaction_rc_ = -1;
  // The node named is the one the order could not reach: the job's queue
  // daemon.
  string text;
  dprintfToBuf(text, 0x82, 6, 14,
               "%1$s: 3861-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be sent "
               "to the %3$s on node %4$s.\n",
               "CkptCmd", id, "Schedd", route().targetHostName().c_str());
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, text.c_str());
  answer(-9, text);
}

// ---- the job query ----

QueryRemoteJobOutboundTransaction::QueryRemoteJobOutboundTransaction(CmdParms* parms, bool toSchedd)
    : RemoteRelayTransaction(vd::kCmdQuery, parms, 3, toSchedd ? vd::kDestQueueDaemon : vd::kDestCentralManager,
                             false),
      answer_word_(vd::routeWord(toSchedd ? vd::kWriterQueueDaemon : vd::kWriterCentralManager, vd::kDestQueryClient,
                                 vd::kCmdQuery)) {}

// Collects the jobs into one record, which goes back only when the list was read to its end. The
// failures leave -5, which becomes the rc of the give-up record if no later attempt succeeds.
void QueryRemoteJobOutboundTransaction::do_command() {
  static const char* const kFn = "virtual void QueryRemoteJobOutboundTransaction::do_command()";
  transaction_rc_ = 0;
  dprintfx(D_MUSTER, "(MUSTER) %s: Sending remote query job request to CM or Schedd.\n", kFn);
  if (writeParms() != Written::kSent) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot send cmdparm to CM or Schedd.\n", kFn);
    return failAttempt(-5);
  }
  VdStream& s = *stream();
  // The stream was left encoding by writeParms. Direction, route word and raised limit must all be
  // set before the first element is read.
  s.decode();
  s.setRouteWord(answer_word_);
  // The answer may be a whole queue, past an ordinary record; the peer is
  // a daemon of this cluster.
  s.allowDaemonAnswer();
  auto* record = new QJobReturnData(0);
  record->get_ref(kFn);
  for (;;) {
    Element* e = nullptr;
    // 0 is the end of the list and a positive value an element; a negative value, or an element
    // that is not a Job, fails the attempt. An immediate 0 gives an empty but successful answer.
    int got = vd::receiveListElement(s, e);
    if (got == 0) break;
    Job* job = got > 0 ? dynamic_cast<Job*>(e) : nullptr;
    if (job == nullptr) {
      // Nothing partial goes back: the next attempt asks again.
      vd::freeElement(e);
      dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive data from CM or Schedd.\n", kFn);
      record->rel_ref(kFn);
      return failAttempt(-5);
    }
    record->jobs().append(job);
    dprintfx(D_MUSTER, "(MUSTER) %s: Received Job %s.\n", kFn, job->name().c_str());
  }
  // The list has ended by now, so the jobs are complete even when this skip fails; the result only
  // serves as the attempt's status.
  bool skipped = s.skiprecord();
  record->setRc(0);
  // The code comes from the route, as the command that first asked gave it, not from this relay's
  // own code.
  record->setCmd(route().queryOrigCmd());
  giveBack(*record, skipped);
  record->rel_ref(kFn);
}

// Answers with the record type a successful query uses, without jobs, so the give-up goes through
// giveBack and marks the request answered.
void QueryRemoteJobOutboundTransaction::giveUp() {
  static const char* const kFn = "virtual OutboundTransAction::_reinit_rc QueryRemoteJobOutboundTransaction::reInit(int)";
  auto* record = new QJobReturnData(0);
  record->get_ref(kFn);
  string text;
  dprintfToBuf(text, 0x82, 56, 33, "%s3867-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
               (makeQueryDebugHeader(&route()) + ": ").c_str(), "Schedd or CM", retry_.made());
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, text.c_str());
  record->messages() += text;
  // A give-up never reads as an empty queue.
  record->setRc(transaction_rc_ < 0 ? transaction_rc_ : -9);
  giveBack(*record, true);
  record->rel_ref(kFn);
}
