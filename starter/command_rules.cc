// Who may send what, by socket:
//
//   <COMM>/.<pid>_startd_sun    uid 0, the Vandrel account   all 14 codes;
//                                                            128 only while
//                                                            no job is assigned
//   <COMM>/.<step>_child_sun    the job owner, uid 0         75, 31, 87, 93,
//                                                            122, 151
//
// The child socket is 0600 and the owner's, so the kernel refuses anyone
// else at connect already; the filter checks again. Two departures from
// the simple "machine daemon socket for the daemon, child socket for the
// job" are deliberate: the administrator prolog and epilog run as the
// Vandrel account, which cannot connect to the owner's child socket, so
// their start-up failures (87) come over the machine daemon's socket; and
// the parallel environment's pid update (122) comes from a process of the
// job's own, so it is taken on the child socket.
#include <sys/types.h>

#include "common/command_driver.h"
#include "starter/inbound.h"
#include "starter/starter.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/command_table.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace vd {

bool starterAdmits(StarterSocket socket, int code, uid_t uid, uid_t ownerUid, uid_t vandrelUid, bool jobAssigned) {
  const uid_t none = static_cast<uid_t>(-1);
  switch (socket) {
    case StarterSocket::kStartd:
      if (uid != 0 && (vandrelUid == none || uid != vandrelUid)) return false;
      if (code == 128 && jobAssigned) return false;
      return true;
    case StarterSocket::kChild:
      if (uid != 0 && (ownerUid == none || uid != ownerUid)) return false;
      switch (code) {
        case 75:
        case 31:
        case 87:
        case 93:
        case 122:
        case 151:
          return true;
        default:
          return false;
      }
    case StarterSocket::kOther:
      return false;
  }
  return false;
}

void fillStarterCommandTable(CommandTable& t) {
  t.set(31, "QueryJob", CommandDriver<QueryJobInboundTransaction>::run);
  t.set(64, "InitiateExecutable", CommandDriver<InitiateExecInboundTransaction>::run);
  t.set(75, "Ping", CommandDriver<PingInboundTransaction>::run);
  t.set(78, "JobLimit", CommandDriver<JobLimitInboundTransaction>::run);
  t.set(87, "StarterFailure", CommandDriver<StartupFailureInboundTransaction>::run);
  t.set(88, "SendJob", CommandDriver<SendJobInboundTransaction>::run);
  t.set(89, "CompleteJob", CommandDriver<CompleteJobInboundTransaction>::run);
  t.set(93, "CkptUpdate", CommandDriver<StarterCkptUpdateInboundTransaction>::run);
  t.set(94, "CkptOrder", CommandDriver<StarterCkptOrderInboundTransaction>::run);
  t.set(95, "JobPreempt", CommandDriver<PreemptInboundTransaction>::run);
  t.set(96, "JobResume", CommandDriver<UnpreemptInboundTransaction>::run);
  t.set(122, "TaskInstancePidsUpdateCmd", CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run);
  t.set(128, "JobStepCmd", CommandDriver<JobStepInboundTransaction>::run);
  t.set(151, "SkJobInfoCmd", CommandDriver<SkJobInfoInboundTransaction>::run);
}

}  // namespace vd

StarterInbound::StarterInbound(VdStream& stream, Machine* machine, int code)
    : InboundTransAction(stream, machine), code_(code) {}

int StarterInbound::commandFilter() {
  Starter* s = Starter::theStarter;
  const vd::PeerIdentity* p = peer();
  const UnixListenInfo* l = listener();
  if (!s || !p || p->method != vd::PeerMethod::kUnixStream || !l) return 1;
  vd::StarterSocket socket = vd::StarterSocket::kOther;
  if (l == s->startdListenInfo()) socket = vd::StarterSocket::kStartd;
  if (l == s->childListenInfo()) socket = vd::StarterSocket::kChild;
  bool assigned = s->job() != nullptr;
  return vd::starterAdmits(socket, code_, p->uid, s->ownerUid(), SorvaneUid, assigned) ? 0 : 1;
}
