/*
 * Turns the adapter stanzas a machine's configuration names into adapter objects that carry a live
 * state. readAdapterStanzas copies the configuration into plain stanza values, readAdapters takes
 * an up flag and an address for each from the system, and makeAdapter joins one stanza with its
 * reading. Readings come back one per stanza in the same order, so the two lists are matched by
 * index.
 */
#include "startd/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "vdapi/config/admin_file.h"
#include "vdapi/config/stanza_tree.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/model/adapter.h"

namespace startd {

namespace {

// A file that cannot be opened and an empty one both give "". getline drops the newline, so a file
// holding "1" and a newline compares equal to "1".
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool readNetworkId(VdConfig* s, long long* id) {
  string text = s->stringValue("network_id");
  // strtoll would turn an empty text into 0 and leave end at the terminator, so a missing id would
  // pass for network 0.
  if (text.length() == 0) return false;
  char* end = nullptr;
  // Base 0 follows the prefix: "0x10" is 16 and "010" is 8. Trailing characters, as in "12a",
  // refuse the text and leave *id untouched.
  long long v = strtoll(text.c_str(), &end, 0);
  if (*end != '\0') return false;
  *id = v;
  return true;
}

AdapterStanza fromStanza(VdConfig* s) {
  AdapterStanza a;
  a.label = s->name().c_str();
  a.adapter_name = s->stringValue("adapter_name").c_str();
  if (a.adapter_name.empty()) a.adapter_name = a.label;
  a.network_type = s->stringValue("network_type").c_str();
  a.interface_name = s->stringValue("interface_name").c_str();
  a.interface_address = s->stringValue("interface_address").c_str();
  SimpleVector<string> words(0, 4);
  s->listValue("multilink_list", &words);
  for (int i = 0; i < words.size(); ++i) a.multilink.push_back(words[i].c_str());
  a.has_network_id = readNetworkId(s, &a.network_id);
  a.logical_id = s->intValue("logical_id", 0);
  return a;
}

// The distinct network ids of every switch adapter stanza, in order.
std::set<long long> switchNetworks() {
  // The set sorts the ids and drops duplicates, so an id's position can serve as its fabric
  // number.
  std::set<long long> ids;
  StanzaTree* tree = VdConfig::select_tree(vd::kAdapterStanza);
  if (tree == nullptr) return ids;
  SimpleVector<string> names(0, 8);
  tree->names(&names);
  for (int i = 0; i < names.size(); ++i) {
    VdConfig* s = VdConfig::find_stanza(names[i], vd::kAdapterStanza);
    if (s == nullptr) continue;
    AdapterStanza a = fromStanza(s);
    // The reference from find_stanza is given back only after fromStanza has copied the values
    // out.
    s->rel_ref(nullptr);
    if (a.isSwitch() && a.has_network_id) ids.insert(a.network_id);
  }
  return ids;
}

}  // namespace

bool AdapterStanza::isSwitch() const { return strcasecmp(network_type.c_str(), "switch") == 0; }

// Names without a stanza are skipped, and reported when missing is given, so the result can be
// shorter than the machine's list.
std::vector<AdapterStanza> readAdapterStanzas(VdConfig* machine, std::vector<std::string>* missing) {
  std::vector<AdapterStanza> out;
  if (machine == nullptr) return out;
  SimpleVector<string> names(0, 4);
  machine->listValue("adapter_stanzas", &names);
  if (names.size() == 0) return out;
  // Taken from all adapter stanzas, not just this machine's, so a fabric number does not depend on
  // which adapters the machine lists. With switch ids 3, 7 and 12, id 7 gets fabric 1.
  std::set<long long> networks = switchNetworks();
  for (int i = 0; i < names.size(); ++i) {
    VdConfig* s = VdConfig::find_stanza(names[i], vd::kAdapterStanza);
    if (s == nullptr) {
      if (missing) missing->push_back(names[i].c_str());
      continue;
    }
    AdapterStanza a = fromStanza(s);
    s->rel_ref(nullptr);
    if (a.isSwitch() && a.has_network_id)
      a.fabric = static_cast<int>(std::distance(networks.begin(), networks.find(a.network_id)));
    out.push_back(a);
  }
  return out;
}

bool interfaceUp(const std::string& sysRoot, const std::string& name) {
  // The name becomes part of a path, and a slash would make it more than one component.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  std::string dir = sysRoot + "/class/net/" + name;
  std::string flags = firstLine(dir + "/flags");
  if (flags.empty()) return false;
  // The flags text is read by its prefix: "0x1003" has the IFF_UP bit set, "0x1002" does not. An
  // interface that is up still counts as down unless its carrier file reads "1".
  unsigned long bits = strtoul(flags.c_str(), nullptr, 0);
  return (bits & IFF_UP) != 0 && firstLine(dir + "/carrier") == "1";
}

std::string interfaceAddress(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    // An entry may have no address at all, so the null test must come before the family is read.
    // The loop stops at the first IPv4 address; without one the result is "".
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) out = text;
  }
  freeifaddrs(list);
  return out;
}

std::vector<AdapterReading> readAdapters(const std::vector<AdapterStanza>& stanzas, const std::string& sysRoot) {
  std::vector<AdapterReading> out;
  for (const AdapterStanza& s : stanzas) {
    AdapterReading r;
    r.up = interfaceUp(sysRoot, s.adapter_name);
    // An address set in the stanza wins; the system is asked only when it is empty, and by
    // adapter_name, not interface_name.
    r.address = !s.interface_address.empty() ? s.interface_address : interfaceAddress(s.adapter_name);
    out.push_back(r);
  }
  return out;
}

// The caller owns the new object. Multilink names are copied only for adapters that are not
// switches, and the address comes from the reading, so one found on the system is used too.
VdAdapter* makeAdapter(const AdapterStanza& s, const AdapterReading& r) {
  VdAdapter* a = nullptr;
  if (s.isSwitch()) {
    auto* sw = new VdSwitchAdapter();
    sw->networkId(s.network_id);
    sw->lid(s.logical_id);
    sw->fabricNumber(s.fabric);
    sw->connectionStates().insert(r.up ? 1 : 0);
    a = sw;
  } else {
    a = new VdAdapter();
    for (const std::string& m : s.multilink) a->multilinkList().insert(string(m.c_str()));
  }
  a->adapterName() = string(s.adapter_name.c_str());
  a->networkType() = string(s.network_type.c_str());
  a->interfaceName() = string(s.interface_name.c_str());
  a->interfaceAddress() = string(r.address.c_str());
  a->setState(r.up ? VdAdapter::kUp : VdAdapter::kDown);
  return a;
}

}  // namespace startd
