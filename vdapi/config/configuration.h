// One reading of the configuration: Vandl_config, the administration file it
// names, and everything made from them (stanza trees, the cluster, the
// multicluster description, the local machine's stanza, the administrative
// user). A Configuration is a snapshot: reading the files again builds a new
// one, which replaces the current one as a whole, and whoever holds a
// reference on the old one keeps a consistent object until it lets go.
// Only the feature and pool trees grow after the build (add_stanza), under
// their own locks.
//
// The process's current configuration is held here; the daemon framework
// wraps it as VdNetProcess::theConfig.
#ifndef VDAPI_CONFIG_CONFIGURATION_H
#define VDAPI_CONFIG_CONFIGURATION_H

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "vdapi/base/vd_string.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/config_file.h"
#include "vdapi/config/stanza_tree.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/vd_error.h"

namespace vd {

// The administrative user named by VANDL_USERID.
struct AdminUser {
  string name;
  bool known = false;  // the user database has it
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  string group;        // the name of its primary group
  string home;
};

class Configuration {
 public:
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Reads the configuration file `path` (see configPath) and the
  // administration file it names. Null with *err (caller deletes) on
  // failure: a file that cannot be read, "file:line: what: text" for a
  // malformed line. May block on the resolver. Sets the resolver's hosts
  // file (HOSTS_FILE) for the build and puts the previous one back when the
  // build fails. Any thread; nothing of the current configuration changes.
  static std::shared_ptr<Configuration> load(const char* path, VdError** err);

  const string& path() const { return path_; }
  // The value of VdConfig::global_config_count while this one is in use.
  int count() const { return count_; }
  // The keys of Vandl_config as read (no defaults).
  const KeyTable& file() const { return file_; }

  // param's lookup: the local machine's stanza (or the "default" machine
  // stanza when this machine has none), then Vandl_config, then (with
  // `withDefaults`) the defaults table. True with *value (may be null) set
  // when any gives one.
  bool lookup(const char* key, string* value, bool withDefaults = true) const;

  // This host's name for this configuration: the environment variable
  // VANDL_HOSTNAME, else the key HOSTNAME, else the system's canonical name.
  const string& officialHostname() const { return official_; }
  // The local machine's stanza, null when the administration file has none
  // for it. No reference is taken: it lives as long as this object.
  VdConfig* localMachine() const { return local_machine_; }
  // The tree of `type`, null when there is none (for feature and pool the
  // tree appears with its first stanza).
  StanzaTree* tree(int type) const;
  // The tree of `type`, created when absent. Null for a code that is no
  // stanza type.
  StanzaTree* makeTree(int type);
  VdCluster* cluster() const { return cluster_; }
  const AdminUser& adminUser() const { return admin_; }
  // The numeric local address chosen from BIND_ADDRESS or the host name
  // setting ("" when the system chooses).
  const string& bindAddress() const { return bind_address_; }

  // True when Vandl_config or the administration file it names differ,
  // in modification time or size, from what they were when this
  // configuration was read (a file that appeared or went counts too).
  // Any thread; reads the file system.
  bool filesChanged() const;

  // A configuration count no configuration has had yet.
  static int nextCount();

 private:
  Configuration() = default;
  VdError* build(const char* path);
  VdError* buildStanzas(const char* adminPath, const std::vector<RawStanza>& raw);
  VdError* buildFeaturesAndPools(const char* adminPath);
  VdError* buildCluster(const char* adminPath);
  VdError* chooseBinding();
  void findLocalMachine();
  void readAdminUser();

  struct FileStamp {
    bool exists = false;
    long long mtime_sec = 0;
    long long mtime_nsec = 0;
    long long size = 0;
    static FileStamp of(const char* path);
    bool operator==(const FileStamp&) const = default;
  };

  string path_;
  string admin_path_;
  FileStamp stamps_[2];
  int count_ = 0;
  KeyTable file_;
  string official_;
  bool official_set_ = false;  // from VANDL_HOSTNAME or HOSTNAME, not the system
  string bind_address_;
  mutable std::mutex trees_lock_;                  // guards the slots of trees_
  StanzaTree* trees_[kMaxStanzaType + 1] = {};     // owned
  VdConfig* local_machine_ = nullptr;
  VdCluster* cluster_ = nullptr;                   // referenced
  AdminUser admin_;
};

// The path a configuration is read from: `path` when not empty, else the
// environment variable VANDL_CONFIG when not empty, else
// "/etc/vandl/Vandl_config".
string configPath(const char* path);

// The configuration in use, null before the first one. Any thread.
std::shared_ptr<Configuration> currentConfig();

// Puts `next` in use: advances VdConfig::global_config_count to its count,
// points VdConfig::this_cluster and the host and administrative-user
// globals at it, applies the local binding (BIND_ADDRESS, HOSTNAME) and
// TIMER_SCALE, and installs param as the log set-up's key reader. The old
// configuration goes when its last holder lets go. The framework calls it
// under its configuration write lock (the globals are plain data).
void installConfig(std::shared_ptr<Configuration> next);

// Removes the configuration in use (tests, and a process that ends).
void clearConfig();

// The log set-up's key reader (vd::logParamLookup): param, without the
// defaults table, so that the log code's own defaults apply.
bool paramForLog(const char* key, string* value);

}  // namespace vd

// Reads the configuration (`path` as configPath takes it; `flags` is 0) and
// puts it in use. Returns 0; -1 when the file does not exist (nothing is in
// use then, and a D_ALWAYS line says so). Throws a VdError* (caller deletes)
// for a file that cannot be read or is malformed; the configuration in use
// stays.
int config(const char* path, int flags);
// Reads the configuration again from the path of the last config() call
// and puts it in use; as config(). `flags` is 0.
int reconfig(int flags);

// The value of configuration key `name` (any case): the local machine's
// stanza, Vandl_config, then the defaults table; "" when none has it.
// Without a configuration only the defaults table answers. Any thread.
string param(const char* name);
// 1 when param(name) equals `value` without regard to case, else 0.
int param_has_value_ic(const char* name, const char* value);

#endif
