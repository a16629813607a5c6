/*
 * Describes a checkpoint record by its field table and hands it to the hook its event asks for.
 * processData switches on event_ alone and passes step on without looking at it, so the event has
 * to be set, directly or through the table, before the call. The record owns its remote route,
 * which both the setter and the destructor delete.
 */
#include "vdapi/model/ckpt_update_data.h"

#include "vdapi/log/dprintf.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/remote_cmd_parms.h"

namespace {

// A member pointer cannot name one element of words_, so the builders used for the other fields do
// not fit. The index is a template argument so that the lambdas need no capture.
template <int I>
vd::Field wordField(VD_Specification spec, const char* name) {
  return vd::makeField(
      spec, name, [](Context& c) { return Element::allocate_int(static_cast<CkptUpdateData&>(c).word(I)); },
      [](Context& c, Element* v) {
        int x = 0;
        // A null or non-integer element answers 0 and leaves the word as it was.
        if (v == nullptr || !v->to_int(x)) return 0;
        static_cast<CkptUpdateData&>(c).setWord(I, x);
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

}  // namespace

CkptUpdateData::~CkptUpdateData() { delete remote_; }

void CkptUpdateData::setRemoteRoute(RemoteCmdParms* route) {
  // Setting the route already held must not delete it, or remote_ would point at freed memory;
  // null drops the held one.
  if (remote_ != route) delete remote_;
  remote_ = route;
}

const vd::FieldTable& CkptUpdateData::fieldTable() {
  using namespace vd;  // NOLINT: the builder names of this table
  // The route back to another cluster only goes on between queue daemons
  // and into the job queue.
  constexpr unsigned kRouteDests = destBit(kDestQueueDaemon) | destBit(kDestJobQueueFile);
  static const Field kFields[] = {
      stringField<&CkptUpdateData::step_id_>(87201, "VD_CkptStepId", kEveryDest, kKey),
      intField<&CkptUpdateData::event_>(87202, "VD_CkptEvent"),
      intField<&CkptUpdateData::start_time_>(87203, "VD_CkptStartTime"),
      intField<&CkptUpdateData::end_time_>(87204, "VD_CkptEndTime"),
      intField<&CkptUpdateData::rc_>(87205, "VD_CkptReturnCode"),
      wordField<0>(87206, "VD_CkptError1"),
      wordField<1>(87207, "VD_CkptError2"),
      wordField<2>(87208, "VD_CkptError3"),
      wordField<3>(87209, "VD_CkptWord"),
      stringField<&CkptUpdateData::message_>(87210, "VD_CkptMessage"),
      intField<&CkptUpdateData::action_>(87211, "VD_CkptAction"),
      intField<&CkptUpdateData::reserved_>(87212, "VD_CkptReserved"),
      ownedContextField<&CkptUpdateData::remote_>(87213, "VD_CkptRemoteRoute", kRouteDests),
  };
  static const FieldTable kTable{"CkptUpdateData", kFields, countOf(kFields), nullptr};
  return kTable;
}

int CkptUpdateData::processData(Step* step) {
  switch (event_) {
    case kRequest: return requestCkpt(step);
    case kStart: return processCkptStart(step);
    // One hook serves both outcomes; an override can tell them apart by event().
    case kEndFailed:
    case kEndCompleted: return processCkptEnd(step);
    case kStartFailed: return processCkptStartFail(step);
    default:
      dprintfx(D_ALWAYS, "%s: checkpoint record of step %s has the unknown event %d; ignored.\n", dprintf_command(),
               step_id_.c_str(), event_);
      return 0;
  }
}

// With these default hooks, a 0 from processData can only mean an unknown event.
int CkptUpdateData::processCkptStart(Step*) { return 1; }
int CkptUpdateData::processCkptEnd(Step*) { return 1; }
int CkptUpdateData::processCkptStartFail(Step*) { return 1; }
int CkptUpdateData::requestCkpt(Step*) { return 1; }
