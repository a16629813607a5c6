// The master's command table and its inbound transactions. Each class
// names in its filter who may send it; the identity is the connection's,
// never a name in the request.
#ifndef MASTER_MASTER_COMMANDS_H
#define MASTER_MASTER_COMMANDS_H

#include "vdapi/framework/command_table.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/protocol_reset.h"

// Fills the master's slots of `table`.
void registerMasterCommands(CommandTable& table);

// 15: the public active schedds, rotated; anyone authenticated.
class GetScheddListInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 36: a protocol reset forwarded to the local daemons; cluster daemons.
class MasterProtocolResetCommand : public InProtocolResetCommand {
 public:
  using InProtocolResetCommand::InProtocolResetCommand;
  int commandFilter() override;
  void do_command() override;
};

// 51: the cluster's scheduler settings; anyone authenticated.
class RequestSchedTypeInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  int set_thread_control() override;
  void do_command() override;
};

// 66: a daemon of this machine lost its central manager.
class CMtimeoutCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 67: a central manager announces itself; from a daemon of this machine
// or of a central manager machine.
class CMnotifyCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 68: the active central manager's heartbeat; central manager machines.
class CMheartbeatCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 69: which central manager is active; any cluster daemon.
class CMrequestCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 70: an alternate retires; central manager machines.
class CMretiringCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 71: the administrator's control request (vdctl).
class MasterControlCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// 121: a daemon of this machine could not save a log.
class DisableSavelogCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

#endif
