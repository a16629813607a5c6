/*
 * Keeps one machine's report on a step: plain codes and times, a message list, a counted reference
 * to a usage record and an owned list of pending changes. The usage record is made on first need,
 * by the rusage setters or by update, and every change of the pointer goes through the
 * dispatchUsage setter so the references balance. The field table at the end names what is encoded
 * and decoded; its usage entry uses that same setter.
 */
#include "vdapi/model/status.h"

#include "vdapi/base/names.h"
#include "vdapi/model/field_types.h"

Status::~Status() {
  clearPending();
  if (dispatch_usage_ != nullptr) dispatch_usage_->rel_ref("Status");
}

// The counter moves only here and in clearPending; taking elements out through pending() leaves it
// as it was.
void Status::addPending(Element* change) {
  pending_.insert_last(change);
  pending_count_++;
}

void Status::clearPending() {
  while (Element* e = pending_.delete_first()) vd::freeElement(e);
  pending_count_ = 0;
}

const char* Status::stateName() const { return vd::machineStatusName(state_); }

// TERMINATED (17) falls to the default and gives false, as do the pending codes 6, 7 and 9.
bool Status::isTerminated() const {
  switch (state_) {
    case COMPLETE:
    case REJECTED:
    case REMOVED:
    case VACATED:
    case VACATING:
    case SYSTEM_REMOVED:
      return true;
    default:
      return false;
  }
}

void Status::setMessage(const string& text, msg_level_code level) {
  messages_.insert(text);
  if (level == MSG_ERROR) {
    message_flag_ = MSG_ERROR;
  } else if (message_flag_ != MSG_ERROR) {
    message_flag_ = MSG_INFO;
  }
}

void Status::dispatchUsage(DispatchUsage* usage) {
  if (usage == dispatch_usage_) return;
  // The new reference is taken before the old one is released, and the member already points to
  // the new record when rel_ref runs.
  if (usage != nullptr) usage->get_ref("Status");
  DispatchUsage* old = dispatch_usage_;
  dispatch_usage_ = usage;
  if (old != nullptr) old->rel_ref("Status");
}

DispatchUsage* Status::ensureUsage() {
  if (dispatch_usage_ == nullptr) dispatchUsage(new DispatchUsage());
  return dispatch_usage_;
}

void Status::setStarterRusage(const rusage64& usage) { ensureUsage()->starterUsage().usage() = usage; }

// This sums, while setStarterRusage replaces: passing the same figures twice counts them twice.
void Status::accumRusage(const rusage64& from) { vd::addRusage(ensureUsage()->stepUsage().usage(), from); }

void Status::update(Status& reported) {
  // Without this test, clearing messages_ below would also empty the source.
  if (&reported == this) return;
  state_ = reported.state_;
  kept_state_ = reported.kept_state_;
  exit_status_ = reported.exit_status_;
  start_time_ = reported.start_time_;
  messages_.clear();
  for (int i = 0; i < reported.messages_.size(); i++) messages_.insert(reported.messages_[i]);
  message_flag_ = reported.message_flag_;
  // A report without usage leaves the held record and its figures in place.
  if (reported.dispatch_usage_ != nullptr) ensureUsage()->assign(*reported.dispatch_usage_);
}

// The queue daemon's purge mark travels to its own job queue file only.
const vd::FieldTable& Status::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&Status::state_>(vd::kSpecStState, "VD_StatusState"),
      vd::intField<&Status::kept_state_>(vd::kSpecStKeptState, "VD_StatusKeptState"),
      vd::intField<&Status::exit_status_>(vd::kSpecStExitStatus, "VD_StatusExitStatus"),
      vd::intField<&Status::start_time_>(vd::kSpecStStartTime, "VD_StatusStartTime"),
      vd::stringVectorField<&Status::messages_>(vd::kSpecStMessages, "VD_StatusMessages"),
      vd::intField<&Status::message_flag_>(vd::kSpecStMessageFlag, "VD_StatusMessageFlag"),
      vd::intField<&Status::purge_not_confirmed_>(vd::kSpecStPurgeNotConfirmed, "VD_StatusPurgeNotConfirmed",
                                                  vd::kEveryDest, vd::kStoreOnly),
      vd::makeField(
          vd::kSpecStDispatchUsage, "VD_StatusDispatchUsage",
          [](Context& c) -> Element* { return static_cast<Status&>(c).dispatch_usage_; },
          [](Context& c, Element* v) {
            DispatchUsage* u = dynamic_cast<DispatchUsage*>(v);
            // Null or an element of another type is refused with 0, and the held usage stays.
            if (u == nullptr) return 0;
            static_cast<Status&>(c).dispatchUsage(u);
            return 1;
          },
          [](Context& c) -> Context* { return static_cast<Status&>(c).dispatch_usage_; }, vd::kEveryDest,
          vd::kSubContext, 0),
  };
  static const vd::FieldTable kTable{"Status", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
