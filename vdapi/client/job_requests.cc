// vd_modify, vd_preempt_jobs, vd_move_job and vd_run_scheduler.

#include "common/vector.h"
#include "vdapi/base/names.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/remote_request.h"
#include "vdapi/client/request_api.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/client/typed_ids.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"

namespace {

// Reads the central manager's "int rc, string text" answer to `what` and
// ends its record: rc, with a failure's text (or one naming the code) in
// *err; -1 when no answer came. *text keeps the text of a success.
int readOutcome(VdStream& s, const char* what, string* text, VdError** err) {
  // The text is read even when rc is 0, as both fields belong to the answer. An rc of 3 with an
  // empty text for "move request" yields "The move request failed (3)."
  int rc = -1;
  if (!xdr_int(s.xdrs(), &rc) || !s.route(*text)) {
    return vd::failRequest(err, -1, string::format("The central manager did not answer the %s.\n", what));
  }
  s.skiprecord();
  if (rc == 0) return 0;
  return vd::failRequest(err, rc, text->empty() ? string::format("The %s failed (%d).\n", what, rc) : *text);
}

// The value element of modification kind `type`, and its text; null for
// a kind that does not exist.
Element* modificationValue(int type, void* data, string& text) {
  // The kind decides how `data` is read, so the caller must point it at exactly that type. Null
  // data and an unknown kind both give null, which vd_modify reports as an invalid value.
  if (data == nullptr) return nullptr;
  switch (type) {
    // The one kind read as 64 bits: `data` must point to a long long, not to an int as for the
    // other numbers.
    case MODIFY_CONSUMABLE_MEMORY: {
      long long v = *static_cast<long long*>(data);
      text = string(v);
      return Element::allocate_int64(v);
    }
    case MODIFY_CLASS:
    case MODIFY_ACCOUNT:
    case MODIFY_SK_SHAPE:
    case MODIFY_SK_PARTITION:
      // Here `data` is the character string itself, not a pointer to a variable that holds one.
      text = static_cast<const char*>(data);
      return Element::allocate_string(text);
    case MODIFY_EXECUTION_FACTOR:
    case MODIFY_CONSUMABLE_CPUS:
    case MODIFY_WALL_CLOCK_LIMIT:
    case MODIFY_PREEMPTABLE:
    case MODIFY_SYSPRIO:
    case MODIFY_SK_SIZE:
    case MODIFY_SK_CONNECTION:
    case MODIFY_SK_ROTATE: {
      int v = *static_cast<int*>(data);
      text = string(v);
      return Element::allocate_int(v);
    }
  }
  return nullptr;
}

// The texts of a refused modification: a record with the codes and the
// texts, as elements.
string refusalTexts(VdStream& s) {
  // Yields an empty string when either element cannot be decoded or the second is no list of
  // texts; vd_modify then makes up a text from the answer code.
  string out;
  Element* codes = nullptr;
  Element* texts = nullptr;
  // The codes come first in the record and are decoded just to reach the texts behind them.
  if (Element::route_decode(s, codes) && Element::route_decode(s, texts)) {
    Vector<string> lines(0, 5);
    if (texts->to_vector(lines)) {
      for (int i = 0; i < lines.size(); ++i) {
        out += lines[i];
        // Ends each text with one newline: "a" followed by "b\n" becomes "a\nb\n". The length test
        // keeps an empty first text from indexing before the start of the string.
        if (out.length() > 0 && out[out.length() - 1] != '\n') out += "\n";
      }
    }
  }
  s.skiprecord();
  vd::freeElement(codes);
  vd::freeElement(texts);
  return out;
}

// Appends the ids of `typed` (null-terminated, may be null), each
// completed (vd::completeTypedId) as one of `kinds`, to `into`. 0, or -1
// with a text naming the first word that is no such id (`what` says what
// an id must be).
int readIds(char** typed, int kinds, const char* what, Vector<string>& into, VdError** err) {
  // Ids ahead of a bad one are already in `into` when this fails, so a caller must give up the
  // whole request on -1, as the callers here do.
  for (int i = 0; typed != nullptr && typed[i] != nullptr; ++i) {
    string full;
    if (!vd::completeTypedId(typed[i], kinds, &full)) {
      return vd::failRequest(err, -1, string::format("\"%s\" is not %s; nothing was sent.\n", typed[i], what));
    }
    into.insert(full);
  }
  return 0;
}

// Sends the modification to another cluster and waits for its final answer. Returns just 0 or -1:
// a refusal code from the other cluster is not passed on, unlike the code of this cluster's
// central manager in vd_modify.
int modifyRemote(VdModifyParms& parms, const string& cluster, VdError** err) {
  vd::RemoteRequest request;
  request.cluster = cluster;
  ReturnData* answer = nullptr;
  VdError* e = nullptr;
  int rc = vd::sendRemoteRequest(parms, request, &answer, &e);
  if (rc != vd::kQueryOk) {
    vd::keepError(err, e);
    return -1;
  }
  // The texts are copied out before the answer is freed below. A ModifyReturnData adds its own
  // error strings behind the general messages.
  string texts = answer->messages();
  if (auto* m = dynamic_cast<ModifyReturnData*>(answer)) {
    for (int i = 0; i < m->errorStrings().size(); ++i) texts += m->errorStrings()[i];
  }
  rc = answer->rc() == 0 ? 0 : -1;
  vd::freeElement(answer);
  if (rc != 0 && texts.empty()) texts = string::format("Cluster \"%s\" refused the modification.\n", cluster.c_str());
  // *err can be filled on success as well, with severity 0, so callers must judge by the return
  // value.
  if (!texts.empty()) vd::keepError(err, new VdError(rc == 0 ? 0 : 1, D_ALWAYS | D_NOHEADER, "%s", texts.c_str()));
  return rc;
}

}  // namespace

// Demands an exact match, so a lower version is refused just like a higher one. The entry points
// call it before they touch their other arguments.
int vd::checkApiVersion(int version, VdError** err, const char* call) {
  if (version == kApiVersion) return 0;
  vd::failRequest(err, -1,
           string::format("%s: interface version %d is not supported; this library speaks version %d.\n", call,
                          version, kApiVersion));
  return -1;
}

// Collects the modifications and steps into one record, then sends it either to another cluster
// or, signed, to this cluster's central manager. The arguments are checked in full before anything
// is sent, so a bad value or step id changes nothing.
int vd_modify(int version, VdError** err, VdModifyParam** modifications, char** steps) {
  if (vd::checkApiVersion(version, err, "vd_modify") != 0) return -1;
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  VdModifyParms parms;
  for (int i = 0; modifications != nullptr && modifications[i] != nullptr; ++i) {
    string text;
    Element* value = modificationValue(modifications[i]->type, modifications[i]->data, text);
    if (value == nullptr) {
      return vd::failRequest(err, -1, string::format("vd_modify: modification %d has no valid value.\n", modifications[i]->type));
    }
    parms.add(modifications[i]->type, value, text);
  }
  if (readIds(steps, vd::kTypedStep, "a job step of the form [host.]jobid.stepid (stepid is required)",
              parms.stepList(), err) != 0) {
    return -1;
  }
  // Null lists pass through the loops above as empty ones and are refused here.
  if (parms.words().size() == 0 || parms.stepList().size() == 0) {
    return vd::failRequest(err, -1, string("vd_modify: a modification and a job step are needed.\n"));
  }
  vd::ClusterTarget target;
  VdError* bad = nullptr;
  if (vd::readClusterList(false, &target, &bad) != 0) {
    vd::keepError(err, bad);
    return -1;
  }
  // The cluster list decides the road. This function signs on the local road alone; modifyRemote
  // hands the record over before that point.
  if (target.kind == vd::ClusterTarget::kOne) return modifyRemote(parms, target.names[0], err);

  if (vd::signCmdParms(parms, vd::kCmdJobModify) != 0) {
    return vd::failRequest(err, -1, string("Cannot reach the munge daemon to sign the request.\n"));
  }
  int status = vd::kQueryOk;
  VdError* e = nullptr;
  Element* body = &parms;
  std::unique_ptr<vd::DaemonConnection> c =
      vd::sendDaemonRequest(vd::kApiNegotiator, nullptr, vd::kCmdJobModify, vd::kDestCentralManager,
                            [&](VdStream& s) { return s.route(body); }, &status, &e);
  if (!c) {
    vd::keepError(err, e);
    return -1;
  }
  // Starts as a failure value, so 0 can come only from an answer that was read.
  int answer = -1;
  if (!vd::receiveAck(c->stream(), answer)) {
    return vd::failRequest(err, -1, string("The central manager did not answer the modification.\n"));
  }
  // Acceptance is the bare word 0. After another word the same stream is read on for the refusal's
  // texts, so the connection must stay open until refusalTexts is done.
  if (answer == 0) return 0;
  string texts = refusalTexts(c->stream());
  if (texts.empty()) texts = string::format("The central manager refused the modification (%d).\n", answer);
  // The central manager's own code becomes the result, so a caller should test for non-zero rather
  // than for -1.
  return vd::failRequest(err, answer, texts);
}

// Checks and sends the requests one at a time, each over its own connection. If the third of three
// is invalid or refused, the first two have already gone out and are not taken back; the return
// value does not tell which one failed.
int vd_preempt_jobs(int version, VdError** err, VdPreemptParam** requests, void* sink) {
  (void)sink;
  if (vd::checkApiVersion(version, err, "vd_preempt_jobs") != 0) return -1;
  if (requests == nullptr || requests[0] == nullptr) return vd::failRequest(err, -1, string("vd_preempt_jobs: no request.\n"));
  for (int r = 0; requests[r] != nullptr; ++r) {
    VdPreemptParam& p = *requests[r];
    // Type 0 is preempt and type 1 is resume.
    if (p.type != 0 && p.type != 1) {
      return vd::failRequest(err, -1, string::format("vd_preempt_jobs: operation %d is neither preempt nor resume.\n", p.type));
    }
    // Method -1 stands for "none given". It is the one value a resume may carry, and a preempt may
    // use it to get the default.
    if (p.method < -1 || p.method > vd::kPreemptUserHold) {
      return vd::failRequest(err, -1, string::format("vd_preempt_jobs: there is no preempt method %d.\n", p.method));
    }
    if (p.type == 1 && p.method != -1) {
      return vd::failRequest(err, -1,
                             string("vd_preempt_jobs: a resume takes no preempt method: a step resumes as it was "
                                    "suspended; nothing was sent.\n"));
    }
    // Needed before the lists are filled in, as the process object supplies the host and user
    // names used as defaults.
    ApiProcess* process = vd::ensureApiProcess(err);
    if (process == nullptr) return -1;
    int op = p.type;
    // The wire carries a method in either case, so -1 is replaced by suspend, for a resume too.
    int method = p.method < 0 ? vd::kPreemptSuspend : p.method;
    Vector<string> users(0, 5), hosts(0, 5), jobs(0, 5);
    vd::copyNameList(p.user_list, users);
    vd::copyNameList(p.host_list, hosts);
    if (readIds(p.job_list, vd::kTypedStep | vd::kTypedJob, "a job or job step of the form [host.]jobid[.stepid]",
                jobs, err) != 0) {
      return -1;
    }
    // A user list alone means the steps this machine's queue daemon holds,
    // a host list alone the invoking user's: what vdcancel fills in. A job
    // list takes neither.
    if (jobs.size() == 0 && users.size() > 0 && hosts.size() == 0) hosts.insert(process->hostName());
    // At most one of the two defaults applies. Users {u} without hosts gets this host above, and
    // this test then fails because users is not empty. Hosts {h} without users gets the user here.
    // With all three lists empty, neither fills anything.
    if (jobs.size() == 0 && hosts.size() > 0 && users.size() == 0) {
      users.insert(process->userName().empty() ? string(get_userid()) : process->userName());
    }
    int status = vd::kQueryOk;
    VdError* e = nullptr;
    // The body is the operation, the method, then users, hosts and jobs. Lists left empty are
    // still sent, since the reader depends on this order.
    std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(
        vd::kApiNegotiator, nullptr, vd::kCmdPreemptJobs, vd::kDestCentralManager,
        [&](VdStream& s) {
          return xdr_int(s.xdrs(), &op) && xdr_int(s.xdrs(), &method) && s.route(users) && s.route(hosts) &&
                 s.route(jobs);
        },
        &status, &e);
    if (!c) {
      vd::keepError(err, e);
      return -1;
    }
    string text;
    // A non-zero answer ends the whole call, and the requests after it are not sent.
    int rc = readOutcome(c->stream(), "preempt request", &text, err);
    if (rc != 0) return rc;
    if (!text.empty()) vd::keepError(err, new VdError(0, D_ALWAYS | D_NOHEADER, "%s", text.c_str()));
  }
  return 0;
}

// Moves one job, the one in requests[0]; later entries are not looked at. Two answers are awaited:
// the central manager's word that it took the request, over the request's own connection, and then
// the outcome of the move, which arrives at a listener opened here.
int vd_move_job(int version, VdError** err, VdMoveJobParam** requests) {
  if (vd::checkApiVersion(version, err, "vd_move_job") != 0) return -1;
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  if (requests == nullptr || requests[0] == nullptr || requests[0]->cluster_name == nullptr ||
      requests[0]->job_id == nullptr) {
    return vd::failRequest(err, -1, string("vd_move_job: a cluster and a job are needed.\n"));
  }
  string cluster(requests[0]->cluster_name);
  // Nothing can move where this cluster's outbound queue daemons do not
  // reach: the command would wait for an answer that never comes.
  string refusal = vd::moveTargetRefusal(cluster);
  if (!refusal.empty()) return vd::failRequest(err, -1, refusal);
  // A job moves whole: a step id is refused too.
  Vector<string> ids(0, 1);
  // Wraps the single id as a null-terminated list, the form readIds expects.
  char* typed[] = {requests[0]->job_id, nullptr};
  if (readIds(typed, vd::kTypedJob, "a job of the form [host.]jobid (a job moves whole)", ids, err) != 0) return -1;
  string job(ids[0]);
  string why;
  // Must be open before the request goes out: its host, port and nonce travel in the route below,
  // and the answer could come back at once.
  std::unique_ptr<vd::ReturnListener> listener = vd::ReturnListener::open(&why);
  if (!listener) return vd::failRequest(err, -1, why + ".\n");
  RemoteCmdParms route;
  route.origClusterName() = vd::localClusterName();
  route.remoteClusterName() = cluster;
  route.origHostName() = listener->host();
  route.setSocketPort(listener->port());
  route.returnNonce() = listener->nonce();
  int status = vd::kQueryOk;
  VdError* e = nullptr;
  Element* routeElement = &route;
  // The body is the target cluster, the completed job id and the return route, in that order.
  std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(
      vd::kApiNegotiator, nullptr, vd::kCmdMoveJobRequest, vd::kDestCentralManager,
      [&](VdStream& s) { return s.route(cluster) && s.route(job) && s.route(routeElement); }, &status, &e);
  if (!c) {
    vd::keepError(err, e);
    return -1;
  }
  string text;
  int rc = readOutcome(c->stream(), "move request", &text, err);
  // Zero means just that the request was taken; the move itself is judged by the answer the
  // listener receives. A refusal returns the central manager's code unchanged.
  if (rc != 0) return rc;
  // This exchange is over, so the connection is closed instead of being held through a wait that
  // may last the full timeout.
  c.reset();
  string texts;
  ReturnData* answer = nullptr;
  int timeout = vd::remoteCommandTimeout();
  // Messages that arrive before the final answer are gathered in `texts`. On a timeout they are
  // put ahead of the failure text, so the user still sees how far the move got.
  if (!listener->wait(timeout, &answer, [&](ReturnData& r) { texts += r.messages(); })) {
    return vd::failRequest(err, -1,
                    texts + string::format("No answer about the move came back from cluster \"%s\" within %d seconds.\n",
                                           cluster.c_str(), timeout));
  }
  texts += answer->messages();
  // Unlike the code returned for a refused request above, the final result is reduced to 0 or -1.
  rc = answer->rc() == 0 ? 0 : -1;
  vd::freeElement(answer);
  if (!texts.empty()) vd::keepError(err, new VdError(rc == 0 ? 0 : 1, D_ALWAYS | D_NOHEADER, "%s", texts.c_str()));
  return rc;
}

// Sends a request without a body, so the command code says everything, and reads one answer word.
// A non-zero word is returned as it came.
int vd_run_scheduler(int version, VdError** err) {
  if (vd::checkApiVersion(version, err, "vd_run_scheduler") != 0) return -1;
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  int status = vd::kQueryOk;
  VdError* e = nullptr;
  std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(
      vd::kApiNegotiator, nullptr, vd::kCmdRunScheduler, vd::kDestCentralManager, {}, &status, &e);
  if (!c) {
    vd::keepError(err, e);
    return -1;
  }
  int answer = -1;
  if (!vd::receiveAck(c->stream(), answer)) {
    return vd::failRequest(err, -1, string("The central manager did not answer.\n"));
  }
  if (answer != 0) return vd::failRequest(err, answer, string::format("The central manager refused to run the scheduler (%d).\n", answer));
  return 0;
}
