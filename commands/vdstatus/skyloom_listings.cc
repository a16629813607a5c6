/*
 * Sends a Sky Loom query and prints the machine object it returns as a one-line table, a long
 * listing, or a listing of base partitions or partitions. The request flags decide both what is
 * asked for and which display function runs. Lists inside the machine are copied into vectors of
 * borrowed pointers, so the machine has to outlive the printing. For the long listing, Grid places
 * and measures all base partitions first and then draws them, since one cell width serves the
 * whole drawing.
 */
#include "commands/vdstatus/skyloom_listings.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/support/exit_status.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/sky_loom.h"

namespace vdstatus {

namespace {

constexpr int kNls = 0x83;
constexpr int kBufferNls = 0x82;  // a catalogued text made into a buffer
constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// Copies each text into a std::string, so the result does not depend on the model's list
// afterwards.
std::vector<std::string> texts(Vector<string>& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.size(); ++i) out.push_back(list[i].c_str());
  return out;
}

const char* componentState(int s) { return vd::skName(vd::kSkComponentState, s); }
const char* partitionState(int s) { return vd::skName(vd::kSkPartitionState, s); }
const char* port(int p) { return vd::skName(vd::kSkPort, p); }

// Walks the list with a cursor that starts at null and stops at the first null element. The vector
// holds the list's own pointers and owns nothing; callers may sort it without disturbing the order
// inside the machine.
template <class T>
std::vector<T*> each(ContextList<T>& list) {
  std::vector<T*> out;
  UiLink<T>* at = nullptr;
  while (T* x = list.list().next(at)) out.push_back(x);
  return out;
}

// One port connection line: its partition when it belongs to one.
void connectionLine(SkPortConnection* c) {
  // The partition's state and name are read only when the connection belongs to one; otherwise
  // both fields show "NONE".
  bool in = c->inPartition();
  dprintfx(kNls, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n", port(c->fromPort()),
           port(c->toPort()), in ? partitionState(c->partitionState()) : "NONE",
           in ? c->partitionName().c_str() : "NONE");
}

// The partition state and name of a component, or "NONE" twice.
void partitionLine(vd::SkRecord* r) {
  bool in = r->inPartition();
  dprintfx(kNls, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", in ? partitionState(r->partitionState()) : "NONE",
           in ? r->partitionName().c_str() : "NONE");
}

// The drawing of the base partitions, plane by plane (z from the top),
// row by row (y from the top). Each cell shows a base partition's id, its
// partition's state (or "<sdb>", "<none>") and its partition's name (or
// " * ", "<none>").
class Grid {
 public:
  // A negative size counts as 0, which gives an empty grid instead of a huge allocation. The cast
  // makes the whole product of the cell count size_t arithmetic rather than int.
  explicit Grid(SkMachine* m) : x_(std::max(0, m->size(0))), y_(std::max(0, m->size(1))), z_(std::max(0, m->size(2))) {
    cells_.assign(static_cast<size_t>(x_) * y_ * z_, nullptr);
    size_t longest = 0;
    for (SkBP* bp : each(m->basePartitions())) {
      int x = bp->location(0), y = bp->location(1), z = bp->location(2);
      // A relayed answer passes no loader: a cell outside the grid, or one
      // taken already, is left out rather than written past the array.
      if (x < 0 || y < 0 || z < 0 || x >= x_ || y >= y_ || z >= z_) {
        if (Cmd_Debug) dprintfx(kPlain, "Base partition %s at (%d,%d,%d) lies outside the machine.\n", bp->id().c_str(), x, y, z);
        continue;
      }
      // A reference to the slot, so that the assignment further down writes into the array. The
      // first base partition to claim a place keeps it.
      SkBP*& cell = cells_[index(x, y, z)];
      if (cell != nullptr) {
        if (Cmd_Debug) dprintfx(kPlain, "Base partition %s at (%d,%d,%d) shares its place with %s.\n", bp->id().c_str(), x, y, z,
                                cell->id().c_str());
        continue;
      }
      cell = bp;
      // Skipped base partitions do not reach this point and so cannot widen the cells. State texts
      // are not measured; cellLine cuts whatever does not fit.
      longest = std::max(longest, static_cast<size_t>(bp->id().length()));
      if (bp->inPartition()) longest = std::max(longest, static_cast<size_t>(bp->partitionName().length()));
    }
    // The width includes one bar. Up to 10 characters the cells are 13 wide; a longest text of 14
    // gives 17, which is 16 places between the bars and so at least two blanks before the text.
    width_ = longest + 2 > 11 ? static_cast<int>(longest) + 3 : 13;
  }

  void print() const {
    // One character more than the cells need, for the closing bar: two cells of width 13 make a
    // line of 27.
    const int length = width_ * x_ + 1;
    for (int z = z_ - 1; z >= 0; --z) {
      std::string title = "Z = " + std::to_string(z);
      dprintfx(kPlain, "%s\n", title.c_str());
      dprintfx(kPlain, "%s\n", std::string(title.size(), '=').c_str());
      dprintfx(kPlain, "   %s\n", border(length, '+', '-').c_str());
      // Each row of cells takes three text lines and a border. The middle line carries the y
      // number in "%2d ", as wide as the three blanks before the others, so the bars stay in line.
      for (int y = y_ - 1; y >= 0; --y) {
        dprintfx(kPlain, "   %s\n", cellLine(z, y, 0).c_str());
        dprintfx(kPlain, "%2d %s\n", y, cellLine(z, y, 1).c_str());
        dprintfx(kPlain, "   %s\n", cellLine(z, y, 2).c_str());
        // Between rows the border ends in "|" to continue the sides; below row 0 it ends in "+"
        // and closes the plane.
        dprintfx(kPlain, "   %s\n", border(length, y == 0 ? '+' : '|', '-').c_str());
        if (y == 0) dprintfx(kPlain, "\n");
      }
    }
  }

 private:
  // x runs fastest, then y, then z. In a 4 by 3 by 2 grid the cell (1,2,1) is 1 + 4 * (2 + 3 * 1)
  // = 21, and the last one, (3,2,1), is 23 of 24 cells. The coordinates must already be within the
  // grid.
  size_t index(int x, int y, int z) const { return static_cast<size_t>(x) + static_cast<size_t>(x_) * (y + static_cast<size_t>(y_) * z); }

  // The length must be at least 1, because front and back need a character. print() passes at
  // least that, even for a machine without columns.
  static std::string border(int length, char end, char fill) {
    std::string s(static_cast<size_t>(length), fill);
    s.front() = end;
    s.back() = end;
    return s;
  }

  // What cell (x, y, z) shows on its line `which` (0 id, 1 state, 2 name).
  std::string cellText(int x, int y, int z, int which) const {
    // The order of the tests matters: a base partition with a partition of its own shows that one,
    // even if it is also marked as sub-divided busy.
    SkBP* bp = cells_[index(x, y, z)];
    if (bp == nullptr) return "";
    if (which == 0) return bp->id().c_str();
    if (bp->inPartition()) return which == 1 ? partitionState(bp->partitionState()) : bp->partitionName().c_str();
    if (bp->subDividedBusy()) return which == 1 ? "<sdb>" : " * ";
    return "<none>";
  }

  // Draws the bars first, at every multiple of the width, then lays each text right-aligned
  // against the bar that follows. With width 13, a three-character text in the first cell fills
  // places 10 to 12, just before the bar at 13.
  std::string cellLine(int z, int y, int which) const {
    std::string line(static_cast<size_t>(width_ * x_ + 1), ' ');
    for (int x = 0; x <= x_; ++x) line[static_cast<size_t>(x * width_)] = '|';
    for (int x = 0; x < x_; ++x) {
      std::string text = cellText(x, y, z, which);
      size_t room = static_cast<size_t>(width_ - 1);
      // A text that is too long loses its beginning and keeps its end.
      if (text.size() > room) text = text.substr(text.size() - room);
      size_t end = static_cast<size_t>((x + 1) * width_);
      // Replaces as many characters as it inserts, so the line keeps its length and the bars their
      // places.
      line.replace(end - text.size(), text.size(), text);
    }
    return line;
  }

  int x_, y_, z_;
  int width_ = 13;
  // Borrowed pointers into the machine, null where no base partition was placed.
  std::vector<SkBP*> cells_;
};

void switchLines(SkSwitch* s, const char* indent) {
  // `indent` is only tested for being empty and is not itself printed. The deeper form has its own
  // texts, each two blanks further in, for switches listed under a partition.
  bool deep = indent[0] != '\0';
  if (!deep) {
    dprintfx(kNls, 15, 169, "Switch ID: %1$s\n", s->id().c_str());
    dprintfx(kNls, 15, 170, "  Switch State: %1$s\n", componentState(s->state()));
    dprintfx(kNls, 15, 171, "  Base Partition: %1$s\n", s->basePartition().c_str());
    dprintfx(kNls, 15, 172, "  Switch Dimension: %1$s\n", vd::skName(vd::kSkDimension, s->dimension()));
    dprintfx(kNls, 15, 173, "  Switch Connections: %s\n", s->connections().count() == 0 ? "NONE" : "");
  } else {
    dprintfx(kNls, 15, 169, "  Switch ID: %1$s\n", s->id().c_str());
    dprintfx(kNls, 15, 170, "    Switch State: %1$s\n", componentState(s->state()));
    dprintfx(kNls, 15, 171, "    Base Partition: %1$s\n", s->basePartition().c_str());
    dprintfx(kNls, 15, 172, "    Switch Dimension: %1$s\n", vd::skName(vd::kSkDimension, s->dimension()));
    dprintfx(kNls, 15, 173, "    Switch Connections:\n");
  }
  for (SkPortConnection* c : each(s->connections())) connectionLine(c);
}

}  // namespace

// The partition names are compared in reverse, b against a, so they sort descending, while ids
// within one partition ascend. Wires with partition names "A", "" and "B" therefore come out as
// "B", "A", "", with the unassigned ones last.
int wireCompare(SkWire* const* a, SkWire* const* b) {
  int c = strcmp((*b)->partitionName().c_str(), (*a)->partitionName().c_str());
  if (c != 0) return c;
  return strcmp((*a)->id().c_str(), (*b)->id().c_str());
}

void ProcessSkyloomResourceInfo(VdQuerySkyloom* query, char** list, int flags, int longForm) {
  int rc = query->setRequest(flags, list, 0, 0);
  if (rc < 0) {
    if (Cmd_Debug) dprintfx(kPlain, "VdQuerySkyloom::setRequest() failed. error code = %d\n", rc);
    InternalErrors();
  }
  int count = 0, status = 0;
  Element* first = query->getObjs(2, nullptr, &count, &status);
  // As in the machine listing, -6 is not a failure here and ends in the message about missing
  // status.
  if (first == nullptr && status < 0 && status != -6) {
    dprintfx(kNls, 15, 112, "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Vandl_negotiator", activeCM.c_str());
    set_rc(1);
    vd_error(nullptr, 1);
    return;
  }
  // dynamic_cast gives null for a null pointer as well as for an object of another type, so one
  // test covers both. Only the first object of the answer is displayed.
  auto* machine = dynamic_cast<SkMachine*>(first);
  if (machine == nullptr || count == 0) {
    dprintfx(kNls, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    return;
  }
  // The two partition listings are chosen before longForm is looked at, so it has no effect on
  // them.
  if (flags == kSkyloomBasePartitions) {
    DisplaySkyloomBasePartitions(machine, list);
  } else if (flags == kSkyloomPartitions) {
    DisplaySkyloomPartitions(machine);
  } else if (longForm) {
    DisplaySkyloomLongFormat(machine);
  } else {
    DisplaySkyloomShortFormat(machine);
  }
}

void DisplaySkyloomShortFormat(SkMachine* m) {
  dprintfx(kNls, 15, 183, "Name          Base Partitions  c-nodes    InQ    Run\n");
  std::string bps = std::to_string(m->size(0)) + "x" + std::to_string(m->size(1)) + "x" + std::to_string(m->size(2));
  // Compute nodes per dimension are base partitions times nodes in one: a machine of 4x2x2 with
  // base partitions of 8x8x8 shows 32x16x16.
  std::string nodes = std::to_string(m->size(0) * m->bpSize(0)) + "x" + std::to_string(m->size(1) * m->bpSize(1)) + "x" +
                      std::to_string(m->size(2) * m->bpSize(2));
  dprintfx(kPlain, "%-12.12s    %-13.13s  %-10.10s %3d    %3d  \n", m->name().c_str(), bps.c_str(), nodes.c_str(),
           m->jobsInQueue(), m->jobsRunning());
}

void DisplaySkyloomLongFormat(SkMachine* m) {
  // The totals multiply all three dimensions: 4x2x2 gives 16 base partitions, and with 8x8x8 nodes
  // in each, 512 apiece, 8192 compute nodes.
  int bps = m->size(0) * m->size(1) * m->size(2);
  int perBp = m->bpSize(0) * m->bpSize(1) * m->bpSize(2);
  dprintfx(kNls, 15, 162, "\tTotal Sky Loom Base Partitions  %1$d\n", bps);
  dprintfx(kNls, 15, 163, "\tTotal Sky Loom Compute Nodes    %1$d\n", bps * perBp);
  dprintfx(kNls, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", m->size(0), m->size(1), m->size(2));
  dprintfx(kNls, 15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", m->size(0) * m->bpSize(0),
           m->size(1) * m->bpSize(1), m->size(2) * m->bpSize(2));
  dprintfx(kPlain, "\n");
  dprintfx(kNls, 15, 166, "\t-- list of base partitions --\n");
  Grid(m).print();
  dprintfx(kNls, 15, 167, "\t-- list of switches --\n");
  std::vector<SkSwitch*> switches = each(m->switches());
  for (SkSwitch* s : switches) switchLines(s, "");
  if (!switches.empty()) dprintfx(kPlain, "\n");
  dprintfx(kNls, 15, 168, "\t-- list of wires --\n");
  std::vector<SkWire*> wires = each(m->wires());
  // Sorts the copied pointers, not the machine's list. wireCompare takes addresses of pointers,
  // hence the "&", and wires equal in both keys keep the order of the answer.
  std::stable_sort(wires.begin(), wires.end(), [](SkWire* a, SkWire* b) { return wireCompare(&a, &b) < 0; });
  for (SkWire* w : wires) {
    dprintfx(kNls, 15, 175, "Wire Id: %1$s\n", w->id().c_str());
    dprintfx(kNls, 15, 176, "  Wire State: %1$s\n", componentState(w->state()));
    dprintfx(kNls, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->fromComponent().c_str(), port(w->fromPort()));
    dprintfx(kNls, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->toComponent().c_str(), port(w->toPort()));
    partitionLine(w);
  }
}

void DisplaySkyloomBasePartitions(SkMachine* m, char**) {
  std::vector<SkBP*> bps = each(m->basePartitions());
  if (bps.empty()) {
    dprintfx(kNls, 15, 184, "%1$s: There is currently no base partition status to report.\n", MyName);
    return;
  }
  for (SkBP* bp : bps) {
    dprintfx(kNls, 15, 186, "Base Partition Id: %1$s\n", bp->id().c_str());
    dprintfx(kNls, 15, 187, "  Base Partition State: %1$s\n", componentState(bp->state()));
    dprintfx(kNls, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->location(0), bp->location(1), bp->location(2));
    dprintfx(kNls, 15, 189, "  Sub Divided Busy: %1$s\n", bp->subDividedBusy() ? "True" : "False");
    // Node cards are listed when the base partition has no partition of its own but parts of it
    // are busy, since each card may then belong to a different one. Otherwise one partition line
    // covers the whole base partition, with "NONE" when it is free.
    if (!bp->inPartition() && bp->subDividedBusy()) {
      dprintfx(kNls, 15, 190, "  Node Card List:\n");
      for (SkNodeCard* n : each(bp->nodeCards())) {
        bool in = n->inPartition();
        dprintfx(kNls, 15, 191,
                 "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s Partition=%5$s\n",
                 n->id().c_str(), componentState(n->state()), vd::skName(vd::kSkQuarter, n->quarter()),
                 in ? partitionState(n->partitionState()) : "NONE", in ? n->partitionName().c_str() : "NONE");
      }
    } else {
      partitionLine(bp);
    }
    dprintfx(kPlain, "\n");
  }
}

void DisplaySkyloomPartitions(SkMachine* m) {
  std::vector<SkPartition*> partitions = each(m->partitions());
  if (partitions.empty()) {
    dprintfx(kNls, 15, 185, "%1$s: There is currently no partition status to report.\n", MyName);
    return;
  }
  for (SkPartition* p : partitions) {
    dprintfx(kNls, 15, 192, "Partition Id: %1$s\n", p->id().c_str());
    dprintfx(kNls, 15, 193, "  Partition State: %1$s\n", partitionState(p->state()));
    dprintfx(kNls, 15, 194, "  Description: %1$s\n", p->description().c_str());
    dprintfx(kNls, 15, 195, "  Owner: %1$s\n", p->owner().c_str());
    dprintfx(kNls, 15, 196, "  Connection: %1$s\n", vd::skName(vd::kSkConnection, p->connection()));
    dprintfx(kNls, 15, 197, "  Mode: %1$s\n", vd::skName(vd::kSkNodeMode, p->nodeMode()));
    dprintfx(kNls, 15, 198, "  MloaderImage: %1$s\n", p->bootImage(SkPartition::kMloader).c_str());
    dprintfx(kNls, 15, 199, "  TamlinImage: %1$s\n", p->bootImage(SkPartition::kTamlin).c_str());
    dprintfx(kNls, 15, 200, "  LinuxImage: %1$s\n", p->bootImage(SkPartition::kLinux).c_str());
    dprintfx(kNls, 15, 201, "  RamDiskImage: %1$s\n", p->bootImage(SkPartition::kRamDisk).c_str());
    dprintfx(kNls, 15, 202, "  Small Partitions: %1$s\n", p->smallPartition() ? "True" : "False");
    string label;
    // The label is made into a buffer instead of being printed, because FormatSkList needs its
    // length to indent the lines that follow.
    dprintfToBuf(label, kBufferNls, 15, 203, "  Base Partition List:");
    FormatSkList(texts(p->basePartitions()), label.c_str());
    // A small partition is described by its node cards, any other by its switches. The switch
    // label ends its own line, so it is printed directly, without FormatSkList.
    if (p->smallPartition()) {
      dprintfToBuf(label, kBufferNls, 15, 206, "  Node Card List:");
      FormatSkList(texts(p->nodeCards()), label.c_str());
    } else {
      dprintfToBuf(label, kBufferNls, 15, 205, "  Switch List: \n");
      dprintfx(kPlain, "%s", label.c_str());
      for (SkSwitch* s : each(p->switches())) switchLines(s, "  ");
    }
    dprintfx(kPlain, "\n");
  }
}

// Prints the items after the label and wraps at 80 columns, with later lines indented to the first
// item. A label of 22 characters gives an indent of 23; items of 7 characters then start at 23, 31
// and so on up to 71. The next would start at 79 and end at 86, so it moves to a new line.
void FormatSkList(const std::vector<std::string>& items, const std::string& label) {
  dprintfx(kPlain, "%s ", label.c_str());
  const size_t indent = label.size() + 1;
  size_t column = indent;
  for (const std::string& item : items) {
    // The second condition keeps an item that is too long for any line from causing a break when
    // nothing has been printed on the line yet.
    if (column + item.size() > 80 && column > indent) {
      dprintfx(kPlain, "\n%s", std::string(indent, ' ').c_str());
      column = indent;
    }
    dprintfx(kPlain, "%s", item.c_str());
    column += item.size();
    // The separating blank is left out once the line is full, so it cannot spill into a further
    // column.
    if (column < 80) {
      dprintfx(kPlain, " ");
      ++column;
    }
  }
  // Ends the line for an empty list too, where the label stands alone.
  dprintfx(kPlain, "\n");
}

}  // namespace vdstatus
