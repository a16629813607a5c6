// The Sky Loom description of SKYLOOM_DESCRIPTION_FILE: a line-based text
// file of our own (docs/central-manager.md, "Sky Loom"), read at start-up
// and on SIGHUP, from which each answer builds its SkMachine.
#ifndef NEGOTIATOR_SKYLOOM_FILE_H
#define NEGOTIATOR_SKYLOOM_FILE_H

#include <memory>
#include <string>
#include <vector>

class SkMachine;

namespace cm {

struct SkComponent {
  std::string id;
  int state = 0;
  std::string partition;
  int partition_state = 0;
};

struct SkNodeCardText : SkComponent {
  int quarter = 0;
};

struct SkBpText : SkComponent {
  int x = 0, y = 0, z = 0;
  std::vector<SkNodeCardText> node_cards;
};

struct SkPortText : SkComponent {
  int from = 0, to = 0;
};

struct SkSwitchText : SkComponent {
  std::string bp;
  int dimension = 0;
  std::vector<SkPortText> ports;
};

struct SkWireText : SkComponent {
  std::string from;
  int from_port = 0;
  std::string to;
  int to_port = 0;
};

struct SkPartitionText : SkComponent {
  std::string owner;
  std::string description;
  std::vector<std::string> bps;
  std::vector<std::string> node_cards;
};

struct SkyloomDescription {
  std::string name;
  int size[3] = {0, 0, 0};
  int bp_size[3] = {0, 0, 0};
  std::vector<SkBpText> bps;
  std::vector<SkSwitchText> switches;
  std::vector<SkWireText> wires;
  std::vector<SkPartitionText> partitions;
};

// Reads `path`. Null with *why as "path:line: what" (or "path: what")
// when a line does not read, a base partition lies outside the machine's
// size or shares a location, or the grid has holes.
std::shared_ptr<SkyloomDescription> loadSkyloomDescription(const std::string& path, std::string* why);

// A new SkMachine (the caller frees it with vd::freeElement) holding the
// description; with `bpNames` non-empty only those base partitions (and
// their switches), with `partitionNames` non-empty only those partitions.
SkMachine* buildSkMachine(const SkyloomDescription& d, const std::vector<std::string>& bpNames,
                          const std::vector<std::string>& partitionNames);

}  // namespace cm

#endif
