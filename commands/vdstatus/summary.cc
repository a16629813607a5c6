/*
 * Gathers the figures that close a whole-cluster listing and prints them. The constructor fills a
 * table with the machines of the list and an index over it; update() marks its entries from query
 * records, while append() counts machine objects per platform in a second table. The two tables do
 * not feed one another: the totals come from append(), the absent and unlisted machines from
 * update(). Both must therefore have run for the pass before display() reads them.
 */
#include "commands/vdstatus/summary.h"

#include <ctype.h>

#include <algorithm>

#include "commands/support/fatal_messages.h"
#include "commands/vdstatus/cluster_listings.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"

namespace vdstatus {

namespace {

constexpr int kNls = 0x83;
const char kUnknownArch[] = "Unknown Arch";

// Host names as the system compares them: a short name or an alias of
// the central manager is the same machine.
bool sameHost(const std::string& a, const std::string& b) { return vd::nameCompare(a.c_str(), b.c_str()) == 0; }

bool listed(Vector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (vd::nameCompare(list[i].c_str(), name.c_str()) == 0) return true;
  return false;
}

// The index key of a host name: its canonical name in lower case.
std::string keyOf(const std::string& name) {
  // Both the entries and the names looked up go through this function, so spellings that resolve
  // to one canonical name share a key.
  std::string key = vd::canonicalHostName(name.c_str()).c_str();
  // tolower() is defined for unsigned char values and EOF, so a negative char has to be cast
  // first.
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

void names(const std::vector<std::string>& list) {
  for (const std::string& n : list) dprintfx(kNls, 15, 6, "%1$s\n", n.c_str());
}

}  // namespace

MachineSummary::MachineSummary(VdCluster* cluster) {
  if (cluster == nullptr) return;
  Vector<string>& list = cluster->machineList();
  for (int i = 0; i < list.size(); ++i) {
    MACH_STATUS_SUMMARY entry;
    if (cluster_is_remote) {
      entry.name = list[i].c_str();
      entry.submit_only = listed(cluster->submitOnlyList(), list[i]) ? 1 : 0;
    } else {
      VdConfig* stanza = VdConfig::find_stanza(list[i], vd::kMachineStanza);
      if (stanza == nullptr) {
        if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, "Cannot locate machine %s in configuration file.\n", list[i].c_str());
        // A name skipped here has no entry, so it is never reported absent, and a record that
        // matches no other entry goes to not_listed_.
        continue;
      }
      // The stanza's own name is kept, not the list's spelling, and the index key is made from it.
      // Name and flag are copied before the stanza is released.
      entry.name = stanza->name().c_str();
      entry.submit_only = stanza->boolValue("submit_only", false) ? 1 : 0;
      stanza->rel_ref(nullptr);
    }
    // The index is the place the entry is about to take, so this must come before push_back().
    // When a key repeats, emplace() keeps the earlier index.
    by_name_.emplace(keyOf(entry.name), machines_.size());
    machines_.push_back(entry);
  }
}

// Tries the index first and falls back to comparing host names one by one. The pointer stays good
// because machines_ grows in the constructor alone.
MACH_STATUS_SUMMARY* MachineSummary::entryOf(const std::string& name) {
  auto at = by_name_.find(keyOf(name));
  if (at != by_name_.end()) return &machines_[at->second];
  // A short name against a full one of the local domain matches too.
  for (MACH_STATUS_SUMMARY& e : machines_)
    if (sameHost(e.name, name)) return &e;
  return nullptr;
}

void MachineSummary::update(const MACH_STATUS_SHORT& r) {
  MACH_STATUS_SUMMARY* entry = entryOf(r.name);
  if (entry == nullptr) {
    // Names are not checked for repeats, so the count printed later is one of records.
    not_listed_.push_back(r.name);
    return;
  }
  entry->present = 1;
  entry->schedd_avail = r.schedd_avail;
  entry->startd_avail = r.startd_avail;
  entry->in_queue = r.in_queue;
  entry->running = r.running;
}

int MachineSummary::append(VdMachine* m) {
  // The unknown slot is made on the first call and stays at index 0, so the search below can start
  // one past it.
  if (archs_.empty()) archs_.push_back(ARCH_OPSYS_SUMMARY{kUnknownArch, 0, 0, 0});
  ARCH_OPSYS_SUMMARY* counted = &archs_[0];
  if (m->architecture().length() != 0 || m->opsys().length() != 0) {
    // One part is enough to leave the unknown slot: architecture "x86" with no operating system is
    // counted under "x86/".
    std::string key = std::string(m->architecture().c_str()) + "/" + m->opsys().c_str();
    auto found = std::find_if(archs_.begin() + 1, archs_.end(),
                              [&](const ARCH_OPSYS_SUMMARY& a) { return a.name == key; });
    if (found == archs_.end()) {
      archs_.push_back(ARCH_OPSYS_SUMMARY{key, 0, 0, 0});
      // push_back() may have moved the elements, so the pointer is taken again from the vector.
      counted = &archs_.back();
    } else {
      counted = &*found;
    }
  }
  counted->machines += 1;
  counted->jobs += m->scheddFigure(VdMachine::kTotalSteps);
  counted->running += m->startdRunning();
  return 0;
}

void MachineSummary::display(const std::string& clusterName, VdCluster* cluster) const {
  int machines = 0, jobs = 0, running = 0;
  for (const ARCH_OPSYS_SUMMARY& a : archs_) {
    // The unknown slot exists after any append(), so it is hidden while it has counted nothing.
    if (a.name == kUnknownArch && a.machines == 0) continue;
    dprintfx(kNls, 15, 75, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running\n", a.name.c_str(), a.machines,
             a.jobs, a.running);
    machines += a.machines;
    jobs += a.jobs;
    running += a.running;
  }
  dprintfx(kNls, 15, 76, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running\n", machines, jobs,
           running);
  NewLine();
  // The scheduler details are printed only while the first-named central manager is the one
  // serving.
  if (sameHost(activeCM, CentralManager)) {
    dprintfx(kNls, 15, 77, "The Central Manager is defined on %1$s\n\n", activeCM.c_str());
    ProcessClusterSchedulerTypeInfo(cluster);
  } else {
    dprintfx(kNls, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", CentralManager.c_str());
    dprintfx(kNls, 33, 105, "Alternate Central Manager is serving from %s\n", activeCM.c_str());
    NewLine();
  }
  if (negotiatorIntervalDisabled) dprintfx(kNls, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
  if (!clusterName.empty()) {
    dprintfx(kNls, 15, 150, "Cluster name is %1$s\n", clusterName.c_str());
    NewLine();
  }
  if (cluster != nullptr && cluster->skyloomEnabled()) {
    if (cluster->skyloomActive()) {
      dprintfx(kNls, 15, 180, "Sky Loom is present\n");
    } else {
      dprintfx(kNls, 15, 181, "Sky Loom is absent\n");
    }
  }
  std::vector<std::string> submitOnly, absent;
  for (const MACH_STATUS_SUMMARY& e : machines_) {
    // Submit-only is tested first, so such a machine is never called absent. The serving central
    // manager is not called absent either, even without a record.
    if (e.submit_only) {
      submitOnly.push_back(e.name);
    } else if (!e.present && !sameHost(e.name, activeCM)) {
      absent.push_back(e.name);
    }
  }
  if (!submitOnly.empty()) {
    if (submitOnly.size() == 1) {
      dprintfx(kNls, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
    } else {
      dprintfx(kNls, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
    }
    names(submitOnly);
    NewLine();
  }
  // An empty machine table also ends up here.
  if (absent.empty()) {
    dprintfx(kNls, 15, 2, "All machines on the machine_list are present.\n");
  } else {
    if (absent.size() == 1) {
      dprintfx(kNls, 15, 80, "The following machine is absent\n");
    } else {
      dprintfx(kNls, 15, 81, "The following %1$d machines are marked absent\n", static_cast<int>(absent.size()));
    }
    names(absent);
    NewLine();
  }
  if (!not_listed_.empty()) {
    NewLine();
    if (not_listed_.size() == 1) {
      dprintfx(kNls, 15, 83, "The following machine is present, but not on the machine_list.\n");
    } else {
      dprintfx(kNls, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
               static_cast<int>(not_listed_.size()));
    }
    names(not_listed_);
  }
}

}  // namespace vdstatus
