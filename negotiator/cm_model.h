// The central manager's model: one record per machine of the cluster, in
// three parts that come from three places and never mix:
//   configured: the machine's stanza ("default" behind it), then
//     Vandl_config, rebuilt at start-up and on SIGHUP;
//   startd: what the machine daemon's last StartdUpdate (170) reported;
//   schedd: the queue daemon's figures of its last SendVdMachine (19).
// A part that goes Down keeps its last figures. Answers are built as fresh
// VdMachine objects that hold all three.
//
// One read/write lock, cmModelLock, guards the model. It is taken after
// the framework's configuration lock and never held by a thread that
// waits for a peer: answers are copied out under a share and written after
// the release, or (the job query) encoded under the share while another
// thread writes them.
#ifndef NEGOTIATOR_CM_MODEL_H
#define NEGOTIATOR_CM_MODEL_H

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "negotiator/job_table.h"
#include "negotiator/matcher.h"
#include "negotiator/skyloom_file.h"

class VdMachine;

namespace cm {

// One run class as configured or reported.
struct RunClass {
  std::string name;
  int slots = 0;
  int in_use = 0;
  int flags = 0;  // 0x2: drained or draining on the machine
};

struct ConfiguredPart {
  bool schedd_host = false;
  bool submit_only = false;
  bool schedd_fenced = false;
  bool reservation_permitted = true;
  double speed = 1.0;
  std::vector<std::string> features;
  std::vector<int> pools;
  std::vector<RunClass> classes;  // the stanza's "class" key
  bool all_classes = false;       // no class key, or "allclasses"
  int max_starters = -1;          // negative: unlimited
  std::string resources;
  bool master_node_exclusive = false;
};

struct MachineRecord {
  std::string name;
  ConfiguredPart configured;
  // The last 170 (owned; null until one came) and when it came (process
  // clock seconds); Down after 171 or silence.
  std::shared_ptr<VdMachine> startd;
  double startd_time = 0;
  long long startd_wall = 0;  // the same receipt, seconds since the epoch
  bool startd_shutdown = false;
  // The queue daemon's figures of the last 19, when it came, and 24.
  bool schedd_reported = false;
  std::vector<int> schedd_figures;
  double schedd_time = 0;
  long long schedd_wall = 0;
  bool schedd_shutdown = false;
};

class Model {
 public:
  // The lock of every member below.
  std::shared_mutex lock;

  // Rebuilds the configured part of every machine of the cluster from the
  // configuration in use, keeping what daemons reported for machines that
  // stay. Caller holds `lock` for write.
  void rebuildConfigured();
  // The record of `name` (nameCompare), null for a machine outside the
  // cluster. Caller holds `lock`.
  MachineRecord* find(const std::string& name);
  // The cluster's machines in machine-list order. Caller holds `lock`.
  std::vector<MachineRecord>& machines() { return machines_; }
  // The Sky Loom description in use; null while Sky Loom is off or
  // nothing is described. Caller holds `lock`.
  std::shared_ptr<SkyloomDescription> skyloom;
  // The jobs of every queue daemon (job_table.h). Caller holds `lock`.
  JobTable jobs;
  // The reservations the matcher honours, as the reservation requests
  // keep them (wall-clock times). Caller holds `lock`.
  std::vector<ReservationView> reservations;
  // Those views by each machine they hold (its canonical name; indices in
  // their order), so that a machine costs its own reservations. Kept up
  // to date with them, one reservation at a time. Caller holds `lock`.
  std::unordered_map<std::string, std::vector<size_t>> reservations_by_machine;
  // The machines a forced cancel flushed (flush.h), by name, with the
  // time of the flush (seconds since the epoch). Caller holds `lock`.
  std::map<std::string, long long> flushed;

  // Liveness by the intervals in use at `now` (process clock seconds); a
  // flushed machine is Down until its flush ends.
  bool startdDown(const MachineRecord& m, double now) const;
  // 0-4 the drain state of the last 19, 7 Down.
  int scheddState(const MachineRecord& m, double now) const;
  // Whether a machine query answers the machine: a part reported since
  // start, or a fenced machine.
  static bool listed(const MachineRecord& m) {
    return m.startd != nullptr || m.schedd_reported || m.configured.schedd_fenced;
  }
  // A fresh machine object holding all three parts (the caller frees it
  // with vd::freeElement): the machine daemon's whole report, its
  // adapters and CPU manager included, the configured words, the queue
  // daemon's figures and the reservations that name the machine. Caller
  // holds `lock`.
  VdMachine* answerMachine(const MachineRecord& m, double now) const;
  // The ids of the reservations (not over) that name machine `name`,
  // earliest start first, then by queue daemon host and number. Caller
  // holds `lock`.
  std::vector<std::string> reservationsOf(const std::string& name) const;
  // The run classes a machine offers: the startd's once reported, else
  // its stanza's; `all` is set when it offers every class. Its starter
  // limit likewise.
  std::vector<RunClass> offeredClasses(const MachineRecord& m, bool* all) const;
  int maxStarters(const MachineRecord& m) const;

  // The intervals, seconds before scaling.
  double startdTimeout() const;
  double scheddTimeout() const;

 private:
  std::vector<MachineRecord> machines_;
};

// The process's model.
Model& model();
// The process clock, in seconds (vd::ManualClock in tests).
double now();

// Parses "name(slots) name(slots) ..." into `out`; false on a bad word.
bool parseClassList(const std::string& text, std::vector<RunClass>& out);

}  // namespace cm

#endif
