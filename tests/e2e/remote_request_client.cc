// A request for another cluster through the library's remote command road
// (vd::sendRemoteRequest), for the record kinds no command sends yet. Run
// as a machine of a test cluster (its configuration in the environment),
// as the user the request is for.
//
//   remote_request_client CLUSTER KIND [orig=N] [target=HOST] [flags=N] [users=A,B] [steps=A,B] [fields=K=V;K=V]
//                         [via=HOST]
//
// KIND: query, ckpt, prio, cancel, hold, or a type code (a record of that
// kind). `fields` sets fields of the record by their names (the scripted
// peer's form: "Steps=c2n3.1.0;HoldType=3"). Prints one "key=value" a
// line: "info=TEXT" for each information answer, then status (the call's
// result), rc, type (the final answer's type code) and messages of the
// final answer, for a checkpoint record also record (its text) and event,
// or error (the call's text). Exit 0 when a final answer came, 1
// otherwise. With via=HOST the RemoteCmd goes to the queue daemon of
// HOST, whatever the configuration says, and only its answer is printed
// ("ack=N"); nothing is waited for.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/remote_request.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/return_data.h"
#include "tests/support/wire_items.h"

namespace {

// Newlines as "\n", so that each value stays one line.
std::string oneLine(const char* text) {
  std::string out;
  for (const char* c = text; *c; ++c) out += *c == '\n' ? std::string("\\n") : std::string(1, *c);
  return out;
}

// A record of `kind` with `fields` set.
CmdParms* recordOf(const std::string& kind, const std::string& fields) {
  int type = kind == "query"    ? kTypeQueryParms
             : kind == "ckpt"   ? kTypeCkptParms
             : kind == "prio"   ? kTypePrioParms
             : kind == "cancel" ? kTypeCancelParms
             : kind == "hold"   ? kTypeHoldParms
                                : atoi(kind.c_str());
  std::string why;
  Element* e = vd_test::makeContext(type, fields, &why);
  auto* parms = dynamic_cast<CmdParms*>(e);
  if (parms == nullptr) {
    if (!why.empty()) printf("error=%s\n", why.c_str());
    vd::freeElement(e);
  }
  return parms;
}

// The RemoteCmd alone, to the queue daemon of `host`.
int sendVia(CmdParms& parms, const vd::RemoteRequest& request, const char* host) {
  string why;
  std::unique_ptr<vd::ReturnListener> listener = vd::ReturnListener::open(&why);
  if (!listener) {
    printf("error=%s\n", why.c_str());
    return 1;
  }
  vd::addressRemoteRequest(parms, request, *listener);
  vd::signCmdParms(parms, vd::kCmdRemoteCmd);
  int status = 0;
  VdError* e = nullptr;
  Element* body = &parms;
  std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(
      vd::kApiSchedd, host, vd::kCmdRemoteCmd, vd::kDestQueueDaemon, [&](VdStream& s) { return s.route(body); },
      &status, &e);
  int ack = -100;
  if (c) vd::receiveAck(c->stream(), ack);
  printf("ack=%d\n", ack);
  delete e;
  return c ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (config("", 0) != 0) {
    printf("config=failed\n");
    return 2;
  }
  vd::installPeerAuthentication();
  std::string fields;
  for (int i = 3; i < argc; ++i) {
    if (strncmp(argv[i], "fields=", 7) == 0) fields = argv[i] + 7;
  }
  std::unique_ptr<CmdParms> parms(recordOf(argv[2], fields));
  if (!parms) {
    printf("error=no record of kind %s\n", argv[2]);
    return 2;
  }
  vd::RemoteRequest request;
  request.cluster = argv[1];
  std::string via;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "via") via = value;
    if (key == "orig") request.queryOrigCmd = atoi(value.c_str());
    if (key == "target") request.targetHost = value.c_str();
    if (key == "flags") {
      if (auto* q = dynamic_cast<QueryParms*>(parms.get())) q->setQueryFlags(static_cast<int>(strtol(value.c_str(), nullptr, 0)));
    }
    if (key == "users" || key == "steps") {
      Vector<string>* list = nullptr;
      bool steps = key == "steps";
      if (auto* q = dynamic_cast<QueryParms*>(parms.get())) list = steps ? &q->stepList() : &q->userList();
      if (auto* s = dynamic_cast<VdSelectParms*>(parms.get())) list = steps ? &s->stepList() : &s->userList();
      for (size_t at = 0; list && at <= value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        list->insert(string(value.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    }
  }
  if (!via.empty()) return sendVia(*parms, request, via.c_str());
  request.onInformation = [](ReturnData& r) { printf("info=%s\n", oneLine(r.messages().c_str()).c_str()); };
  ReturnData* answer = nullptr;
  VdError* err = nullptr;
  int status = vd::sendRemoteRequest(*parms, request, &answer, &err);
  printf("status=%d\n", status);
  if (answer == nullptr) {
    printf("error=%s\n", err ? oneLine(err->text()).c_str() : "");
    delete err;
    return 1;
  }
  printf("rc=%d\ntype=%d\ncluster=%s\nmessages=%s\n", answer->rc(), answer->sub_type(), answer->clusterName().c_str(),
         oneLine(answer->messages().c_str()).c_str());
  if (auto* ckpt = dynamic_cast<CkptReturnData*>(answer); ckpt != nullptr && ckpt->record() != nullptr) {
    printf("event=%d\nrecord=%s\n", ckpt->record()->event(), oneLine(ckpt->record()->message().c_str()).c_str());
  }
  vd::freeElement(answer);
  delete err;
  return 0;
}
