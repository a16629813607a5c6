// The reservation requests: vd_init_reservation_param, vd_make_reservation,
// vd_change_reservation, vd_remove_reservation and vd_bind.
//
// A reservation's attributes travel as a change list, the form of
// ChangeReservation (165): XDR int n, then n times the attribute code and
// its value by the code's kind (a text; an int; a list as XDR int count
// and the texts). MakeReservation (123) to this machine's queue daemon
// sends the VdMakeReservationParms record alone, the reservation inside.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/vector.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/request_api.h"
#include "vdapi/base/names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/submit/submit.h"

namespace {

// The queue daemon's "no answer" code reaches the commands as the
// interface's -5.
constexpr int kNoAnswer = -5;
constexpr int kScheddNoAnswer = -8;
constexpr int kMaxChanges = 255;
constexpr int kJobStepChange = 9;
constexpr int kJobFileChange = 10;
// The central manager's "step unknown or not Idle".
constexpr int kResBadStep = -14;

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

// Submits `file` for a reservation: 0 with the job held in *held and its
// first step's id in *step (the submission's texts left in *err); -1 with
// the submission's error.
int submitForReservation(const char* file, std::unique_ptr<JobManagement>* held, string* step, VdError** err) {
  JobManagement* jm = nullptr;
  Job* job = nullptr;
  VdError* e = nullptr;
  int rc = vd_submit_xtnd(file, &jm, &job, nullptr, nullptr, 10, nullptr, &e, 0);
  held->reset(jm);
  UiLink<JobStep>* cursor = nullptr;
  JobStep* first = rc == 0 && job ? job->firstStep(cursor) : nullptr;
  if (first == nullptr) {
    if (e == nullptr) e = vd::apiError(string::format("%s was not submitted for the reservation.\n", file));
    vd::keepError(err, e);
    return -1;
  }
  *step = first->id();
  if (e != nullptr) vd::keepError(err, e);
  return 0;
}

// Checks every change before anything is sent: a known code and a value.
bool checkChanges(const std::vector<Change>& changes, string* why) {
  if (changes.size() > static_cast<size_t>(kMaxChanges)) {
    *why = string::format("at most %d changes can be sent at once", kMaxChanges);
    return false;
  }
  for (const Change& c : changes) {
    if (kindOf(c.code) == kNone) {
      *why = string::format("reservation attribute %d does not exist", c.code);
      return false;
    }
    if (c.data == nullptr) {
      *why = string::format("reservation attribute %d has no value", c.code);
      return false;
    }
  }
  return true;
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

// Sends one reservation request to the central manager and reads its
// result word (and, with `id`, the reservation id; with `withCount`, a
// count) from one record. kNoAnswer when none came.
int exchange(int daemon, int command, int dest, const std::function<int(VdStream&)>& body, VdError** err,
             string* id, bool withCount = false) {
  int status = vd::kQueryOk;
  VdError* e = nullptr;
  std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(daemon, nullptr, command, dest, body, &status, &e);
  if (!c) {
    vd::keepError(err, e);
    return status == vd::kQuerySendFailed ? kNoAnswer : -1;
  }
  VdStream& s = c->stream();
  int rc = 0;
  if (!xdr_int(s.xdrs(), &rc)) return vd::failRequest(err, kNoAnswer, string("No answer came back to the reservation request.\n"));
  if (id != nullptr && !s.route(*id)) return vd::failRequest(err, kNoAnswer, string("The answer to the reservation request was cut off.\n"));
  int count = 0;
  if (withCount && !xdr_int(s.xdrs(), &count)) {
    return vd::failRequest(err, kNoAnswer, string("The answer to the reservation request was cut off.\n"));
  }
  s.skiprecord();
  if (rc != 0) {
    return vd::failRequest(err, rc,
                           string::format("The reservation request was refused: %s (%d).\n", reservation_rc(rc), rc));
  }
  return 0;
}

// Binds `steps` to reservation `id` ("" unbinds) with one 167.
int bindSteps(const std::vector<string>& steps, const string& id, VdError** err) {
  Vector<string> list(0, 5);
  for (const string& s : steps) list.insert(s);
  string rid(id);
  // The steps as a string vector element: its type code, then the list.
  return exchange(
      vd::kApiNegotiator, vd::kCmdBindReservation, vd::kDestCentralManager,
      [&](VdStream& s) {
        int type = kTypeStringVector;
        return xdr_int(s.xdrs(), &type) && s.route(list) && s.route(rid);
      },
      err, nullptr);
}

// A job just submitted reaches the central manager on its queue daemon's
// own queue, which may still hold it when the change arrives: the change
// is sent again (it is all or nothing) while the answer is "step unknown
// or not Idle", for a bounded time.
int sendWhileStepUnknown(const std::function<int()>& send) {
  constexpr int kTries = 40;
  int rc = kResBadStep;
  for (int i = 0; i < kTries && rc == kResBadStep; ++i) {
    if (i > 0) usleep(static_cast<useconds_t>(std::min(50 * i, 500)) * 1000);
    rc = send();
  }
  return rc;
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
  if (param == nullptr) return vd::failRequest(err, -1, string("vd_make_reservation: no record.\n"));
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  int method = param->data_type;
  if (method != VdMakeReservationParms::kNodes && method != VdMakeReservationParms::kHosts &&
      method != VdMakeReservationParms::kJobStep && method != VdMakeReservationParms::kJobCommandFile) {
    return vd::failRequest(err, -1,
                    string::format("vd_make_reservation: nodes cannot be chosen by kind %d here.\n", method));
  }
  if (param->start_time == nullptr || param->data == nullptr || param->duration <= 0) {
    return vd::failRequest(err, -1, string("vd_make_reservation: a start time, a duration and the nodes are needed.\n"));
  }

  // The queue daemon reads the one record and passes it on to the central
  // manager, so the whole reservation travels inside it.
  VdMakeReservationParms parms;
  parms.setMethod(method);
  parms.startTime() = param->start_time;
  parms.setDuration(param->duration);
  parms.setMode(param->mode & 3);
  if (method == VdMakeReservationParms::kNodes) parms.setNodeCount(*static_cast<int*>(param->data));
  if (method == VdMakeReservationParms::kHosts) vd::copyNameList(static_cast<char**>(param->data), parms.hostList());
  if (method == VdMakeReservationParms::kJobStep) parms.stepId() = static_cast<const char*>(param->data);
  vd::copyNameList(param->users, parms.userList());
  vd::copyNameList(param->groups, parms.groupList());
  if (param->group != nullptr) parms.group() = param->group;
  // A job command file is submitted first; its first step chooses the
  // nodes, and the queue daemon binds the job's steps to the reservation.
  std::unique_ptr<JobManagement> submitted;
  if (method == VdMakeReservationParms::kJobCommandFile) {
    if (submitForReservation(static_cast<const char*>(param->data), &submitted, &parms.stepId(), err) != 0) {
      return -1;
    }
  }
  if (vd::signCmdParms(parms, vd::kCmdMakeReservation) != 0) {
    return vd::failRequest(err, -1, string("Cannot reach the munge daemon to sign the request.\n"));
  }

  int status = vd::kQueryOk;
  VdError* e = nullptr;
  Element* record = &parms;
  std::unique_ptr<vd::DaemonConnection> c =
      vd::sendDaemonRequest(vd::kApiSchedd, nullptr, vd::kCmdMakeReservation, vd::kDestQueueDaemon,
                            [&](VdStream& s) { return s.route(record); }, &status, &e);
  if (!c) {
    vd::keepError(err, e);
    return status == vd::kQuerySendFailed ? kNoAnswer : -1;
  }
  // The answer is two records: the result word alone, then the
  // reservation's number and the queue daemon's host (sent whatever the
  // result).
  VdStream& s = c->stream();
  int rc = -1;
  if (!vd::receiveAck(s, rc)) {
    return vd::failRequest(err, kNoAnswer, string("No answer came back to the reservation request.\n"));
  }
  if (rc == kScheddNoAnswer) {
    return vd::failRequest(err, kNoAnswer,
                           string("The central manager did not answer the queue daemon: the reservation may "
                                  "still be made.\n"));
  }
  if (rc != 0) {
    return vd::failRequest(err, rc,
                           string::format("The reservation was not made: %s (%d).\n", reservation_rc(rc), rc));
  }
  int number = 0;
  string host;
  if (!xdr_int(s.xdrs(), &number) || !s.route(host) || host.empty()) {
    return vd::failRequest(err, kNoAnswer,
                           string("The reservation was made, but its id did not come back (see vdqres).\n"));
  }
  s.skiprecord();
  param->ids = oneIdList(string::format("%s.%d.r", host.c_str(), number));
  return 0;
}

int vd_change_reservation(int version, VdError** err, char** id, VdReservationChange** changeList) {
  if (vd::checkApiVersion(version, err, "vd_change_reservation") != 0) return -1;
  if (id == nullptr || *id == nullptr || changeList == nullptr || changeList[0] == nullptr) {
    return vd::failRequest(err, -1, string("vd_change_reservation: a reservation id and a change are needed.\n"));
  }
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  std::vector<Change> changes;
  for (int i = 0; changeList[i] != nullptr; ++i) changes.push_back({changeList[i]->type, changeList[i]->data});
  string why;
  if (!checkChanges(changes, &why)) return vd::failRequest(err, -1, "vd_change_reservation: " + why + ".\n");
  // A job command file is submitted first; the central manager is sent
  // its first step (code 9) and, once the change holds, binds the job's
  // steps (167).
  std::vector<std::unique_ptr<JobManagement>> submitted;
  std::vector<string> firstSteps;
  std::vector<string> toBind;
  for (Change& c : changes) {
    if (c.code != kJobFileChange) continue;
    submitted.emplace_back();
    firstSteps.emplace_back();
    if (submitForReservation(static_cast<const char*>(c.data), &submitted.back(), &firstSteps.back(), err) != 0) {
      return -1;
    }
    c.code = kJobStepChange;
    c.data = const_cast<char*>(firstSteps.back().c_str());
    Job* job = submitted.back()->job();
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job->firstStep(cursor); s != nullptr; s = job->nextStep(cursor)) toBind.push_back(s->id());
  }
  string reservation(*id);
  string answeredId;
  auto send = [&] {
    return exchange(
        vd::kApiNegotiator, vd::kCmdChangeReservation, vd::kDestCentralManager,
        [&](VdStream& s) { return s.route(reservation) && routeChanges(s, changes); }, err, &answeredId);
  };
  int rc = submitted.empty() ? send() : sendWhileStepUnknown(send);
  if (rc != 0 || toBind.empty()) return rc;
  rc = bindSteps(toBind, answeredId.length() > 0 ? answeredId : reservation, err);
  if (rc != 0 && err != nullptr && *err != nullptr) {
    return vd::failRequest(err, rc,
                           string::format("The reservation was changed, but the job's steps were not bound to it: %s",
                                          (*err)->text()));
  }
  return rc;
}

int vd_remove_reservation(int version, VdError** err, char** ids, char** users, char** hosts, char** groups) {
  if (vd::checkApiVersion(version, err, "vd_remove_reservation") != 0) return -1;
  if (ids == nullptr && users == nullptr && hosts == nullptr && groups == nullptr) {
    return vd::failRequest(err, -1, string("vd_remove_reservation: no reservation is selected.\n"));
  }
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  QueryParms parms;
  vd::copyNameList(ids, parms.reservationList());
  vd::copyNameList(users, parms.userList());
  vd::copyNameList(hosts, parms.hostList());
  vd::copyNameList(groups, parms.groupList());
  if (vd::signCmdParms(parms, vd::kCmdRemoveReservation) != 0) {
    return vd::failRequest(err, -1, string("Cannot reach the munge daemon to sign the request.\n"));
  }
  Element* record = &parms;
  return exchange(
      vd::kApiNegotiator, vd::kCmdRemoveReservation, vd::kDestCentralManager,
      [&](VdStream& s) { return s.route(record); }, err, nullptr, true);
}

int vd_bind(int version, VdError** err, VdBindParam* param) {
  if (vd::checkApiVersion(version, err, "vd_bind") != 0) return -1;
  if (param == nullptr || param->steps == nullptr || param->steps[0] == nullptr) {
    return vd::failRequest(err, -1, string("vd_bind: no job step is given.\n"));
  }
  if (!param->unbind && (param->id == nullptr || *param->id == '\0')) {
    return vd::failRequest(err, -1, string("vd_bind: no reservation id is given.\n"));
  }
  if (vd::ensureApiProcess(err) == nullptr) return -1;
  std::vector<string> steps;
  for (char** s = param->steps; *s != nullptr; ++s) steps.emplace_back(*s);
  return bindSteps(steps, string(param->unbind ? "" : param->id), err);
}
