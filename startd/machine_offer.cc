/*
 * Parses the configured classes, resources and starter limit into an offer, and tests a step's
 * demand against that offer and the current load. Lower-cased names are the keys that tie offer,
 * load and demand together, so a key in another case would not be found. The functions keep no
 * state between calls; formatCounts() and parseCounts() carry amounts to text and back.
 */
#include "startd/machine_offer.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "vdapi/config/configuration.h"

namespace startd {

std::string lowerName(const std::string& name) {
  std::string out = name;
  // The cast to unsigned char matters: tolower() is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// For "Small(4)" the bracket is at 5 and the digits are the 8 - 5 - 2 = 1 character after it,
// giving out["small"] = 4 and written["small"] = "Small". A space before the bracket makes two
// words, and both are malformed. On failure `out` keeps the words read so far.
bool parseCountList(const std::string& text, CountMap& out, std::string* error,
                    std::map<std::string, std::string>* written) {
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    size_t open = word.find('(');
    bool ok = open != std::string::npos && open > 0 && word.size() > open + 2 && word.back() == ')';
    long long n = -1;
    if (ok) {
      std::string digits = word.substr(open + 1, word.size() - open - 2);
      char* end = nullptr;
      n = strtoll(digits.c_str(), &end, 10);
      // The first character must be a digit because strtoll would also accept a sign or leading
      // space.
      ok = !digits.empty() && isdigit(static_cast<unsigned char>(digits[0])) && *end == '\0' && n >= 0;
    }
    std::string name = ok ? lowerName(word.substr(0, open)) : std::string();
    // Repeats are found after lower-casing, so "Small(1) small(2)" is refused.
    if (ok && out.count(name)) ok = false;
    if (!ok) {
      if (error) *error = "\"" + word + "\" is not name(count)";
      return false;
    }
    out[name] = n;
    if (written) (*written)[name] = word.substr(0, open);
  }
  return true;
}

bool MachineOffer::fromConfig(MachineOffer& out, std::string* error) {
  // Starts from defaults so nothing of an earlier offer remains. After a false return `out` is
  // only partly filled and must not be used.
  out = MachineOffer();
  string classes = param("CLASS");
  if (classes.length() > 0) {
    out.everyClass = false;
    std::string why;
    if (!parseCountList(classes.c_str(), out.classSlots, &why, &out.classNames)) {
      if (error) *error = "CLASS: " + why;
      return false;
    }
  }
  std::string why;
  if (!parseCountList(param("RESOURCES").c_str(), out.resources, &why, &out.resourceNames)) {
    if (error) *error = "RESOURCES: " + why;
    return false;
  }
  // Only the names count here; the central manager reads the totals.
  std::istringstream floating(param("FLOATING_RESOURCES").c_str());
  // Without a bracket find() gives npos and the whole word is the name, so "lic(5)" and "lic" both
  // yield "lic".
  for (std::string word; floating >> word;) out.floating.insert(lowerName(word.substr(0, word.find('('))));
  string max = param("MAX_STARTERS");
  if (max.length() > 0) {
    char* end = nullptr;
    long n = strtol(max.c_str(), &end, 10);
    if (*end != '\0' || n < 1) {
      if (error) *error = std::string("MAX_STARTERS: \"") + max.c_str() + "\" is not a count of 1 or more";
      return false;
    }
    out.maxStarters = static_cast<int>(n);
  } else {
    // sysconf() returns -1 when it cannot tell; one starter is then allowed.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    out.maxStarters = cpus > 0 ? static_cast<int>(cpus) : 1;
  }
  return true;
}

// Returns string literals, so the caller frees nothing. Demand names are looked up as given and
// must already be lower case. With a total of 8 and 6 in use, an amount of 2 fits, while 3 makes 9
// and is refused.
const char* admissionRefusal(const MachineOffer& offer, const MachineLoad& load, const StepDemand& demand) {
  if (load.starters >= offer.maxStarters) return "MAX_STARTERS starters run";
  if (!offer.everyClass) {
    std::string cls = lowerName(demand.jobClass);
    auto it = offer.classSlots.find(cls);
    if (it == offer.classSlots.end()) return "the class is not offered here";
    auto used = load.classUsed.find(cls);
    if ((used == load.classUsed.end() ? 0 : used->second) >= it->second) return "the class has no free slot";
  }
  for (const auto& [name, amount] : demand.consumables) {
    if (amount <= 0 || offer.floating.count(name) != 0) continue;
    auto total = offer.resources.find(name);
    if (total == offer.resources.end()) return "a consumable resource is not offered here";
    auto used = load.resourcesUsed.find(name);
    long long inUse = used == load.resourcesUsed.end() ? 0 : used->second;
    if (inUse + amount > total->second) return "a consumable resource does not fit";
  }
  return nullptr;
}

std::string formatCounts(const CountMap& counts) {
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += ' ';
    out += name + "=" + std::to_string(n);
  }
  return out;
}

// Lenient, unlike parseCountList(): "a=3 =4 b" yields just a = 3, a value without digits becomes
// 0, and a repeated name keeps its last value.
CountMap parseCounts(const std::string& text) {
  CountMap out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[word.substr(0, eq)] = strtoll(word.c_str() + eq + 1, nullptr, 10);
  }
  return out;
}

}  // namespace startd
