// VdMachine: a machine as the machine daemons report it and the central
// manager schedules on it: resources, load, daemon states, lists, and the
// queue daemon's step figures. It is a Machine (the peer record) and, as
// one, the machine's configuration stanza.
//
// The attribute setters store their argument and do nothing else; they
// and the list operations take no lock of their own: a machine record is
// filled by one thread (the daemon that owns it) before it is shared.
#ifndef VDAPI_MODEL_VD_MACHINE_H
#define VDAPI_MODEL_VD_MACHINE_H

#include "common/vector.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/net/socket_type.h"
#include "vdapi/parse/expr_context.h"

class MachineQueueSet;
class OutboundTransAction;

class VdMachine : public Machine, public vd::ExprContext {
 public:
  explicit VdMachine(const string& name = string());

  // Outbound queues to this machine's programs. They are made on first
  // use and kept by the machine (vdapi/queue/). A non-zero result of the
  // queuing calls means queued: the queue then owns the transaction.
  int queueTransaction(const char* service, int port, OutboundTransAction* t, SocketType type, int flags);
  int queueStreamMaster(OutboundTransAction* t);
  void deleteQueue(const char* service, int port, SocketType type);
  int attemptConnection(const char* service, int port, SocketType type, int flags);
  // Settles every transaction pending on the machine's queues (a machine
  // purge); nothing when it has none.
  void cancelTransactions();
  // The machine's queue set, made on first use.
  MachineQueueSet& queueSet();
  ~VdMachine() override;

  int type() const override { return kTypeContext; }
  int sub_type() const override { return kTypeMachine; }
  const char* type_name() const override { return "VdMachine"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // For lists of machines: the name as a new string element, a match by
  // it (nameCompare), and every machine routes.
  Element* key() { return Element::allocate_string(name_); }
  int matches(Element* key);
  int enableRoute() { return 1; }

  // The attribute setters, in their fixed order.
  void set_architecture(const string& v) { architecture_ = v; }
  void set_cpus(int v) { cpus_ = v; }
  void set_custom_metric(int v) { custom_metric_ = v; }
  void set_disk(long long v) { disk_ = v; }
  void set_free_real_memory(long long v) { free_real_memory_ = v; }
  void set_large_page_size(long long v) { large_page_size_ = v; }
  void set_large_page_count(long long v) { large_page_count_ = v; }
  void set_large_page_free(long long v) { large_page_free_ = v; }
  void set_large_page_real_memory(long long v) { large_page_real_memory_ = v; }
  void set_total_real_memory(long long v) { total_real_memory_ = v; }
  void set_load_average(double v) { load_average_ = v; }
  void set_machine_speed(double v) { machine_speed_ = v; }
  double machineSpeed() const { return machine_speed_; }
  void set_master_node_exclusive(int v) { master_node_exclusive_ = v; }
  void set_opsys(const string& v) { opsys_ = v; }
  void set_mach_operating_system(int v) { mach_operating_system_ = v; }
  void set_pages_freed(long long v) { pages_freed_ = v; }
  void set_pages_paged_in(long long v) { pages_paged_in_ = v; }
  void set_pages_paged_out(long long v) { pages_paged_out_ = v; }
  void set_pages_scanned(long long v) { pages_scanned_ = v; }
  void set_real_memory(long long v) { real_memory_ = v; }
  void set_subnet(const string& v) { subnet_ = v; }
  void set_swap_space(long long v) { swap_space_ = v; }
  // The ids of the reservations that name the machine, earliest start
  // first (the central manager fills it). The member itself, not a copy.
  SimpleVector<string>& get_reservation_list() { return reservation_list_; }
  void set_startd_configtime(int v) { startd_configtime_ = v; }
  void set_startd_microsec_time(int v) { startd_microsec_time_ = v; }
  void set_startd_enteredstate(int v) { startd_enteredstate_ = v; }
  void set_startd_running(int v) { startd_running_ = v; }
  // When the reporting machine daemon started (seconds since the epoch).
  void set_startd_start_time(int v) { startd_start_time_ = v; }
  int startdStartTime() const { return startd_start_time_; }
  void set_startd_state(const string& v) { startd_state_ = v; }
  void set_startd_vdversion(const string& v) { startd_vdversion_ = v; }
  void set_startd_ckptversion(int v) { startd_ckptversion_ = v; }
  void set_keyboard_idle(int v) { keyboard_idle_ = v; }
  void set_tmp(long long v) { tmp_ = v; }
  // A value not above 0 (NaN included) is stored as 0.0.
  void set_hierarchical_level_delay(double v) { hierarchical_level_delay_ = v > 0 ? v : 0.0; }

  // Feature list: set_ empties it first, then registers the words of
  // `list` (a string vector element; null adds nothing) as feature stanzas
  // and appends them; append_ does not empty. append_feature adds `name`
  // unless an equal text is there: then it returns how many there are and
  // changes nothing; otherwise it creates or finds the feature stanza and
  // returns what the release of that reference returns.
  void set_feature_list(Element* list);
  void append_feature_list(Element* list);
  int append_feature(const string& name);
  // Pool list: as the features, with pool numbers and pool stanzas named
  // by the number in decimal.
  void set_pool_list(Element* list);
  void append_pool_list(Element* list);
  int append_pool(int pool);
  // Step list: no stanzas, duplicates kept.
  void set_step_list(Element* list);
  void append_step_list(Element* list);
  void append_step(const string& step) { steps_.insert(step); }

  // The consumable resources (owned by the machine), and a walk over them
  // for the listings: first resets it; null past the last. Single reader.
  ContextList<VdResource>& resources() { return resources_; }
  VdResource* getFirstResource();
  VdResource* getNextResource();
  // The run policy, owned (null until one is set). set replaces (and
  // deletes) the one held; add keeps the one held when there is one and
  // deletes `policy`, else takes it.
  VdRunpolicy* runPolicy() const { return run_policy_; }
  void setCurrentRunpolicy(VdRunpolicy* policy);
  void addCurrentRunpolicy(VdRunpolicy* policy);
  // The machine's CPUs and MCMs (owned; null when the machine daemon
  // reported none). The setter deletes the one held.
  CpuManager* cpuManager() const { return cpu_manager_; }
  void setCpuManager(CpuManager* manager);
  // The machine's adapters (owned). getSwitchAdapters appends the switch
  // adapters among them, aggregates' members included, in list order, and
  // returns how many it appended.
  ContextList<VdAdapter>& adapters() { return adapters_; }
  int getSwitchAdapters(SimpleVector<VdSwitchAdapter*>& out);
  // The kind of the first switch adapter: kAdapterRcxt (94) when it counts
  // rCxt blocks, else its sub_type(); kNoSwitchAdapter (37) when there is
  // none.
  int switchAdapterType();

  // Flags and words the configuration and the central manager set.
  enum Word {
    kScheddTimestamp,       // receipt of its queue daemon's last report (seconds since the epoch)
    kStartdTimestamp,       // receipt of its machine daemon's last report (likewise)
    kMasterPriority,        // the machine is preferred for a parallel step's master
    kReservationPermitted,  // reservations may include the machine
    kScheddFenced,          // its queue daemon takes no new jobs from other clusters
    kSubmitOnly,            // a submit-only machine: no daemons of its own
    kPublicSchedd,          // its queue daemon accepts jobs from every machine
    kScheddRunsHere,        // a queue daemon runs on the machine
    kRsetSupport,           // the resource-set support type
    kEnforcedSteps,         // steps whose resources are enforced there
    kWordCount
  };
  int word(int which) const { return which >= 0 && which < kWordCount ? words_[which] : 0; }
  void setWord(int which, int v) {
    if (which >= 0 && which < kWordCount) words_[which] = v;
  }

  // The names expressions read of a machine (without regard to case):
  // Arch, OpSys, Machine (texts); Disk (free KB of the execute directory),
  // Memory, TotalMemory, FreeRealMemory (MB), LargePageMemory (large
  // pages), VirtualMemory, Tmp (KB), Cpus, CustomMetric, KeyboardIdle,
  // Connectivity (integers); LoadAvg (negative as 0), Speed (decimals);
  // State, Subnet, VD_Version (texts); Feature, Pool, Adapter (lists; the
  // adapters by name and network type, aggregates' members included); and
  // "machine.NAME", which gives this machine's name when NAME is it or its
  // first label, else NAME. Undefined for any other name.
  vd::ExprValue exprLookup(const char* name) const override;
  // The switch networks (by network id) on which the machine has a usable
  // switch adapter inside the fabric numbering.
  int connectedNetworks();

  // 0 when the machine daemon offers no class slots.
  int startdFlag() const { return startd_flag_; }
  void setStartdFlag(int v) { startd_flag_ = v; }

  Vector<string>& features() { return features_; }
  Vector<int>& pools() { return pools_; }
  Vector<string>& steps() { return steps_; }

  // Whether this machine is one of the local cluster's inbound (outbound)
  // queue daemons for cluster `cluster`, by the configuration in use: 1 or
  // 0, and 0 without multicluster. Any thread.
  int amIInboundMachine(const string& cluster) { return vd::amIInboundMachine(name_.c_str(), cluster); }
  int amIOutboundMachine(const string& cluster) { return vd::amIOutboundMachine(name_.c_str(), cluster); }

  // 1 when the default machine stanza (default_values) exists.
  static int default_is_initialized() { return default_values != nullptr ? 1 : 0; }
  // 1 without change for a hybrid stanza type; 0 without default values;
  // else re-reads the machine's values from its own stanza and returns 1.
  int reInit();
  // The machine stanza "default", which every machine's values fall back
  // to; null until the configuration is read. Set at start-up by
  // initDefaultValues.
  static VdMachine* default_values;
  // Makes default_values a machine named "default" holding the values of
  // the configuration's "default" machine stanza (replacing, and letting
  // go of, the one before). 1 when the configuration in use has that
  // stanza; 0 otherwise (default_values is then null). Call at start-up
  // and after a reconfiguration, before threads read machines.
  static int initDefaultValues();

  // Readers of what the listings and the query interface show.
  const string& architecture() const { return architecture_; }
  const string& opsys() const { return opsys_; }
  int cpus() const { return cpus_; }
  int customMetric() const { return custom_metric_; }
  long long disk() const { return disk_; }
  long long realMemory() const { return real_memory_; }
  long long swapSpace() const { return swap_space_; }
  double loadAverage() const { return load_average_; }
  double hierarchicalLevelDelay() const { return hierarchical_level_delay_; }
  int keyboardIdle() const { return keyboard_idle_; }
  const string& startdState() const { return startd_state_; }
  int startdRunning() const { return startd_running_; }
  int maxStarters() const { return max_starters_; }
  void setMaxStarters(int v) { max_starters_ = v; }
  // Memory in MB: total (real and swap) and free real memory; Tmp in KB.
  long long totalRealMemory() const { return total_real_memory_; }
  long long freeRealMemory() const { return free_real_memory_; }
  long long tmp() const { return tmp_; }
  // The large pages: the size of one in bytes, how many there are, how
  // many are free, and the real memory they take (MB).
  long long largePageSize() const { return large_page_size_; }
  long long largePageCount() const { return large_page_count_; }
  long long largePageFree() const { return large_page_free_; }
  long long largePageRealMemory() const { return large_page_real_memory_; }
  // The kernel's paging counters since boot.
  long long pagesFreed() const { return pages_freed_; }
  long long pagesScanned() const { return pages_scanned_; }
  long long pagesPagedIn() const { return pages_paged_in_; }
  long long pagesPagedOut() const { return pages_paged_out_; }
  const string& subnet() const { return subnet_; }
  // The machine daemon's times (seconds since the epoch): when its
  // configuration was read, and when it entered its state.
  int startdConfigTime() const { return startd_configtime_; }
  int startdEnteredState() const { return startd_enteredstate_; }
  // The machine stanza's master_node_exclusive, as the machine daemon
  // reports it (the central manager's own copy is word kMasterPriority).
  int masterNodeExclusive() const { return master_node_exclusive_; }

  // The queue daemon's figures (the collector reads them).
  enum ScheddFigure {
    kRunning, kStarting, kPending, kIdle, kState15, kHeld, kRemoved, kRemovePending,
    kCompleted, kNotRun, kDrainState, kTotalSteps, kScheddRunning, kScheddFigures
  };
  int scheddFigure(int which) const { return which >= 0 && which < kScheddFigures ? schedd_[which] : 0; }
  void setScheddFigure(int which, int v) {
    if (which >= 0 && which < kScheddFigures) schedd_[which] = v;
  }
  // The queue daemon's state code: 0 Avail, 1 Drained, 2 Draining,
  // 3 Flushed, 4 Flushing, 7 Down, any other "Unknown".
  int scheddState() const { return schedd_state_; }
  void setScheddState(int v) { schedd_state_ = v; }
  static const char* scheddStateName(int state);

 private:
  string architecture_;
  string opsys_;
  int mach_operating_system_ = 0;
  int cpus_ = 0;
  int custom_metric_ = 0;
  long long disk_ = 0;
  long long real_memory_ = 0;
  long long total_real_memory_ = 0;
  long long free_real_memory_ = 0;
  long long swap_space_ = 0;
  long long large_page_size_ = 0;
  long long large_page_count_ = 0;
  long long large_page_free_ = 0;
  long long large_page_real_memory_ = 0;
  long long tmp_ = 0;
  double load_average_ = 0;
  double machine_speed_ = 0;
  long long pages_freed_ = 0;
  long long pages_paged_in_ = 0;
  long long pages_paged_out_ = 0;
  long long pages_scanned_ = 0;
  string subnet_;
  int master_node_exclusive_ = 0;
  double hierarchical_level_delay_ = 0;
  int keyboard_idle_ = 0;
  string startd_state_;
  int startd_running_ = 0;
  int startd_start_time_ = 0;
  int startd_configtime_ = 0;
  int startd_microsec_time_ = 0;
  int startd_enteredstate_ = 0;
  string startd_vdversion_;
  int startd_ckptversion_ = 0;
  int max_starters_ = -1;
  int schedd_state_ = 0;
  int schedd_[kScheddFigures] = {};
  Vector<string> features_{0, 5};
  Vector<int> pools_{0, 5};
  Vector<string> steps_{0, 5};
  Vector<string> reservation_list_{0, 5};
  ContextList<VdResource> resources_;
  ContextList<VdAdapter> adapters_;
  UiLink<VdResource>* resource_cursor_ = nullptr;
  VdRunpolicy* run_policy_ = nullptr;
  CpuManager* cpu_manager_ = nullptr;
  int startd_flag_ = 1;
  int words_[kWordCount] = {};
  MachineQueueSet* queues_ = nullptr;
};

#endif
