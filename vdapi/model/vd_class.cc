/*
 * Keeps a job class's settings and maps them to wire fields through one table. Limits lie in one
 * flat vector, two slots per limit, and requirements in two parallel vectors joined by index.
 * requirement() copies a pair out, while requirementObject() builds on it to give out pointers
 * that the class owns. Since a received record can fill these vectors with other lengths than the
 * local code would, the readers check sizes before indexing.
 */
#include "vdapi/model/vd_class.h"


#include "vdapi/model/plain_elements.h"
#include "vdapi/model/machine_fields.h"
#include "vdapi/model/attrs_machine.h"


VdClass::VdClass() {
  // Fills both slots of each of the 9 limits, 18 entries in all, so a limit nobody has set reads
  // as -1.
  for (int i = 0; i < 2 * kLimitCount; ++i) limits_.insert(-1);
}

VdClass::~VdClass() {
  // Pointers from requirementObject() end here; slots that were only padded hold null, which
  // delete accepts.
  for (int i = 0; i < handed_.size(); ++i) delete handed_[i];
}

const vd::FieldTable& VdClass::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  // The five user lists use consecutive codes from kSpecClassUserLists, in the order of the
  // UserList enum; keep the two in step.
  static const Field kFields[] = {
      stringField<&VdClass::name_>(kSpecClassName, "VD_ClassName", kEveryDest, kKey),
      intField<&VdClass::priority_>(kSpecClassPriority, "VD_ClassPriority"),
      stringVectorField<&VdClass::exclude_users_>(kSpecClassUserLists + 0, "VD_ClassExcludeUsers"),
      stringVectorField<&VdClass::include_users_>(kSpecClassUserLists + 1, "VD_ClassIncludeUsers"),
      stringVectorField<&VdClass::exclude_groups_>(kSpecClassUserLists + 2, "VD_ClassExcludeGroups"),
      stringVectorField<&VdClass::include_groups_>(kSpecClassUserLists + 3, "VD_ClassIncludeGroups"),
      stringVectorField<&VdClass::admins_>(kSpecClassUserLists + 4, "VD_ClassAdmins"),
      intField<&VdClass::nqs_>(kSpecClassNqs, "VD_ClassNqs"),
      stringField<&VdClass::nqs_submit_>(kSpecClassNqsSubmit, "VD_ClassNqsSubmit"),
      stringVectorField<&VdClass::nqs_query_>(kSpecClassNqsQuery, "VD_ClassNqsQuery"),
      intField<&VdClass::max_processors_>(kSpecClassMaxProcessors, "VD_ClassMaxProcessors"),
      intField<&VdClass::max_jobs_>(kSpecClassMaxJobs, "VD_ClassMaxJobs"),
      stringVectorField<&VdClass::resource_names_>(kSpecClassResourceNames, "VD_ClassResourceNames"),
      vd::int64VectorField<&VdClass::resource_amounts_>(kSpecClassResourceAmounts, "VD_ClassResourceAmounts"),
      stringField<&VdClass::comment_>(kSpecClassComment, "VD_ClassComment"),
      stringField<&VdClass::ckpt_dir_>(kSpecClassCkptDir, "VD_ClassCkptDir"),
      vd::int64VectorField<&VdClass::limits_>(kSpecClassLimits, "VD_ClassLimits"),
      intField<&VdClass::nice_>(kSpecClassNice, "VD_ClassNice"),
      intField<&VdClass::free_slots_>(kSpecClassFreeSlots, "VD_ClassFreeSlots"),
      intField<&VdClass::max_slots_>(kSpecClassMaxSlots, "VD_ClassMaxSlots"),
      intField<&VdClass::constraints_>(kSpecClassConstraints, "VD_ClassConstraints"),
      intField<&VdClass::execution_factor_>(kSpecClassExecutionFactor, "VD_ClassExecutionFactor"),
      intField<&VdClass::max_total_tasks_>(kSpecClassMaxTotalTasks, "VD_ClassMaxTotalTasks"),
      stringField<&VdClass::preempt_class_>(kSpecClassPreemptClass, "VD_ClassPreemptClass"),
      stringField<&VdClass::start_class_>(kSpecClassStartClass, "VD_ClassStartClass"),
      intField<&VdClass::max_proto_instances_>(kSpecClassMaxProtoInstances, "VD_ClassMaxProtoInstances"),
  };
  static const FieldTable kTable{"VdClass", kFields, countOf(kFields), nullptr};
  return kTable;
}

int VdClass::matches(Element* key) {
  return vd::keyIsText(key, name_);
}

Vector<string>& VdClass::userList(int which) {
  switch (which) {
    case kExcludeUsers: return exclude_users_;
    case kIncludeUsers: return include_users_;
    case kExcludeGroups: return exclude_groups_;
    case kIncludeGroups: return include_groups_;
    // kAdmins and any value outside the enum both land here.
    default: return admins_;
  }
}

// Both inserts belong together: the index is the only link between a name and its amount.
void VdClass::addRequirement(const string& name, long long amount) {
  resource_names_.insert(name);
  resource_amounts_.insert(amount);
}

bool VdClass::requirement(int i, Requirement* out) {
  // A peer may send more names than amounts: only complete pairs count.
  if (i < 0 || i >= resource_names_.size() || i >= resource_amounts_.size()) return false;
  out->name = resource_names_[i];
  out->amount = resource_amounts_[i];
  return true;
}

// Gives the same address for the same index on each call and refreshes its contents, so an earlier
// caller sees the new values too. Asking for index 2 first pads handed_ with three nulls and
// allocates only the third object.
VdClass::Requirement* VdClass::requirementObject(int i) {
  Requirement r;
  if (!requirement(i, &r)) return nullptr;
  while (handed_.size() <= i) handed_.insert(nullptr);
  if (handed_[i] == nullptr) handed_[i] = new Requirement();
  *handed_[i] = r;
  return handed_[i];
}

long long VdClass::limit(int which, int second) const {
  // First and second values alternate: limit kCpu (3) has its first value at 6 and its second at
  // 7.
  int at = 2 * which + (second ? 1 : 0);
  if (which < 0 || which >= kLimitCount || at >= limits_.size()) return -1;
  return const_cast<SimpleVector<long long>&>(limits_)[at];
}

void VdClass::setLimit(int which, int second, long long value) {
  if (which < 0 || which >= kLimitCount) return;
  limits_[2 * which + (second ? 1 : 0)] = value;
}
