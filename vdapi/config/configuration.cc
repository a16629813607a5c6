/*
 * Builds one complete configuration from the configuration file and the administration file it
 * names. The build runs in a fixed order: file keys, host names and binding address, stanza trees,
 * this host's machine stanza, the cluster object, and last the administrator's account; later
 * steps use what earlier ones stored. The first error ends the build and the half-made object is
 * discarded. Once built, lookup answers from the machine stanza first and then from the cluster or
 * the file keys. Stanzas are reference counted, so each one fetched from a tree has to be
 * released.
 */
#include "vdapi/config/configuration.h"

#include <sys/stat.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>

#include "vdapi/base/text.h"
#include "vdapi/base/users.h"
#include "vdapi/config/defaults.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/resolver.h"

namespace vd {
namespace {

std::atomic<int> g_generation{0};

// Checks the values of some stanza keys whose form the programs rely on.
struct StanzaKeyForm {
  int type;
  KeyDefault form;
};

// The table gives no defaults; it serves only to check values. A stanza key that is not listed
// here is accepted with any value.
const StanzaKeyForm kStanzaForms[] = {
    {kClusterStanza, {"local", nullptr, KeyForm::kBool, nullptr}},
    {kClusterStanza, {"inbound_schedd_port", nullptr, KeyForm::kInt, nullptr}},
    {kClusterStanza, {"secure_schedd_port", nullptr, KeyForm::kInt, nullptr}},
    {kClusterStanza, {"multicluster_security", nullptr, KeyForm::kChoice, "NONE|SSL"}},
    {kMachineStanza, {"schedd_host", nullptr, KeyForm::kBool, nullptr}},
    {kMachineStanza, {"schedd_fenced", nullptr, KeyForm::kBool, nullptr}},
    {kMachineStanza, {"public_schedd", nullptr, KeyForm::kBool, nullptr}},
    {kClassStanza, {"maxjobs", nullptr, KeyForm::kInt, nullptr}},
    {kClassStanza, {"max_total_tasks", nullptr, KeyForm::kInt, nullptr}},
    {kClassStanza, {"nice", nullptr, KeyForm::kInt, nullptr}},
    {kGroupStanza, {"maxjobs", nullptr, KeyForm::kInt, nullptr}},
    {kGroupStanza, {"max_total_tasks", nullptr, KeyForm::kInt, nullptr}},
    {kUserStanza, {"maxjobs", nullptr, KeyForm::kInt, nullptr}},
    {kUserStanza, {"max_total_tasks", nullptr, KeyForm::kInt, nullptr}},
};

// Gives the error for the first bad value, with the line where that key was set, or null when all
// listed keys have their form.
VdError* checkStanza(const char* path, const RawStanza& s) {
  for (const KeyTable::Entry& e : s.values.entries()) {
    for (const StanzaKeyForm& f : kStanzaForms) {
      if (f.type != s.type || strcasecmp(f.form.key, e.key.c_str()) != 0) continue;
      string why = checkKeyForm(f.form, e.value.c_str());
      if (!why.empty()) {
        string what = e.key + " is " + why;
        string text = e.key + " = " + e.value;
        return fileLineError(path, e.line, what.c_str(), text.c_str());
      }
    }
  }
  return nullptr;
}

// Every stanza of `tree`, each with a reference the caller drops.
std::vector<VdConfig*> stanzasOf(StanzaTree* tree) {
  std::vector<VdConfig*> out;
  if (!tree) return out;
  tree->lock.pr();
  BT_Path::Path walk(1, 1);
  for (void* e = tree->path().locate_first(walk); e; e = tree->path().locate_next(walk)) {
    auto* s = static_cast<VdConfig*>(e);
    // The reference is taken while the tree is still locked, so the stanza stays valid after the
    // lock is dropped.
    s->get_ref(nullptr);
    out.push_back(s);
  }
  tree->lock.v();
  return out;
}

// The counterpart of stanzasOf: each list it returned has to be passed here once, on error paths
// too.
void release(const std::vector<VdConfig*>& stanzas) {
  for (VdConfig* s : stanzas) s->rel_ref(nullptr);
}

// "node1.example.org" gives "node1"; a name without a dot is returned as it is.
string shortName(const string& name) {
  int dot = name.find('.');
  return dot < 0 ? name : name.substr(0, dot);
}

}  // namespace

// Counts up across the whole process, so two configurations do not get the same number even when
// the first failed to load.
int Configuration::nextCount() { return ++g_generation; }

Configuration::~Configuration() {
  // Drops the reference taken in buildCluster; it is null when the build ended before that step.
  if (cluster_) cluster_->rel_ref(nullptr);
  for (StanzaTree* t : trees_) delete t;
}

std::shared_ptr<Configuration> Configuration::load(const char* path, VdError** err) {
  std::shared_ptr<Configuration> c(new Configuration());
  // build changes the hosts file setting of the whole process, not just of the new object. It is
  // noted here so that a failed load can put it back for the configuration still in use.
  string oldHosts = hostsFilePath();
  VdError* failure = c->build(configPath(path).c_str());
  if (failure) {
    if (hostsFilePath() != oldHosts) delete setHostsFile(oldHosts.c_str());
    *err = failure;
    return nullptr;
  }
  return c;
}

StanzaTree* Configuration::tree(int type) const {
  // kMaxStanzaType is itself a valid type, hence the strict comparison.
  if (type < 0 || type > kMaxStanzaType) return nullptr;
  std::lock_guard<std::mutex> hold(trees_lock_);
  return trees_[type];
}

// Trees are made on first use, so tree returns null for a type that has no stanzas. Creation under
// trees_lock_ gives two callers the same tree.
StanzaTree* Configuration::makeTree(int type) {
  if (!stanzaTypeName(type)) return nullptr;
  std::lock_guard<std::mutex> hold(trees_lock_);
  if (!trees_[type]) trees_[type] = new StanzaTree(type);
  return trees_[type];
}

// A machine stanza overrides the file. If MAIL is set both in this host's stanza and in the file,
// the stanza's value is returned. A host without a stanza uses the "default" machine stanza
// instead.
bool Configuration::lookup(const char* key, string* value, bool withDefaults) const {
  VdConfig* machine = local_machine_;
  VdConfig* dflt = nullptr;
  if (!machine) {
    StanzaTree* t = tree(kMachineStanza);
    machine = dflt = t ? t->find(string("default")) : nullptr;
  }
  bool found = machine && machine->lookup(key, value);
  // Only the stanza from find carries a reference to drop; local_machine_ is borrowed from its
  // tree.
  if (dflt) dflt->rel_ref(nullptr);
  if (found) return true;
  // Goes through cluster_, so a lookup with defaults is possible only after buildCluster has run.
  if (withDefaults) return cluster_->lookup(key, value);
  if (const string* v = file_.find(key)) {
    if (value) *value = *v;
    return true;
  }
  return false;
}

// A path that is empty or cannot be examined leaves the stamp at its initial values. The
// nanoseconds and the size help to notice a second change within the same second.
Configuration::FileStamp Configuration::FileStamp::of(const char* path) {
  FileStamp stamp;
  struct stat st;
  if (path && *path && ::stat(path, &st) == 0) {
    stamp.exists = true;
    stamp.mtime_sec = st.st_mtim.tv_sec;
    stamp.mtime_nsec = st.st_mtim.tv_nsec;
    stamp.size = st.st_size;
  }
  return stamp;
}

bool Configuration::filesChanged() const {
  if (!(FileStamp::of(path_.c_str()) == stamps_[0])) return true;
  // stamps_[1] is filled only when an administration file is named, so without one there is
  // nothing to compare.
  if (!admin_path_.empty() && !(FileStamp::of(admin_path_.c_str()) == stamps_[1])) return true;
  return false;
}

VdError* Configuration::build(const char* path) {
  path_ = path;
  count_ = nextCount();
  // Works from the keys read so far, so HOSTNAME affects $(HOST) only in lines below it.
  // VANDL_HOSTNAME in the environment goes before both.
  HostNamer namer = [](const KeyTable& sofar) -> string {
    const char* env = getenv("VANDL_HOSTNAME");
    if (env && *env) return officialHostName(env);
    const string* h = sofar.find("HOSTNAME");
    return officialHostName(h ? h->c_str() : nullptr);
  };
  // Stamped before the reading, so that a change made while the file is
  // read counts as a change.
  stamps_[0] = FileStamp::of(path);
  if (VdError* e = readConfigFile(path, &file_, namer)) return e;

  const string* hostsFile = file_.find("HOSTS_FILE");
  if (VdError* e = setHostsFile(hostsFile ? hostsFile->c_str() : "")) return e;
  const char* env = getenv("VANDL_HOSTNAME");
  const string* key = file_.find("HOSTNAME");
  // An empty variable or key counts as not given. official_set_ records the difference, because
  // chooseBinding binds to the official name only when it was set on purpose.
  const char* given = env && *env ? env : (key && !key->empty() ? key->c_str() : nullptr);
  official_set_ = given != nullptr;
  official_ = officialHostName(given);
  if (VdError* e = chooseBinding()) return e;

  const string* admin = file_.find("ADMIN_FILE");
  string adminPath = admin ? *admin : string();
  admin_path_ = adminPath;
  if (!adminPath.empty()) {
    stamps_[1] = FileStamp::of(adminPath.c_str());
    std::vector<RawStanza> raw;
    if (VdError* e = readAdminFile(adminPath.c_str(), &raw)) return e;
    if (VdError* e = buildStanzas(adminPath.c_str(), raw)) return e;
    if (VdError* e = buildFeaturesAndPools(adminPath.c_str())) return e;
  }
  // Has to follow buildStanzas, which fills the tree it searches. Without an administration file
  // it finds nothing and local_machine_ stays null.
  findLocalMachine();
  if (VdError* e = buildCluster(adminPath.c_str())) return e;
  readAdminUser();
  return nullptr;
}

// An explicit BIND_ADDRESS must resolve, or the configuration is refused. A host name that was set
// is tried as well, but failure there is only logged. With neither, no address is chosen. When a
// name has several addresses, the first is used.
VdError* Configuration::chooseBinding() {
  const string* bind = file_.find("BIND_ADDRESS");
  SimpleVector<string> addresses(0, 4);
  if (bind && !bind->empty()) {
    if (!resolveName(bind->c_str(), nullptr, &addresses) || addresses.size() < 1) {
      const KeyTable::Entry* entry = nullptr;
      for (const KeyTable::Entry& e : file_.entries()) {
        // The table entry is searched for only to get the line number for the message.
        if (strcasecmp(e.key.c_str(), "BIND_ADDRESS") == 0) entry = &e;
      }
      string text = "BIND_ADDRESS = " + *bind;
      return fileLineError(path_.c_str(), entry ? entry->line : 0, "no address is known for it", text.c_str());
    }
    bind_address_ = addresses[0];
    return nullptr;
  }
  if (!official_set_) return nullptr;
  if (resolveName(official_.c_str(), nullptr, &addresses) && addresses.size() > 0) {
    bind_address_ = addresses[0];
  } else {
    dprintfx(D_ALWAYS, "No address is known for host name %s; sockets are not bound to one\n", official_.c_str());
  }
  return nullptr;
}

VdError* Configuration::buildStanzas(const char* adminPath, const std::vector<RawStanza>& raw) {
  // The "default" stanzas first: every other stanza reads through its own.
  for (int pass = 0; pass < 2; ++pass) {
    for (const RawStanza& r : raw) {
      bool isDefault = r.label == "default";
      // For stanzas a, default, b in the file, the first pass takes default and the second takes a
      // and b, so a default may stand below the stanzas that rely on it.
      if ((pass == 0) != isDefault) continue;
      if (VdError* e = checkStanza(adminPath, r)) return e;
      StanzaTree* t = makeTree(r.type);
      auto* s = new VdConfig(r.label, r.type, count_);
      s->setValues(r.values);
      if (!isDefault) {
        VdConfig* dflt = t->find(string("default"));
        // The "default" stanza of the same type; null when the file has none, and then no
        // reference is dropped.
        s->setDefaults(dflt);
        if (dflt) dflt->rel_ref(nullptr);
      }
      t->insert(s)->rel_ref(nullptr);
    }
  }
  return nullptr;
}

// Makes feature and pool stanzas from the lists in the machine stanzas, the "default" one
// included, so that each named feature or pool can be found in a tree of its own.
VdError* Configuration::buildFeaturesAndPools(const char* adminPath) {
  std::vector<VdConfig*> machines = stanzasOf(tree(kMachineStanza));
  VdError* failure = nullptr;
  for (VdConfig* m : machines) {
    SimpleVector<string> features(0, 4);
    m->listValue("feature", &features);
    for (int i = 0; i < features.size(); ++i) {
      makeTree(kFeatureStanza)->insert(new VdConfig(features[i], kFeatureStanza, count_))->rel_ref(nullptr);
    }
    SimpleVector<string> pools(0, 4);
    m->listValue("pool_list", &pools);
    for (int i = 0; i < pools.size() && !failure; ++i) {
      int status = 0;
      atoi32x(pools[i].c_str(), &status);
      if (status != 0) {
        const string* own = m->values().find("pool_list");
        int line = 0;
        for (const KeyTable::Entry& e : m->values().entries()) {
          if (strcasecmp(e.key.c_str(), "pool_list") == 0) line = e.line;
        }
        string text = "pool_list = " + (own ? *own : string());
        failure = fileLineError(adminPath, line, "pool_list needs numbers", text.c_str());
        break;
      }
      // The pool is labelled with the parsed number, not with the word as written.
      string name(atoix(pools[i].c_str()));
      makeTree(kPoolStanza)->insert(new VdConfig(name, kPoolStanza, count_))->rel_ref(nullptr);
    }
    // Leaves the loop instead of returning, so that the references to the machines are still
    // released.
    if (failure) break;
  }
  release(machines);
  return failure;
}

// Finds the stanza that describes this host. The first pass compares text and the second asks the
// resolver, but only if the first found nothing.
void Configuration::findLocalMachine() {
  std::vector<VdConfig*> machines = stanzasOf(tree(kMachineStanza));
  // Plain text first: most labels are written as the host is named, and a
  // resolver query per label is slow on a large cluster.
  for (int pass = 0; pass < 2 && !local_machine_; ++pass) {
    for (VdConfig* m : machines) {
      if (m->name() == "default") continue;
      const char* label = m->name().c_str();
      bool same;
      if (pass == 0) {
        // For host "node1.example.org" the labels "node1" and "node1.example.org" match here.
        // "node1.other.org" does not, because only a label without a dot is compared with the
        // short name.
        same = strcasecmp(label, official_.c_str()) == 0 ||
               (m->name().find('.') < 0 && strcasecmp(label, shortName(official_).c_str()) == 0);
      } else {
        same = nameCompare(label, official_.c_str()) == 0;
      }
      if (same) {
        // Kept without a reference of its own: the tree holds the stanza, so it must not be taken
        // out of the tree while this configuration lives.
        local_machine_ = m;
        break;
      }
    }
  }
  release(machines);
}

// Makes the cluster object even when no stanza is local, then with an empty name, because lookups
// with defaults go through it. The multicluster description is added only when there is a local
// stanza.
VdError* Configuration::buildCluster(const char* adminPath) {
  std::vector<VdConfig*> clusters = stanzasOf(tree(kClusterStanza));
  std::vector<VdConfig*> named;
  VdConfig* local = nullptr;
  VdError* failure = nullptr;
  for (VdConfig* c : clusters) {
    if (c->name() == "default") continue;
    named.push_back(c);
    // After a failure the loop only collects names. If a, b and c all say local = true and come in
    // that order, the error names b.
    if (!c->boolValue("local", false) || failure) continue;
    if (local) {
      int line = 0;
      for (const KeyTable::Entry& e : c->values().entries()) {
        if (strcasecmp(e.key.c_str(), "local") == 0) line = e.line;
      }
      string text = c->name() + ": local = " + c->stringValue("local");
      failure = fileLineError(adminPath, line, "a second cluster stanza with local = true", text.c_str());
    }
    local = c;
  }
  cluster_ = new VdCluster(local ? local->name() : string(), count_);
  cluster_->get_ref(nullptr);
  // The file's keys become the cluster's own values, which is how a lookup through cluster_ finds
  // them.
  cluster_->setValues(file_);
  if (!failure) failure = cluster_->readClassRules(path_.c_str());
  if (!failure && local) {
    cluster_->setMCluster(new VdMCluster(local, named, cluster_->intValue("SCHEDD_STREAM_PORT", 9605)));
  }
  release(clusters);
  return failure;
}

// Runs last in build, because looking up VANDL_USERID may go through cluster_.
void Configuration::readAdminUser() {
  lookup("VANDL_USERID", &admin_.name);
  struct passwd pw;
  char* buf = nullptr;
  // The texts in pw lie in buf, so buf is freed only after the fields have been taken over.
  if (getpwnam_vd(admin_.name.c_str(), &pw, &buf, 0) == 0) {
    admin_.known = true;
    admin_.uid = pw.pw_uid;
    admin_.gid = pw.pw_gid;
    admin_.home = pw.pw_dir;
    struct group gr;
    char* gbuf = nullptr;
    if (getgrgid_vd(pw.pw_gid, &gr, &gbuf, 0) == 0) admin_.group = gr.gr_name;
    free(gbuf);
  } else {
    // An unknown user does not fail the load; the name is kept and the account fields are left as
    // they were.
    dprintfx(D_ALWAYS, "VANDL_USERID = %s: no such user\n", admin_.name.c_str());
  }
  free(buf);
}

// The argument goes first, then VANDL_CONFIG, then the fixed path; an empty text counts as not
// given.
string configPath(const char* path) {
  if (path && *path) return string(path);
  const char* env = getenv("VANDL_CONFIG");
  if (env && *env) return string(env);
  return string("/etc/vandl/Vandl_config");
}

}  // namespace vd
