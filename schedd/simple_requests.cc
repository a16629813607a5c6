/*
 * Carries out the queue daemon's simple inbound requests, handing the daemon-wide work to
 * LmDaemon::theLmDaemon, which is tested for null before use. Where a do_command here decodes
 * arguments from stream_, a failed read sets status_ to 0 and ends the request before anything is
 * changed. Drain, Flush, Resume and CM_Notify hold the configuration lock for write:
 * log_trans_start swaps it up and log_trans_end swaps it back to read. SendAllJobs and
 * EnableNegotiatorQueue work as a pair, the first blocking the negotiator queue and the second
 * letting it flow again.
 */
#include "schedd/simple_requests.h"

#include "schedd/reservation_transactions.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/sync/thread.h"

namespace {

// The one integer element of a switch or an info request; false when the
// request holds none (logged by the caller).
bool readIntegerElement(VdStream& s, int* value) {
  Element* e = nullptr;
  s.decode();
  // The chain stops at the first failure, so the type is tested only on a decoded element and
  // to_int runs only on an integer one. The element is freed on success and failure alike, since
  // the caller gets just the number.
  bool ok = Element::route_decode(s, e) && e != nullptr && e->sub_type() == kTypeInteger && e->to_int(*value);
  vd::freeElement(e);
  return ok;
}

}  // namespace

// ---- drain, flush, resume ----

void DrainInboundTransaction::log_trans_start() {
  InboundTransAction::log_trans_start();
  if (LmDaemon::theLmDaemon) vd::swapConfigToWrite("virtual void DrainInboundTransaction::log_trans_start()");
}

void DrainInboundTransaction::log_trans_end() {
  // Mirrors the start: the lock goes back to read before the base class ends the transaction.
  if (LmDaemon::theLmDaemon) vd::swapConfigToRead("virtual void DrainInboundTransaction::log_trans_end()");
  InboundTransAction::log_trans_end();
}

void DrainInboundTransaction::do_command() {
  if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->drainCommand();
}

void FlushInboundTransaction::log_trans_start() {
  InboundTransAction::log_trans_start();
  if (LmDaemon::theLmDaemon) vd::swapConfigToWrite("virtual void FlushInboundTransaction::log_trans_start()");
}

void FlushInboundTransaction::log_trans_end() {
  if (LmDaemon::theLmDaemon) vd::swapConfigToRead("virtual void FlushInboundTransaction::log_trans_end()");
  InboundTransAction::log_trans_end();
}

void FlushInboundTransaction::do_command() {
  if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->flushCommand();
}

void ResumeInboundTransaction::log_trans_start() {
  InboundTransAction::log_trans_start();
  if (LmDaemon::theLmDaemon) vd::swapConfigToWrite("virtual void ResumeInboundTransaction::log_trans_start()");
}

void ResumeInboundTransaction::log_trans_end() {
  if (LmDaemon::theLmDaemon) vd::swapConfigToRead("virtual void ResumeInboundTransaction::log_trans_end()");
  InboundTransAction::log_trans_end();
}

void ResumeInboundTransaction::do_command() {
  if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resumeCommand();
}

// ---- SendAllJobs, SendAllReservations, EnableNegotiatorQueue ----

void SendAllJobsInboundTransaction::log_trans_start() {
  // The very queue queueNegotiator fills is held until 118 (or the
  // library's block limit), so no report overtakes the jobs sent here.
  if (LmDaemon::theLmDaemon) {
    // The null argument says that the machine behind the queue is not wanted here. negotiatorQueue
    // hands over a reference with the queue, so rel_ref must follow; the block itself outlasts
    // this request.
    if (MachineQueue* q = LmDaemon::theLmDaemon->negotiatorQueue(nullptr)) {
      q->blockQueue();
      q->rel_ref();
    }
  }
  InboundTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "SEND_ALL_JOBS: Starting.\n");
  // Without a daemon n is 0 and the end of the list is still written, so the reader gets an empty
  // list. Only a negative n skips it.
  int n = LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->sendAllJobs(*stream_) : 0;
  if (n < 0) {
    // The central manager stopped reading: nothing more is written.
    status_ = 0;
    dprintfx(D_ALWAYS, "SEND_ALL_JOBS: The central manager stopped reading; the list was cut short.\n");
    return;
  }
  // Two XDR ints 29, which the central manager reads as the integer
  // element that ends the list: not the ending integer 9.
  stream_->encode();
  // xdr_int works in the stream's current direction, so encode() has to come first: while
  // decoding, these calls would overwrite tag instead of sending it.
  int tag = kTypeInteger;
  xdr_int(stream_->xdrs(), &tag);
  xdr_int(stream_->xdrs(), &tag);
  stream_->endofrecord(1);
  dprintfx(D_SCHEDD, "SEND_ALL_JOBS: Completed, sent %d jobs.\n", n);
}

void SendAllReservationsInboundTransaction::do_command() {
  dprintfx(D_SCHEDD | D_RESERVATION, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
  // The acknowledgement is all that goes out on this stream. The reservations travel in a
  // transaction of their own, which is not started when the acknowledgement fails.
  status_ = vd::sendAck(*stream_, 1) ? 1 : 0;
  if (!status_) {
    dprintfx(D_ALWAYS, "RES: SEND_ALL_RESERVATIONS: Error sending acknowledgement to CM.\n");
    return;
  }
  if (LmDaemon* d = LmDaemon::theLmDaemon) {
    static const char* const kFn = "virtual void SendAllReservationsInboundTransaction::do_command()";
    ReservationSyncOutboundTransaction* t = new ReservationSyncOutboundTransaction();
    // This function's own reference keeps t alive across sendToNegotiator, whatever happens to it
    // in there. After rel_ref the pointer must not be used.
    t->get_ref(kFn);
    d->sendToNegotiator(t);
    t->rel_ref(kFn);
  }
}

void EnableNegotiatorQueueInboundTransaction::do_command() {
  status_ = vd::sendAck(*stream_, 1) ? 1 : 0;
  // A failure is logged without returning: leaving here would keep the queue blocked until the
  // library's limit ran out.
  if (status_ < 1) {
    dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n",
             "virtual void EnableNegotiatorQueueInboundTransaction::do_command()",
             machine_ ? machine_->name().c_str() : "");
  }
  if (!LmDaemon::theLmDaemon) return;
  VdMachine* cm = nullptr;
  // Unlike the blocking side, unBlockQueue needs the machine as well, so negotiatorQueue fills in
  // cm along with the queue.
  if (MachineQueue* q = LmDaemon::theLmDaemon->negotiatorQueue(&cm)) {
    q->unBlockQueue(cm);
    q->rel_ref();
  }
}

// ---- ClearJobQueueKey ----

void ClearJobQueueKeyInboundTransaction::do_command() {
  static const char* const kFn = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
  int key = 0;
  stream_->decode();
  // A failed read returns below, so the initial 0 is never passed on as if it were a received key.
  status_ = xdr_int(stream_->xdrs(), &key) ? 1 : 0;
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", kFn);
    return;
  }
  dprintfx(D_MUSTER, "%s: Clearing jobqueue_key %d.\n", kFn, key);
  // No answer is written; a failure is logged by the daemon.
  if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->clearJobQueueKey(key);
}

// ---- CM_Notify ----

void CMnotifyInboundTransaction::log_trans_start() {
  // The swap comes before the base class's start, the reverse of Drain, Flush and Resume, so that
  // start already runs under the write lock.
  if (LmDaemon::theLmDaemon) vd::swapConfigToWrite("virtual void CMnotifyInboundTransaction::log_trans_start()");
  InboundTransAction::log_trans_start();
}

void CMnotifyInboundTransaction::log_trans_end() {
  if (LmDaemon::theLmDaemon) vd::swapConfigToRead("virtual void CMnotifyInboundTransaction::log_trans_end()");
  InboundTransAction::log_trans_end();
}

void CMnotifyInboundTransaction::do_command() {
  stream_->decode();
  status_ = stream_->route(name_) ? 1 : 0;
  if (!status_) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
    return;
  }
  dprintfx(D_SCHEDD, "CM_NOTIFY: Received new central manager %s.\n", name_.c_str());
  if (!LmDaemon::theLmDaemon) return;
  // cmChange works on a copy, so name_ keeps the name as received.
  string copy = name_;
  LmDaemon::theLmDaemon->cmChange(copy);
  LmDaemon::theLmDaemon->updateCentralManager();
}

// ---- DaemonInfo ----

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction() { vd::freeElement(request_); }

void DaemonInfoInboundTransaction::do_command() {
  stream_->decode();
  // The element is kept in request_ and freed by the destructor, so the early returns below need
  // no clean-up.
  status_ = Element::route_decode(*stream_, request_) ? 1 : 0;
  int value = 0;
  if (!status_ || !request_ || request_->sub_type() != kTypeInteger || !request_->to_int(value)) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
    status_ = 0;
    return;
  }
  // Only this bit is tested and others may be set too: 0x81 passes, 0x7f does not. An unknown type
  // leaves status_ at 1, so it is logged but not marked as failed.
  if ((value & 0x80) == 0) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    return;
  }
  status_ = LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->performanceDataRequest(*stream_) : 0;
}

// ---- the multicluster description ----

void QueryMClusterCmdInboundTransaction::do_command() {
  // The request carries nothing the answer depends on.
  stream_->decode();
  stream_->skiprecord();
  LmDaemon::queryMClusterCommand(*stream_);
}

void LmDaemon::queryMClusterCommand(VdStream& stream) {
  // Holding the shared pointer to the end keeps this configuration alive while the raw pointers
  // taken from it are in use, even if another becomes current meanwhile.
  std::shared_ptr<vd::Configuration> config = vd::currentConfig();
  VdCluster* cluster = config ? config->cluster() : nullptr;
  VdMCluster* local = cluster != nullptr && cluster->multicluster() ? cluster->getMCluster() : nullptr;
  // Every other cluster of the description, as a description of its own
  // whose local flag is 0.
  std::vector<VdMCluster*> others;
  if (local != nullptr) {
    for (int i = 0; i < local->clusterCount(); ++i) {
      VdConfig* stanza = local->cluster(i);
      // The local cluster is recognised by its address and left out, because it is sent first from
      // its own description.
      if (stanza == nullptr || stanza == local->localCluster()) continue;
      others.push_back(new VdMCluster(stanza, {stanza}, cluster->intValue("SCHEDD_STREAM_PORT", 9605)));
    }
  }
  // The acknowledgement doubles as the number of descriptions that follow: with three clusters,
  // one of them local, n is 1 + 2 = 3. Without a multicluster it is 0 and nothing follows.
  int n = local != nullptr ? 1 + static_cast<int>(others.size()) : 0;
  stream.setRouteWord(vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueryClient, vd::kCmdQueryMCluster));
  if (!vd::sendAck(stream, n)) {
    dprintfx(D_ALWAYS, "RES: LmDaemon::queryMCLusterCommand: Error sending ack\n");
  } else if (n > 0) {
    Element* e = local;
    stream.route(e);
    for (VdMCluster* other : others) {
      other->setLocal(0);
      e = other;
      stream.route(e);
    }
  }
  // Reached on every path. With n at 0 the record holds the acknowledgement alone, and after a
  // failed one the temporary descriptions and the reference on local are still given back.
  stream.endofrecord(1);
  for (VdMCluster* other : others) vd::freeElement(other);
  if (local != nullptr) local->rel_ref(0);
}

// ---- the master's switches ----

// The machine's protocol record is changed under its own lock, which the
// thread must not wait for while it holds the run control.
int ScheddProtocolResetInbound::set_thread_control() { return Thread::loseControl(); }

void ScheddProtocolResetInbound::do_command() {
  InProtocolResetCommand::do_command();
  if (status_) dprintfx(D_FULLDEBUG, "ProtocolReset: %s speaks version %d now.\n", machine_.c_str(), version_);
}

void LogsControlInboundTransaction::do_command() {
  int on = 0;
  if (!readIntegerElement(*stream_, &on)) {
    dprintfx(D_ALWAYS, "LogsControl: the request holds no integer.\n");
    status_ = 0;
    return;
  }
  // Passes over the rest of the request before the answer is written to the same stream.
  stream_->skiprecord();
  if (Printer* p = Printer::defPrinter()) {
    // Printing is enabled before the message and disabled after it, so the line about the switch
    // is printed in both directions. Any value but 0 counts as on.
    if (on) p->enablePrint(1);
    dprintfx(D_ALWAYS, "Logging is switched %s by the master.\n", on ? "on" : "off");
    if (!on) p->enablePrint(0);
  }
  status_ = vd::sendAck(*stream_, 1) ? 1 : 0;
}

void SavelogControlInboundTransaction::do_command() {
  int on = 0;
  if (!readIntegerElement(*stream_, &on)) {
    dprintfx(D_ALWAYS, "SavelogControl: the request holds no integer.\n");
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  dprintfx(D_ALWAYS, "Saving of logs is switched %s by the master.\n", on ? "on" : "off");
  // The answer is 1 for on and off alike, though nothing but the log line comes of the request. A
  // request without an integer has already returned unanswered.
  status_ = vd::sendAck(*stream_, 1) ? 1 : 0;
}
