/*
 * Finds, makes and counts the machines held in one name-ordered tree. A lookup settles the
 * canonical name first, with no lock held, and then searches under MachineSync; making a machine
 * searches again under that lock before it inserts, so threads racing for one name get one object.
 * The tree, its path and the lock are shared by the whole class, while each machine guards its two
 * version numbers with a lock of its own. Static initializers set up the index and the default
 * factory, and install the machine types before main.
 */
#include "vdapi/model/machine.h"

#include <strings.h>

#include "common/btree.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/lock_trace.h"

namespace {

// The index: machines in canonical-name order (case folded), holding one
// reference on each.
BTree& machineTree() {
  // Made on first use, so the initializer of machineNamePath can already call this, and never
  // deleted, so no destructor takes the tree away at program exit.
  static BTree* tree = new BTree();
  return *tree;
}

// Orders an entry against a plain name, so a search needs no Machine as its key. Case is ignored:
// "Node7" finds "node7".
int compareByName(void* entry, void* key) {
  return strcasecmp(static_cast<Machine*>(entry)->name().c_str(), static_cast<const char*>(key));
}

constexpr const char* kProtocolLock = "protocol lock";
constexpr const char* kMachineSync = "MachineSync";

}  // namespace

Semaphore* Machine::MachineSync = new Semaphore(1, 0);
BT_Path* Machine::machineNamePath = new BT_Path(&machineTree());
Machine* (*Machine::_allocFcn)(const string& name) = &Machine::allocateVdMachine;

Machine::Machine(const string& name) : VdConfig(name, kTypeMachine, VdConfig::global_config_count.load()) {}

Machine::~Machine() {}

Machine* Machine::allocateVdMachine(const string& name) { return new VdMachine(name); }

int Machine::getLastKnownVersion() {
  vd::NamedLockGuard guard(protocol_lock_, vd::LockMode::kRead, "int Machine::getLastKnownVersion()", kProtocolLock);
  return last_known_version_;
}

int Machine::getSenderVersion() {
  vd::NamedLockGuard guard(protocol_lock_, vd::LockMode::kRead, "int Machine::getSenderVersion()", kProtocolLock);
  return sender_version_;
}

// One write lock covers both numbers, so no reader comes between the two assignments. The getters
// lock separately, however: a caller that reads both may get one from before a setVersion and one
// from after it.
void Machine::setVersion(int version) {
  vd::NamedLockGuard guard(protocol_lock_, vd::LockMode::kWrite, "void Machine::setVersion(int)", kProtocolLock);
  sender_version_ = version;
  last_known_version_ = version;
}

void Machine::setLastKnownVersion(int version) {
  vd::NamedLockGuard guard(protocol_lock_, vd::LockMode::kWrite, "void Machine::setLastKnownVersion(int)",
                           kProtocolLock);
  last_known_version_ = version;
}

void Machine::setSenderVersion(int version) {
  vd::NamedLockGuard guard(protocol_lock_, vd::LockMode::kWrite, "void Machine::setSenderVersion(int)",
                           kProtocolLock);
  sender_version_ = version;
}

// Takes no lock itself, so callers already inside MachineSync can use it. The const_cast only
// suits the tree's key type; compareByName does not write to the key.
Machine* Machine::do_find_machine(const char* canonical) {
  BT_Path::Path path(0, 5);
  return static_cast<Machine*>(machineNamePath->locate_value(path, const_cast<char*>(canonical), compareByName));
}

Machine* Machine::find_indexed(const char* canonical) {
  if (canonical == nullptr || *canonical == '\0') return nullptr;
  vd::NamedLockGuard guard(*MachineSync, vd::LockMode::kWrite, "static Machine* Machine::find_indexed(char*)",
                           kMachineSync);
  return do_find_machine(canonical);
}

Machine* Machine::find_machine(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  // The resolver may block: ask it before the lock is taken.
  string canonical = vd::canonicalHostName(name);
  vd::NamedLockGuard guard(*MachineSync, vd::LockMode::kWrite, "static Machine* Machine::find_machine(char*)",
                           kMachineSync);
  Machine* found = do_find_machine(canonical.c_str());
  if (found) return found;
  // A short name and a full one of the local domain are the same machine,
  // though their canonical forms may differ when no hosts entry joins them.
  BT_Path::Path path(0, 5);
  // Reached only when the exact search misses, this walks the tree in name order with the lock
  // held, so an unknown name costs a visit to every machine. It compares the name as the caller
  // gave it, not the canonical form, and the first match wins.
  for (void* e = machineNamePath->locate_first(path); e; e = machineNamePath->locate_next(path)) {
    Machine* m = static_cast<Machine*>(e);
    if (vd::nameCompare(m->name().c_str(), name) == 0) return m;
  }
  return nullptr;
}

// The search and the insertion share one hold of the lock. The factory runs inside it too, so a
// slow factory delays every other lookup.
Machine* Machine::indexOrMake(const string& name) {
  vd::NamedLockGuard guard(*MachineSync, vd::LockMode::kWrite, "static Machine* Machine::get_machine(char*)",
                           kMachineSync);
  // Another thread may have made it since the caller looked.
  BT_Path::Path path(0, 5);
  // Searches directly instead of through do_find_machine, because insert_element below needs the
  // path this search leaves, and do_find_machine keeps its path to itself.
  Machine* found = static_cast<Machine*>(machineNamePath->locate_value(path, const_cast<char*>(name.c_str()), compareByName));
  if (found) return found;
  Machine* made = _allocFcn ? _allocFcn(name) : nullptr;
  // Nothing has been inserted yet, so a failed creation leaves the index as it was.
  if (made == nullptr) return nullptr;
  // Counted before the insertion, so a machine in the index already has the reference that
  // clearMachines later gives back.
  made->get_ref(nullptr);  // the index's reference
  machineNamePath->insert_element(path, made);
  return made;
}

Machine* Machine::get_machine(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  string canonical;
  if (!vd::resolveName(name, &canonical, nullptr)) return nullptr;
  // Also accepts a short or full form of the name, which indexOrMake does not. Skipping this step
  // could make a second machine for a host already indexed under its other form.
  Machine* found = find_machine(canonical.c_str());
  if (found) return found;
  return indexOrMake(canonical);
}

Machine* Machine::get_recorded_machine(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  // Null here means either an unresolved name or a factory that gave nothing. In both cases the
  // next line tries once more, with the name exactly as given.
  if (Machine* known = get_machine(name)) return known;
  return indexOrMake(string(name));
}

// Adds to what *total already holds; a caller that wants only the machines' sum passes a cleared
// counter.
void Machine::get_transaction_data(TransActionCounter* total) {
  if (total == nullptr) return;
  vd::NamedLockGuard guard(*MachineSync, vd::LockMode::kWrite,
                           "static void Machine::get_transaction_data(TransActionCounter*)", kMachineSync);
  BT_Path::Path path(0, 5);
  for (void* e = machineNamePath->locate_first(path); e; e = machineNamePath->locate_next(path)) {
    total->accumData(static_cast<Machine*>(e)->counter_);
  }
}

int Machine::machineCount() {
  vd::NamedLockGuard guard(*MachineSync, vd::LockMode::kRead, "static int Machine::machineCount()", kMachineSync);
  return machineTree().count();
}

void Machine::clearMachines() {
  SimpleVector<Machine*> all(0, 16);
  {
    vd::NamedLockGuard guard(*MachineSync, vd::LockMode::kWrite, "static void Machine::clearMachines()",
                             kMachineSync);
    BT_Path::Path path(0, 5);
    // Starts again from the first entry each time, since the deletion changes the tree under the
    // path. The loop ends when the tree is empty.
    while (void* e = machineNamePath->locate_first(path)) {
      all.insert(static_cast<Machine*>(e));
      machineNamePath->delete_element(path);
    }
  }
  // Released after the lock is dropped, so a destructor run by the last reference does not hold up
  // the index. A machine that a list still counts survives this.
  for (int i = 0; i < all.size(); ++i) all[i]->rel_ref(nullptr);
}

namespace {

// Before main, so that a daemon's own factories, installed at start-up,
// replace these and stay.
const bool kMachineTypesInstalled = [] {
  vd::installMachineTypes();
  return true;
}();

}  // namespace
