/*
 * Picks a road for a mail addressed to a cluster and sends the mail along it. routeClusterMail
 * asks chooseClusterMailRoad, then hands the mail to the local mailer, to a transaction for the
 * other cluster's queue daemons, or to a forwarding transaction for one of this cluster's outbound
 * hosts. A mail that finds no road, or cannot be queued on the last two, ends in
 * reportUndeliveredClusterMail. A result of 0 on those two roads means queued, not yet delivered.
 */
#include "vdapi/framework/cluster_mail_route.h"

#include <unistd.h>

#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/single_net_process.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/queue/forward_mail_transaction.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/queue/remote_return_transaction.h"

namespace vd {

namespace {

const char kFn[] = "vd::routeClusterMail";

// Null also when the machine found is not a VdMachine; both callers test for it.
VdMachine* machineOf(const string& host) { return dynamic_cast<VdMachine*>(Machine::get_machine(host.c_str())); }

int deliverHere(const ClusterMail& mail) {
  LocalMailer local;
  local.initialize(mail.user, mail.submitHost, mail.subject);
  // The message goes in as an argument, not as the format, so a percent sign in a user's text is
  // printed as it stands.
  local.append_line("%s", mail.message.c_str());
  return local.send() == 0 ? 0 : -1;
}

}  // namespace

int sendRemoteClusterMail(const ClusterMail& mail) {
  SimpleVector<string> hosts(0, 5);
  string why;
  if (getRemoteScheddList(mail.cluster, hosts, &why) != 0) {
    reportUndeliveredClusterMail(mail.cluster, why, mail.message);
    return -1;
  }
  SimpleVector<VdMachine*> schedds(0, 5);
  for (int i = 0; i < hosts.size(); ++i) {
    // A host without a machine object is passed over, and the mail fails only if none is left: of
    // three hosts with one unknown, two remain as targets.
    if (VdMachine* m = machineOf(hosts[i])) schedds.insert(m);
  }
  if (schedds.size() == 0) {
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "No queue daemon of cluster %s has a machine here.\n", mail.cluster.c_str());
    reportUndeliveredClusterMail(mail.cluster, reason, mail.message);
    return -1;
  }
  auto* t = new RemoteMailOutboundTransaction(mail.cluster, mail.user, mail.submitHost, mail.subject, mail.message,
                                              schedds);
  // This reference keeps the transaction alive through queueToTarget, whatever the queue does with
  // it meanwhile.
  t->get_ref(kFn);
  int queued = t->queueToTarget();
  // May delete the transaction, so the code below uses only `queued` and `mail`.
  t->rel_ref(kFn);
  if (!queued) {
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "The mail for cluster %s could not be queued.\n", mail.cluster.c_str());
    reportUndeliveredClusterMail(mail.cluster, reason, mail.message);
    return -1;
  }
  return 0;
}

namespace {

int sendForward(const ClusterMail& mail, const string& host) {
  VdMachine* m = machineOf(host);
  MachineQueue* q = m ? m->queueSet().scheddQueue(m->name().c_str()) : nullptr;
  // An unknown machine and a machine without a queue end in the same report.
  if (q == nullptr) {
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "The queue daemon %s cannot be reached from here.\n", host.c_str());
    reportUndeliveredClusterMail(mail.cluster, reason, mail.message);
    return -1;
  }
  auto* t = new ForwardMailOutboundTransaction(mail);
  t->get_ref(kFn);
  int queued = 0;
  {
    // A single-threaded daemon (the starter) runs its queues inside the
    // call; the queue daemon wants a daemon's identity in the hello.
    bool single = VdSingleNetProcess::theSingleNetProcess != nullptr;
    EuidSwitch root(0);
    // Only an idle queue is switched: one that is already synchronous, or still has work pending,
    // keeps its mode.
    if (single && !q->synchronous() && q->pendingCount() == 0) q->setSynchronous(1000);
    queued = q->enQueue(t, m);
  }
  // Both references are dropped before the result is looked at, so the failure path has nothing
  // left to release.
  q->rel_ref();
  t->rel_ref(kFn);
  if (!queued) {
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "The mail for cluster %s could not be queued for %s.\n", mail.cluster.c_str(),
                 host.c_str());
    reportUndeliveredClusterMail(mail.cluster, reason, mail.message);
    return -1;
  }
  return 0;
}

}  // namespace

ClusterMailRoad chooseClusterMailRoad(const ClusterMail& mail, bool sendsRemote, string* host, string* reason) {
  // The order of the tests matters: this cluster's own mail never leaves it, and a direct send is
  // preferred to forwarding. When `sendsRemote` is false the outbound test is skipped and the mail
  // can only be forwarded or refused.
  if (isThisMyLocalCluster(mail.cluster)) return ClusterMailRoad::kLocal;
  if (sendsRemote && amIOutboundMachine(OfficialHostname.c_str(), mail.cluster)) return ClusterMailRoad::kRemote;
  SimpleVector<string> outbound(0, 5);
  int rc = getLocalOutboundScheddList(mail.cluster, outbound);
  if (rc != 0) {
    if (reason) *reason = outboundListError(rc, mail.cluster);
    return ClusterMailRoad::kNone;
  }
  // Relies on a zero `rc` meaning at least one host, since the first is read without a size test.
  if (host) {
    *host = outbound[0];
    // With outbound hosts a, b and c, a forwardHost of b selects b; an empty one, or one not in
    // the list, leaves a.
    for (int i = 0; i < outbound.size(); ++i) {
      if (mail.forwardHost.length() > 0 && nameCompare(outbound[i].c_str(), mail.forwardHost.c_str()) == 0) {
        *host = outbound[i];
        break;
      }
    }
  }
  return ClusterMailRoad::kForward;
}

int routeClusterMail(const ClusterMail& mail) {
  VdNetProcess* daemon = VdNetProcess::theVdNetProcess;
  // Without a daemon object the mail is never sent directly.
  bool sendsRemote = daemon != nullptr && daemon->sendsRemoteMail();
  string host, reason;
  switch (chooseClusterMailRoad(mail, sendsRemote, &host, &reason)) {
    case ClusterMailRoad::kLocal:
      return deliverHere(mail);
    case ClusterMailRoad::kRemote:
      dprintfx(D_MUSTER, "(MUSTER) %s: mail for cluster %s goes to its queue daemons.\n", kFn, mail.cluster.c_str());
      return sendRemoteClusterMail(mail);
    case ClusterMailRoad::kForward:
      dprintfx(D_MUSTER, "(MUSTER) %s: mail for cluster %s goes through %s.\n", kFn, mail.cluster.c_str(),
               host.c_str());
      return sendForward(mail, host);
    // The only case that leaves the switch; the others return from inside it.
    case ClusterMailRoad::kNone:
      break;
  }
  reportUndeliveredClusterMail(mail.cluster, reason, mail.message);
  return -1;
}

void reportUndeliveredClusterMail(const string& cluster, const string& reason, const string& message) {
  // Adds the line end only where the reason lacks one: "x" gets a newline, "x\n" does not. The
  // length test comes first so that an empty reason is not indexed at -1.
  dprintfx(D_ALWAYS, "Mail: the mail for cluster %s is not delivered: %s%s", cluster.c_str(), reason.c_str(),
           reason.length() > 0 && reason.c_str()[reason.length() - 1] == '\n' ? "" : "\n");
  VdNetProcess* daemon = VdNetProcess::theVdNetProcess;
  if (daemon == nullptr) return;
  // The call works on copies, so the caller's strings stay as they are.
  string c = cluster, none1, none2, r = reason, m = message;
  daemon->sendLocalMailAdmin(c, none1, none2, r, m);
}

}  // namespace vd
