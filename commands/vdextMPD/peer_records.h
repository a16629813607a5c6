// The machines and adapters of a peer domain as vdextMPD reads them, and
// the machine and adapter stanzas made from them. What is printed must
// read back as an administration file: a label is printed once per type,
// and a name or address that cannot be a label or a one-line value leaves
// its machine or adapter out, with a line on standard error.
#ifndef COMMANDS_VDEXTMPD_PEER_RECORDS_H
#define COMMANDS_VDEXTMPD_PEER_RECORDS_H

#include <string>
#include <vector>

namespace vd_ext {

// One network interface of a node, with the values of its stanza.
struct Adapter {
  // As the interface query reported them.
  std::string Name;
  std::string IPAddress;
  std::string DeviceName;
  unsigned DeviceSubType = 0;
  int LogicalID = -1;
  int NetworkID = 0;
  // The stanza.
  std::string stanzaName;
  std::string adapter_name;
  std::string network_type;
  std::string interface_address;
  std::string interface_name;
  std::string logical_id;
  std::string adapter_type;
  std::string css_type;
  std::string device_driver_name;
  std::string network_id;
  bool printed = true;  // false: left out
};

// One peer node.
struct Machine {
  std::string name;
  std::string stanzaName;
  std::string adapter_stanzas;
  std::string alias;
  std::string multilink_address;
  std::string multilink_list;
  std::vector<Adapter> adapters;
  bool adapterMatched = false;
  bool printed = true;  // false: left out whole
};

// True when `text` can be a stanza label or a one-line value: not empty,
// and no blank, control character, ':', '=' or '"'.
bool usableLabel(const std::string& text);

// True when node `m`'s name can be a label and a selection's value; else
// the machine is left out whole, with a line on standard error, and must
// not be queried.
bool keepNode(Machine& m);

// Fills the stanza values of each adapter of `m` (its interface name from
// vd::resolveAddress, message 685 when there is none; the network type
// from the name's prefix; messages 686, 687 and 689) and, when `adapter`
// is not null, names the machine stanza by the interface name of the
// adapter of that name.
void deriveAdapters(Machine& m, const char* adapter);

// Marks what cannot be printed (a label used already this run, an
// unusable name or address), each with a line on standard error, then
// builds each machine's adapter_stanzas and alias from what is left.
void chooseStanzas(std::vector<Machine>& machines);

// Prints the header line and the stanzas on standard output; message 688
// on standard error for a machine without the -a adapter.
void printStanzas(const std::vector<Machine>& machines, const std::string& clusterName,
                  const std::string& clusterId, const std::string& timeText, bool machinesOnly, const char* adapter);

}  // namespace vd_ext

#endif
