/*
 * Turns one key and value of a scripted machine file into changes on a VdMachine. machineFileKey
 * matches the key without regard to case, then stores the value whole (expressions, machine mode)
 * or has it split up and made into objects for the machine. Lines add up on the same machine: the
 * first line that needs the run policy or the CPU manager makes it and later ones reuse it, while
 * a member line depends on an adapter line before it. A bad value is reported in *why, with the
 * key still counted as known.
 */
#include "tests/support/machine_file_keys.h"

#include <strings.h>

#include <map>
#include <sstream>
#include <vector>

#include "vdapi/model/adapter.h"
#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/usage_cpu.h"
#include "vdapi/model/vd_machine.h"

namespace vd_test {

namespace {

std::vector<std::string> blankWords(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Empty words are dropped, so "a,,b" gives a and b; blanks are not trimmed.
std::vector<std::string> commaWords(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty()) out.push_back(w);
  return out;
}

// Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8. The whole text must be used
// up, so "12x" is refused, though *v is 12 by then. Empty or overflowing text makes stoll throw,
// which leaves *v as it was.
bool number(const std::string& text, long long* v) {
  try {
    size_t used = 0;
    *v = std::stoll(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

bool is(const std::string& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

VdRunpolicy* policyOf(VdMachine* m) {
  if (m->runPolicy() == nullptr) m->setCurrentRunpolicy(new VdRunpolicy());
  return m->runPolicy();
}

CpuManager* cpusOf(VdMachine* m) {
  if (m->cpuManager() == nullptr) m->setCpuManager(new CpuManager());
  return m->cpuManager();
}

// Adds to what the set already holds, so repeated cpu_manager lines accumulate.
void addCpus(CpuUsage& to, const std::string& list) {
  for (int c : vd::parseCpuList(list)) to.add(c);
}

std::string resourceLine(VdMachine* m, const std::string& value) {
  std::vector<std::string> w = blankWords(value);
  long long total = 0, used = 0, fromStartd = 0, generated = 0;
  // All numbers are checked before anything is made, so a bad line leaves the machine unchanged.
  // Words left out count as 0: "mem 4096 1024" is a total of 4096 with 1024 in use and both flags
  // false.
  if (w.size() < 2 || !number(w[1], &total) || (w.size() > 2 && !number(w[2], &used)) ||
      (w.size() > 3 && !number(w[3], &fromStartd)) || (w.size() > 4 && !number(w[4], &generated)))
    return "resource wants NAME TOTAL [IN_USE [FROM_STARTD [GENERATED]]]: " + value;
  auto* r = new VdResource(string(w[0].c_str()), static_cast<unsigned long long>(total));
  r->setInUse(static_cast<unsigned long long>(used));
  r->setFromStartd(fromStartd != 0);
  r->setGenerated(generated != 0);
  m->resources().append(r);
  return "";
}

// A new adapter of an adapter or member line, or null with *why set.
VdAdapter* adapterOf(const std::string& value, std::string* why) {
  std::vector<std::string> w = blankWords(value);
  if (w.empty()) {
    *why = "adapter wants KIND key=value ...";
    return nullptr;
  }
  const std::string& kind = w[0];
  if (!is(kind, "plain") && !is(kind, "multilink") && !is(kind, "switch") && !is(kind, "aggregate")) {
    *why = "no adapter kind " + kind;
    return nullptr;
  }
  std::map<std::string, std::string> kv;
  for (size_t i = 1; i < w.size(); ++i) {
    // The first '=' splits the word, so a value may hold more of them; of a repeated key the last
    // value stays.
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) {
      *why = "adapter words are key=value: " + w[i];
      return nullptr;
    }
    kv[w[i].substr(0, eq)] = w[i].substr(eq + 1);
  }
  auto text = [&](const char* k) { return kv.count(k) ? kv[k] : std::string(); };
  long long n = 0;
  // A bad number only sets *why and parsing goes on; the check of *why at the end then discards
  // the adapter.
  auto count = [&](const char* k, long long dflt) {
    if (!kv.count(k)) return dflt;
    if (!number(kv[k], &n)) *why = std::string(k) + " wants a number: " + kv[k];
    return n;
  };
  // Only the exact word "down" counts as down; a missing state means up.
  bool up = text("state") != "down";
  VdAdapter* a = nullptr;
  if (is(kind, "switch")) {
    auto* sw = new VdSwitchAdapter();
    sw->networkId(count("network_id", 0));
    sw->lid(static_cast<int>(count("lid", 0)));
    sw->fabricNumber(static_cast<int>(count("fabric", 0)));
    if (kv.count("connections")) {
      for (const std::string& c : commaWords(kv["connections"])) sw->connectionStates().insert(c == "1" ? 1 : 0);
    } else {
      sw->connectionStates().insert(up ? 1 : 0);
    }
    int windows = static_cast<int>(count("windows", 0)), used = static_cast<int>(count("in_use", 0)),
        bad = static_cast<int>(count("bad", 0));
    // Window ids run from 0, the ones in use first and the bad ones right after them. With
    // windows=8 in_use=2 bad=1, ids 0 and 1 are in use, 2 is bad and 3 to 7 are left alone. Counts
    // beyond the windows are cut off: windows=4 in_use=3 bad=2 marks id 3 alone as bad.
    for (int i = 0; i < windows; ++i) sw->windowIds().addWindow(i);
    for (int i = 0; i < used && i < windows; ++i) sw->windowIds().use(0, i);
    for (int i = used; i < used + bad && i < windows; ++i) sw->windowIds().markBad(i);
    sw->setExclusive(0, static_cast<int>(count("exclusive", 0)));
    sw->rcxtBlocks(static_cast<int>(count("rcxt", 0)));
    sw->freeRcxtBlocks(static_cast<int>(count("free_rcxt", 0)));
    a = sw;
  } else {
    // The plain, multilink and aggregate kinds all become this one class, and the kind word itself
    // is not kept.
    a = new VdAdapter();
  }
  a->adapterName() = string(text("name").c_str());
  a->networkType() = string(text("type").c_str());
  a->interfaceName() = string(text("interface").c_str());
  a->interfaceAddress() = string(text("address").c_str());
  a->setState(up ? VdAdapter::kUp : VdAdapter::kDown);
  for (const std::string& l : commaWords(text("multilink"))) a->multilinkList().insert(string(l.c_str()));
  // Catches the errors count() noted above. *why must therefore be empty on entry, or a good
  // adapter would be thrown away.
  if (!why->empty()) {
    vd::freeElement(a);
    return nullptr;
  }
  return a;
}

// The last adapter of the machine, when it is an aggregate (or meant to
// be one: its line said so).
VdAdapter* lastAdapter(VdMachine* m) {
  // Stays null when the machine has no adapters, which the member branch tests for.
  VdAdapter* last = nullptr;
  UiLink<VdAdapter>* at = nullptr;
  while (VdAdapter* a = m->adapters().list().next(at)) last = a;
  return last;
}

}  // namespace

bool machineFileKey(VdMachine* m, const std::string& key, const std::string& value, std::string* why) {
  static const struct {
    const char* name;
    int which;
  } kExpressions[] = {{"START", VdRunpolicy::kStart},
                      {"SUSPEND", VdRunpolicy::kSuspend},
                      {"CONTINUE", VdRunpolicy::kContinue},
                      {"VACATE", VdRunpolicy::kVacate},
                      {"KILL", VdRunpolicy::kKill}};
  // The value is stored as text without being parsed, and a later line with the same key replaces
  // it.
  for (const auto& e : kExpressions) {
    if (!is(key, e.name)) continue;
    policyOf(m)->expression(e.which) = string(value.c_str());
    return true;
  }
  if (is(key, "machine_mode")) {
    policyOf(m)->machineMode() = string(value.c_str());
    return true;
  }
  if (is(key, "resource")) {
    *why = resourceLine(m, value);
    return true;
  }
  if (is(key, "adapter") || is(key, "member")) {
    // Both keys share one syntax; they differ only in whether the result goes to the machine or to
    // its last adapter.
    VdAdapter* a = adapterOf(value, why);
    if (a == nullptr) return true;
    if (is(key, "adapter")) {
      m->adapters().append(a);
      return true;
    }
    VdAdapter* aggregate = lastAdapter(m);
    if (aggregate == nullptr) {
      // Nothing owns the new adapter yet, so it has to be freed here.
      vd::freeElement(a);
      *why = "a member line needs an aggregate adapter line before it";
      return true;
    }
    aggregate->members().append(a);
    return true;
  }
  if (is(key, "cpu_manager")) {
    addCpus(cpusOf(m)->cpus(), value);
    return true;
  }
  if (is(key, "cpu_manager_used")) {
    addCpus(cpusOf(m)->usedCpus(), value);
    return true;
  }
  if (is(key, "mcm")) {
    std::vector<std::string> w = blankWords(value);
    long long n = 0;
    if (w.size() < 2 || !number(w[0], &n)) {
      *why = "mcm wants N LIST [USED_LIST]: " + value;
      return true;
    }
    // Each line makes a new MCM, even when its number was given before. Its lists can't contain
    // blanks, as the value was split at them.
    auto* mcm = new VdMcm();
    mcm->setNumber(static_cast<int>(n));
    addCpus(mcm->cpus(), w[1]);
    if (w.size() > 2) addCpus(mcm->usedCpus(), w[2]);
    cpusOf(m)->mcms().append(mcm);
    return true;
  }
  return false;
}

}  // namespace vd_test
