// Credential: the identity a job runs under, its owner's user and group by
// name and number. It carries ids and names only, never a secret: a token,
// key or password is fetched where it is used and is no field of this
// record. Shared by reference count (Context::get_ref / rel_ref): a job
// and its steps' processes hold the same credential.
//
// What travels: the owner's name (6001, the key), uid, group name, gid and
// the flag word. The home directory, shell and supplementary groups never
// travel: a receiving daemon derives them from the user database
// (getCredentials), and it replaces the received ids by those of the
// authenticated peer before it acts on them (the transaction's work).
#ifndef VDAPI_MODEL_CREDENTIAL_H
#define VDAPI_MODEL_CREDENTIAL_H

#include <pwd.h>
#include <sys/types.h>

#include <vector>

#include "vdapi/model/context.h"

class Credential : public Context {
 public:
  // Flag word bits. kDce: the owner's DCE identity is kept by a proxy
  // process; any bit of kFetchMask: the starter fetches the credential
  // from the queue daemon (GetCredentials) before the step starts.
  static constexpr int kDce = 0x1000;
  static constexpr int kFetchMask = 0x1005;
  // setProcessCredentials parts: supplementary groups, real/effective/saved
  // group ids, real/effective/saved user ids. 448 is all three, the usual
  // "become the owner"; 256 alone is used once the groups are set.
  static constexpr int kSetGroups = 64;
  static constexpr int kSetGids = 128;
  static constexpr int kSetUids = 256;

  Credential() {}
  int sub_type() const override { return kTypeCredential; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  const string& userName() const { return uname_; }
  uid_t uid() const { return static_cast<uid_t>(uid_); }
  const string& groupName() const { return gname_; }
  gid_t gid() const { return static_cast<gid_t>(gid_); }
  const string& homeDir() const { return home_; }
  const string& shell() const { return shell_; }
  const std::vector<gid_t>& groups() const { return groups_; }
  int flags() const { return flags_; }
  void setFlags(int flags) { flags_ = flags; }
  bool needsFetch() const { return (flags_ & kFetchMask) != 0; }
  // A credential that several jobs hold (the queue daemon keeps one per
  // owner's identity): decoding a job never writes into it, the job takes
  // a new one instead (docs/data-model-jobs.md). Set once, before the
  // credential is handed to a second holder.
  bool shared() const { return shared_; }
  void markShared() { shared_ = true; }
  // Sets the identity without a lookup (a submitting client, tests).
  void setIdentity(const string& user, uid_t uid, const string& group, gid_t gid);

  // Fills the record for user `name` from the user database: uid, primary
  // group (name and id), home, shell and groups. 0 on success; 1 when no
  // such user exists; -1 when the lookup failed (errno kept). Any thread.
  int getCredentials(const string& name);
  // Fills the record from the user database entry `entry` already looked
  // up: uid, primary group (id, and its name from the group database, ""
  // when it has none), home and shell. The supplementary groups stay
  // empty: they never travel, so a submitting client does not ask the
  // group database for them (with a remote user service that is most of
  // a submission's lookups).
  void setFromUserEntry(const struct passwd& entry);
  // Looks the home directory up again (a mapped user's may have moved).
  // 0, or -1 when the user is gone.
  int resetHomeDir();
  // The supplementary groups again from the database, for setGroups. 0 or
  // -1 (errno).
  int setGroups();
  // Whether this identity may run work here: the user exists and its
  // database uid and gid are the ones recorded. 0 when authorized; else 1
  // with the reason appended to `text`. Any thread.
  int authorized(string& text);
  // Makes the calling thread (in a forked child: the process) take the
  // parts of the identity that `parts` names (kSetGroups | kSetGids |
  // kSetUids). Needs privilege. 0 on success; else the errno, with
  // nothing promised about the parts already changed; EINVAL for unknown
  // bits or no part. Async-signal-safe once setGroups/getCredentials ran.
  int setProcessCredentials(int parts);

  // The identity steps of a starter's child and of the user proxy. Each
  // returns 0 on success, else a code (an errno value) that errorMsg turns
  // into text. They act on the calling thread only (raw system calls), as
  // a forked child of a threaded daemon needs.
  bool isPrivileged() const { return uid_ == 0; }
  // Effective uid of the calling thread (vd::setThreadEuid).
  int setUserEuid();
  // Real and effective uid; the saved one stays, so root can come back.
  int setUserRuidEuid();
  // Real and effective gid.
  int setUserRgidEgid();
  // 0 when this machine's user database has the owner's name with the
  // recorded uid (verifyGid: the recorded gid as the owner's primary group
  // or a group listing the owner); ENOENT for an unknown name, else EPERM.
  // Asked by the starter, still root, before any identity change.
  int verifyUid();
  int verifyGid();
  // This platform keeps no tokens with a credential: nothing to set, fetch
  // or remove, no message to add; all return 0.
  int setCredentials() { return 0; }
  int setLimitCredentials() { return 0; }
  int removeCredentials() { return 0; }
  int getNewToks() { return 0; }
  int mailMsg(const char* program, string& text);
  int getSupplimentalMsg(const char* program, string& text);
  // Appends "<program>: <what failed for user>: <errno text>" for `code`.
  void errorMsg(int code, const char* program, string& text);
  // No DCE or cluster-security identity on this platform: -1 (the caller
  // refuses the request).
  int getDceIdentity(unsigned int token);
  int getTqSecIdentity(void* token);
  // Forwarded credentials: none are forwarded (a credential carries no
  // secret), so 0: nothing received, nothing failed.
  int receiveExportedCreds() { return 0; }

  // The process that keeps this credential's DCE identity (0: none). The
  // daemon that starts it records it; proxyPurge ends it with SIGTERM and
  // forgets it. Any thread.
  void setProxyPid(pid_t pid);
  pid_t proxyPid() const;
  void proxyPurge();

 private:
  // gname_ from the group database for gid_ ("" when it has no entry).
  void setGroupName();
  string uname_;
  int uid_ = -1;
  bool shared_ = false;
  string gname_;
  int gid_ = -1;
  int flags_ = 0;
  string home_;
  string shell_;
  std::vector<gid_t> groups_;
  std::atomic<pid_t> proxy_pid_{0};
};

#endif
