// Configuration stanzas. A VdConfig is one stanza of the administration file
// (or a feature, pool or cluster object made from the configuration): its
// name, its type code (admin_file.h), its key = value pairs and the
// configuration count at which it was read. A stanza is read-only once its
// configuration is in use; it is shared by reference count: the stanza tree
// holds one reference, every other holder takes its own (get_ref) and drops
// it with rel_ref, and the last release deletes it.
//
// The static members answer from the current configuration (configuration.h).
#ifndef VDAPI_CONFIG_VD_CONFIG_H
#define VDAPI_CONFIG_VD_CONFIG_H

#include <atomic>
#include <vector>

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/config/config_file.h"
#include "vdapi/model/context.h"

class StanzaTree;
class VdCluster;

// A named context. Its reference count is the Context's (get_ref, rel_ref,
// display_ref): the last release deletes it.
class ConfigContext : public Context {
 public:
  explicit ConfigContext(const string& name) : name_(name) {}
  ~ConfigContext() override {}
  ConfigContext(const ConfigContext&) = delete;
  ConfigContext& operator=(const ConfigContext&) = delete;

  // A copy of the name.
  string getMyName() const { return name_; }
  const string& name() const { return name_; }

 protected:
  string name_;
};

class VdConfig : public ConfigContext {
 public:
  // A stanza `name` of `type`, read at configuration count `count`.
  VdConfig(const string& name, int type, int count);
  ~VdConfig() override;

  int sub_type() const override { return type_; }
  int configCount() const { return count_; }

  // 1 when the stanza belongs to the configuration in use (its count is
  // global_config_count), 0 once the configuration has been read again.
  int isCurrent() const { return count_ == global_config_count.load() ? 1 : 0; }
  // 1 when someone besides the configuration holds the stanza.
  int inUse() const { return display_ref() > 1 ? 1 : 0; }

  // The value of `key` (any case): the stanza's own, else that of its
  // type's "default" stanza. False (and *value untouched) when neither sets
  // it. `value` may be null.
  virtual bool lookup(const char* key, string* value) const;
  // The value as text ("" when unset), as an int (`dflt` when unset or not
  // a number), as a boolean (true/yes/1, false/no/0; `dflt` otherwise) and
  // as blank-separated words (appended to *words).
  string stringValue(const char* key) const;
  int intValue(const char* key, int dflt) const;
  bool boolValue(const char* key, bool dflt) const;
  void listValue(const char* key, SimpleVector<string>* words) const;

  // The stanza's own pairs, in file order.
  const vd::KeyTable& values() const { return values_; }
  // Build-time only, before the stanza is published.
  void setValues(const vd::KeyTable& values) { values_ = values; }
  // Makes `dflt` (may be null) this stanza's "default" stanza, taking a
  // reference on it. Build-time only.
  void setDefaults(VdConfig* dflt);
  // 1 when the stanza has a "default" stanza of its type behind it.
  int default_is_initialized() const { return defaults_ ? 1 : 0; }

  // The defaults of the data model's configuration objects.
  virtual int merge(VdConfig*) { return 1; }
  virtual VdConfig* getDynamicMachine() { return nullptr; }
  virtual int isUptoDate() { return 0; }
  virtual void saveConfigFileStatus() {}

  // Advanced by every configuration that is put in use.
  static std::atomic<int> global_config_count;
  // The cluster of the configuration in use, null without one. Valid while
  // the caller holds the framework's configuration read lock, or a
  // reference on the configuration (vd::currentConfig()).
  static std::atomic<VdCluster*> this_cluster;

  // The stanza `name` of `type`, with a reference the caller drops with
  // rel_ref(0); null when there is none (the caller may then ask for
  // "default"). Any thread.
  static VdConfig* find_stanza(const string& name, int type);
  // As find_stanza, falling back to the "default" stanza of the type.
  static VdConfig* get_stanza(const string& name, int type);
  // The tree of all stanzas of `type`, null when the configuration has
  // none. The tree carries its own lock (StanzaTree::lock); it lives as
  // long as the configuration it belongs to.
  static StanzaTree* select_tree(int type);
  // Finds or creates the stanza `name` of `type` (a new one reads its
  // values from the type's "default" stanza); with a reference for the
  // caller. Null only without a configuration.
  static VdConfig* add_stanza(const string& name, int type);
  // add_stanza for every word of `list`, dropping the references; returns
  // the number of words.
  static int add_stringlist(SimpleVector<string>& list, int type);
  static int add_intlist(SimpleVector<int>& list, int type);
  // Appends the words (numbers) of `list` to `target`; returns how many.
  static int insert_stringlist(SimpleVector<string>& list, SimpleVector<string>& target);
  static int insert_intlist(SimpleVector<int>& list, SimpleVector<int>& target);
  // 1 for the types whose stanzas are made from other stanzas' lists
  // (feature and pool) rather than read from the administration file.
  static int isHybrid(int type);
  // Log every stanza tree at D_ALWAYS when the key print_btree_info_master
  // (print_btree_info_schedd) is "true" in any case; otherwise nothing.
  static void print_MASTER_btree_info();
  static void print_SCHEDD_btree_info();

 private:
  const int type_;
  const int count_;
  vd::KeyTable values_;
  VdConfig* defaults_ = nullptr;  // referenced
};

#endif
