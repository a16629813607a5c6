#include "schedd/remote_mail.h"

#include "schedd/lm_daemon.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/framework/cluster_mail_route.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/net/vd_stream.h"

namespace {

const char kForwardFn[] = "ForwardMailInboundTransaction::do_command";

const char* const kFieldNames[5] = {"cluster", "user", "submitHost", "subject", "message"};

// Which handler reads: the forwarding one logs a field that fails at
// D_ALWAYS; the delivering one traces each failure and each value.
enum class Reader { kForward, kRemote };

// Reads the five fields in order, going on past a field that fails (the
// stream is then broken, and the later ones fail too). True when all five
// were read.
bool readMailRecord(VdStream& s, vd::ClusterMail& mail, Reader reader) {
  string* fields[5] = {&mail.cluster, &mail.user, &mail.submitHost, &mail.subject, &mail.message};
  s.decode();
  bool whole = true;
  for (int i = 0; i < 5; ++i) {
    bool read = s.route(*fields[i]) != 0;
    whole = whole && read;
    if (reader == Reader::kForward) {
      if (!read) dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", kForwardFn, kFieldNames[i]);
      continue;
    }
    if (!read) dprintfx(D_MUSTER, "(MUSTER) RemoteMailInboundTransaction: Error routing %s.\n", kFieldNames[i]);
    dprintfx(D_MUSTER, "(MUSTER) RemoteMailInboundTransaction: Received %s %s.\n", kFieldNames[i],
             fields[i]->c_str());
  }
  if (whole) s.skiprecord();
  return whole;
}

bool multiclusterOn() {
  VdCluster* c = VdCluster::this_cluster.load();
  return c != nullptr && c->multicluster() != 0;
}

// Refuses a forwarded mail: logged, and told to the administrators.
void refuseForward(const vd::ClusterMail& mail, string why) {
  // The library's reasons are sentences of their own.
  while (why.length() > 0 && (why.c_str()[why.length() - 1] == '\n' || why.c_str()[why.length() - 1] == '.')) {
    why = why.substr(0, why.length() - 1);
  }
  string reason;
  dprintfToBuf(reason, D_NOHEADER, "%s: the mail for user %s of cluster %s is not sent on: %s.\n", kForwardFn,
               mail.user.c_str(), mail.cluster.c_str(), why.c_str());
  vd::reportUndeliveredClusterMail(mail.cluster, reason, mail.message);
}

void deliverHere(vd::ClusterMail& mail) {
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->sendRemoteMail(mail.user, mail.submitHost, mail.subject, mail.message, nullptr);
}

}  // namespace

void ForwardMailInboundTransaction::do_command() {
  dprintfx(D_MUSTER, "%s: Receiving ForwardMailCmd.\n", kForwardFn);
  VdStream& s = *stream_;
  vd::ClusterMail mail;
  bool whole = readMailRecord(s, mail, Reader::kForward);
  status_ = vd::sendAck(s, 1);
  if (!status_) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", kForwardFn);
  if (!whole) {
    // What was read may have lost its host or its text: a part of a mail
    // is never delivered.
    dprintfx(D_ALWAYS, "%s: The mail record from %s did not read whole; it is not sent on.\n", kForwardFn,
             peer() ? peer()->describe().c_str() : "an unknown sender");
    return;
  }
  if (!multiclusterOn()) {
    refuseForward(mail, "multicluster processing is off");
    return;
  }
  string host, why;
  // Only this daemon's own road counts: a mail is never forwarded twice,
  // so none can circle between queue daemons.
  switch (vd::chooseClusterMailRoad(mail, true, &host, &why)) {
    case vd::ClusterMailRoad::kLocal:
      deliverHere(mail);
      return;
    case vd::ClusterMailRoad::kRemote:
      vd::sendRemoteClusterMail(mail);
      return;
    case vd::ClusterMailRoad::kForward:
      refuseForward(mail, string("this queue daemon is not an outbound host for cluster ") + mail.cluster);
      return;
    case vd::ClusterMailRoad::kNone:
      refuseForward(mail, why.length() > 0 ? why : string("the cluster cannot be reached"));
      return;
  }
}

void RemoteMailInboundTransaction::do_command() {
  static const char* const kFn = "(MUSTER) RemoteMailInboundTransaction";
  dprintfx(D_MUSTER, "(MUSTER) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
  VdStream& s = *stream_;
  vd::ClusterMail mail;
  bool whole = readMailRecord(s, mail, Reader::kRemote);
  const vd::PeerIdentity* from = peer();
  string sender = from ? from->describe() : string("an unknown sender");
  int answer = 1;
  const char* refusal = nullptr;
  if (!whole) {
    refusal = "the record did not read whole";
  } else if (!multiclusterOn()) {
    refusal = "multicluster processing is off";
    answer = 0;
  } else if (!isThisMyLocalCluster(mail.cluster)) {
    refusal = "the mail is not for a user of this cluster";
    answer = 0;
  } else if (!from || from->remote_cluster.length() == 0 ||
             !vd::amIInboundMachine(OfficialHostname.c_str(), from->remote_cluster)) {
    // Security: only a queue daemon of a cluster this daemon takes work
    // from may have it mail this cluster's users.
    refusal = "this queue daemon is no inbound host for the sender's cluster";
    answer = 0;
  }
  status_ = vd::sendAck(s, answer);
  if (!status_) dprintfx(D_ALWAYS, "(MUSTER) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
  if (refusal) {
    dprintfx(D_ALWAYS, "%s: The mail for user %s of cluster %s from %s is not delivered: %s.\n", kFn,
             mail.user.c_str(), mail.cluster.c_str(), sender.c_str(), refusal);
    return;
  }
  deliverHere(mail);
}

void LmDaemon::sendLocalMailAdmin(string& cluster, string&, string&, string& error, string& message) {
  string recipients = adminRecipients();
  string subject;
  dprintfToBuf(subject, 0x82, 54, 7, "An error occurred while trying to contact cluster %s.", cluster.c_str());
  // An empty list still goes to the mailer, which logs that nobody got it.
  auto* mail = new LocalMailer();
  mail->initialize(recipients, "", subject);
  mail->append_line("%s", error.c_str());
  mail->append_line("%s", "\nOriginal message:\n");
  mail->append_line("%s", message.substr(0, 4095).c_str());
  handOverMail(mail);
}
