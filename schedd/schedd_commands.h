// The queue daemon's command table: one row per command code it serves,
// with the code's name, its inbound class, the rule that says who may send
// it, and its driver. Every inbound class's commandFilter() reads its row
// (scheddCommandFilter), so the table is the one place that decides who
// may ask what. A row whose driver has not landed yet names the code but
// does not serve it: the framework closes the connection and nothing runs.
// docs/schedd-commands.md gives every row in words.
#ifndef SCHEDD_SCHEDD_COMMANDS_H
#define SCHEDD_SCHEDD_COMMANDS_H

#include "vdapi/framework/command_table.h"

class InboundTransAction;

namespace vd {
struct PeerIdentity;
}

// Who may send a code. Identity is the connection's proved peer and
// nothing else; a host outside the cluster never reaches a filter (the
// framework gives the driver the validation-failure marker), except
// another cluster's queue daemon, which only kRemoteClusterDaemon admits.
enum class SenderRule : int {
  kCentralManager,  // a daemon of the current central manager's host
  kLocalDaemon,     // a daemon of this machine (the master)
  kAnyUser,         // any authenticated peer of the cluster
  kUserInBody,      // any user at the filter; the body checks owner/administrator
  kClusterDaemon,   // uid 0 or the administrative user on a cluster machine
  kDaemonOrAdmin,   // a cluster daemon or an administrator
  kRemoteClusterDaemon,  // another cluster's queue daemon; nothing of this cluster
  kNobody,          // refused until its family sets a rule (multicluster)
};

struct ScheddCommandRow {
  int code;
  const char* name;
  const char* inbound_class;
  SenderRule rule;
  CommandDriverFn run;  // null until its family lands
};

// The rows, in code order, and their number.
const ScheddCommandRow* scheddCommandRows(int* count);
// The row of `code`; null for a code without one.
const ScheddCommandRow* scheddCommandRow(int code);
// Installs every row that has a driver in `table`.
void installScheddCommands(CommandTable& table);

// True when `peer` passes `rule`; a null or unproved peer passes nothing.
bool senderRuleAdmits(SenderRule rule, const vd::PeerIdentity* peer);
// The filter of every inbound class of the daemon: 0 admits the request's
// peer by the row of `code`, non-zero refuses it. A code without a row is
// refused.
int scheddCommandFilter(int code, const InboundTransAction& t);
// The rule's name for logs and the docs ("central manager" ...).
const char* senderRuleName(SenderRule rule);

#endif
