/*
 * Turns the machine and adapter records of a cluster into the stanzas of an administration file on
 * standard output. deriveAdapters computes the printable fields from the raw ones, chooseStanzas
 * then settles which labels are kept and builds the lists that name them, and printStanzas writes
 * the result, so they must run in that order. Nothing is erased from the records: a machine or
 * adapter that is left out only has its printed flag cleared, which the later steps test. Warnings
 * go to standard error, apart from the stanzas.
 */
#include "commands/vdextMPD/peer_records.h"

#include <ctype.h>

#include <cstdio>
#include <set>
#include <utility>

#include "commands/vdextMPD/ext_messages.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/net/resolver.h"

namespace vd_ext {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The first prefix that fits decides, so "en0" gives "ethernet" and "sn1" gives "switch"; a name
// that fits none gives "unknown".
const char* networkType(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"en", "ethernet"}, {"eth", "ethernet"}, {"tr", "token_ring"}, {"css", "switch"},
      {"sn", "switch"},   {"fddi", "fddi"},    {"ml", "multilink"},
  };
  for (const auto& t : kTypes) {
    if (startsWith(name, t.first)) return t.second;
  }
  return "unknown";
}

// A value on one line: no control character and no double quote.
bool usableValue(const std::string& text) {
  for (char c : text) {
    if (iscntrl(static_cast<unsigned char>(c)) || c == '"') return false;
  }
  return true;
}

void appendWord(std::string& list, const std::string& word, const char* separator) {
  if (!list.empty()) list += separator;
  list += word;
}

// An empty value drops the whole line. Fields that deriveAdapters leaves empty rely on this to
// stay out of the stanza.
void line(const char* key, const std::string& value) {
  if (!value.empty()) printf("\t%s = %s\n", key, value.c_str());
}

void leaveOut(Machine& m, const std::string& label) {
  say(stderr,
      vd::catalogText(catalogue(), 40, 18,
                      "%1$s: The machine \"%2$s\" is left out: \"%3$s\" cannot be a machine stanza label or is "
                      "one already.\n"),
      kProgram, m.name.c_str(), label.c_str());
  m.printed = false;
}

}  // namespace

// Tests the node's own name, not the stanza label, which -a may still replace. chooseStanzas tests
// the final label.
bool keepNode(Machine& m) {
  if (usableLabel(m.name)) return true;
  leaveOut(m, m.name);
  return false;
}

// A label ends at the colon of "label: type = ...", so blanks, colons, equal signs, quotes and
// control characters are refused, and so is an empty text.
bool usableLabel(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '=' || c == '"' || iscntrl(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `adapter` may be null, and is compared with the whole name: "en0" does not match "en01". On a
// match the adapter's interface name becomes the machine's label; without one the label the caller
// set stays. If several adapters match, the last one wins.
void deriveAdapters(Machine& m, const char* adapter) {
  for (Adapter& a : m.adapters) {
    a.interface_address = a.IPAddress;
    string name;
    // An empty address, a failed lookup and an empty answer all end the same way: the address
    // itself serves as name and label.
    if (!a.IPAddress.empty() && vd::resolveAddress(a.IPAddress.c_str(), &name) && name.length() > 0) {
      a.interface_name = name.c_str();
    } else {
      say(stderr,
          vd::catalogText(catalogue(), 40, 11,
                          "%1$s: 3861-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". "
                          "Using unconverted interface address as the name.\n"),
          kProgram, a.IPAddress.c_str(), m.name.c_str());
      a.interface_name = a.IPAddress;
    }
    a.stanzaName = a.interface_name;
    a.adapter_name = a.Name;
    if (adapter != nullptr && a.adapter_name == adapter) {
      m.stanzaName = a.interface_name;
      m.adapterMatched = true;
    }
    a.network_type = networkType(a.Name);
    // These two gather facts for the whole machine: the address of its "ml" adapter, and the names
    // of its switch adapters, such as "sn0,sn1". printStanzas joins them up again.
    if (startsWith(a.Name, "ml")) m.multilink_address = a.interface_address;
    if (a.network_type == "switch") appendWord(m.multilink_list, a.Name, ",");
    // -1 stands for no logical ID; the field then stays empty and no logical_id line is printed.
    if (a.LogicalID != -1) a.logical_id = std::to_string(a.LogicalID);
    if (startsWith(a.Name, "sn")) {
      // Both ends belong to the range: 9699 is known, 9700 is reported. The adapter is kept in
      // either case, only with the unknown type.
      if (a.DeviceSubType >= 9696 && a.DeviceSubType <= 9699) {
        a.adapter_type = "Switch_Network_Interface_For_QNS";
      } else {
        a.adapter_type = "unknown_adapter_type";
        say(stderr,
            vd::catalogText(catalogue(), 40, 12,
                            "%1$s: 3861-686 Unknown DeviceSubType \"%2$u\" encountered for adapter \"%3$s\" in OSI "
                            "\"%4$s\". The adapter stanza will be generated with adapter_type=%5$s.\n"),
            kProgram, a.DeviceSubType, a.Name.c_str(), m.stanzaName.c_str(), "unknown_adapter_type");
      }
    }
    if (startsWith(a.Name, "css")) {
      a.css_type = "unknown_css_type";
      say(stderr,
          vd::catalogText(catalogue(), 40, 13,
                          "%1$s: 3861-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter "
                          "\"%3$s\" in OSI \"%4$s\" will be generated with css_type=%5$s.\n"),
          kProgram, "CSS", a.Name.c_str(), m.stanzaName.c_str(), "unknown_css_type");
    }
    a.device_driver_name = a.DeviceName;
    // Only a warning: an empty driver name passes usableValue, so the adapter is still printed,
    // without its device_driver_name line.
    if (a.DeviceName.empty() && startsWith(a.Name, "sn")) {
      say(stderr,
          vd::catalogText(catalogue(), 40, 15,
                          "%1$s: 3861-689 The DeviceName is missing from the returned RVK data from the "
                          "Kormax.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) "
                          "\"%4$s\". This may cause errors when attempting to use the adapter or load the switch "
                          "table.\n"),
          kProgram, a.stanzaName.c_str(), a.IPAddress.c_str(), m.name.c_str());
    }
    if (startsWith(a.Name, "sn")) a.network_id = std::to_string(a.NetworkID);
  }
}

void chooseStanzas(std::vector<Machine>& machines) {
  // The administration file refuses a label used twice for one type.
  std::set<std::string> machineLabels;
  // The pointers lead into `machines` and its adapter vectors, so neither may grow or be reordered
  // while this list is in use.
  std::vector<std::pair<std::string, std::pair<const Adapter*, const Machine*>>> adapterLabels;
  auto firstHolder = [&](const std::string& label) -> std::pair<const Adapter*, const Machine*> {
    for (const auto& l : adapterLabels) {
      if (l.first == label) return l.second;
    }
    return {nullptr, nullptr};
  };
  for (Machine& m : machines) {
    if (!m.printed) continue;
    // insert reports false for a label already taken, so the first machine with a label keeps it.
    // A machine dropped here skips the adapter loop too, and its adapters claim no labels that a
    // later machine could need.
    if (!usableLabel(m.stanzaName) || !machineLabels.insert(m.stanzaName).second) {
      leaveOut(m, m.stanzaName);
      continue;
    }
    for (Adapter& a : m.adapters) {
      // The address is held to the rules for labels, so one with colons, such as "fe80::1", leaves
      // the adapter out.
      if (!usableLabel(a.stanzaName) || !usableLabel(a.interface_address) || !usableValue(a.adapter_name) ||
          !usableValue(a.device_driver_name)) {
        say(stderr,
            vd::catalogText(catalogue(), 40, 19,
                            "%1$s: The adapter \"%2$s\" with address \"%3$s\" of the machine \"%4$s\" is left out: "
                            "its name or address cannot be a stanza label or value.\n"),
            kProgram, a.Name.c_str(), a.IPAddress.c_str(), m.stanzaName.c_str());
        a.printed = false;
        continue;
      }
      // Adapter labels are compared across all machines, but not with machine labels: an adapter
      // may share its machine's label, as it does after a match in deriveAdapters.
      auto holder = firstHolder(a.stanzaName);
      if (holder.first != nullptr) {
        say(stderr,
            vd::catalogText(catalogue(), 40, 20,
                            "%1$s: The adapter \"%2$s\" of the machine \"%3$s\" is left out: its label \"%4$s\" is "
                            "that of the adapter \"%5$s\" of the machine \"%6$s\".\n"),
            kProgram, a.Name.c_str(), m.stanzaName.c_str(), a.stanzaName.c_str(), holder.first->Name.c_str(),
            holder.second->stanzaName.c_str());
        a.printed = false;
        continue;
      }
      adapterLabels.push_back({a.stanzaName, {&a, &m}});
    }
    // A second pass, so that the lists name only adapters whose stanzas will be printed.
    for (const Adapter& a : m.adapters) {
      if (!a.printed) continue;
      appendWord(m.adapter_stanzas, a.stanzaName, " ");
      // For a machine "n1" with en0 "n1", en1 "n1b" and sn0 "n1s", adapter_stanzas becomes "n1 n1b
      // n1s" but alias only "n1b": the machine's own label and the "sn" adapters are passed over.
      if (a.stanzaName != m.stanzaName && !startsWith(a.Name, "sn")) appendWord(m.alias, a.stanzaName, " ");
    }
  }
}

void printStanzas(const std::vector<Machine>& machines, const std::string& clusterName,
                  const std::string& clusterId, const std::string& timeText, bool machinesOnly, const char* adapter) {
  printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", kProgram, clusterName.c_str(), clusterId.c_str(),
         timeText.c_str());
  for (const Machine& m : machines) {
    if (!m.printed) continue;
    printf("\n%s: type = machine\n", m.stanzaName.c_str());
    if (adapter != nullptr && !m.adapterMatched) {
      // Standard output is buffered; flushing it first puts the warning after this machine's
      // opening line when both streams go to the same place.
      fflush(stdout);
      say(stderr,
          vd::catalogText(catalogue(), 40, 14,
                          "%1$s: 3861-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could "
                          "be found for the OSI (machine) \"%3$s\". The Kormax.PeerNode name is used for this machine "
                          "stanza name.\n"),
          kProgram, adapter, m.stanzaName.c_str());
    }
    // With machinesOnly no adapter stanza follows, so the list that would refer to them is dropped
    // as well; the aliases stay.
    if (!machinesOnly) line("adapter_stanzas", m.adapter_stanzas);
    line("alias", m.alias);
    if (machinesOnly) continue;
    for (const Adapter& a : m.adapters) {
      if (!a.printed) continue;
      printf("\n%s: type = adapter\n", a.stanzaName.c_str());
      line("adapter_name", a.adapter_name);
      line("network_type", a.network_type);
      line("interface_address", a.interface_address);
      line("interface_name", a.interface_name);
      if (a.network_type == "switch") line("multilink_address", m.multilink_address);
      if (a.network_type == "multilink" && !m.multilink_address.empty()) line("multilink_list", m.multilink_list);
      line("logical_id", a.logical_id);
      line("adapter_type", a.adapter_type);
      line("css_type", a.css_type);
      line("device_driver_name", a.device_driver_name);
      line("network_id", a.network_id);
    }
  }
  fflush(stdout);
}

}  // namespace vd_ext
