/*
 * Implements three records of a machine that are described by field tables: a resource with a
 * total and amounts in use, a run class, and a run policy built from expressions. A resource keeps
 * a vector of amounts, and its current index picks the one that reading, setting and display work
 * on, so the index must be right before any of these is called. Amounts are stored signed, as the
 * int64 fields carry them, and handed out unsigned.
 */
#include "vdapi/model/machine_resources.h"

#include <strings.h>


#include "vdapi/model/plain_elements.h"
#include "vdapi/model/machine_fields.h"


// Compares the same member that the table marks as key; the two have to change together.
int VdResource::matches(Element* key) { return vd::keyIsText(key, name_); }

unsigned long long VdResource::inUse() const {
  // A slot never set counts as 0, and reading it does not grow the vector.
  if (index_ >= in_use_.size()) return 0;
  return static_cast<unsigned long long>(const_cast<SimpleVector<long long>&>(in_use_)[index_]);
}

// Fills up with zeros as far as the current index: on an empty vector with index 2, slots 0 and 1
// become 0 and slot 2 gets v.
void VdResource::setInUse(unsigned long long v) {
  while (in_use_.size() <= index_) in_use_.insert(0);
  in_use_[index_] = static_cast<long long>(v);
}

unsigned long long VdResource::available() const {
  unsigned long long used = inUse();
  // The unsigned subtraction would wrap to a huge number when more is in use than the total, so 12
  // used of 10 gives 0.
  return used >= total() ? 0 : total() - used;
}

// Replaces `text` and returns the same marks as bits. A resource "gpu" from the startd, not in the
// list, with 3 of 8 in use, reads "gpu*+(5,8)".
int VdResource::display(string& text, SimpleVector<string>* scheduleBy) {
  int flags = 0;
  // A null list means no star at all, while an empty list stars every resource.
  if (scheduleBy != nullptr) {
    bool listed = false;
    for (int i = 0; i < scheduleBy->size() && !listed; ++i) {
      listed = strcasecmp((*scheduleBy)[i].c_str(), name_.c_str()) == 0;
    }
    if (!listed) flags |= kNotScheduledBy;
  }
  if (from_startd_) flags |= kFromStartd;
  if (generated_) flags |= kGenerated;
  text = name_;
  if (flags & kNotScheduledBy) text += "*";
  if (flags & kFromStartd) text += "+";
  if (flags & kGenerated) text += "<";
  text.appendf("(%llu,%llu)", available(), total());
  return flags;
}

const vd::FieldTable& VdResource::fieldTable() {
  using namespace vd;  // NOLINT: the builder names of this table
  static const Field kFields[] = {
      stringField<&VdResource::name_>(87301, "VD_ResourceName", kEveryDest, kKey),
      int64Field<&VdResource::total_>(87302, "VD_ResourceTotal"),
      int64VectorField<&VdResource::in_use_>(87303, "VD_ResourceInUse"),
      intField<&VdResource::index_>(87304, "VD_ResourceIndex"),
      intField<&VdResource::from_startd_>(87305, "VD_ResourceFromStartd"),
      intField<&VdResource::generated_>(87306, "VD_ResourceGenerated"),
  };
  static const FieldTable kTable{"VdResource", kFields, countOf(kFields), nullptr};
  return kTable;
}

int VdRunclass::matches(Element* key) { return vd::keyIsText(key, name_); }

const vd::FieldTable& VdRunclass::fieldTable() {
  using namespace vd;  // NOLINT: the builder names of this table
  static const Field kFields[] = {
      stringField<&VdRunclass::name_>(87401, "VD_RunclassName", kEveryDest, kKey),
      intField<&VdRunclass::slots_>(87402, "VD_RunclassSlots"),
      intField<&VdRunclass::in_use_>(87403, "VD_RunclassInUse"),
      intField<&VdRunclass::flags_>(87404, "VD_RunclassFlags"),
      stringVectorField<&VdRunclass::steps_>(87405, "VD_RunclassSteps"),
  };
  static const FieldTable kTable{"VdRunclass", kFields, countOf(kFields), nullptr};
  return kTable;
}

// Returns a reference, so callers can set an expression as well as read it. Any value outside the
// four cases reaches the kill expression.
string& VdRunpolicy::expression(int which) {
  switch (which) {
    case kStart: return start_;
    case kSuspend: return suspend_;
    case kContinue: return continue_;
    case kVacate: return vacate_;
    default: return kill_;
  }
}

const vd::FieldTable& VdRunpolicy::fieldTable() {
  using namespace vd;  // NOLINT: the builder names of this table
  // The expressions are listed here one by one, apart from the switch in expression(), so a new
  // one needs an entry in both. The run classes travel as a nested context.
  static const Field kFields[] = {
      intField<&VdRunpolicy::max_starters_>(87501, "VD_RunpolicyMaxStarters"),
      intField<&VdRunpolicy::prestarted_>(87502, "VD_RunpolicyPrestarted"),
      stringField<&VdRunpolicy::start_>(87503, "VD_RunpolicyStart"),
      stringField<&VdRunpolicy::suspend_>(87504, "VD_RunpolicySuspend"),
      stringField<&VdRunpolicy::continue_>(87505, "VD_RunpolicyContinue"),
      stringField<&VdRunpolicy::vacate_>(87506, "VD_RunpolicyVacate"),
      stringField<&VdRunpolicy::kill_>(87507, "VD_RunpolicyKill"),
      stringField<&VdRunpolicy::machine_mode_>(87508, "VD_RunpolicyMachineMode"),
      stringField<&VdRunpolicy::job_type_>(87509, "VD_RunpolicyJobType"),
      contextField<&VdRunpolicy::run_classes_>(87510, "VD_RunpolicyRunClasses"),
  };
  static const FieldTable kTable{"VdRunpolicy", kFields, countOf(kFields), nullptr};
  return kTable;
}
