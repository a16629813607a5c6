// Mail for a user of another cluster. The mail is not delivered here: its
// five texts (cluster, user, submit host, subject, message) are handed to
// the route the daemon framework installs, which carries them to a queue
// daemon as a forwarded mail; the mail's own cluster delivers it with its
// LocalMailer, which checks the addresses there.
#ifndef VDAPI_MAIL_CLUSTER_MAILER_H
#define VDAPI_MAIL_CLUSTER_MAILER_H

#include "vdapi/mail/mailer.h"

namespace vd {

// A mail on its way to another cluster.
struct ClusterMail {
  string cluster;     // the cluster whose user gets the mail
  string user;        // the addressees as given to initialize
  string submitHost;  // their host, "" when the user is a full address
  string subject;
  string message;      // the body
  string forwardHost;  // the queue daemon to hand it to; "" for the route's choice
};

// Installs the route (null removes it): called by send() on the sending
// thread; returns 0 when the mail was taken on, non-zero otherwise. Set
// during start-up.
void setClusterMailRoute(int (*route)(const ClusterMail& mail));

}  // namespace vd

class ClusterMailer : public Mailer {
 public:
  ClusterMailer() = default;

  // Keeps the three texts as given (the delivering cluster checks them).
  // Returns 1.
  int initialize(const string& recipients, const string& host, const string& subject) override;
  // Hands the mail to the route. 0 when the route took it; -1 without a
  // route or when the route refused it (logged).
  int send() override;

  void setCluster(const string& cluster) { mail_.cluster = cluster; }
  const vd::ClusterMail& mail() const { return mail_; }

 protected:
  void appendText(const string& text) override { mail_.message += text; }
  void setForwardHost(const string& host) { mail_.forwardHost = host; }

 private:
  vd::ClusterMail mail_;
};

// Mail for a user of the named cluster.
class RemoteMailer : public ClusterMailer {
 public:
  RemoteMailer() = default;
  explicit RemoteMailer(const string& cluster) { setCluster(cluster); }
};

// Mail handed to a given queue daemon (the job's own), which sends it on
// to the cluster named by the forwarding text.
class ForwardMailer : public ClusterMailer {
 public:
  ForwardMailer(const string& forward_host, const string& cluster) {
    setForwardHost(forward_host);
    setCluster(cluster);
  }
};

#endif
