// The central manager's transactions: the command table rows
// (collector_transactions.cc, query_transactions.cc,
// control_transactions.cc) and the base they share.
#ifndef NEGOTIATOR_CM_TRANSACTIONS_H
#define NEGOTIATOR_CM_TRANSACTIONS_H

#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/command_table.h"
#include "vdapi/framework/trans_action.h"

class Element;
class QueryParms;
class VdStream;

namespace cm {

// An inbound request of the central manager. It gives the library's
// thread control up: the model lock is what serialises, so a long read or
// answer never stalls the other connections.
class CmInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int set_thread_control() override;
  // A sender outside the cluster: logged and refused like a filter's
  // refusal.
  int validateFailure() override;

 protected:
  // Refuses the request after its body was read (a record naming another
  // machine): the filter's line, status 0, the connection closed.
  void refuse(const char* why);
  // The peer is a daemon of a cluster machine (uid 0 or the
  // administrative user).
  bool fromClusterDaemon() const;
  // Answers a request whose outcome is a code and a text for the user
  // (int, string, end of record); status 0 when it cannot be written.
  void answerCodeAndText(int rc, const string& text);
};

// Reads a query's QueryParms (the caller frees it); null when the body is
// not one (logged with `what`).
QueryParms* readQueryParms(VdStream& s, const char* what);
// Writes `objects` (freed here) and the ending integer under the answer
// word of `code` (writer 3, destination 1); false when a write failed.
bool answerObjects(VdStream& s, int code, std::vector<Element*>& objects);

void addCollectorTransactions(CommandTable& table);
void addQueryTransactions(CommandTable& table);
void addControlTransactions(CommandTable& table);
void addJobTransactions(CommandTable& table);
void addJobQueryTransactions(CommandTable& table);
void addCkptTransactions(CommandTable& table);

// Queues CMnotify (67) with this host's name to this machine's master.
void notifyOwnMaster();

}  // namespace cm

#endif
