// The reservation requests: vd_init_reservation_param, vd_make_reservation,
// vd_change_reservation, vd_remove_reservation and vd_bind.
//
// A reservation's attributes travel as a change list, the form of
// ChangeReservation (165): XDR int n, then n times the attribute code and
// its value by the code's kind (a text; an int; a list as XDR int count
// and the texts). MakeReservation (123) goes to the queue daemon that
// would take the job (or, for a job command file, the one that took it)
// and carries the VdMakeReservationParms record alone, the reservation
// inside.
//
// What can be checked here is checked before anything is sent (and before
// a job command file is submitted), with the code the central manager
// would give: a request bound to fail submits no job. A start text is read
// in the caller's zone and travels as "@" and the seconds since the epoch.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/vector.h"
#include "vdapi/base/hosts.h"
#include "vdapi/base/ids.h"
#include "vdapi/base/names.h"
#include "vdapi/base/times.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/request_api.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/submit/schedd_choice.h"
#include "vdapi/submit/submit.h"

namespace {

// The interface's results (reservation_rc names them).
constexpr int kBadRequest = -1;
constexpr int kNoAnswer = -5;
constexpr int kCantConnect = -6;
constexpr int kScheddNoAnswer = -8;
constexpr int kSubmitFailed = -13;
constexpr int kBadStep = -14;
constexpr int kBadDuration = -17;
constexpr int kBadChange = -18;

constexpr int kMaxChanges = 255;
constexpr int kStartChange = 0;
constexpr int kNodeCountChange = 4;
constexpr int kJobStepChange = 9;
constexpr int kJobFileChange = 10;
constexpr int kOwnerChange = 19;

// What every step of a job submitted for a reservation asks for until it
// is bound: the central manager starts none of them meanwhile.
constexpr const char* kMakeRes = "MAKERES";

enum AttrKind { kText, kInt, kList, kNone };

AttrKind kindOf(int code) {
  switch (code) {
    case 0:
    case 9:
    case 10:
    case 19:
    case 20:
      return kText;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 17:
    case 18:
      return kInt;
    case 6:
    case 7:
    case 8:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
      return kList;
  }
  return kNone;
}

struct Change {
  int code;
  void* data;
};

// A typed step id ("[host.]job.step"; with `jobs`, also "[host.]job")
// completed as ConvertToProcId does, a missing host being this process's
// machine (a test cluster's machine is not the host's own name): the
// central manager matches ids as they are written, and the host may be
// typed short or left out. False for a word that is no such id.
bool completeId(const char* typed, bool jobs, string* full) {
  PROC_ID id{};
  ApiProcess* process = vd::ensureApiProcess();
  const char* self = process != nullptr ? process->hostName().c_str() : vd::localFullHostName().c_str();
  if (typed == nullptr || vd::parseProcId(typed, self, formFullHostname, &id) != 1) return false;
  bool ok = id.proc >= 0 || (jobs && id.proc == -1);
  if (ok) {
    *full = id.proc >= 0 ? string::format("%s.%d.%d", id.host, id.cluster, id.proc)
                         : string::format("%s.%d", id.host, id.cluster);
  }
  free(id.host);
  return ok;
}

int badId(VdError** err, const char* typed, bool jobs) {
  return vd::appendFailure(err, kBadStep,
                           string::format("\"%s\" is not a job %s id; nothing was sent.\n", typed ? typed : "",
                                          jobs ? "or job step" : "step"));
}

// The start text as it travels, read in the caller's zone; false when it
// does not read.
bool wireStart(const char* typed, string* wire) {
  long at = typed != nullptr ? cvt_dateTime_to_utc(typed, MyName) : -1;
  if (at < 0) return false;
  *wire = vd::startTimeWireText(at);
  return true;
}

int badStart(VdError** err, int rc, const char* typed) {
  return vd::appendFailure(
      err, rc,
      string::format("The start time \"%s\" does not read as [mm/dd[/[cc]yy] ]HH:MM; nothing was sent.\n",
                     typed ? typed : ""));
}

// A job submitted for a reservation. Its steps ask for "MAKERES" from
// the start, so none is dispatched before the request is decided; the
// job's line (as vdsubmit prints it) goes into the chain as information,
// whatever the outcome. 0, or -13 with the submission's error.
struct SubmittedJob {
  std::unique_ptr<JobManagement> held;
  Job* job = nullptr;

  int submit(const char* file, VdError** err) {
    JobManagement* jm = nullptr;
    VdError* e = nullptr;
    int rc = vd::submitForReservation(file, kMakeRes, &jm, &job, &e);
    held.reset(jm);
    UiLink<JobStep>* cursor = nullptr;
    if (rc != 0 || job == nullptr || job->firstStep(cursor) == nullptr) {
      job = nullptr;
      vd::appendError(err, e);
      return vd::appendFailure(err, kSubmitFailed,
                               string::format("%s was not submitted for the reservation.\n", file ? file : ""));
    }
    vd::appendError(err, e);
    const char* name = MyName != nullptr ? MyName : "";
    if (job->stepCount() > 1) {
      vd::appendError(err, new VdError(0, 0x83, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                                       name, job->scheddHost().c_str(), job->number(), job->stepCount()));
    } else {
      vd::appendError(err, new VdError(0, 0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", name,
                                       job->scheddHost().c_str(), job->number()));
    }
    return 0;
  }

  std::string firstStep() {
    UiLink<JobStep>* cursor = nullptr;
    return job->firstStep(cursor)->id().c_str();
  }
  std::vector<string> steps() {
    std::vector<string> out;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job->firstStep(cursor); s != nullptr; s = job->nextStep(cursor)) out.push_back(s->id());
    return out;
  }
};

// Checks what can be checked of the changes before anything is sent:
// known codes with values, at most 255 of them, start texts that read,
// counts of at least 1, an owner named, step ids. The start texts are
// replaced by their wire form (kept in `texts`, which must outlive the
// changes) and step ids by their full form. 0 or the code to answer.
int checkChanges(std::vector<Change>& changes, std::vector<string>& texts, VdError** err) {
  if (changes.size() > static_cast<size_t>(kMaxChanges)) {
    return vd::appendFailure(
        err, kBadRequest,
        string::format("vd_change_reservation: at most %d changes can be sent at once.\n", kMaxChanges));
  }
  texts.reserve(changes.size());
  for (Change& c : changes) {
    if (kindOf(c.code) == kNone) {
      return vd::appendFailure(
          err, kBadRequest, string::format("vd_change_reservation: reservation attribute %d does not exist.\n", c.code));
    }
    if (c.data == nullptr) {
      return vd::appendFailure(
          err, kBadRequest, string::format("vd_change_reservation: reservation attribute %d has no value.\n", c.code));
    }
    if (c.code == kStartChange) {
      texts.emplace_back();
      if (!wireStart(static_cast<const char*>(c.data), &texts.back()))
        return badStart(err, kBadChange, static_cast<const char*>(c.data));
      c.data = const_cast<char*>(texts.back().c_str());
    } else if (c.code == kNodeCountChange && *static_cast<int*>(c.data) < 1) {
      return vd::appendFailure(err, kBadChange,
                               string::format("A reservation holds at least one node, not %d; nothing was sent.\n",
                                              *static_cast<int*>(c.data)));
    } else if (c.code == kOwnerChange && *static_cast<const char*>(c.data) == '\0') {
      return vd::appendFailure(err, kBadChange, string("No owner is named; nothing was sent.\n"));
    } else if (kindOf(c.code) == kList && static_cast<char**>(c.data)[0] == nullptr) {
      return vd::appendFailure(
          err, kBadChange, string::format("Reservation attribute %d names nothing; nothing was sent.\n", c.code));
    } else if (c.code == kJobStepChange) {
      texts.emplace_back();
      if (!completeId(static_cast<const char*>(c.data), false, &texts.back()))
        return badId(err, static_cast<const char*>(c.data), false);
      c.data = const_cast<char*>(texts.back().c_str());
    }
  }
  return 0;
}

int routeChanges(VdStream& s, const std::vector<Change>& changes) {
  int n = static_cast<int>(changes.size());
  if (!xdr_int(s.xdrs(), &n)) return 0;
  for (const Change& c : changes) {
    int code = c.code;
    if (!xdr_int(s.xdrs(), &code)) return 0;
    switch (kindOf(code)) {
      case kText: {
        string text(static_cast<const char*>(c.data));
        if (!s.route(text)) return 0;
        break;
      }
      case kInt: {
        int v = *static_cast<int*>(c.data);
        if (!xdr_int(s.xdrs(), &v)) return 0;
        break;
      }
      case kList: {
        char** list = static_cast<char**>(c.data);
        int count = 0;
        while (list[count] != nullptr) ++count;
        if (!xdr_int(s.xdrs(), &count)) return 0;
        for (int i = 0; i < count; ++i) {
          string text(list[i]);
          if (!s.route(text)) return 0;
        }
        break;
      }
      case kNone:
        return 0;
    }
  }
  return 1;
}

char** oneIdList(const string& id) {
  auto** list = static_cast<char**>(calloc(2, sizeof(char*)));
  if (list != nullptr) list[0] = strdup(id.c_str());
  return list;
}

// The code of a request that found no daemon: nothing was sent.
int notConnected(VdError** err, VdError* why) {
  vd::appendError(err, why);
  return kCantConnect;
}

// Sends one reservation request to the central manager and reads its
// result word (and, with `id`, the reservation id; with `withCount`, a
// count) from one record. kNoAnswer when the request went out and no
// answer came; kCantConnect when none could be sent.
int exchange(int command, const std::function<int(VdStream&)>& body, VdError** err, string* id,
             bool withCount = false) {
  int status = vd::kQueryOk;
  VdError* e = nullptr;
  std::unique_ptr<vd::DaemonConnection> c =
      vd::sendDaemonRequest(vd::kApiNegotiator, nullptr, command, vd::kDestCentralManager, body, &status, &e);
  if (!c) return notConnected(err, e);
  VdStream& s = c->stream();
  int rc = 0;
  if (!xdr_int(s.xdrs(), &rc))
    return vd::appendFailure(err, kNoAnswer, string("No answer came back to the reservation request.\n"));
  if (id != nullptr && !s.route(*id))
    return vd::appendFailure(err, kNoAnswer, string("The answer to the reservation request was cut off.\n"));
  int count = 0;
  if (withCount && !xdr_int(s.xdrs(), &count))
    return vd::appendFailure(err, kNoAnswer, string("The answer to the reservation request was cut off.\n"));
  s.skiprecord();
  if (rc != 0) {
    return vd::appendFailure(
        err, rc, string::format("The reservation request was refused: %s (%d).\n", reservation_rc(rc), rc));
  }
  return 0;
}

// Binds `steps` (full ids) to reservation `id` ("" unbinds) with one 167.
int bindSteps(const std::vector<string>& steps, const string& id, VdError** err) {
  Vector<string> list(0, 5);
  for (const string& s : steps) list.insert(s);
  string rid(id);
  // The steps as a string vector element: its type code, then the list.
  return exchange(
      vd::kCmdBindReservation,
      [&](VdStream& s) {
        int type = kTypeStringVector;
        return xdr_int(s.xdrs(), &type) && s.route(list) && s.route(rid);
      },
      err, nullptr);
}

// A job just submitted reaches the central manager on its queue daemon's
// own queue, which may still hold it when the change arrives: the change
// is sent again (it is all or nothing) while the answer is "step unknown
// or not Idle", for a bounded time. Only the last refusal stays in the
// chain.
int sendWhileStepUnknown(VdError** err, const std::function<int(VdError**)>& send) {
  constexpr int kTries = 40;
  int rc = kBadStep;
  for (int i = 0; i < kTries && rc == kBadStep; ++i) {
    if (i > 0) usleep(static_cast<useconds_t>(std::min(50 * i, 500)) * 1000);
    VdError* attempt = nullptr;
    rc = send(&attempt);
    if (rc != kBadStep || i + 1 == kTries) {
      vd::appendError(err, attempt);
    } else {
      delete attempt;
    }
  }
  return rc;
}

// MakeReservation 123 to one queue daemon and its two-record answer.
// *connected is false when no connection to `host` was made.
int makeAt(const std::string& host, VdMakeReservationParms& parms, VdReservationParam* param, VdError** err,
           bool* connected) {
  int status = vd::kQueryOk;
  VdError* e = nullptr;
  Element* record = &parms;
  std::unique_ptr<vd::DaemonConnection> c =
      vd::sendDaemonRequest(vd::kApiSchedd, host.c_str(), vd::kCmdMakeReservation, vd::kDestQueueDaemon,
                            [&](VdStream& s) { return s.route(record); }, &status, &e);
  *connected = c != nullptr || status != vd::kQueryNoConnection;
  if (!c) {
    if (!*connected) {
      delete e;
      return kCantConnect;
    }
    return notConnected(err, e);
  }
  // The answer is two records: the result word alone, then the
  // reservation's number and the queue daemon's host (sent whatever the
  // result).
  VdStream& s = c->stream();
  int rc = -1;
  if (!vd::receiveAck(s, rc))
    return vd::appendFailure(err, kNoAnswer, string("No answer came back to the reservation request.\n"));
  if (rc == kScheddNoAnswer) {
    return vd::appendFailure(err, kNoAnswer,
                             string("The central manager did not answer the queue daemon: the reservation may "
                                    "still be made.\n"));
  }
  if (rc != 0) {
    return vd::appendFailure(err, rc,
                             string::format("The reservation was not made: %s (%d).\n", reservation_rc(rc), rc));
  }
  int number = 0;
  string answered;
  if (!xdr_int(s.xdrs(), &number) || !s.route(answered) || answered.empty()) {
    return vd::appendFailure(err, kNoAnswer,
                             string("The reservation was made, but its id did not come back (see vdqres).\n"));
  }
  s.skiprecord();
  param->ids = oneIdList(string::format("%s.%d.r", answered.c_str(), number));
  return 0;
}

}  // namespace

int vd_init_reservation_param(int version, VdError** err, VdReservationParam* param) {
  if (vd::checkApiVersion(version, err, "vd_init_reservation_param") != 0) return -1;
  if (param == nullptr) return vd::failRequest(err, -1, string("vd_init_reservation_param: no record.\n"));
  *param = VdReservationParam{};
  param->data_type = VdMakeReservationParms::kNodes;
  return 0;
}

int vd_make_reservation(int version, VdError** err, VdReservationParam* param) {
  if (vd::checkApiVersion(version, err, "vd_make_reservation") != 0) return -1;
  if (param == nullptr) return vd::failRequest(err, kBadRequest, string("vd_make_reservation: no record.\n"));
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  int method = param->data_type;
  if (method != VdMakeReservationParms::kNodes && method != VdMakeReservationParms::kHosts &&
      method != VdMakeReservationParms::kJobStep && method != VdMakeReservationParms::kJobCommandFile) {
    return vd::failRequest(err, kBadRequest,
                           string::format("vd_make_reservation: nodes cannot be chosen by kind %d here.\n", method));
  }
  if (param->start_time == nullptr || param->data == nullptr) {
    return vd::failRequest(err, kBadRequest,
                           string("vd_make_reservation: a start time, a duration and the nodes are needed.\n"));
  }
  if (param->duration < 1) {
    return vd::failRequest(
        err, kBadDuration,
        string::format("A reservation lasts at least one minute, not %d; nothing was sent.\n", param->duration));
  }
  if (method == VdMakeReservationParms::kNodes && *static_cast<int*>(param->data) < 1) {
    return vd::failRequest(err, kBadRequest,
                           string::format("A reservation holds at least one node, not %d; nothing was sent.\n",
                                          *static_cast<int*>(param->data)));
  }
  if (method == VdMakeReservationParms::kHosts && static_cast<char**>(param->data)[0] == nullptr) {
    return vd::failRequest(err, kBadRequest, string("No machine is named; nothing was sent.\n"));
  }

  // The queue daemon reads the one record and passes it on to the central
  // manager, so the whole reservation travels inside it.
  VdMakeReservationParms parms;
  parms.setMethod(method);
  if (!wireStart(param->start_time, &parms.startTime())) return badStart(err, kBadRequest, param->start_time);
  parms.setDuration(param->duration);
  parms.setMode(param->mode & 3);
  if (method == VdMakeReservationParms::kNodes) parms.setNodeCount(*static_cast<int*>(param->data));
  if (method == VdMakeReservationParms::kHosts) vd::copyNameList(static_cast<char**>(param->data), parms.hostList());
  if (method == VdMakeReservationParms::kJobStep &&
      !completeId(static_cast<const char*>(param->data), false, &parms.stepId())) {
    return badId(err, static_cast<const char*>(param->data), false);
  }
  vd::copyNameList(param->users, parms.userList());
  vd::copyNameList(param->groups, parms.groupList());
  if (param->group != nullptr) parms.group() = param->group;

  // The queue daemons to try: the one that took the job (the central
  // manager relies on the job's arrival coming before the request on that
  // queue daemon's one queue to it), else those a submission would try.
  std::vector<std::string> hosts;
  SubmittedJob submitted;
  if (method == VdMakeReservationParms::kJobCommandFile) {
    if (submitted.submit(static_cast<const char*>(param->data), err) != 0) return kSubmitFailed;
    parms.stepId() = submitted.firstStep().c_str();
    hosts.push_back(submitted.job->scheddHost().c_str());
  } else {
    VdError* e = nullptr;
    if (vd::scheddCandidates(&hosts, &e) != 0) return notConnected(err, e);
  }
  if (vd::signCmdParms(parms, vd::kCmdMakeReservation) != 0) {
    return vd::appendFailure(err, kBadRequest, string("Cannot reach the munge daemon to sign the request.\n"));
  }
  std::string unreachable;
  for (const std::string& host : hosts) {
    bool connected = false;
    int rc = makeAt(host, parms, param, err, &connected);
    if (connected) return rc;
    unreachable += (unreachable.empty() ? "" : ", ") + host;
  }
  return vd::appendFailure(err, kCantConnect,
                           string::format("No queue daemon could be reached (%s); nothing was sent.\n",
                                          unreachable.c_str()));
}

int vd_change_reservation(int version, VdError** err, char** id, VdReservationChange** changeList) {
  if (vd::checkApiVersion(version, err, "vd_change_reservation") != 0) return -1;
  if (id == nullptr || *id == nullptr || changeList == nullptr || changeList[0] == nullptr) {
    return vd::failRequest(err, kBadRequest,
                           string("vd_change_reservation: a reservation id and a change are needed.\n"));
  }
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  std::vector<Change> changes;
  for (int i = 0; changeList[i] != nullptr; ++i) changes.push_back({changeList[i]->type, changeList[i]->data});
  std::vector<string> texts;
  if (int rc = checkChanges(changes, texts, err)) return rc;
  // A job command file is submitted once everything else passed; the
  // central manager is sent its first step (code 9) and, once the change
  // holds, the job's steps are bound (167).
  std::vector<std::unique_ptr<SubmittedJob>> submitted;
  std::vector<string> firstSteps;
  std::vector<string> toBind;
  firstSteps.reserve(changes.size());
  for (Change& c : changes) {
    if (c.code != kJobFileChange) continue;
    submitted.push_back(std::make_unique<SubmittedJob>());
    if (submitted.back()->submit(static_cast<const char*>(c.data), err) != 0) return kSubmitFailed;
    firstSteps.emplace_back(submitted.back()->firstStep().c_str());
    c.code = kJobStepChange;
    c.data = const_cast<char*>(firstSteps.back().c_str());
    for (const string& s : submitted.back()->steps()) toBind.push_back(s);
  }
  string reservation(*id);
  string answeredId;
  auto send = [&](VdError** into) {
    answeredId = "";
    return exchange(
        vd::kCmdChangeReservation, [&](VdStream& s) { return s.route(reservation) && routeChanges(s, changes); },
        into, &answeredId);
  };
  int rc = submitted.empty() ? send(err) : sendWhileStepUnknown(err, send);
  // The caller prints the id as the central manager completed it.
  if (answeredId.length() > 0 && strcmp(answeredId.c_str(), *id) != 0) {
    if (char* full = strdup(answeredId.c_str())) {
      free(*id);
      *id = full;
    }
  }
  if (rc != 0 || toBind.empty()) return rc;
  VdError* bindError = nullptr;
  rc = bindSteps(toBind, answeredId.length() > 0 ? answeredId : reservation, &bindError);
  if (rc != 0) {
    vd::appendFailure(err, rc,
                      string::format("The reservation was changed, but the job's steps were not bound to it: %s",
                                     bindError != nullptr ? bindError->text() : "\n"));
  }
  delete bindError;
  return rc;
}

int vd_remove_reservation(int version, VdError** err, char** ids, char** users, char** hosts, char** groups) {
  if (vd::checkApiVersion(version, err, "vd_remove_reservation") != 0) return -1;
  if (ids == nullptr && users == nullptr && hosts == nullptr && groups == nullptr) {
    return vd::failRequest(err, kBadRequest, string("vd_remove_reservation: no reservation is selected.\n"));
  }
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  QueryParms parms;
  vd::copyNameList(ids, parms.reservationList());
  vd::copyNameList(users, parms.userList());
  vd::copyNameList(hosts, parms.hostList());
  vd::copyNameList(groups, parms.groupList());
  if (vd::signCmdParms(parms, vd::kCmdRemoveReservation) != 0) {
    return vd::failRequest(err, kBadRequest, string("Cannot reach the munge daemon to sign the request.\n"));
  }
  Element* record = &parms;
  return exchange(
      vd::kCmdRemoveReservation, [&](VdStream& s) { return s.route(record); }, err, nullptr, true);
}

int vd_bind(int version, VdError** err, VdBindParam* param) {
  if (vd::checkApiVersion(version, err, "vd_bind") != 0) return -1;
  if (param == nullptr || param->steps == nullptr || param->steps[0] == nullptr) {
    return vd::failRequest(err, kBadRequest, string("vd_bind: no job step is given.\n"));
  }
  if (!param->unbind && (param->id == nullptr || *param->id == '\0')) {
    return vd::failRequest(err, kBadRequest, string("vd_bind: no reservation id is given.\n"));
  }
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  std::vector<string> steps;
  for (char** s = param->steps; *s != nullptr; ++s) {
    steps.emplace_back();
    if (!completeId(*s, true, &steps.back())) return badId(err, *s, true);
  }
  return bindSteps(steps, string(param->unbind ? "" : param->id), err);
}
