/*
 * Fills and maintains a machine record from three sources: fields received through the table,
 * values of configuration stanzas, and list elements given to the set_ and append_ methods.
 * initDefaultValues() has to find a "default" stanza before reInit() can reload a machine of a
 * non-hybrid type. Features and pools appended here are also registered as configuration stanzas,
 * while steps are only listed. The run policy and the CPU manager are owned through raw pointers,
 * so their setters delete what they displace.
 */
#include "vdapi/model/vd_machine.h"

#include "vdapi/config/admin_file.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/machine_queue_set.h"

VdMachine* VdMachine::default_values = nullptr;

VdMachine::VdMachine(const string& name) : Machine(name) {}

// Frees what the record holds by raw pointer; the adapter and resource lists are members and go
// with their own destructors.
VdMachine::~VdMachine() {
  destroyMachineQueueSet(queues_);
  delete run_policy_;
  delete cpu_manager_;
}

void VdMachine::setCpuManager(CpuManager* manager) {
  // Setting the manager already held must do nothing: without this test it would be deleted and
  // then stored as a dangling pointer.
  if (manager == cpu_manager_) return;
  delete cpu_manager_;
  cpu_manager_ = manager;
}

// Builds the new default record completely before touching the old one. Without a "default" stanza
// the old record is still let go and default_values becomes null, so a reconfiguration that drops
// the stanza also drops its values.
int VdMachine::initDefaultValues() {
  VdConfig* stanza = VdConfig::find_stanza(string("default"), vd::kMachineStanza);
  VdMachine* made = nullptr;
  if (stanza != nullptr) {
    made = new VdMachine(string("default"));
    made->setValues(stanza->values());
    // This reference belongs to default_values; the next call releases it through `before`.
    made->get_ref(nullptr);
    // find_stanza's reference is given back only after setValues has read the stanza.
    stanza->rel_ref(nullptr);
  }
  // The static pointer is switched first and the old record released last, so default_values does
  // not name a record that has just been let go.
  VdMachine* before = default_values;
  default_values = made;
  if (before != nullptr) before->rel_ref(nullptr);
  return made != nullptr ? 1 : 0;
}

namespace {

using vd::destBit;

// Reported by machine daemons, read by the central manager, the listings
// and the queue daemons; not part of any job record.
constexpr unsigned kMachineDests = destBit(1) | destBit(2) | destBit(3) | destBit(4);

// False for a null element or one that does not convert to strings; the append methods then return
// before they register or add anything.
bool wordsOf(Element* list, SimpleVector<string>& out) {
  return list != nullptr && list->to_vector(out) != 0;
}

bool numbersOf(Element* list, SimpleVector<int>& out) { return list != nullptr && list->to_vector(out) != 0; }

// A received delay goes through the setter, so a peer's negative or NaN
// value is stored as 0.0 like any other.
vd::Field hierarchicalDelayField(vd::Field f) {
  // Only the set side of the built field is replaced. Returning 0 for a null or non-numeric
  // element leaves the stored delay as it was.
  f.set = [](Context& c, Element* v) {
    double x = 0;
    if (v == nullptr || !v->to_float(x)) return 0;
    static_cast<VdMachine&>(c).set_hierarchical_level_delay(x);
    return 1;
  };
  return f;
}

}  // namespace

const vd::FieldTable& VdMachine::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  // Every entry is limited to kMachineDests, and the name is the key field. The two int arrays at
  // the end have hand-written get and set functions, because each travels as one int vector
  // instead of a field per value.
  static const Field kFields[] = {
      stringField<&VdMachine::name_>(kSpecMachineName, "VD_MachineName", kMachineDests, kKey),
      stringField<&VdMachine::architecture_>(kSpecMachineArch, "VD_MachineArch", kMachineDests),
      stringField<&VdMachine::opsys_>(kSpecMachineOpsys, "VD_MachineOpsys", kMachineDests),
      intField<&VdMachine::mach_operating_system_>(kSpecMachineOperatingSystem, "VD_MachineOperatingSystem",
                                                  kMachineDests),
      intField<&VdMachine::cpus_>(kSpecMachineCpus, "VD_MachineCpus", kMachineDests),
      intField<&VdMachine::custom_metric_>(kSpecMachineCustomMetric, "VD_MachineCustomMetric", kMachineDests),
      int64Field<&VdMachine::disk_>(kSpecMachineDisk, "VD_MachineDisk", kMachineDests),
      int64Field<&VdMachine::real_memory_>(kSpecMachineRealMemory, "VD_MachineRealMemory", kMachineDests),
      int64Field<&VdMachine::total_real_memory_>(kSpecMachineTotalRealMemory, "VD_MachineTotalRealMemory",
                                                kMachineDests),
      int64Field<&VdMachine::free_real_memory_>(kSpecMachineFreeRealMemory, "VD_MachineFreeRealMemory",
                                               kMachineDests),
      int64Field<&VdMachine::swap_space_>(kSpecMachineSwapSpace, "VD_MachineSwapSpace", kMachineDests),
      int64Field<&VdMachine::large_page_size_>(kSpecMachineLargePageSize, "VD_MachineLargePageSize", kMachineDests),
      int64Field<&VdMachine::large_page_count_>(kSpecMachineLargePageCount, "VD_MachineLargePageCount",
                                               kMachineDests),
      int64Field<&VdMachine::large_page_free_>(kSpecMachineLargePageFree, "VD_MachineLargePageFree", kMachineDests),
      int64Field<&VdMachine::large_page_real_memory_>(kSpecMachineLargePageRealMemory,
                                                     "VD_MachineLargePageRealMemory", kMachineDests),
      int64Field<&VdMachine::tmp_>(kSpecMachineTmp, "VD_MachineTmp", kMachineDests),
      doubleField<&VdMachine::load_average_>(kSpecMachineLoadAvg, "VD_MachineLoadAvg", kMachineDests),
      doubleField<&VdMachine::machine_speed_>(kSpecMachineSpeed, "VD_MachineSpeed", kMachineDests),
      int64Field<&VdMachine::pages_freed_>(kSpecMachinePagesFreed, "VD_MachinePagesFreed", kMachineDests),
      int64Field<&VdMachine::pages_paged_in_>(kSpecMachinePagesPagedIn, "VD_MachinePagesPagedIn", kMachineDests),
      int64Field<&VdMachine::pages_paged_out_>(kSpecMachinePagesPagedOut, "VD_MachinePagesPagedOut", kMachineDests),
      int64Field<&VdMachine::pages_scanned_>(kSpecMachinePagesScanned, "VD_MachinePagesScanned", kMachineDests),
      stringField<&VdMachine::subnet_>(kSpecMachineSubnet, "VD_MachineSubnet", kMachineDests),
      intField<&VdMachine::master_node_exclusive_>(kSpecMachineMasterNodeExclusive, "VD_MachineMasterNodeExclusive",
                                                  kMachineDests),
      hierarchicalDelayField(doubleField<&VdMachine::hierarchical_level_delay_>(
          kSpecMachineHierarchicalDelay, "VD_MachineHierarchicalDelay", kMachineDests)),
      intField<&VdMachine::keyboard_idle_>(kSpecMachineKeyboardIdle, "VD_MachineKeyboardIdle", kMachineDests),
      stringField<&VdMachine::startd_state_>(kSpecMachineStartdState, "VD_MachineStartdState", kMachineDests),
      intField<&VdMachine::startd_running_>(kSpecMachineStartdRunning, "VD_MachineStartdRunning", kMachineDests),
      intField<&VdMachine::startd_configtime_>(kSpecMachineStartdConfigTime, "VD_MachineStartdConfigTime",
                                              kMachineDests),
      intField<&VdMachine::startd_microsec_time_>(kSpecMachineStartdMicrosecTime, "VD_MachineStartdMicrosecTime",
                                                 kMachineDests),
      intField<&VdMachine::startd_enteredstate_>(kSpecMachineStartdEnteredState, "VD_MachineStartdEnteredState",
                                                kMachineDests),
      stringField<&VdMachine::startd_vdversion_>(kSpecMachineStartdVersion, "VD_MachineStartdVersion", kMachineDests),
      intField<&VdMachine::startd_ckptversion_>(kSpecMachineStartdCkptVersion, "VD_MachineStartdCkptVersion",
                                               kMachineDests),
      intField<&VdMachine::max_starters_>(kSpecMachineMaxStarters, "VD_MachineMaxStarters", kMachineDests),
      stringVectorField<&VdMachine::features_>(kSpecMachineFeatures, "VD_MachineFeatures", kMachineDests),
      intVectorField<&VdMachine::pools_>(kSpecMachinePools, "VD_MachinePools", kMachineDests),
      stringVectorField<&VdMachine::steps_>(kSpecMachineSteps, "VD_MachineSteps", kMachineDests),
      stringVectorField<&VdMachine::reservation_list_>(kSpecMachineReservations, "VD_MachineReservations",
                                                       kMachineDests),
      intField<&VdMachine::schedd_state_>(kSpecMachineScheddState, "VD_MachineScheddState", kMachineDests),
      contextField<&VdMachine::adapters_>(kSpecMachineAdapters, "VD_MachineAdapters", kMachineDests),
      contextField<&VdMachine::resources_>(kSpecMachineResources, "VD_MachineResources", kMachineDests),
      ownedContextField<&VdMachine::run_policy_>(kSpecMachineRunPolicy, "VD_MachineRunPolicy", kMachineDests),
      intField<&VdMachine::startd_flag_>(kSpecMachineStartdFlag, "VD_MachineStartdFlag", kMachineDests),
      ownedContextField<&VdMachine::cpu_manager_>(kSpecMachineCpuManager, "VD_MachineCpuManager", kMachineDests),
      intField<&VdMachine::startd_start_time_>(kSpecMachineStartdStartTime, "VD_MachineStartdStartTime",
                                              kMachineDests),
      makeField(
          kSpecMachineScheddFigures, "VD_MachineScheddFigures",
          [](Context& c) -> Element* {
            // Figures go out in array order, so a value's position is its ScheddFigure number. A
            // new figure has to be added just before kScheddFigures, or peers with the older enum
            // would read the wrong ones.
            auto* v = static_cast<IntVectorElement*>(Element::allocate_array(kTypeIntVector));
            for (int f : static_cast<VdMachine&>(c).schedd_) v->append(f);
            return v;
          },
          [](Context& c, Element* v) {
            SimpleVector<int> got(0, kScheddFigures);
            // Refused before the first write, so an unreadable element leaves all the figures
            // unchanged.
            if (v == nullptr || !v->to_vector(got)) return 0;
            auto& m = static_cast<VdMachine&>(c);
            // An older peer may send fewer figures, a newer one more: take
            // what both know, leave the rest 0.
            for (int i = 0; i < kScheddFigures; ++i) m.schedd_[i] = i < got.size() ? got[i] : 0;
            return 1;
          },
          nullptr, kMachineDests, 0, 0),
      makeField(
          kSpecMachineWords, "VD_MachineWords",
          [](Context& c) -> Element* {
            auto* v = static_cast<IntVectorElement*>(Element::allocate_array(kTypeIntVector));
            // Position is the Word number here, so this enum too may grow only at its end, before
            // kWordCount.
            for (int f : static_cast<VdMachine&>(c).words_) v->append(f);
            return v;
          },
          [](Context& c, Element* v) {
            SimpleVector<int> got(0, kWordCount);
            if (v == nullptr || !v->to_vector(got)) return 0;
            auto& m = static_cast<VdMachine&>(c);
            // A shorter list clears the words it lacks: 8 received values fill words 0 to 7 and
            // set 8 and 9 to 0. Values past kWordCount are ignored.
            for (int i = 0; i < kWordCount; ++i) m.words_[i] = i < got.size() ? got[i] : 0;
            return 1;
          },
          nullptr, kMachineDests, 0, 0),
  };
  static const FieldTable kTable{"VdMachine", kFields, countOf(kFields), nullptr};
  return kTable;
}

int VdMachine::matches(Element* key) {
  string text;
  // A key that is not a string never matches. `text` is the buffer to_string writes the key's name
  // into.
  return key != nullptr && key->type() == kTypeString && vd::nameCompare(key->to_string(text).c_str(), name_.c_str()) == 0;
}

namespace {

// Walks depth first: an adapter is tested itself, then its members, before the next one in the
// list. A list with one switch adapter followed by a non-switch aggregate of two switch members
// appends three and returns 3. The pointers in `out` are borrowed from the adapter lists.
int collectSwitchAdapters(ContextList<VdAdapter>& list, SimpleVector<VdSwitchAdapter*>& out) {
  int added = 0;
  UiLink<VdAdapter>* at = nullptr;
  while (VdAdapter* a = list.list().next(at)) {
    if (auto* sw = dynamic_cast<VdSwitchAdapter*>(a)) {
      out.insert(sw);
      ++added;
    }
    // The nested count is added in, so the outermost call returns the total over all levels.
    added += collectSwitchAdapters(a->members(), out);
  }
  return added;
}

}  // namespace

int VdMachine::getSwitchAdapters(SimpleVector<VdSwitchAdapter*>& out) { return collectSwitchAdapters(adapters_, out); }

int VdMachine::switchAdapterType() {
  SimpleVector<VdSwitchAdapter*> all(0, 4);
  // Has to return here when nothing was found, since all[0] is read next. The first entry may be a
  // member of an aggregate, because the walk descends before it moves on.
  if (getSwitchAdapters(all) == 0) return vd::kNoSwitchAdapter;
  // Listings compare the kind with 94 to speak of rCxt blocks rather than
  // adapter memory.
  return all[0]->isType(vd::kAdapterRcxt) ? vd::kAdapterRcxt : all[0]->sub_type();
}

VdResource* VdMachine::getFirstResource() {
  // A null cursor makes next() start at the head of the list, which is how a walk is restarted.
  resource_cursor_ = nullptr;
  return resources_.list().next(resource_cursor_);
}

VdResource* VdMachine::getNextResource() {
  // Without this test a null cursor would make next() hand out the first resource again.
  if (resource_cursor_ == nullptr) return nullptr;  // no walk started, or an empty list
  return resources_.list().next(resource_cursor_);
}

// Takes ownership of `policy`; null just drops the one held. The comparison keeps a policy that is
// set a second time from being deleted while still in use.
void VdMachine::setCurrentRunpolicy(VdRunpolicy* policy) {
  if (run_policy_ != policy) delete run_policy_;
  run_policy_ = policy;
}

// Takes ownership in either case, so the caller must not use `policy` afterwards: it may already
// be deleted. Use runPolicy() to reach the one that was kept.
void VdMachine::addCurrentRunpolicy(VdRunpolicy* policy) {
  if (run_policy_ == nullptr) {
    run_policy_ = policy;
  } else if (policy != run_policy_) {
    delete policy;
  }
}

void VdMachine::set_feature_list(Element* list) {
  // Emptied before `list` is looked at, so a null or unreadable list leaves the machine with no
  // features.
  features_.clear();
  append_feature_list(list);
}

void VdMachine::append_feature_list(Element* list) {
  SimpleVector<string> words(0, 5);
  if (!wordsOf(list, words)) return;
  // The words are registered as feature stanzas first, then added to this machine's list.
  VdConfig::add_stringlist(words, vd::kFeatureStanza);
  VdConfig::insert_stringlist(words, features_);
}

// Compares exactly, so "Fast" and "fast" are two features. The whole list is counted rather than
// stopping at the first hit, because the count is the return value.
int VdMachine::append_feature(const string& name) {
  int present = 0;
  for (int i = 0; i < features_.size(); ++i) {
    if (strcmp(features_[i].c_str(), name.c_str()) == 0) ++present;
  }
  if (present > 0) return present;
  features_.insert(name);
  VdConfig* stanza = VdConfig::add_stanza(name, vd::kFeatureStanza);
  // The machine keeps only the name, so the stanza's reference is given back at once. When no
  // stanza comes back the result is 0, but the name stays in the list.
  return stanza ? stanza->rel_ref(nullptr) : 0;
}

void VdMachine::set_pool_list(Element* list) {
  // As with features, the old pools are gone even when `list` is null or unreadable.
  pools_.clear();
  append_pool_list(list);
}

void VdMachine::append_pool_list(Element* list) {
  SimpleVector<int> numbers(0, 5);
  if (!numbersOf(list, numbers)) return;
  VdConfig::add_intlist(numbers, vd::kPoolStanza);
  VdConfig::insert_intlist(numbers, pools_);
}

// Works like append_feature, with the number's decimal text as the stanza name: pool 7 registers
// stanza "7".
int VdMachine::append_pool(int pool) {
  int present = 0;
  for (int i = 0; i < pools_.size(); ++i) {
    if (pools_[i] == pool) ++present;
  }
  if (present > 0) return present;
  pools_.insert(pool);
  VdConfig* stanza = VdConfig::add_stanza(string(pool), vd::kPoolStanza);
  return stanza ? stanza->rel_ref(nullptr) : 0;
}

void VdMachine::set_step_list(Element* list) {
  // Cleared first, so passing null empties the step list.
  steps_.clear();
  append_step_list(list);
}

void VdMachine::append_step_list(Element* list) {
  SimpleVector<string> words(0, 5);
  if (!wordsOf(list, words)) return;
  VdConfig::insert_stringlist(words, steps_);
}

// Checks default_values before changing anything, because setDefaults at the end needs it. A
// machine with no stanza of its own skips straight to that step and still returns 1.
int VdMachine::reInit() {
  if (VdConfig::isHybrid(sub_type())) return 1;
  if (default_values == nullptr) return 0;
  // The machine's own stanza, else "default", gives its values again.
  VdConfig* stanza = VdConfig::get_stanza(name_, vd::kMachineStanza);
  if (stanza) {
    setValues(stanza->values());
    // Releases the reference from get_stanza, once setValues is done with the stanza's values.
    stanza->rel_ref(nullptr);
  }
  setDefaults(default_values);
  return 1;
}

// Returns string literals, which the caller may keep but must not free. The codes are not
// contiguous: 5 and 6 have no name and give "Unknown".
const char* VdMachine::scheddStateName(int state) {
  switch (state) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
  }
}
