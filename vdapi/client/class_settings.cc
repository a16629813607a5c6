/*
 * Fills a job class record from configuration text. applyClassSettings finds the stanza for the
 * class's name, or the one called "default", and hands it to applyClassStanza, which reads the
 * keys group by group: plain texts, word lists, integers, limits, resources, then the cluster's
 * class rules. A number, limit or resource text that does not parse is logged through unreadable
 * and skipped, so one bad value does not stop the keys after it.
 */
#include "vdapi/client/class_settings.h"

#include <limits.h>

#include <string>
#include <utility>
#include <vector>

#include "common/simple_vector.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/stanza_tree.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/parse/jcf_values.h"

namespace vd {
namespace {

// Ties a limit's stanza key to its index in VdClass::setLimit; `time` is passed to parseLimitPair,
// which reads times and sizes differently.
struct LimitKey {
  const char* key;
  int which;
  bool time;
};

// The table drives the limit loop in applyClassStanza: a limit without a row here is not read from
// the stanza.
constexpr LimitKey kLimitKeys[] = {
    {"ckpt_time_limit", VdClass::kCkpt, true}, {"wall_clock_limit", VdClass::kWallClock, true},
    {"job_cpu_limit", VdClass::kJobCpu, true}, {"cpu_limit", VdClass::kCpu, true},
    {"data_limit", VdClass::kData, false},     {"core_limit", VdClass::kCore, false},
    {"file_limit", VdClass::kFile, false},     {"stack_limit", VdClass::kStack, false},
    {"rss_limit", VdClass::kRss, false},
};

struct ListKey {
  const char* key;
  int which;
};

constexpr ListKey kListKeys[] = {
    {"exclude_users", VdClass::kExcludeUsers}, {"include_users", VdClass::kIncludeUsers},
    {"exclude_groups", VdClass::kExcludeGroups}, {"include_groups", VdClass::kIncludeGroups},
    {"admin", VdClass::kAdmins},
};

// The const_cast is there only to call name() on a const class; nothing is changed through it.
void unreadable(const VdClass& c, const char* key, const string& value, const std::string& why) {
  dprintfx(D_ALWAYS, "Class %s: %s = %s is not used: %s.\n", const_cast<VdClass&>(c).name().c_str(), key,
           value.c_str(), why.c_str());
}

// Adds to what `into` already holds without clearing it, so filling the same class twice gives its
// lists the words twice.
void copyWords(const VdConfig& stanza, const char* key, Vector<string>& into) {
  SimpleVector<string> words(0, 5);
  stanza.listValue(key, &words);
  for (int i = 0; i < words.size(); ++i) into.insert(words[i]);
}

}  // namespace

void applyClassStanza(const VdConfig& stanza, VdClass& c) {
  string value;
  // Leaves the text in the shared `value`, which the next call overwrites, so each value must be
  // used before the next key is asked for. A key written with an empty value counts as not
  // written.
  auto has = [&](const char* key) { return stanza.lookup(key, &value) && value.length() > 0; };
  if (has("class_comment")) c.comment() = value;
  if (has("ckpt_dir")) c.ckptDir() = value;
  // The key does two things: it stores the text and marks the class as an NQS class. Without it
  // the flag stays as the caller left it.
  if (has("nqs_submit")) {
    c.nqsSubmit() = value;
    c.setNqs(1);
  }
  copyWords(stanza, "nqs_query", c.nqsQuery());
  for (const ListKey& l : kListKeys) copyWords(stanza, l.key, c.userList(l.which));
  struct IntKey {
    const char* key;
    void (VdClass::*set)(int);
  };
  const IntKey ints[] = {
      {"priority", &VdClass::setPriority},
      {"max_processors", &VdClass::setMaxProcessors},
      {"maxjobs", &VdClass::setMaxJobs},
      {"max_total_tasks", &VdClass::setMaxTotalTasks},
      {"max_protocol_instances", &VdClass::setMaxProtoInstances},
      {"nice", &VdClass::setNice},
      {"execution_factor", &VdClass::setExecutionFactor},
  };
  for (const IntKey& k : ints) {
    if (!has(k.key)) continue;
    long long v = 0;
    std::string why;
    // The bounds are those of a 32-bit int, so the cast to the setter's type cannot change an
    // accepted value; 3000000000, for one, lies outside them.
    if (parseInteger(value.c_str(), -2147483647LL - 1, 2147483647LL, &v, why)) {
      (c.*k.set)(static_cast<int>(v));
    } else {
      unreadable(c, k.key, value, why);
    }
  }
  for (const LimitKey& l : kLimitKeys) {
    if (!has(l.key)) continue;
    long long hard = -1, soft = -1;
    std::string why;
    if (parseLimitPair(value.c_str(), l.time, 1, &hard, &soft, why)) {
      // The parser reads a written "unlimited" as -1, the value of a limit
      // never set; the class keeps the two apart, a written one as the top
      // of the type.
      c.setLimit(l.which, 0, hard == -1 ? LLONG_MAX : hard);
      // Slot 0 is the hard limit and slot 1 the soft one. A pair read as hard -1 and soft 3600 is
      // stored as LLONG_MAX and 3600.
      c.setLimit(l.which, 1, soft == -1 ? LLONG_MAX : soft);
    } else {
      unreadable(c, l.key, value, why);
    }
  }
  if (has("resources")) {
    std::vector<std::pair<std::string, unsigned long long>> resources;
    std::string why;
    if (parseResources(value.c_str(), &resources, why)) {
      // Runs only after the whole text has parsed, so a bad entry leaves out all of the key's
      // resources, not just its own.
      for (const auto& r : resources) c.addRequirement(string(r.first.c_str()), static_cast<long long>(r.second));
    } else {
      unreadable(c, "resources", value, why);
    }
  }
  // The cluster's class rules, as their keys are written.
  std::shared_ptr<Configuration> config = currentConfig();
  // `config` is held in a local so that the configuration stays alive while its cluster is read.
  if (VdCluster* cluster = config ? config->cluster() : nullptr) {
    std::string name = c.name().c_str();
    string rule;
    // For a class named "short" the key is PREEMPT_CLASS[short]. Unlike the stanza keys, a rule
    // that is found is stored even when its text is empty.
    if (cluster->lookup(("PREEMPT_CLASS[" + name + "]").c_str(), &rule)) c.preemptClass() = rule;
    if (cluster->lookup(("START_CLASS[" + name + "]").c_str(), &rule)) c.startClass() = rule;
  }
}

bool applyClassSettings(VdClass& c) {
  std::shared_ptr<Configuration> config = currentConfig();
  StanzaTree* tree = config ? config->tree(kClassStanza) : nullptr;
  if (tree == nullptr) return false;
  VdConfig* stanza = tree->find(c.name());
  // "default" is tried only when the class has no stanza of its own.
  if (stanza == nullptr) stanza = tree->find(string("default"));
  if (stanza == nullptr) return false;
  applyClassStanza(*stanza, c);
  // find hands back a stanza with a reference held for the caller; it is released here, after the
  // last use of the stanza.
  stanza->rel_ref(nullptr);
  return true;
}

}  // namespace vd
