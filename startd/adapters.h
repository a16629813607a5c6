// The machine's adapters as the machine daemon reports them. Linux does
// not say what an interface is to the scheduler, so an adapter exists
// when the administration file describes it: the machine stanza's
// adapter_stanzas name adapter stanzas, whose keys are those vdextMPD
// writes. Linux tells each one's state (and its address, when the stanza
// has none): up when the interface's flags have IFF_UP and its carrier
// reads 1, down otherwise, a missing interface included.
//
// The stanzas are read at start-up and on SIGHUP, the states at each poll.
#ifndef STARTD_ADAPTERS_H
#define STARTD_ADAPTERS_H

#include <string>
#include <vector>

class VdAdapter;
class VdConfig;

namespace startd {

// One adapter stanza as configured.
struct AdapterStanza {
  std::string label;
  std::string adapter_name;       // the Linux interface (/sys/class/net/<name>)
  std::string network_type;       // "switch": a switch adapter; "multilink"
  std::string interface_name;
  std::string interface_address;  // empty: the interface's own address
  std::vector<std::string> multilink;
  bool has_network_id = false;
  long long network_id = 0;
  int logical_id = 0;
  // A switch adapter's fabric: the rank of its network id among the
  // distinct network ids of every switch adapter stanza, from 0; -1
  // without a network id.
  int fabric = -1;
  bool isSwitch() const;
};

// The adapter stanzas that `machine` (the local machine stanza; may be
// null) names in adapter_stanzas, in that order. A name with no adapter
// stanza is left out and said once in *missing.
std::vector<AdapterStanza> readAdapterStanzas(VdConfig* machine, std::vector<std::string>* missing);

// What a poll finds of one adapter.
struct AdapterReading {
  bool up = false;
  std::string address;  // the stanza's, else the interface's first IPv4 address
};

// Reads `<sysRoot>/class/net/<name>/flags` and `carrier`: up or down.
bool interfaceUp(const std::string& sysRoot, const std::string& name);
// The first IPv4 address of interface `name` now; "" when it has none.
std::string interfaceAddress(const std::string& name);

// One reading per stanza, in order.
std::vector<AdapterReading> readAdapters(const std::vector<AdapterStanza>& stanzas, const std::string& sysRoot);

// A new adapter record of `stanza` in the state `reading` says (the caller
// owns it): a VdSwitchAdapter for the switch type (network id, LID,
// fabric number and one connection state, up exactly when the interface
// is; no windows: no window driver exists here), else a VdAdapter with
// the multilink list.
VdAdapter* makeAdapter(const AdapterStanza& stanza, const AdapterReading& reading);

}  // namespace startd

#endif
