// The road of a mail for a user of another cluster (docs/mail.md, "Mail
// between clusters"). The framework installs routeClusterMail as every
// daemon's vd::setClusterMailRoute when the daemon object is made.
#ifndef VDAPI_FRAMEWORK_CLUSTER_MAIL_ROUTE_H
#define VDAPI_FRAMEWORK_CLUSTER_MAIL_ROUTE_H

#include "vdapi/base/vd_string.h"
#include "vdapi/mail/cluster_mailer.h"

namespace vd {

// How a mail for `cluster` leaves this daemon.
enum class ClusterMailRoad {
  kLocal,    // the cluster is this one: delivered here by LocalMailer
  kRemote,   // this queue daemon is outbound for it: RemoteMailCmd 139
  kForward,  // ForwardMailCmd 149 to one of this cluster's outbound hosts for it
  kNone,     // no road (no multicluster, an unknown cluster, no outbound host)
};

// The road for `mail`, and for kForward the queue daemon to hand it to in
// *host: the mail's forwarding host when it is one of the outbound hosts
// for the cluster, else the first of them. `sendsRemote` says whether the
// calling daemon may send 139 itself (a queue daemon). For kNone *reason
// says why. Reads the configuration in use; any thread.
ClusterMailRoad chooseClusterMailRoad(const ClusterMail& mail, bool sendsRemote, string* host, string* reason);

// Queues `mail` as RemoteMailCmd (139) for the queue daemons of its
// cluster that this cluster may send to (getRemoteScheddList), on the
// first one's multicluster queue. 0 queued; -1 otherwise, reported.
int sendRemoteClusterMail(const ClusterMail& mail);

// The framework's route: takes the road above and sends or queues the
// mail. 0 when the mail was taken on (delivered here, or queued); -1
// otherwise, logged and reported (reportUndeliveredClusterMail).
int routeClusterMail(const ClusterMail& mail);

// A mail for `cluster` that will not get there: logged at D_ALWAYS, then
// handed to the daemon's sendLocalMailAdmin(cluster, "", "", reason,
// message), which only a queue daemon turns into a mail to its
// administrators.
void reportUndeliveredClusterMail(const string& cluster, const string& reason, const string& message);

}  // namespace vd

#endif
