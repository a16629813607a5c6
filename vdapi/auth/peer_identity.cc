/*
 * Turns a proved uid, gid and host name into the facts that access decisions rest on.
 * completePeerIdentity looks them up once, while method and pid are left to its caller; the role
 * questions then read the stored fields and begin with authenticated(), so an identity that was
 * not proved gets no role. The central manager's name is shared by all threads under cm_lock and
 * read when the question is asked, so the same peer can gain or lose that role during a
 * connection.
 */
#include "vdapi/auth/peer_identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "common/simple_vector.h"
#include "vdapi/base/recent_answers.h"
#include "vdapi/base/users.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/config/cluster_hosts.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/resolver.h"

namespace {

std::mutex cm_lock;
string cm_name;  // guarded by cm_lock

// The other cluster whose queue daemon hosts include `host`, or "".
string remoteClusterOf(const char* host) {
  VdCluster* cluster = VdConfig::this_cluster.load();
  VdMCluster* m = cluster ? cluster->getMCluster() : nullptr;
  if (!m) return string();
  VdConfig* other = m->gatewayCluster(host);
  // The name is taken before rel_ref gives up the hold on `m`; `other` must not be used after
  // that.
  string found = other ? other->name() : string();
  m->rel_ref(nullptr);
  return found;
}

bool isThisHost(const char* host) {
  string self = OfficialHostname.length() > 0 ? OfficialHostname : vd::officialHostName(nullptr);
  return vd::nameCompare(self.c_str(), host) == 0;
}

}  // namespace

const char* vd::peerMethodName(PeerMethod method) {
  switch (method) {
    case PeerMethod::kUnixStream:
      return "unix";
    case PeerMethod::kUnixDatagram:
      return "unix-dgram";
    case PeerMethod::kMunge:
      return "munge";
    case PeerMethod::kTls:
      return "tls";
    case PeerMethod::kNone:
      break;
  }
  return "none";
}

bool vd::PeerIdentity::isVandrelAdministrator() const {
  if (!authenticated()) return false;
  if (uid == 0) return true;
  // Administrators other than uid 0 are known by name, so a uid missing from the user database is
  // not one.
  return user.length() > 0 && user_is_vd_administrator(user.c_str()) != 0;
}

bool vd::PeerIdentity::isClusterDaemon() const { return authenticated() && in_cluster && isDaemonUid(uid); }

bool vd::PeerIdentity::isRemoteClusterDaemon() const {
  if (!authenticated() || in_cluster || remote_cluster.length() == 0) return false;
  // A TLS peer qualifies by its method and cluster alone; for the other methods the uid must be a
  // daemon's as this host knows it.
  return method == PeerMethod::kTls || isDaemonUid(uid);
}

bool vd::PeerIdentity::isLocalDaemon() const { return isClusterDaemon() && local; }

bool vd::PeerIdentity::isCentralManager() const {
  if (!isClusterDaemon()) return false;
  string cm = currentCentralManager();
  // While no name has been set nobody is the central manager; the length check keeps an empty name
  // from matching a peer with an empty host.
  return cm.length() > 0 && nameCompare(cm.c_str(), host.c_str()) == 0;
}

string vd::PeerIdentity::describe() const {
  string out;
  out.appendf("uid %d (%s) on %s by %s", static_cast<int>(uid), user.length() ? user.c_str() : "?",
              host.length() ? host.c_str() : "?", peerMethodName(method));
  if (pid > 0) out.appendf(", pid %d", static_cast<int>(pid));
  return out;
}

bool vd::isDaemonUid(uid_t uid) {
  // -1 means that SorvaneUid is not set. It is also the uid of an identity not yet filled in, so
  // without this test two unset values would match and pass as a daemon.
  return uid == 0 || (SorvaneUid != static_cast<uid_t>(-1) && uid == SorvaneUid);
}

void vd::setCentralManagerName(const char* name) {
  std::lock_guard<std::mutex> guard(cm_lock);
  cm_name = name ? name : "";
}

string vd::currentCentralManager() {
  std::lock_guard<std::mutex> guard(cm_lock);
  return cm_name;
}

void vd::completePeerIdentity(PeerIdentity* peer, uid_t uid, gid_t gid, const char* host, bool withGroups) {
  peer->uid = uid;
  peer->gid = gid;
  peer->user = "";
  peer->groups.clear();
  // A daemon completes the same few peers (its own daemons, as root)
  // for every connection: the user database is asked once a second.
  struct Found {
    string user;
    std::vector<gid_t> groups;
  };
  // Keyed by uid and gid together, because the proved gid shapes the group list. Each thread has
  // its own, so no lock is needed. Failed lookups are not kept and are tried again at the next
  // call.
  thread_local vd::RecentAnswers<std::pair<uid_t, gid_t>, Found> recent{std::chrono::seconds(1)};
  Found found;
  if (!withGroups) {
    struct passwd pw;
    char* buffer = nullptr;
    if (getpwuid_vd(uid, &pw, &buffer, 0) == 0) peer->user = pw.pw_name;
    free(buffer);
    // This short list is not put in `recent`, where a later caller that wants all groups would
    // find it.
    peer->groups.push_back(gid);
  } else if (recent.find({uid, gid}, &found)) {
    peer->user = found.user;
    peer->groups = found.groups;
  } else {
    struct passwd pw;
    char* buffer = nullptr;
    if (getpwuid_vd(uid, &pw, &buffer, 0) == 0) {
      peer->user = pw.pw_name;
      // The user's groups as this host knows them, the proved gid first.
      int n = 32;
      std::vector<gid_t> list(n);
      // getgrouplist sets n to the number needed when the list is too small: with 50 groups the
      // first call fails and sets n to 50, the list grows, and the second succeeds. A failure that
      // asks for no more room ends the loop.
      while (getgrouplist(pw.pw_name, gid, list.data(), &n) < 0 && n > static_cast<int>(list.size())) {
        list.resize(n);
      }
      if (n > static_cast<int>(list.size())) n = static_cast<int>(list.size());
      list.resize(n);
      peer->groups.push_back(gid);
      for (gid_t g : list) {
        if (g != gid) peer->groups.push_back(g);
      }
      recent.keep({uid, gid}, Found{peer->user, peer->groups});
    } else {
      peer->groups.push_back(gid);
    }
    free(buffer);
  }
  // Must come before the lines below, which all work from the canonical name. A host is either in
  // this cluster, with remote_cluster empty, or outside it, with `machine` null.
  peer->host = canonicalHostName(host ? host : "");
  peer->local = isThisHost(peer->host.c_str());
  peer->in_cluster = vd::isClusterMachine(peer->host.c_str());
  peer->remote_cluster = peer->in_cluster ? string() : remoteClusterOf(peer->host.c_str());
  peer->machine = peer->in_cluster ? Machine::get_machine(peer->host.c_str()) : nullptr;
}
