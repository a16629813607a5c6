// The starter's 14 inbound commands and the rule of who may send which on
// which socket. Every class is a StarterInbound: its commandFilter checks
// the connection's listener and its SO_PEERCRED identity against the
// table in command_rules.cc before anything is read.
#ifndef STARTER_INBOUND_H
#define STARTER_INBOUND_H

#include "vdapi/framework/trans_action.h"

class CommandTable;

class StarterInbound : public InboundTransAction {
 public:
  StarterInbound(VdStream& stream, Machine* machine, int code);
  // Security: refuses (non-zero) a sender that the socket's row does not
  // admit for this code; see command_rules.cc.
  int commandFilter() override;
  int code() const { return code_; }

 private:
  int code_;
};

#define VD_STARTER_INBOUND(Name, Code)                                               \
  class Name : public StarterInbound {                                               \
   public:                                                                           \
    Name(VdStream& stream, Machine* machine) : StarterInbound(stream, machine, Code) {} \
    void do_command() override;                                                      \
  };

VD_STARTER_INBOUND(QueryJobInboundTransaction, 31)
VD_STARTER_INBOUND(InitiateExecInboundTransaction, 64)
VD_STARTER_INBOUND(PingInboundTransaction, 75)
VD_STARTER_INBOUND(JobLimitInboundTransaction, 78)
VD_STARTER_INBOUND(StartupFailureInboundTransaction, 87)
VD_STARTER_INBOUND(SendJobInboundTransaction, 88)
VD_STARTER_INBOUND(CompleteJobInboundTransaction, 89)
VD_STARTER_INBOUND(StarterCkptUpdateInboundTransaction, 93)
VD_STARTER_INBOUND(StarterCkptOrderInboundTransaction, 94)
VD_STARTER_INBOUND(PreemptInboundTransaction, 95)
VD_STARTER_INBOUND(UnpreemptInboundTransaction, 96)
VD_STARTER_INBOUND(TaskInstancePidsUpdateInboundTransAction, 122)
VD_STARTER_INBOUND(JobStepInboundTransaction, 128)
VD_STARTER_INBOUND(SkJobInfoInboundTransaction, 151)

#undef VD_STARTER_INBOUND

namespace vd {

// Fills the starter's 14 rows.
void fillStarterCommandTable(CommandTable& table);

// Which socket a connection came in on.
enum class StarterSocket { kStartd, kChild, kOther };

// The rule: 1 when a peer of `uid` may send `code` on `socket`; `jobAssigned`
// refuses a second JobStepCmd. `ownerUid` is the job owner's (-1 before a
// job), `vandrelUid` the Vandrel account's.
bool starterAdmits(StarterSocket socket, int code, uid_t uid, uid_t ownerUid, uid_t vandrelUid, bool jobAssigned);

}  // namespace vd

#endif
