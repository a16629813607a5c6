/*
 * Answers questions about the cluster's settings, class rules, floating resources and peer
 * clusters. VdCluster::lookup tries the cluster's own keys before the defaults table;
 * readClassRules parses the class rules into maps at build time, while floating resources are
 * parsed on first use under a once flag. The two field tables turn a VdCluster or VdMCluster into
 * elements and back; resource names have to be decoded before their amounts, which are matched by
 * index. A VdCluster holds a reference on its VdMCluster, which in turn holds references on the
 * stanzas it searches by name or host.
 */
#include "vdapi/config/vd_cluster.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vdapi/base/text.h"
#include "vdapi/config/defaults.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/net/resolver.h"

namespace {

// The class named in "NAME[class]", or "" when `key` is not of that form.
string bracketedClass(const string& key, const char* name) {
  int n = static_cast<int>(strlen(name));
  // The length test comes first so that key[n] is in range and at least one character stands
  // between the brackets. "START_CLASS[small]" has n = 11 and length 18, so substr(12, 5) gives
  // "small"; "START_CLASS[]" is too short at 13.
  if (key.length() < n + 3 || strncasecmp(key.c_str(), name, n) != 0 || key[n] != '[') return string();
  if (key[key.length() - 1] != ']') return string();
  return key.substr(n + 1, key.length() - n - 2);
}

void words(const string& text, SimpleVector<string>* out) {
  const char* p = text.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    // Trailing blanks leave p equal to start at the end of the text; without this test they would
    // add an empty word.
    if (p > start) out->insert(string(start, static_cast<int>(p - start)));
  }
}

}  // namespace

VdCluster::~VdCluster() {
  // The description is shared and only loses this reference, whereas the resources belong to the
  // cluster alone and are deleted.
  if (mcluster_) mcluster_->rel_ref(nullptr);
  for (FloatingResource* r : resources_) delete r;
}

namespace {

const char* const kSchedulerTypes[] = {"GANG", "BACKFILL", "API", "VD_DEFAULT"};

}  // namespace

int VdCluster::schedulerType() const {
  string text = stringValue("SCHEDULER_TYPE");
  // Only the first three names are compared, ignoring case: "backfill" gives 1. VD_DEFAULT itself
  // needs no comparison, since it falls through to 3 like an unknown text.
  for (int i = 0; i < 3; ++i) {
    if (strcasecmp(text.c_str(), kSchedulerTypes[i]) == 0) return i;
  }
  return 3;
}

const char* VdCluster::schedulerTypeName(int type) {
  return type >= 0 && type < 3 ? kSchedulerTypes[type] : "VD_DEFAULT";
}

int VdCluster::sysprioThreshold() const { return intValue("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", INT_MIN); }

int VdCluster::matches(Element* key) {
  return vd::keyIsText(key, name_);
}

void VdCluster::setValue(const char* key, const string& value) {
  // Works on a copy of the whole table and puts it back, so the other keys keep their values.
  vd::KeyTable values = this->values();
  values.set(key, value, 0);
  setValues(values);
}

// Running the once flag with an empty function uses it up: a later floatingResourceCount() then
// cannot append the configured resources to the received ones. If they were read already, the loop
// below deletes them. New entries start with total 0 until the amounts are decoded, and pointers
// from an earlier floatingResource() call become invalid.
void VdCluster::setResourceNames(const SimpleVector<string>& names) {
  // A received list stands instead of the configured one.
  std::call_once(resources_once_, [] {});
  std::vector<FloatingResource*>& list = resources_;
  for (FloatingResource* r : list) delete r;
  list.clear();
  SimpleVector<string>& n = const_cast<SimpleVector<string>&>(names);
  for (int i = 0; i < n.size(); ++i) list.push_back(new FloatingResource(n[i], 0));
}

namespace {

const char* const kClusterKeys[] = {"SCHEDULER_TYPE", "SYSPRIO_THRESHOLD_TO_IGNORE_STEP", "SCHEDULE_BY_RESOURCES"};

// K is a template parameter so that both lambdas can name their key without capturing anything.
// Each K is an index into kClusterKeys, so reordering that array changes which setting a field
// number carries.
template <int K>
vd::Field clusterText(VD_Specification spec) {
  return vd::makeField(
      spec, kClusterKeys[K],
      [](Context& c) -> Element* {
        return Element::allocate_string(static_cast<VdCluster&>(c).stringValue(kClusterKeys[K]));
      },
      [](Context& c, Element* v) {
        if (v == nullptr || v->type() != kTypeString) return 0;
        string text;
        static_cast<VdCluster&>(c).setValue(kClusterKeys[K], v->to_string(text));
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

// The totals (second = false) or available amounts of the resources, as
// an element vector of int64 elements, by index.
template <bool Available>
vd::Field resourceAmounts(VD_Specification spec, const char* name) {
  return vd::makeField(
      spec, name,
      [](Context& c) -> Element* {
        auto& cluster = static_cast<VdCluster&>(c);
        auto* v = static_cast<ElementVectorElement*>(Element::allocate_array(kTypeElementVector));
        for (int i = 0; i < cluster.floatingResourceCount(); ++i) {
          FloatingResource* r = cluster.floatingResource(i);
          // The amount is unsigned but travels as a signed 64-bit integer; the setter casts it
          // back.
          v->append(Element::allocate_int64(static_cast<long long>(Available ? r->available() : r->total())));
        }
        return v;
      },
      [](Context& c, Element* value) {
        auto* v = dynamic_cast<ElementVectorElement*>(value);
        if (v == nullptr) return 0;
        auto& cluster = static_cast<VdCluster&>(c);
        // Amounts belong to resources by position, and the shorter of the two lists ends the loop.
        // With no names decoded yet there may be nothing to store them in.
        for (int i = 0; i < v->count() && i < cluster.floatingResourceCount(); ++i) {
          long long x = 0;
          // One element that is not a number fails the field; amounts stored before it stay as
          // they are.
          if (!v->item(i)->to_int64(x)) return 0;
          FloatingResource* r = cluster.floatingResource(i);
          if (Available) {
            r->setAvailable(static_cast<unsigned long long>(x));
          } else {
            r->setTotal(static_cast<unsigned long long>(x));
          }
        }
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

}  // namespace

// Being a member gives the lambdas and member pointers access to the private fields. Both statics
// are built once, on the first call, and shared by all clusters.
const vd::FieldTable& VdCluster::fieldTable() {
  static const vd::Field kFields[] = {
      vd::makeField(
          87951, "VD_ClusterName", [](Context& c) { return Element::allocate_string(static_cast<VdCluster&>(c).name_); },
          [](Context& c, Element* v) {
            if (v == nullptr || v->type() != kTypeString) return 0;
            v->to_string(static_cast<VdCluster&>(c).name_);
            return 1;
          },
          nullptr, vd::kEveryDest, vd::kKey, 0),
      clusterText<0>(87952),
      clusterText<1>(87953),
      clusterText<2>(87954),
      vd::makeField(
          87955, "VD_ClusterResourceNames",
          [](Context& c) -> Element* {
            auto& cluster = static_cast<VdCluster&>(c);
            auto* v = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
            // The names go out in the same index order as the totals and available amounts, which
            // is the only link between the three vectors.
            for (int i = 0; i < cluster.floatingResourceCount(); ++i) v->append(cluster.floatingResource(i)->name());
            return v;
          },
          [](Context& c, Element* v) {
            SimpleVector<string> names(0, 5);
            if (v == nullptr || v->type() != kTypeStringVector || !v->to_vector(names)) return 0;
            static_cast<VdCluster&>(c).setResourceNames(names);
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
      resourceAmounts<false>(87956, "VD_ClusterResourceTotals"),
      resourceAmounts<true>(87957, "VD_ClusterResourceAvailable"),
      vd::intField<&VdCluster::negotiator_interval_>(87958, "VD_ClusterNegotiatorInterval"),
      vd::stringField<&VdCluster::serving_cm_>(87959, "VD_ClusterServingCentralManager"),
      vd::stringVectorField<&VdCluster::cm_list_>(87960, "VD_ClusterCentralManagerList"),
      vd::stringVectorField<&VdCluster::machine_list_>(87961, "VD_ClusterMachineList"),
      vd::stringVectorField<&VdCluster::submit_only_list_>(87962, "VD_ClusterSubmitOnlyList"),
      vd::intField<&VdCluster::skyloom_enabled_>(87963, "VD_ClusterSkyloomEnabled"),
      vd::intField<&VdCluster::skyloom_active_>(87964, "VD_ClusterSkyloomActive"),
      vd::stringField<&VdCluster::machprio_>(87965, "VD_ClusterMachprio"),
      vd::stringField<&VdCluster::sysprio_>(87966, "VD_ClusterSysprio"),
  };
  static const vd::FieldTable kTable{"VdCluster", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

int VdCluster::floatingResourceCount() const {
  // Threads that arrive during the first read wait here until the list is complete, so the size is
  // never that of a half-filled list.
  std::call_once(resources_once_, [this] { readFloatingResources(); });
  return static_cast<int>(resources_.size());
}

FloatingResource* VdCluster::floatingResource(int i) const {
  // The range check also triggers the first read, so resources_ must not be indexed before it.
  if (i < 0 || i >= floatingResourceCount()) return nullptr;
  return resources_[static_cast<size_t>(i)];
}

void VdCluster::readFloatingResources() const {
  SimpleVector<string> items(0, 5);
  listValue("FLOATING_RESOURCES", &items);
  for (int i = 0; i < items.size(); ++i) {
    const char* w = items[i].c_str();
    const char* open = strchr(w, '(');
    size_t n = strlen(w);
    char* end = nullptr;
    unsigned long long total = 0;
    // Requiring a digit right after the parenthesis rejects blanks and signs, which strtoull would
    // accept; it would turn "-1" into a huge total.
    bool ok = open != nullptr && open > w && n > 2 && w[n - 1] == ')' && isdigit(static_cast<unsigned char>(open[1]));
    if (ok) {
      // strtoull reports overflow only through errno, which it does not clear on success, so it is
      // reset first. The number must also end exactly at the closing parenthesis: in "lic(10)" n
      // is 7 and end must be w + 6, giving the name "lic" and total 10, while "lic(1x)" stops
      // early and is ignored.
      errno = 0;
      total = strtoull(open + 1, &end, 10);
      ok = errno == 0 && end == w + n - 1;
    }
    if (!ok) {
      dprintfx(D_ALWAYS, "FLOATING_RESOURCES: \"%s\" is not of the form name(total); ignored\n", w);
      continue;
    }
    resources_.push_back(new FloatingResource(string(w, static_cast<int>(open - w)), total));
  }
}

bool VdCluster::lookup(const char* key, string* value) const {
  // A key present in the cluster's own table wins over the default. `value` may be null when the
  // caller only asks whether the key has a value.
  if (const string* v = values().find(key)) {
    if (value) *value = *v;
    return true;
  }
  const vd::KeyDefault* d = vd::findKeyDefault(key);
  // A key can be in the defaults table without a default text; it then counts as unset.
  if (!d || !d->value) return false;
  if (value) *value = d->value;
  return true;
}

VdError* VdCluster::readClassRules(const char* path) {
  for (const vd::KeyTable::Entry& e : values().entries()) {
    string cls = bracketedClass(e.key, "START_CLASS");
    if (!cls.empty()) {
      SimpleVector<string> w(0, 4);
      words(e.value, &w);
      VdStartClass rule;
      // An empty rule is refused as well as an odd number of words. "large 2 allclasses 10" has
      // four words and becomes classes {large, allclasses} with limits {2, 10}.
      if (w.size() == 0 || w.size() % 2 != 0) {
        return vd::fileLineError(path, e.line, "START_CLASS needs pairs of a class and a limit", e.value.c_str());
      }
      for (int i = 0; i < w.size(); i += 2) {
        int status = 0;
        int limit = atoi32x(w[i + 1].c_str(), &status);
        if (status != 0 || limit < 0) {
          // Reading stops at the first bad rule; rules stored before it remain in the maps.
          return vd::fileLineError(path, e.line, "START_CLASS limit is not a number of 0 or more", e.value.c_str());
        }
        rule.classes.insert(w[i]);
        rule.limits.insert(limit);
      }
      // The rule is stored only after all its pairs have passed. A second key for the same class
      // replaces the earlier rule, it does not add to it.
      start_[cls.c_str()] = rule;
      continue;
    }
    cls = bracketedClass(e.key, "PREEMPT_CLASS");
    if (!cls.empty()) {
      SimpleVector<string> w(0, 4);
      words(e.value, &w);
      // The words are not checked here, and a blank value gives an empty list, so getPreemptclass
      // then returns a non-null pointer to no classes.
      preempt_[cls.c_str()] = w;
    }
  }
  return nullptr;
}

const VdStartClass* VdCluster::getStartclass(const string& name) const {
  // Class names match exactly, including case, although the START_CLASS part of the key does not
  // depend on case. The pointer returned leads into the map and is owned by the cluster.
  auto it = start_.find(name.c_str());
  return it == start_.end() ? nullptr : &it->second;
}

const SimpleVector<string>* VdCluster::getPreemptclass(const string& name) const {
  auto it = preempt_.find(name.c_str());
  return it == preempt_.end() ? nullptr : &it->second;
}

int VdCluster::CheckSetHistoryPermission(const string& text) const {
  if (text.empty()) return 0660;
  const char* p = text.c_str();
  int n = static_cast<int>(strlen(p));
  // Three or four digits are accepted so that "660" and "0660" both work. "640" runs through 6, 52
  // and 416, which is 0640.
  bool octal = n == 3 || n == 4;
  int mode = 0;
  for (int i = 0; octal && i < n; ++i) {
    if (p[i] < '0' || p[i] > '7') octal = false;
    mode = mode * 8 + (p[i] - '0');
  }
  // Four digits can exceed the limit: "1777" is valid octal but above 0777, so it falls back to
  // 0660 too.
  if (!octal || mode > 0777) {
    dprintfx(D_ALWAYS, "HISTORY_PERMISSION = %s is not an octal mode of at most 777; 660 is used\n", p);
    return 0660;
  }
  return mode;
}

VdMCluster* VdCluster::getMCluster() const {
  if (mcluster_) mcluster_->get_ref(nullptr);
  return mcluster_;
}

void VdCluster::setMCluster(VdMCluster* mcluster) {
  // The new reference is taken before the old one is dropped, so setting the same description
  // again cannot release it in between.
  if (mcluster) mcluster->get_ref(nullptr);
  if (mcluster_) mcluster_->rel_ref(nullptr);
  mcluster_ = mcluster;
  multicluster_.store(mcluster ? 1 : 0);
}

// Switching on has no effect without a description, so a multicluster() of 1 implies that
// getMCluster() had one to return.
void VdCluster::setMulticluster(int on) { multicluster_.store(on && mcluster_ ? 1 : 0); }

VdMCluster::VdMCluster(VdConfig* local, const std::vector<VdConfig*>& clusters, int streamPort)
    : ConfigContext(local->name()), local_(local), clusters_(clusters), stream_port_(streamPort) {
  // The local stanza gets a reference of its own besides the one for its entry in the list; the
  // destructor drops both.
  local_->get_ref(nullptr);
  for (VdConfig* c : clusters_) c->get_ref(nullptr);
}

VdMCluster::VdMCluster()
    : ConfigContext(string()), local_(new VdConfig(string(), vd::kClusterStanza, 0)), stream_port_(0) {
  // This reference matches the destructor's rel_ref. The cluster list stays empty, so host and
  // name searches on a decoded description find nothing.
  local_->get_ref(nullptr);
}

int VdMCluster::matches(Element* key) {
  return vd::keyIsText(key, name_);
}

void VdMCluster::setLocalValue(const char* key, const string& value) {
  vd::KeyTable values = local_->values();
  values.set(key, value, 0);
  local_->setValues(values);
}

namespace {

// The local stanza's keys that travel, as texts.
const char* const kMClusterKeys[] = {
    "multicluster_security", "ssl_cipher_list", "inbound_hosts",   "outbound_hosts",
    "include_users",         "exclude_users",   "include_groups",  "exclude_groups",
    "include_classes",       "exclude_classes",
};

// A received text (or number) stored as the stanza's value of `key`.
int setMClusterValue(Context& c, const char* key, Element* v) {
  // Integers are accepted because the port fields send numbers; they are stored as text, and the
  // port getters read them back with intValue.
  if (v == nullptr || (v->type() != kTypeString && v->type() != kTypeInteger)) return 0;
  string text;
  static_cast<VdMCluster&>(c).setLocalValue(key, v->to_string(text));
  return 1;
}

// As with clusterText, K selects the key at compile time, and the order of kMClusterKeys fixes
// which field number carries which key.
template <int K>
vd::Field mclusterText(VD_Specification spec) {
  return vd::makeField(
      spec, kMClusterKeys[K],
      [](Context& c) -> Element* {
        return Element::allocate_string(static_cast<VdMCluster&>(c).localCluster()->stringValue(kMClusterKeys[K]));
      },
      [](Context& c, Element* v) { return setMClusterValue(c, kMClusterKeys[K], v); }, nullptr, vd::kEveryDest,
      0, 0);
}

}  // namespace

const vd::FieldTable& VdMCluster::fieldTable() {
  using vd::makeField;
  // The port fields send the resolved value, not the raw setting: a receiver's description has a
  // stream port of 0 and could not work out the sender's default itself.
  static const vd::Field kFields[] = {
      makeField(
          87901, "VD_MClusterName", [](Context& c) { return Element::allocate_string(static_cast<VdMCluster&>(c).name_); },
          [](Context& c, Element* v) {
            if (v == nullptr || v->type() != kTypeString) return 0;
            v->to_string(static_cast<VdMCluster&>(c).name_);
            return 1;
          },
          nullptr, vd::kEveryDest, vd::kKey, 0),
      makeField(
          87902, "VD_MClusterLocal", [](Context& c) { return Element::allocate_int(static_cast<VdMCluster&>(c).local()); },
          [](Context& c, Element* v) {
            int x = 0;
            if (v == nullptr || !v->to_int(x)) return 0;
            static_cast<VdMCluster&>(c).setLocal(x);
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
      makeField(
          87903, "VD_MClusterInboundPort",
          [](Context& c) { return Element::allocate_int(static_cast<VdMCluster&>(c).inboundScheddPort()); },
          [](Context& c, Element* v) { return setMClusterValue(c, "inbound_schedd_port", v); }, nullptr,
          vd::kEveryDest, 0, 0),
      makeField(
          87904, "VD_MClusterSecurePort",
          [](Context& c) { return Element::allocate_int(static_cast<VdMCluster&>(c).secureScheddPort()); },
          [](Context& c, Element* v) { return setMClusterValue(c, "secure_schedd_port", v); }, nullptr,
          vd::kEveryDest, 0, 0),
      mclusterText<0>(87905), mclusterText<1>(87906), mclusterText<2>(87907), mclusterText<3>(87908),
      mclusterText<4>(87909), mclusterText<5>(87910), mclusterText<6>(87911), mclusterText<7>(87912),
      mclusterText<8>(87913), mclusterText<9>(87914),
  };
  static const vd::FieldTable kTable{"VdMCluster", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

VdMCluster::~VdMCluster() {
  for (VdConfig* c : clusters_) c->rel_ref(nullptr);
  local_->rel_ref(nullptr);
}

VdConfig* VdMCluster::findCluster(const string& name) const {
  // Exact comparison; the first stanza of that name is returned, still owned by this description.
  for (VdConfig* c : clusters_) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

int VdMCluster::inboundScheddPort() const { return local_->intValue("inbound_schedd_port", stream_port_); }

int VdMCluster::inboundScheddPortOf(const char* host) const {
  // The local cluster is searched too, and the first one that lists the host decides. If it gives
  // no port, the answer is this cluster's stream port, not the next match and not the local
  // stanza's port.
  for (VdConfig* c : clusters_) {
    for (const char* key : {"inbound_hosts", "outbound_hosts"}) {
      SimpleVector<string> hosts(0, 5);
      c->listValue(key, &hosts);
      for (int i = 0; i < hosts.size(); ++i) {
        if (vd::nameCompare(hosts[i].c_str(), host) == 0) return c->intValue("inbound_schedd_port", stream_port_);
      }
    }
  }
  return inboundScheddPort();
}

int VdMCluster::secureScheddPort() const { return local_->intValue("secure_schedd_port", 0); }

VdConfig* VdMCluster::gatewayCluster(const char* host) const {
  if (host == nullptr) return nullptr;
  for (VdConfig* c : clusters_) {
    // The name is compared as well as the pointer, so another stanza object bearing the local
    // cluster's name is skipped too.
    if (c == local_ || c->name() == local_->name()) continue;
    for (const char* key : {"inbound_hosts", "outbound_hosts"}) {
      SimpleVector<string> hosts(0, 5);
      c->listValue(key, &hosts);
      for (int i = 0; i < hosts.size(); ++i) {
        if (vd::nameCompare(hosts[i].c_str(), host) == 0) return c;
      }
    }
  }
  return nullptr;
}

int VdMCluster::secureScheddPortOf(const char* host) const {
  VdConfig* c = gatewayCluster(host);
  // 0 covers both a host that no other cluster lists and a cluster without a secure port; callers
  // that must tell them apart need gatewayCluster.
  return c ? c->intValue("secure_schedd_port", 0) : 0;
}

int VdMCluster::security() const {
  return strcasecmp(local_->stringValue("multicluster_security").c_str(), "SSL") == 0 ? 1 : 0;
}

string VdMCluster::listText(const char* key) const {
  SimpleVector<string> words(0, 5);
  list(key, &words);
  string text;
  for (int i = 0; i < words.size(); ++i) {
    // The blank goes before each word but the first, so the text neither starts nor ends with an
    // added one.
    if (i > 0) text += " ";
    text += words[i];
  }
  return text;
}

string VdMCluster::sslCipherList() const { return local_->stringValue("ssl_cipher_list"); }
