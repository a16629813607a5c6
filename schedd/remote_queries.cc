/*
 * Passes a remote cluster's query on to a daemon of this cluster and sends the reply back along
 * the request's route. The shared skeleton sends the parameters, lets the query's own readAnswer
 * build a counted return record, then stamps that record with the result code and the collected
 * messages and returns it. A null from readAnswer means the try failed, and reInit then decides
 * between another send and giving up. The code and messages live in the transaction: the code
 * starts afresh with each try, while the messages add up over them.
 */
#include "schedd/remote_queries.h"

#include <rpc/xdr.h>

#include <vector>

#include "vdapi/auth/peer_identity.h"
#include "vdapi/client/class_settings.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/config/stanza_tree.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

const char kCentralManager[] = "central manager";
const char kSchedd[] = "Schedd";

// A new record of type T holding one reference.
template <class T>
T* heldRecord() {
  // The reference taken here belongs to the caller. It is dropped by rel_ref in do_command or
  // finalGiveUp once the record has gone back, or in readAnswer when the answer is abandoned, so a
  // new early return has to release it too.
  T* record = new T(0);
  record->get_ref(nullptr);
  return record;
}

// Reads a list answer (elements up to the ending integer) into `list`:
// every element must be a `T`. False when one did not read or was another
// kind (what was read stays in the list, whose holder frees it).
template <class T>
bool readList(VdStream& s, ContextList<T>& list, void (*each)(T&)) {
  // Zero from receiveListElement is the normal end, so an empty list succeeds. Two good elements
  // followed by one of another type give false with two in the list; the odd one is freed here
  // because no list ever took it.
  for (;;) {
    Element* e = nullptr;
    int got = vd::receiveListElement(s, e);
    if (got == 0) return true;
    T* object = got > 0 ? dynamic_cast<T*>(e) : nullptr;
    if (object == nullptr) {
      vd::freeElement(e);
      return false;
    }
    // Runs before the append, so an element is complete by the time the list holds it.
    if (each != nullptr) each(*object);
    list.append(object);
  }
}

// Stamps a decoded cluster with the central manager this daemon currently knows, whatever the
// answer carried.
void servedByThisCentralManager(VdCluster& cluster) {
  cluster.setServingCentralManager(vd::currentCentralManager());
}

}  // namespace

// ---- the skeleton ----

RemoteQueryRelayTransaction::RemoteQueryRelayTransaction(int command, CmdParms* parms, int writer, const char* peer,
                                                         const char* fn)
    : RemoteParmsOutboundTransaction(command, SOCK_TYPE_STREAM, parms, false),
      peer_(peer),
      fn_(fn),
      answer_word_(vd::routeWord(writer, vd::kDestQueryClient, command)) {
  // The writer of the answer is also the party the query goes to, so one argument settles both the
  // word for decoding the reply and the kind of daemon addressed.
  low_kind_ = writer == vd::kWriterQueueDaemon ? vd::kDestQueueDaemon : vd::kDestCentralManager;
}

// Dereferences without a check: the parameters handed to the constructor must carry a remote
// command part.
RemoteCmdParms& RemoteQueryRelayTransaction::route() const { return *parms_->remoteCmdParms(); }

// Besides logging, keeps the text for the requester. Nothing clears it between tries, so a query
// that fails twice and then succeeds returns a good record that still carries both failure
// messages.
void RemoteQueryRelayTransaction::note(const string& text) {
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn_, text.c_str());
  message_text_ += text;
}

// Only reports. The caller still has to set transaction_rc_ if it wants a code other than the
// default of finalGiveUp, and to return null for the retry that the text promises.
void RemoteQueryRelayTransaction::noteRouteFailed(const char* what) {
  string text;
  dprintfToBuf(text, 0x82, 56, 34, "%s3867-859 The %s route from the %s failed. Will retry.\n", prefix().c_str(), what,
               peer_);
  note(text);
}

void RemoteQueryRelayTransaction::do_command() {
  // Clears the code of an earlier try, so a -5 from a failed read does not mark a later good
  // answer as failed.
  transaction_rc_ = 0;
  header_ = makeQueryDebugHeader(&route());
  traceStart();
  VdStream& s = *stream();
  s.encode();
  Element* e = parms_;
  string text;
  if (!s.route(e)) {
    dprintfToBuf(text, 0x82, 56, 28, "%s3867-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                 prefix().c_str(), peer_);
    note(text);
    setStatus(0);
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfToBuf(text, 0x82, 56, 29, "%s3867-854 An error occurred sending endofrecord. Will Retry.\n",
                 prefix().c_str());
    note(text);
    setStatus(0);
    return;
  }
  s.decode();
  // The word and the larger allowance must be set before readAnswer takes the first item from the
  // stream.
  s.setRouteWord(answer_word_);
  // The answering party is a daemon of this cluster; a large cluster's
  // answer may pass an ordinary record.
  s.allowDaemonAnswer();
  ReturnData* record = readAnswer(s);
  if (record == nullptr) {
    setStatus(0);
    return;
  }
  // The record is already complete here, so it goes back even if skipping the rest fails. The
  // status is then 0, but answered_ keeps reInit from sending the query again.
  bool skipped = s.skiprecord();
  giveBack(*record);
  record->rel_ref(nullptr);
  // The record went back: sent again, the command would get a second one.
  answered_ = true;
  setStatus(skipped ? 1 : 0);
}

// Appends to the record's messages rather than replacing them, so text already in the record is
// kept.
void RemoteQueryRelayTransaction::giveBack(ReturnData& record) {
  record.setRc(transaction_rc_);
  record.messages() += message_text_;
  vd_schedd::returnRecord(record, route());
}

// Sends a bare message without a typed record; `final` chooses between an error, which ends the
// request, and mere information.
void RemoteQueryRelayTransaction::answer(int status, bool final) {
  vd::sendCmdReturnData(&route(), 0, final ? vd::kReturnError : vd::kReturnInfo, vd::kCmdRemoteCmd, status,
                        message_text_);
}

// Returns 1 to have the query sent again and 0 to stop. The answered_ test comes first so that a
// query already answered neither uses up a retry nor reaches giveUp, which would send a second
// reply.
int RemoteQueryRelayTransaction::reInit(int) {
  if (answered_) {
    dprintfx(D_MUSTER, "(MUSTER) %s: the answer went back; the query is not sent again.\n", fn_);
    return 0;
  }
  if (retry_.again()) return 1;
  giveUp();
  return 0;
}

void RemoteQueryRelayTransaction::giveUp() {
  // The header is normally built by do_command; it is still empty if no try got that far.
  if (header_.length() == 0) header_ = makeQueryDebugHeader(&route());
  string text;
  dprintfToBuf(text, 0x82, 56, 33,
               "%s3867-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
               prefix().c_str(), peer_, retry_.made());
  note(text);
  finalGiveUp();
}

void RemoteQueryRelayTransaction::finalGiveUp() {
  // Keeps the code of the last try when there is one. If reading failed with -5, the requester
  // sees -5; if sending the parameters failed, the code is still 0 and becomes -9.
  if (transaction_rc_ == 0) transaction_rc_ = -9;
  ReturnData* record = emptyRecord();
  giveBack(*record);
  record->rel_ref(nullptr);
}

// ---- the multicluster description ----

QueryMClusterCmdOutboundTransaction::QueryMClusterCmdOutboundTransaction(CmdParms* parms)
    : RemoteQueryRelayTransaction(vd::kCmdQueryMCluster, parms, vd::kWriterQueueDaemon, kSchedd,
                                  "virtual void QueryMClusterCmdOutboundTransaction::do_command()") {}

void QueryMClusterCmdOutboundTransaction::traceStart() {
  dprintfx(D_MUSTER, "(MUSTER)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to Schedd.\n");
}

ReturnData* QueryMClusterCmdOutboundTransaction::emptyRecord() { return heldRecord<QMclusterReturnData>(); }

ReturnData* QueryMClusterCmdOutboundTransaction::readAnswer(VdStream& s) {
  string text;
  int count = -1;
  // The count travels in a record of its own, which must be skipped before the descriptions can be
  // read. A failure here leaves the code at 0, so giving up after it reports -9.
  if (!xdr_int(s.xdrs(), &count) || !s.skiprecord()) {
    dprintfToBuf(text, 0x82, 56, 30,
                 "%s3867-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
                 prefix().c_str());
    note(text);
    return nullptr;
  }
  auto* record = heldRecord<QMclusterReturnData>();
  // Returning the empty record instead of null makes do_command treat the refusal as an answer, so
  // it is sent back with -5 and not retried.
  if (count < 0) {
    // A refusal, not a cut answer: it goes back as it is.
    transaction_rc_ = -5;
    dprintfToBuf(text, 0x82, 56, 31,
                 "%s3867-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n",
                 prefix().c_str());
    note(text);
    return record;
  }
  std::vector<Element*> read;
  if (VdQueryMClusters::receiveDescriptions(s, count, read) != vd::kQueryOk) {
    noteRouteFailed("VdMCluster");
    record->rel_ref(nullptr);
    return nullptr;
  }
  // The cast is unchecked and relies on receiveDescriptions delivering only multicluster
  // descriptions.
  for (Element* e : read) record->clusters().append(static_cast<VdMCluster*>(e));
  return record;
}

// ---- clusters and machines ----

QueryClustersCmdOutboundTransaction::QueryClustersCmdOutboundTransaction(CmdParms* parms)
    : RemoteQueryRelayTransaction(vd::kCmdQueryCluster, parms, vd::kWriterCentralManager, kCentralManager,
                                  "virtual void QueryClustersCmdOutboundTransaction::do_command()") {}

ReturnData* QueryClustersCmdOutboundTransaction::emptyRecord() { return heldRecord<QclusterReturnData>(); }

ReturnData* QueryClustersCmdOutboundTransaction::readAnswer(VdStream& s) {
  auto* record = heldRecord<QclusterReturnData>();
  if (!readList<VdCluster>(s, record->clusters(), servedByThisCentralManager)) {
    // Lasts only until the next try resets it, so it reaches the requester just when this was the
    // last one.
    transaction_rc_ = -5;
    noteRouteFailed("Cluster");
    record->rel_ref(nullptr);
    return nullptr;
  }
  return record;
}

QueryMachinesCmdOutboundTransaction::QueryMachinesCmdOutboundTransaction(CmdParms* parms)
    : RemoteQueryRelayTransaction(vd::kCmdQueryMachines, parms, vd::kWriterCentralManager, kCentralManager,
                                  "virtual void QueryMachinesCmdOutboundTransaction::do_command()") {}

void QueryMachinesCmdOutboundTransaction::traceStart() {
  dprintfx(D_MUSTER, "(MUSTER)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request to CM.\n");
}

ReturnData* QueryMachinesCmdOutboundTransaction::emptyRecord() { return heldRecord<QmachineReturnData>(); }

ReturnData* QueryMachinesCmdOutboundTransaction::readAnswer(VdStream& s) {
  // The decoder makes each machine afresh: none of this daemon's machines
  // is touched, and the list holds them by reference.
  auto* record = heldRecord<QmachineReturnData>();
  // No per-element step is passed: machines go into the list as decoded.
  if (!readList<VdMachine>(s, record->machines(), nullptr)) {
    transaction_rc_ = -5;
    noteRouteFailed("Machine");
    record->rel_ref(nullptr);
    return nullptr;
  }
  return record;
}

// ---- classes ----

QueryClassesCmdOutboundTransaction::QueryClassesCmdOutboundTransaction(CmdParms* parms)
    : RemoteQueryRelayTransaction(vd::kCmdQueryClasses, parms, vd::kWriterCentralManager, kCentralManager,
                                  "virtual void QueryClassesCmdOutboundTransaction::do_command()") {}

void QueryClassesCmdOutboundTransaction::traceStart() {
  dprintfx(D_MUSTER, "(MUSTER)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to CM.\n");
}

ReturnData* QueryClassesCmdOutboundTransaction::emptyRecord() { return heldRecord<QclassReturnData>(); }

ReturnData* QueryClassesCmdOutboundTransaction::readAnswer(VdStream& s) {
  Vector<string> names(0, 5);
  Vector<int> maxSlots(0, 5);
  Vector<int> freeSlots(0, 5);
  Vector<int> constraints(0, 5);
  // The tests run in the order the vectors arrive and stop at the first failure. If maxSlots does
  // not read, `failed` is "maximumSlots" and the two later vectors are not attempted.
  const char* failed = !s.route(names)         ? "classNames"
                       : !s.route(maxSlots)    ? "maximumSlots"
                       : !s.route(freeSlots)   ? "freeSlots"
                       : !s.route(constraints) ? "classConstraints"
                                               : nullptr;
  if (failed != nullptr) {
    transaction_rc_ = -5;
    noteRouteFailed(failed);
    return nullptr;
  }
  // This cluster's class stanzas, walked under the tree's own lock; the
  // classes are made after it is released.
  SimpleVector<string> stanzas(0, 5);
  StanzaTree* tree = VdConfig::select_tree(vd::kClassStanza);
  if (tree != nullptr) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for class bt_ptr in %s\n", fn_);
    tree->lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for class bt_ptr in %s\n", fn_);
    for (void* e = tree->path().locate_first(tree->pathVector()); e != nullptr;
         e = tree->path().locate_next(tree->pathVector())) {
      const string& name = static_cast<VdConfig*>(e)->name();
      // "default" only supplies the other stanzas' values.
      if (name != "default") stanzas.insert(name);
    }
    // Every path out of the walk must come through here, so the loop must not return early.
    tree->lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for class bt_ptr in %s\n", fn_);
  } else {
    string text;
    dprintfToBuf(text, 0x82, 56, 32, "%s3867-857 The remote Schedd failed to find the configuration in cluster %s.\n",
                 prefix().c_str(), route().remoteClusterName().c_str());
    note(text);
    // Information: the class record that follows is the final answer.
    answer(-9, false);
  }
  auto* record = heldRecord<QclassReturnData>();
  // Names and slot figures come from the central manager's answer, while the texts and classes
  // below come from this cluster's own configuration; nothing here matches the two sets up.
  if (names.size() > 0) names.assign(&record->names());
  if (maxSlots.size() > 0) maxSlots.assign(&record->maxSlots());
  if (freeSlots.size() > 0) freeSlots.assign(&record->freeSlots());
  if (constraints.size() > 0) constraints.assign(&record->constraints());
  // Each stanza adds one text and one class, so entry i of both lists names the same class. With
  // no stanza tree the loop does nothing and the record goes back without classes.
  for (int i = 0; i < stanzas.size(); ++i) {
    record->texts().insert(stanzas[i]);
    auto* c = new VdClass();
    c->name() = stanzas[i];
    vd::applyClassSettings(*c);
    record->classes().append(c);
  }
  return record;
}

// Replaces the base's empty record with a plain error message: -5 after a failed read stays -5,
// and 0 becomes -9.
void QueryClassesCmdOutboundTransaction::finalGiveUp() {
  // A give-up after a writing failure still reads as one.
  answer(transaction_rc_ < 0 ? transaction_rc_ : -9, true);
}

// ---- Sky Loom ----

QuerySkCmdOutboundTransaction::QuerySkCmdOutboundTransaction(CmdParms* parms)
    : RemoteQueryRelayTransaction(vd::kCmdQuerySkyloom, parms, vd::kWriterCentralManager, kCentralManager,
                                  "virtual void QuerySkCmdOutboundTransaction::do_command()") {}

void QuerySkCmdOutboundTransaction::traceStart() {
  dprintfx(D_MUSTER, "(MUSTER)%s: Sending query Sky Loom request to CM.\n", makeQueryDebugHeader(&route()).c_str());
}

ReturnData* QuerySkCmdOutboundTransaction::emptyRecord() { return heldRecord<QskReturnData>(); }

ReturnData* QuerySkCmdOutboundTransaction::readAnswer(VdStream& s) {
  int count = 0;
  // No record exists yet at this point, so there is nothing to release on failure.
  if (!xdr_int(s.xdrs(), &count) || !s.skiprecord()) {
    transaction_rc_ = -5;
    noteRouteFailed("SKL machine count");
    return nullptr;
  }
  auto* record = heldRecord<QskReturnData>();
  // The central manager sends an empty machine when none is described;
  // only a described one goes back, as a local query shows it.
  auto* machine = new SkMachine();
  // Read even when the count is 0, since a machine is on the stream in either case and has to be
  // consumed.
  if (!machine->routeFastPath(s)) {
    vd::freeElement(machine);
    transaction_rc_ = -5;
    noteRouteFailed("SKL");
    record->rel_ref(nullptr);
    return nullptr;
  }
  // Once appended, the machine belongs with the record; otherwise it must be freed here, and the
  // record goes back with an empty list and no error.
  if (count > 0) {
    record->machines().append(machine);
  } else {
    vd::freeElement(machine);
  }
  return record;
}
