/*
 * Gathers a mail's texts in one record and, on send(), passes it to a function pointer shared by
 * the whole process. A missing route and a refusal both end in a log line and -1.
 */
#include "vdapi/mail/cluster_mailer.h"

#include <atomic>

#include "vdapi/log/dprintf.h"

namespace {

std::atomic<int (*)(const vd::ClusterMail&)> g_route{nullptr};

}  // namespace

namespace vd {

void setClusterMailRoute(int (*route)(const ClusterMail& mail)) { g_route.store(route); }

}  // namespace vd

int ClusterMailer::initialize(const string& recipients, const string& host, const string& subject) {
  mail_.user = recipients;
  mail_.submitHost = host;
  mail_.subject = subject;
  // Not a count of addressees: the recipients are not split here.
  return 1;
}

int ClusterMailer::send() {
  // Loaded once, so the pointer tested is the one called.
  int (*route)(const vd::ClusterMail&) = g_route.load();
  if (route == nullptr) {
    dprintfx(D_ALWAYS, "Mail: no route to cluster %s; the mail \"%s\" is not sent.\n", mail_.cluster.c_str(),
             mail_.subject.c_str());
    return -1;
  }
  if (route(mail_) != 0) {
    dprintfx(D_ALWAYS, "Mail: the mail \"%s\" for cluster %s was not taken on.\n", mail_.subject.c_str(),
             mail_.cluster.c_str());
    return -1;
  }
  return 0;
}
