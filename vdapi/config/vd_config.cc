/*
 * Answers stanza questions from whatever configuration is current at the time of the call. The
 * static functions take a shared hold on that configuration, pick the tree of the stanza type and
 * search it; add_stanza is the creating path, and the two list functions run through it. On a
 * stanza in hand, the typed readers all go through lookup, which tries the stanza's own pairs
 * first and then the "default" stanza behind it.
 */
#include "vdapi/config/vd_config.h"

#include "vdapi/base/text.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/defaults.h"
#include "vdapi/config/stanza_tree.h"
#include "vdapi/log/dprintf.h"

std::atomic<int> VdConfig::global_config_count{0};
std::atomic<VdCluster*> VdConfig::this_cluster{nullptr};

VdConfig::VdConfig(const string& name, int type, int count) : ConfigContext(name), type_(type), count_(count) {}

VdConfig::~VdConfig() {
  // Gives back the reference setDefaults took.
  if (defaults_) defaults_->rel_ref(nullptr);
}

void VdConfig::setDefaults(VdConfig* dflt) {
  // The new reference is taken before the old one is dropped: when `dflt` is already the stanza
  // behind this one, the reverse order could delete it in between.
  if (dflt) dflt->get_ref(nullptr);
  if (defaults_) defaults_->rel_ref(nullptr);
  defaults_ = dflt;
}

bool VdConfig::lookup(const char* key, string* value) const {
  if (const string* v = values_.find(key)) {
    if (value) *value = *v;
    return true;
  }
  return defaults_ && defaults_->lookup(key, value);
}

string VdConfig::stringValue(const char* key) const {
  string v;
  lookup(key, &v);
  return v;
}

int VdConfig::intValue(const char* key, int dflt) const {
  string v;
  if (!lookup(key, &v)) return dflt;
  int status = 0;
  int n = atoi32x(v.c_str(), &status);
  return status == 0 ? n : dflt;
}

bool VdConfig::boolValue(const char* key, bool dflt) const {
  string v;
  if (!lookup(key, &v)) return dflt;
  // parseBool answers three ways: negative falls back to `dflt`, 1 is true, and the remainder is
  // false.
  int b = vd::parseBool(v.c_str());
  return b < 0 ? dflt : b == 1;
}

void VdConfig::listValue(const char* key, SimpleVector<string>* words) const {
  string v;
  if (!lookup(key, &v)) return;
  const char* p = v.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    // The test drops the empty word that trailing blanks would make: "a  b " gives "a" and "b",
    // and the last pass ends with p == start.
    if (p > start) words->insert(string(start, static_cast<int>(p - start)));
  }
}

VdConfig* VdConfig::find_stanza(const string& name, int type) {
  // The local pointer keeps the configuration, and so the tree, alive during the search; the
  // stanza returned lives on by its own reference.
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  StanzaTree* tree = c ? c->tree(type) : nullptr;
  return tree ? tree->find(name) : nullptr;
}

VdConfig* VdConfig::get_stanza(const string& name, int type) {
  VdConfig* s = find_stanza(name, type);
  return s ? s : find_stanza(string("default"), type);
}

// The hold on the configuration ends with this call, so a caller must keep its own for as long as
// it uses the tree.
StanzaTree* VdConfig::select_tree(int type) {
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  return c ? c->tree(type) : nullptr;
}

VdConfig* VdConfig::add_stanza(const string& name, int type) {
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  StanzaTree* tree = c ? c->makeTree(type) : nullptr;
  if (!tree) return nullptr;
  // The reference that find took passes to the caller.
  if (VdConfig* found = tree->find(name)) return found;
  auto* made = new VdConfig(name, type, c->count());
  if (StanzaTree* t = c->tree(type)) {
    if (VdConfig* dflt = t->find(string("default"))) {
      // setDefaults takes its own reference, so the one from find is dropped right after. The name
      // test keeps a "default" stanza from getting another one behind it.
      if (name != "default") made->setDefaults(dflt);
      dflt->rel_ref(nullptr);
    }
  }
  return tree->insert(made);  // deletes `made` when another thread entered one first
}

// A word listed twice finds the stanza made the first time, yet counts twice in the result.
int VdConfig::add_stringlist(SimpleVector<string>& list, int type) {
  for (int i = 0; i < list.size(); ++i) {
    if (VdConfig* s = add_stanza(list[i], type)) s->rel_ref(nullptr);
  }
  return list.size();
}

int VdConfig::add_intlist(SimpleVector<int>& list, int type) {
  for (int i = 0; i < list.size(); ++i) {
    if (VdConfig* s = add_stanza(string(list[i]), type)) s->rel_ref(nullptr);
  }
  return list.size();
}

int VdConfig::insert_stringlist(SimpleVector<string>& list, SimpleVector<string>& target) {
  int n = list.size();  // `list` may be `target` itself
  for (int i = 0; i < n; ++i) target.insert(list[i]);
  return n;
}

int VdConfig::insert_intlist(SimpleVector<int>& list, SimpleVector<int>& target) {
  int n = list.size();  // `list` may be `target` itself
  for (int i = 0; i < n; ++i) target.insert(list[i]);
  return n;
}

int VdConfig::isHybrid(int type) { return type == vd::kFeatureStanza || type == vd::kPoolStanza ? 1 : 0; }

namespace {

void printTrees(const char* key, const char* program) {
  if (!param_has_value_ic(key, "true")) return;
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  if (!c) return;
  dprintfx(D_ALWAYS, "%s: configuration stanzas of %s\n", program, c->path().c_str());
  for (int type = 0; type <= vd::kMaxStanzaType; ++type) {
    StanzaTree* tree = c->tree(type);
    if (!tree) continue;
    // Held from before the first locate until the walk is over, so every stanza of the tree is
    // read under the lock.
    tree->lock.pr();
    BT_Path::Path walk(1, 1);
    for (void* e = tree->path().locate_first(walk); e; e = tree->path().locate_next(walk)) {
      auto* s = static_cast<VdConfig*>(e);
      dprintfx(D_ALWAYS, "%s: %s: type = %s\n", program, s->name().c_str(), vd::stanzaTypeName(type));
      // Prints the stanza's own pairs only; what it would take from its "default" stanza does not
      // show here.
      for (const vd::KeyTable::Entry& kv : s->values().entries()) {
        dprintfx(D_ALWAYS | D_NOHEADER, "\t%s = %s\n", kv.key.c_str(), kv.value.c_str());
      }
    }
    tree->lock.v();
  }
}

}  // namespace

void VdConfig::print_MASTER_btree_info() { printTrees("print_btree_info_master", "MASTER"); }

void VdConfig::print_SCHEDD_btree_info() { printTrees("print_btree_info_schedd", "SCHEDD"); }
