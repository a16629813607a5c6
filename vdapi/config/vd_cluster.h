// The cluster's own configuration (VdCluster: the Vandl_config keys with
// the defaults behind them, and the per-class rules) and the multicluster
// description (VdMCluster: this cluster's and its peers' cluster stanzas of
// the administration file). Both are read-only once in use.
#ifndef VDAPI_CONFIG_VD_CLUSTER_H
#define VDAPI_CONFIG_VD_CLUSTER_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/vector.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/vd_error.h"

// A START_CLASS rule: the class may start while, for every i, the usage of
// classes[i] on the machine stays below limits[i]. The class name
// "allclasses" stands for all classes together.
struct VdStartClass {
  SimpleVector<string> classes{0, 4};
  SimpleVector<int> limits{0, 4};
};

class VdMCluster;
class FloatingResource;

class VdCluster : public VdConfig {
 public:
  VdCluster(const string& name, int count) : VdConfig(name, vd::kClusterStanza, count) {}
  // An empty cluster for a decoder to fill (the cluster query's answer).
  VdCluster() : VdCluster(string(), 0) {}
  ~VdCluster() override;

  int sub_type() const override { return kTypeCluster; }
  const char* type_name() const override { return "VdCluster"; }
  // On the wire: the name, the scheduling settings the query interface
  // reads (SCHEDULER_TYPE, SYSPRIO_THRESHOLD_TO_IGNORE_STEP,
  // SCHEDULE_BY_RESOURCES) and the floating resources with their totals and
  // available amounts. A decode goes only into a cluster made by the
  // default constructor; the configuration's own cluster never changes.
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  Element* key() { return Element::allocate_string(name_); }
  int matches(Element* key);
  int enableRoute() { return 1; }

  // Vandl_config first, then the defaults table.
  bool lookup(const char* key, string* value) const override;

  // Reads the START_CLASS[c] and PREEMPT_CLASS[c] keys of values(). Build
  // time only. Null on success, else a new VdError "path:line: what: text"
  // (caller deletes) for a rule that is not pairs of a class and a number.
  VdError* readClassRules(const char* path);

  // The START_CLASS rule of class `name`, or null when it has none.
  const VdStartClass* getStartclass(const string& name) const;
  bool hasStartclasses() const { return !start_.empty(); }
  // The PREEMPT_CLASS rule of class `name` (the classes it may preempt),
  // or null when it has none.
  const SimpleVector<string>* getPreemptclass(const string& name) const;

  // The file mode that the history permission text `text` asks for: an
  // octal mode of three or four digits not above 0777. An empty text gives
  // 0660; any other text gives 0660 and a D_ALWAYS line naming it.
  int CheckSetHistoryPermission(const string& text) const;

  // The multicluster description with a reference (rel_ref(0) when done),
  // or null when the cluster belongs to none.
  VdMCluster* getMCluster() const;
  // Build time only: the description (may be null), referenced.
  void setMCluster(VdMCluster* mcluster);
  // 1 while multicluster processing is on: there is a description and no
  // one switched it off. Any thread.
  int multicluster() const { return multicluster_.load(); }
  void setMulticluster(int on);

  // SCHEDULER_TYPE as a number: 0 GANG, 1 BACKFILL, 2 API, 3 VD_DEFAULT
  // (also for an unset or unknown text), and the name of such a number
  // ("VD_DEFAULT" for any other value). Static text.
  int schedulerType() const;
  static const char* schedulerTypeName(int type);
  // SYSPRIO_THRESHOLD_TO_IGNORE_STEP; INT_MIN when unset (no step is below).
  int sysprioThreshold() const;
  // The SCHEDULE_BY_RESOURCES words, appended to *out.
  void scheduleByResources(SimpleVector<string>* out) const { listValue("SCHEDULE_BY_RESOURCES", out); }

  // The floating resources of FLOATING_RESOURCES ("name(total) ..."; a word
  // without a well-formed total is logged and left out), each with all of
  // its total available. Read once, on first use; owned by the cluster.
  // Any thread.
  int floatingResourceCount() const;
  FloatingResource* floatingResource(int i) const;
  // The walk of the query interface (first resets it to 0). Single reader.
  int& resourceCursor() const { return resource_cursor_; }

  // Decoding only (a cluster made by the default constructor): a setting
  // stored as the cluster's own value, and the floating resources replaced
  // by the received ones (names first, then totals, then available
  // amounts, by index).
  void setValue(const char* key, const string& value);
  void setResourceNames(const SimpleVector<string>& names);

  // What the central manager adds to its answer (87958-87966); empty on
  // the configuration's own cluster. The setters are for a fresh answer
  // object and for decoding. Single writer before the object is shared.
  int negotiatorInterval() const { return negotiator_interval_; }
  void setNegotiatorInterval(int seconds) { negotiator_interval_ = seconds; }
  const string& servingCentralManager() const { return serving_cm_; }
  void setServingCentralManager(const string& host) { serving_cm_ = host; }
  Vector<string>& centralManagerList() { return cm_list_; }
  Vector<string>& machineList() { return machine_list_; }
  Vector<string>& submitOnlyList() { return submit_only_list_; }
  int skyloomEnabled() const { return skyloom_enabled_; }
  void setSkyloomEnabled(int on) { skyloom_enabled_ = on; }
  int skyloomActive() const { return skyloom_active_; }
  void setSkyloomActive(int on) { skyloom_active_ = on; }
  // Who loads and unloads a parallel step's switch tables: 0 or 1 the
  // machine daemon, any other value the starter. No switch hardware is
  // driven here, so nothing but a test sets it away from 0.
  int switchTableMode() const { return switch_table_mode_; }
  void setSwitchTableMode(int mode) { switch_table_mode_ = mode; }
  const string& machprio() const { return machprio_; }
  void setMachprio(const string& text) { machprio_ = text; }
  const string& sysprio() const { return sysprio_; }
  void setSysprio(const string& text) { sysprio_ = text; }

 private:
  int negotiator_interval_ = 0;
  string serving_cm_;
  Vector<string> cm_list_{0, 4};
  Vector<string> machine_list_{0, 8};
  Vector<string> submit_only_list_{0, 4};
  int skyloom_enabled_ = 0;
  int skyloom_active_ = 0;
  int switch_table_mode_ = 0;
  string machprio_;
  string sysprio_;
  void readFloatingResources() const;

  std::map<std::string, VdStartClass> start_;         // by class name
  std::map<std::string, SimpleVector<string>> preempt_;
  VdMCluster* mcluster_ = nullptr;                    // referenced
  std::atomic<int> multicluster_{0};
  mutable std::once_flag resources_once_;
  mutable std::vector<FloatingResource*> resources_;  // set once under resources_once_
  mutable int resource_cursor_ = 0;
};

// The multicluster description: the cluster stanzas of the administration
// file, one of which (local = true) is this cluster. Its own values are the
// local stanza's.
class VdMCluster : public ConfigContext {
 public:
  // Takes references on `local` and every stanza of `clusters`.
  // `streamPort` is this cluster's schedd stream port, the inbound port
  // when the local stanza gives none.
  VdMCluster(VdConfig* local, const std::vector<VdConfig*>& clusters, int streamPort);
  // An empty description with a stanza of its own, for a decoder to fill:
  // the multicluster answer carries one description per cluster.
  VdMCluster();
  ~VdMCluster() override;

  int sub_type() const override { return kTypeMCluster; }
  const char* type_name() const override { return "VdMCluster"; }
  // On the wire: the name, the local flag and the local stanza's settings
  // (the ports as numbers, the lists as texts).
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // For lists of descriptions: keyed by name.
  Element* key() { return Element::allocate_string(name_); }
  int matches(Element* key);
  int enableRoute() { return 1; }

  // 1 when the description is of the cluster that answers (the default),
  // 0 for another cluster's.
  int local() const { return local_flag_; }
  void setLocal(int flag) { local_flag_ = flag ? 1 : 0; }
  // Stores `value` under `key` in the description's own stanza. Only for
  // a description made by the default constructor (decoding): the stanzas
  // of the configuration in use are never changed.
  void setLocalValue(const char* key, const string& value);
  VdConfig* localCluster() const { return local_; }
  // All cluster stanzas (the local one included), in name order.
  int clusterCount() const { return static_cast<int>(clusters_.size()); }
  VdConfig* cluster(int i) const { return clusters_[i]; }
  // The stanza of cluster `name`, or null; no reference is taken (it lives
  // as long as the description).
  VdConfig* findCluster(const string& name) const;

  // The local stanza's settings: "inbound_schedd_port" (the schedd stream
  // port when unset), "secure_schedd_port" (0: none), the security
  // ("multicluster_security = SSL" gives 1, else 0) and "ssl_cipher_list".
  int inboundScheddPort() const;
  // The inbound port of the cluster whose inbound or outbound queue
  // daemons include `host` (that cluster's "inbound_schedd_port", else
  // this cluster's schedd stream port); the local inbound port when no
  // cluster names the host.
  int inboundScheddPortOf(const char* host) const;
  int secureScheddPort() const;
  // The stanza of the other cluster whose inbound or outbound queue daemons
  // include `host`; null when no other cluster's lists name it (the local
  // stanza is never the answer). No reference is taken.
  VdConfig* gatewayCluster(const char* host) const;
  // That cluster's "secure_schedd_port"; 0 when it gives none or no other
  // cluster names the host.
  int secureScheddPortOf(const char* host) const;
  int security() const;
  string sslCipherList() const;
  // The local stanza's host and include/exclude lists ("inbound_hosts",
  // "outbound_hosts", "include_users", ...), appended to *out.
  void list(const char* key, SimpleVector<string>* out) const { local_->listValue(key, out); }
  // The same words as one text, joined by blanks ("" when unset).
  string listText(const char* key) const;
  // The local stanza's "multicluster_security" text as written ("" unset).
  string securityText() const { return local_->stringValue("multicluster_security"); }

 private:
  VdConfig* local_;
  std::vector<VdConfig*> clusters_;
  const int stream_port_;
  int local_flag_ = 1;
};

#endif
