/*
 * Turns a text description of a Sky Loom machine into memory and builds protocol objects from it.
 * Loading reads one component per line, its first word naming the kind, and stops at the first
 * line that does not fit. Lines that refer to others look them up among what has been read so far,
 * so the machine line comes first, a base partition before its node cards, switches and
 * partitions, and a switch before its ports. Building leaves the description unchanged and makes a
 * fresh object tree on each call, filtered by the names the query gives.
 */
#include "negotiator/skyloom_file.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "vdapi/model/sky_loom.h"

namespace cm {

namespace {

// Splits on any run of blanks or tabs, so columns may be aligned freely; a blank line gives an
// empty list, which the loader skips.
std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A lone "-" stands for an empty list, so a column can be filled without naming anything. Empty
// items are dropped: "a,,b," gives a and b.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> out;
  if (text == "-") return out;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Takes a whole decimal number or fails: stoi throws on text without digits and on values outside
// int, and the length test refuses trailing characters. For "12x" it returns false although v is
// already 12, so v counts only after true.
bool number(const std::string& text, int& v) {
  try {
    size_t used = 0;
    v = std::stoi(text, &used, 10);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// Reads the optional "PARTITION PSTATE" pair at w[at].
bool partitionPair(const std::vector<std::string>& w, size_t at, SkComponent& c) {
  // With no words left the component keeps its defaults, an empty partition and state 0. Anything
  // but zero or two remaining words fails, so this is also the check that a line has no surplus
  // words.
  if (w.size() == at) return true;
  if (w.size() != at + 2) return false;
  c.partition = w[at];
  return number(w[at + 1], c.partition_state);
}

// The pointer goes into the vector itself and is good only until the next push_back on that list,
// so callers use it at once and do not keep it.
template <class T>
T* findById(std::vector<T>& list, const std::string& id) {
  for (T& x : list)
    if (x.id == id) return &x;
  return nullptr;
}

// The query's names keep only themselves; "all" among them keeps every
// one, as a command sends "-B all" as typed.
bool wanted(const std::vector<std::string>& names, const std::string& id) {
  return names.empty() || std::find(names.begin(), names.end(), id) != names.end() ||
         std::find(names.begin(), names.end(), "all") != names.end();
}

// Sets the fields that every kind of component shares; what is special to a kind is set by the
// caller afterwards.
void fill(vd::SkRecord& r, const SkComponent& c) {
  r.id() = string(c.id.c_str());
  r.state(c.state);
  r.partitionName() = string(c.partition.c_str());
  r.partitionState(c.partition_state);
}

// Makes a new switch with its own port connections on each call. A switch held by a partition is
// listed under the machine and again under the partition, and each list needs an object of its
// own.
SkSwitch* switchOf(const SkSwitchText& s) {
  auto* sw = new SkSwitch();
  fill(*sw, s);
  sw->basePartition() = string(s.bp.c_str());
  sw->dimension(s.dimension);
  for (const SkPortText& p : s.ports) {
    auto* pc = new SkPortConnection();
    fill(*pc, p);
    pc->fromPort(p.from);
    pc->toPort(p.to);
    sw->connections().append(pc);
  }
  return sw;
}

}  // namespace

// `why` must not be null, as each failure writes to it. On failure nothing partial gets out: the
// half-filled description is dropped and null returned, so a caller can go on using one it loaded
// before.
std::shared_ptr<SkyloomDescription> loadSkyloomDescription(const std::string& path, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = path + ": cannot be read";
    return nullptr;
  }
  auto d = std::make_shared<SkyloomDescription>();
  bool have_machine = false;
  int machine_line = 0;
  std::set<std::tuple<int, int, int>> taken;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // A # starts a comment anywhere in the line, even inside a word, so no name can contain one.
    // The cut line is also what error messages quote.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::vector<std::string> w = wordsOf(line);
    if (w.empty()) continue;
    // Returns nullptr so that a check can report and leave the loader in one statement; the value
    // converts to the null shared_ptr.
    auto fail = [&](const std::string& what) {
      *why = path + ":" + std::to_string(n) + ": " + what + ": " + line;
      return nullptr;
    };
    const std::string& kind = w[0];
    if (kind == "machine") {
      if (have_machine) return fail("a second machine line");
      if (w.size() != 8) return fail("machine NAME X Y Z BPX BPY BPZ");
      d->name = w[1];
      // Words 2 to 4 are the machine's size in base partitions and words 5 to 7 the size of one
      // base partition, hence the two offsets into the same line.
      for (int i = 0; i < 3; ++i)
        if (!number(w[2 + i], d->size[i]) || !number(w[5 + i], d->bp_size[i]) || d->size[i] < 1 ||
            d->bp_size[i] < 1)
          return fail("sizes are numbers of 1 or more");
      have_machine = true;
      machine_line = n;
      continue;
    }
    if (!have_machine) return fail("the machine line comes first");
    if (kind == "bp") {
      SkBpText bp;
      // The word count is tested first, so the indexing after it stays in range. "bp B0 0 0 0 1"
      // has six words and is in no partition; two more words give the partition and its state, and
      // seven words in all are refused.
      if (w.size() < 6 || !number(w[2], bp.x) || !number(w[3], bp.y) || !number(w[4], bp.z) ||
          !number(w[5], bp.state) || !partitionPair(w, 6, bp))
        return fail("bp ID X Y Z STATE [PARTITION PSTATE]");
      bp.id = w[1];
      // Coordinates count from 0: with a size of 2 in X, 0 and 1 are inside and 2 is not.
      if (bp.x < 0 || bp.y < 0 || bp.z < 0 || bp.x >= d->size[0] || bp.y >= d->size[1] || bp.z >= d->size[2])
        return fail("the base partition lies outside the machine's size");
      // Together with the range check above, this lets the final count alone prove that the grid
      // is full.
      if (!taken.insert({bp.x, bp.y, bp.z}).second) return fail("two base partitions at one location");
      if (findById(d->bps, bp.id) != nullptr) return fail("a second base partition " + bp.id);
      d->bps.push_back(bp);
    } else if (kind == "nodecard") {
      SkNodeCardText nc;
      if (w.size() < 5 || !number(w[3], nc.state) || !number(w[4], nc.quarter) || !partitionPair(w, 5, nc))
        return fail("nodecard BP ID STATE QUARTER [PARTITION PSTATE]");
      SkBpText* bp = findById(d->bps, w[1]);
      if (bp == nullptr) return fail("no base partition " + w[1]);
      nc.id = w[2];
      bp->node_cards.push_back(nc);
    } else if (kind == "switch") {
      SkSwitchText sw;
      if (w.size() < 5 || !number(w[3], sw.dimension) || !number(w[4], sw.state) || !partitionPair(w, 5, sw))
        return fail("switch ID BP DIMENSION STATE [PARTITION PSTATE]");
      if (findById(d->bps, w[2]) == nullptr) return fail("no base partition " + w[2]);
      sw.id = w[1];
      sw.bp = w[2];
      d->switches.push_back(sw);
    } else if (kind == "port") {
      SkPortText p;
      if (w.size() < 4 || !number(w[2], p.from) || !number(w[3], p.to) || !partitionPair(w, 4, p))
        return fail("port SWITCH FROM TO [PARTITION PSTATE]");
      SkSwitchText* sw = findById(d->switches, w[1]);
      if (sw == nullptr) return fail("no switch " + w[1]);
      // A port line has no id of its own, so one is made from its words: "port S1 2 5" becomes
      // S1:2-5.
      p.id = w[1] + ":" + w[2] + "-" + w[3];
      sw->ports.push_back(p);
    } else if (kind == "wire") {
      SkWireText wire;
      if (w.size() < 7 || !number(w[3], wire.from_port) || !number(w[5], wire.to_port) ||
          !number(w[6], wire.state) || !partitionPair(w, 7, wire))
        return fail("wire ID FROM PORT TO PORT STATE [PARTITION PSTATE]");
      wire.id = w[1];
      wire.from = w[2];
      wire.to = w[4];
      d->wires.push_back(wire);
    } else if (kind == "partition") {
      SkPartitionText p;
      // Unlike the other kinds, a partition takes no trailing partition pair, so its own partition
      // name stays empty; the optional sixth word is the node card list.
      if (w.size() < 5 || w.size() > 6 || !number(w[2], p.state))
        return fail("partition ID STATE OWNER BP,BP [NODECARD,NODECARD]");
      p.id = w[1];
      p.owner = w[3];
      p.bps = listOf(w[4]);
      if (w.size() == 6) p.node_cards = listOf(w[5]);
      for (const std::string& bp : p.bps)
        if (findById(d->bps, bp) == nullptr) return fail("no base partition " + bp);
      d->partitions.push_back(p);
    } else {
      return fail("unknown line");
    }
  }
  if (!have_machine) {
    *why = path + ": no machine line";
    return nullptr;
  }
  // Locations are distinct and inside the size, so equal counts mean every cell is filled: a 2 x 2
  // x 1 machine needs exactly 4 base partitions. The message points at the machine line, where the
  // size was given.
  long long cells = 1LL * d->size[0] * d->size[1] * d->size[2];
  if (static_cast<long long>(d->bps.size()) != cells) {
    *why = path + ":" + std::to_string(machine_line) + ": the grid has holes: " + std::to_string(d->bps.size()) +
           " base partitions for " + std::to_string(cells) + " locations";
    return nullptr;
  }
  return d;
}

SkMachine* buildSkMachine(const SkyloomDescription& d, const std::vector<std::string>& bpNames,
                          const std::vector<std::string>& partitionNames) {
  auto* m = new SkMachine();
  m->name() = string(d.name.c_str());
  m->setSize(d.size[0], d.size[1], d.size[2]);
  m->setBpSize(d.bp_size[0], d.bp_size[1], d.bp_size[2]);
  for (const SkBpText& b : d.bps) {
    if (!wanted(bpNames, b.id)) continue;
    auto* bp = new SkBP();
    fill(*bp, b);
    bp->location(b.x, b.y, b.z);
    // Collects whether any node card belongs to a partition, which is known only after the loop
    // and is then weighed against the base partition's own state.
    bool cardInPartition = false;
    for (const SkNodeCardText& n : b.node_cards) {
      auto* nc = new SkNodeCard();
      fill(*nc, n);
      nc->quarter(n.quarter);
      cardInPartition = cardInPartition || nc->inPartition();
      bp->nodeCards().append(nc);
    }
    // A base partition in no partition of its own whose node cards small
    // partitions hold is divided among them.
    bp->subDividedBusy(!bp->inPartition() && cardInPartition ? 1 : 0);
    m->basePartitions().append(bp);
  }
  for (const SkSwitchText& s : d.switches) {
    // Switches follow the base partition they belong to, so a query for some base partitions gets
    // just their switches.
    if (!wanted(bpNames, s.bp)) continue;
    m->switches().append(switchOf(s));
  }
  // Wires join two components and belong to no single base partition, so they are sent only when
  // the query names none.
  if (bpNames.empty()) {
    for (const SkWireText& w : d.wires) {
      auto* wire = new SkWire();
      fill(*wire, w);
      wire->fromComponent() = string(w.from.c_str());
      wire->fromPort(w.from_port);
      wire->toComponent() = string(w.to.c_str());
      wire->toPort(w.to_port);
      m->wires().append(wire);
    }
  }
  // Partitions are filtered by their own names alone: one that is kept lists its full set of base
  // partitions, also those the base partition filter left out above.
  for (const SkPartitionText& p : d.partitions) {
    if (!wanted(partitionNames, p.id)) continue;
    auto* part = new SkPartition();
    fill(*part, p);
    part->owner() = string(p.owner.c_str());
    for (const std::string& b : p.bps) part->basePartitions().insert(string(b.c_str()));
    for (const std::string& n : p.node_cards) part->nodeCards().insert(string(n.c_str()));
    // A partition of node cards is a small one; the switches a partition
    // holds are listed with it.
    part->smallPartition(p.node_cards.empty() ? 0 : 1);
    // A switch counts as held only when it names this partition and its partition state is not 0.
    for (const SkSwitchText& sw : d.switches)
      if (sw.partition == p.id && sw.partition_state != 0) part->switches().append(switchOf(sw));
    m->partitions().append(part);
  }
  return m;
}

}  // namespace cm
