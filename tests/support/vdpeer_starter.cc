/*
 * Holds the starter's side of a conversation with the machine daemon, one fresh Unix socket
 * connection for each exchange. A fetch sends a step id, reads back a job and keeps it in the
 * object; a report changes this machine's Status inside that kept job and sends the step. A
 * successful fetch therefore has to come before a report. Both return an Exchange whose outcome is
 * "refused" when no connection was made, "closed" when the talk broke off, and "ok" when the
 * daemon answered.
 */
#include "tests/support/vdpeer_starter.h"

#include <rpc/xdr.h>

#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/types.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd_test {

namespace {

// The low byte of each word repeats the command code: 0x58 is 88 and 0x3F is 63.
constexpr int kFetchWord = 0x54000058;  // starter to machine daemon, 88
constexpr int kJobWord = 0x45000058;    // the job the machine daemon hands over
constexpr int kStatusWord = 0x5400003F;  // starter to machine daemon, 63
constexpr int kTimeout = 10;

std::string localHost() {
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  return c ? c->officialHostname().c_str() : vd::officialHostName("").c_str();
}

Exchange outbound(const std::string& path, int code, int word, int answerWord) {
  Exchange x;
  x.direction = "out";
  x.local = localHost();
  x.host = path;
  x.code = code;
  x.word = word;
  x.answer_word = answerWord;
  return x;
}

// Changes x in place and hands it back so a caller can return at once; items and answers already
// collected stay in the record.
Exchange& failed(Exchange& x, const char* outcome, const std::string& why) {
  x.outcome = outcome;
  x.error = why;
  return x;
}

// The step of `job` with id `id`, else its first.
JobStep* stepOf(Job& job, const std::string& id) {
  // A null link starts the walk at the head of the list. A job without steps yields null, which
  // report treats like no job.
  UiLink<JobStep>* at = nullptr;
  JobStep* first = job.stepList().first(at);
  for (JobStep* s = first; s != nullptr; s = job.stepList().next(at))
    if (id == s->id().c_str()) return s;
  return first;
}

// This machine's Status in the step's machine list, found by the
// machine's name as the resolver compares names.
Status* ownStatus(Step& step) {
  std::string me = localHost();
  StepMachineList::Link* at = nullptr;
  while (auto* link = step.machineList().list().next(at))
    if (link->object != nullptr && vd::nameCompare(link->object->name().c_str(), me.c_str()) == 0)
      return link->attribute;
  return nullptr;
}

}  // namespace

Exchange StarterStep::fetch(const std::string& path, const std::string& stepId, bool verbose) {
  Exchange x = outbound(path, vd::kCmdSendJobStep, kFetchWord, kJobWord);
  x.items = {jsonString(stepId), "\"eor\""};
  string why;
  auto c = vd::OutboundConnection::openUnix(path.c_str(), kTimeout, &why);
  if (!c) return failed(x, "refused", why.c_str());
  c->setTimeout(kTimeout);
  VdStream& s = c->stream();
  string id(stepId.c_str());
  if (!c->beginTransaction(vd::kCmdSendJobStep, kFetchWord) || !s.route(id) || !s.endofrecord(1))
    return failed(x, "closed", "cannot send the request");
  int known = -1;
  if (!vd::receiveAck(s, known)) return failed(x, "closed", "no answer");
  x.answer = {std::to_string(known), "\"eor\""};
  // Without a 1 no job is read. The exchange still counts as "ok" because the daemon answered, and
  // a job from an earlier fetch stays in place.
  if (known != 1) {
    x.outcome = "ok";
    return x;
  }
  s.setRouteWord(kJobWord);
  Element* e = nullptr;
  // The type check here is what allows report to cast the kept element to Job without testing it
  // again.
  if (!Element::route_decode(s, e) || e == nullptr || e->sub_type() != kTypeJob) {
    vd::freeElement(e);
    return failed(x, "closed", "the answer holds no job");
  }
  s.skiprecord();
  x.answer.push_back(describeElement(e, verbose));
  x.answer.push_back("\"eor\"");
  // Kept before the confirmation is sent, so a later report can use the job even if that send
  // fails.
  job_ = own(e);
  step_id_ = stepId;
  if (!vd::sendAck(s, 1)) return failed(x, "closed", "cannot confirm the job");
  x.outcome = "ok";
  return x;
}

Exchange StarterStep::report(const std::string& path, int state, bool verbose) {
  Exchange x = outbound(path, vd::kCmdJobStatus, kStatusWord, kStatusWord);
  JobStep* step = job_ ? stepOf(*static_cast<Job*>(job_.get()), step_id_) : nullptr;
  if (step == nullptr) return failed(x, "refused", "no job fetched");
  Status* mine = ownStatus(*step);
  if (mine == nullptr) return failed(x, "refused", "the step has no Status of " + localHost());
  // Set before the step is described, so the items show the new state. The change stays in the
  // kept job for later reports.
  mine->state(state);
  x.items = {jsonString(step->id().c_str()), describeElement(step, verbose), "\"eor\""};
  string why;
  auto c = vd::OutboundConnection::openUnix(path.c_str(), kTimeout, &why);
  if (!c) return failed(x, "refused", why.c_str());
  c->setTimeout(kTimeout);
  VdStream& s = c->stream();
  string id = step->id();
  Element* el = step;
  if (!c->beginTransaction(vd::kCmdJobStatus, kStatusWord) || !s.route(id) || !s.route(el) || !s.endofrecord(1))
    return failed(x, "closed", "cannot send the request");
  int answer = -1;
  if (!vd::receiveAck(s, answer)) return failed(x, "closed", "no answer");
  x.answer = {std::to_string(answer), "\"eor\""};
  x.outcome = "ok";
  return x;
}

}  // namespace vd_test
