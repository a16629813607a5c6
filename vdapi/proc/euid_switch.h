// Switching the effective user of one thread, and back.
//
// A threaded daemon serves many users at once: one transaction thread
// writes a file as the job owner while another reads the spool as the
// administrator. On Linux the credentials belong to each thread, but the
// C library's seteuid changes every thread of the process; these calls use
// the setresuid/setresgid/setgroups system calls directly, so only the
// calling thread changes. The effective group and the groups follow the
// user, so the files a thread creates get the user's owner and group.
//
// Each thread keeps a stack of the identities it left: setEuid pushes,
// unsetEuid pops. The later NetProcess::setEuid/unsetEuid members are
// these calls. Code that switches for a scope uses EuidSwitch.
//
// Security: nothing here may use the C library's seteuid, setegid or
// setgroups on a threaded daemon; they would switch every thread.
#ifndef VDAPI_PROC_EUID_SWITCH_H
#define VDAPI_PROC_EUID_SWITCH_H

#include <sys/types.h>

namespace vd {

// Makes `uid` the calling thread's effective user: uid 0 gives root with
// the thread's first identity's group and groups, any other uid that
// user's primary group and groups (looked up here). From another user the
// thread first returns to root. Returns 0 and pushes the former identity;
// -1 with errno set (ENOENT for a uid without a user entry, EPERM when the
// process lacks privilege) and nothing changed or pushed. A switch to the
// current effective user succeeds without privilege.
int setThreadEuid(uid_t uid);

// Returns the calling thread to the identity before its last successful
// setThreadEuid. 0; with nothing to undo it does nothing and returns 0.
// A thread that cannot go back stops the process (abort with a message):
// it would go on with a wrong identity.
int unsetThreadEuid();

// Undoes every switch of the calling thread (the thread pool calls it
// before a thread returns to the pool). Returns how many were undone.
int restoreThreadIdentity();

// restoreThreadIdentity as Thread::setBodyEndHook wants it: the framework
// installs it at start-up, so no pooled thread takes up a new body under
// the identity the last one left.
void threadBodyEnd();

// How many switches of the calling thread are open.
int threadEuidDepth();

// A switch for one scope: the constructor switches, the destructor
// switches back when the switch succeeded.
class EuidSwitch {
 public:
  explicit EuidSwitch(uid_t uid) : ok_(setThreadEuid(uid) == 0) {}
  ~EuidSwitch() {
    if (ok_) unsetThreadEuid();
  }
  EuidSwitch(const EuidSwitch&) = delete;
  EuidSwitch& operator=(const EuidSwitch&) = delete;

  // True when the switch took place (errno holds the reason otherwise).
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace vd

#endif
