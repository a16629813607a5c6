// vdstatus's records and listings in-process, over machine objects made
// here: what the wire cannot show (names of 31 characters, a state no
// daemon reports, a grid a relayed answer could break), the class texts,
// the joins and clamps, and the summary's host-name comparisons.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commands/vdstatus/custom_listing.h"
#include "commands/vdstatus/fixed_listings.h"
#include "commands/vdstatus/skyloom_listings.h"
#include "commands/vdstatus/status_records.h"
#include "commands/vdstatus/summary.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/vd_machine.h"

namespace {

using namespace vdstatus;  // NOLINT: the command's own names

// "(???)", written so that no trigraph is read.
const char kUnknown[] = "(?" "?" "?)";

struct Freed {
  void operator()(Element* e) const { vd::freeElement(e); }
};
using Machine = std::unique_ptr<VdMachine, Freed>;

// What the listings print while it lives.
class Captured {
 public:
  Captured() : fp_(tmpfile()), printer_(new Printer(new PrinterToFile(fp_, "test", 1), D_ALWAYS)) {
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
  }
  ~Captured() {
    Printer::setDefPrinter(nullptr);
    printer_->rel_ref();
    fclose(fp_);
  }
  std::string text() {
    fflush(fp_);
    std::string out;
    rewind(fp_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* fp_;
  Printer* printer_;
};

Machine machine(const char* name, const char* state = "Idle", int running = 0) {
  Machine m(new VdMachine(string(name)));
  m->set_startd_state(string(state));
  m->set_startd_running(running);
  return m;
}

VdRunclass* runClass(const char* name, int slots, int inUse, int flags = 0) {
  auto* c = new VdRunclass();
  c->name() = name;
  c->setSlots(slots);
  c->setInUse(inUse);
  c->setFlags(flags);
  return c;
}

VdSwitchAdapter* switchOn(long long network, bool connected) {
  auto* a = new VdSwitchAdapter();
  a->networkId(network);
  a->fabricNumber(0);
  a->connectionStates().insert(connected ? 1 : 0);
  return a;
}

MACH_STATUS_SHORT shortOf(VdMachine* m) {
  MACH_STATUS_SHORT r;
  CreateMachStatusShort(m, &r, "");
  return r;
}

TEST(VdstatusRecords, StatesCountsAndClampsOfTheShortRecord) {
  Machine draining = machine("a", "Drain", 2), drained = machine("b", "Drain", 0);
  EXPECT_EQ(shortOf(draining.get()).startd_state, "Draining");
  EXPECT_EQ(shortOf(drained.get()).startd_state, "Drained");
  Machine m = machine("c");
  m->setScheddFigure(VdMachine::kPending, -5);
  m->setScheddFigure(VdMachine::kRemovePending, 1);
  m->setScheddFigure(VdMachine::kRunning, 2);
  m->setScheddFigure(VdMachine::kStarting, 3);
  m->set_keyboard_idle(12345);
  m->set_load_average(-1.5);
  m->setScheddState(7);
  MACH_STATUS_SHORT r = shortOf(m.get());
  EXPECT_EQ(r.active, 6);  // the negative pending count lowers nothing
  EXPECT_EQ(r.keyboard_idle, 9999);
  EXPECT_EQ(r.load_avg, 0.0);
  EXPECT_EQ(r.schedd_avail, 0);
  EXPECT_EQ(r.max_starters, -1);  // no run policy
  Machine flushing = machine("d");
  flushing->setScheddState(4);
  EXPECT_STREQ(ShortenState(shortOf(flushing.get()).schedd_state.c_str()), kUnknown);
}

TEST(VdstatusRecords, EqualResourceTextsAppearOnceAndTheNotesFollowTheMarks) {
  schedule_by_resources_list.clear();
  schedule_by_resources_list.insert(string("licA"));
  resetNotes();
  Machine m = machine("a");
  m->resources().append(new VdResource(string("licA"), 4));
  m->resources().append(new VdResource(string("licA"), 4));
  auto* generated = new VdResource(string("other"), 2);
  generated->setGenerated(1);
  m->resources().append(generated);
  EXPECT_EQ(shortOf(m.get()).resources, "licA(4,4) other*<(2,2)");
  EXPECT_EQ(schedule_by_resources_flag1, 1);
  EXPECT_EQ(resource_generated, 1);
  EXPECT_EQ(resources_from_startd, 0);
  schedule_by_resources_list.clear();
  resetNotes();
}

TEST(VdstatusRecords, ClassTextsFollowSlotsStartersDrainsAndTheMachineState) {
  const struct {
    const char* state;
    int maxStarters;
    int startdFlag;
    std::string configured, available, draining, drained;
  } kCases[] = {
      {"Busy", 4, 1, "short(4) long(2) big(1) ", "short(1) ", "big ", ""},
      {"Idle", -1, 1, "short(4) long(2) big(1) ", "short(2) ", "big ", ""},
      {"Drain", 3, 1, "short(3) long(2) big(1) ", "", "big ", ""},
      {"Idle", 3, 0, "", "", "big ", ""},
      {"Down", 3, 1, "short(3) long(2) big(1) ", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.maxStarters) + " " + std::to_string(c.startdFlag));
    Machine m = machine("a", c.state);
    m->setStartdFlag(c.startdFlag);
    auto* p = new VdRunpolicy();
    p->setMaxStarters(c.maxStarters);
    VdRunclass* s = runClass("short", 4, 2);
    s->stepIds().insert(string("n.1.0"));
    s->stepIds().insert(string("n.2.0"));
    p->runClasses().append(s);
    p->runClasses().append(runClass("long", 2, 0, 0x2));  // drained, nothing running
    VdRunclass* big = runClass("big", 1, 1, 0x2);          // draining, one running
    big->stepIds().insert(string("n.1.0"));
    p->runClasses().append(big);
    m->setCurrentRunpolicy(p);
    ClassTexts t = MachineClassTexts(m.get());
    EXPECT_EQ(t.configured, c.configured);
    EXPECT_EQ(t.available, c.available);
    EXPECT_EQ(t.draining, c.draining);
    EXPECT_EQ(t.drained, std::string(c.state) == "Down" ? "" : "long ");
    EXPECT_EQ(t.running_steps, "n.1.0 n.2.0");
  }
}

TEST(VdstatusRecords, FabricConnectivityAndAggregates) {
  Machine m = machine("a");
  m->adapters().append(switchOn(3, true));
  m->adapters().append(switchOn(3, false));
  m->adapters().append(switchOn(5, false));
  auto* outside = switchOn(9, true);
  outside->fabricNumber(-1);  // outside the fabric numbering: not counted
  m->adapters().append(outside);
  string text;
  MachineConnectivityInfo(m.get(), text);
  EXPECT_EQ(std::string(text.c_str()), "3:1,5:0");
  EXPECT_EQ(MachineHasAggregateAdapter(m.get()), 0);
  EXPECT_EQ(MachineHasAggregateAdapter(nullptr), 0);
  MachineConnectivityInfo(nullptr, text);
  EXPECT_EQ(text.length(), 0);

  Machine agg = machine("b");
  auto* aggregate = new VdAdapter();
  aggregate->members().append(switchOn(7, false));
  aggregate->members().append(switchOn(7, true));
  agg->adapters().append(aggregate);
  agg->adapters().append(switchOn(3, true));  // beside an aggregate: not looked at
  EXPECT_EQ(MachineHasAggregateAdapter(agg.get()), 1);
  MachineConnectivityInfo(agg.get(), text);
  EXPECT_EQ(std::string(text.c_str()), "7:1");
}

TEST(VdstatusRecords, WithoutMcmAffinityThereIsNoMcmText) {
  Machine m = machine("a");
  m->setWord(VdMachine::kRsetSupport, 3);
  EXPECT_EQ(shortOf(m.get()).mcms, "");
  MACH_STATUS_LONG l;
  CreateMachStatusLong(m.get(), &l, "", nullptr);
  EXPECT_EQ(l.rset_support_type, "RSET_NONE");
  Captured out;
  DisplayLongFormat(&l);
  EXPECT_EQ(out.text().find("Mcms"), std::string::npos);
}

TEST(VdstatusRecords, JoinsClampsAndTheUnusedHelpers) {
  Vector<string> list(0, 5);
  list.insert(string(std::string(8000, 'a').c_str()));
  list.insert(string(std::string(189, 'b').c_str()));
  list.insert(string("c"));
  EXPECT_EQ(VectorStringToChar3(&list, 1).size(), 8000u + 1 + 189);  // "c" would pass 8190
  EXPECT_EQ(VectorStringToChar3(nullptr, 1), "");
  EXPECT_EQ(z_imax64(-3, 10), -1);
  EXPECT_EQ(z_imax64(30, 10), 10);
  EXPECT_EQ(z_imax64(7, 10), 7);
  EXPECT_STREQ(DoubleToChar(1.5), "1.50");
  EXPECT_STREQ(DoubleToChar(1e30), "10000000000000000905969664.00");
  char buffer[8] = "x";
  EXPECT_EQ(truncate_string(buffer, "abcdef", 3), buffer);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(truncate_string(buffer, nullptr, 3), nullptr);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(truncate_string(buffer, "abc", 0), nullptr);
  EXPECT_EQ(truncate_string(nullptr, "abc", 2), nullptr);
}

TEST(VdstatusListings, NameColumnsOfThirtyOneCharacters) {
  MACH_STATUS_SHORT up, down;
  up.name = down.name = std::string(31, 'n');
  up.startd_avail = 1;
  some_startd_is_down = 0;
  EXPECT_EQ(NameColumn(up, true), std::string(29, 'n') + "-");
  EXPECT_EQ(some_startd_is_down, 0);
  EXPECT_EQ(NameColumn(down, false), std::string(28, 'n') + "-#");
  EXPECT_EQ(some_startd_is_down, 0);
  EXPECT_EQ(NameColumn(down, true), std::string(28, 'n') + "-#");
  EXPECT_EQ(some_startd_is_down, 1);
  down.name = std::string(29, 'n');
  EXPECT_EQ(NameColumn(down, false), std::string(29, 'n') + "#");
  resetNotes();
}

TEST(VdstatusListings, StateTextsAndTheSortOrder) {
  const struct {
    const char* state;
    const char* shown;
  } kStates[] = {{"running", "Run"},   {"Suspend", "Suspnd"}, {"Killed", "Kill"}, {"Checkpointing", "Ckpt"},
                 {"None", "None"},     {"Flush", "Flush"},    {"Reserved", "Resrvd"}, {"Flushed", kUnknown},
                 {"", kUnknown}};
  for (const auto& s : kStates) EXPECT_STREQ(ShortenState(s.state), s.shown) << s.state;
  EXPECT_STREQ(ShortenState(nullptr), kUnknown);
  MACH_STATUS_SHORT a, b, c, d;
  a.arch = "x86", a.opsys = "Linux", a.name = "n2";
  b.arch = "x86", b.opsys = "Linux", b.name = "n1";
  c.arch = "", c.opsys = "", c.name = "n9";
  d.arch = "x86", d.opsys = "AIX", d.name = "n5";
  std::vector<MACH_STATUS_SHORT*> records = {&a, &b, &c, &d};
  SortRecords(records);
  EXPECT_EQ(records[0]->name, "n9");
  EXPECT_EQ(records[1]->name, "n5");
  EXPECT_EQ(records[2]->name, "n1");
  EXPECT_EQ(records[3]->name, "n2");
}

TEST(VdstatusListings, OneWideRowMakesTheWholeTableWideAndLoadIsCapped) {
  ShortFormat_wide = 0;
  MACH_STATUS_SHORT a, b;
  a.name = "a", a.in_queue = 10000, a.startd_state = "Idle", a.schedd_state = "Avail";
  b.name = "b", b.load_avg = 123.4, b.startd_state = "Idle", b.schedd_state = "Flushing";
  MACH_STATUS_SHORT* rows[] = {&a, &b};
  Set_ShortFormat_Flags(rows, 2);
  EXPECT_EQ(ShortFormat_wide, 1);
  Captured out;
  DisplayShortFormat(&b);
  EXPECT_EQ(out.text(), "b                         " + std::string(kUnknown) + "       0      0 Idle        0 99.99    0                    \n");
  ShortFormat_wide = 0;
  Set_ShortFormat_Flags(nullptr, 2);
  EXPECT_EQ(ShortFormat_wide, 0);
}

TEST(VdstatusListings, TheResourceNotesComeAfterExactlyOneEmptyLine) {
  resetNotes();
  MACH_STATUS_SHORT a;
  a.name = "a";
  a.resources = "x(1,1)";
  schedule_by_resources_flag1 = resources_from_startd = resource_generated = 1;
  Captured out;
  DisplayResourceTable({&a});
  std::string text = out.text();
  size_t blank = text.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(text.find("\n\n", blank + 1), std::string::npos);
  EXPECT_EQ(text.substr(blank + 2, 9), "Resources");
  EXPECT_NE(text.find("a#"), std::string::npos);  // its machine daemon is down
  EXPECT_NE(text.find("are down."), std::string::npos);
  resetNotes();
}

TEST(VdstatusCustom, CategoriesWidthsAndRawRows) {
  int codes[kMaxCategories] = {};
  int code = 0;
  EXPECT_EQ(CheckUserFormat("m", codes, 0, &code), 0);
  EXPECT_EQ(code, 0x4000);
  codes[0] = 0x4000;
  EXPECT_EQ(CheckUserFormat("m", codes, 1, &code), -2);
  EXPECT_EQ(CheckUserFormat("M", codes, 1, &code), -1);
  EXPECT_EQ(code, -1);
  MACH_STATUS_SHORT a, b;
  a.name = "a", a.memory = 3000000000LL, a.max_starters = -1, a.load_avg = 12.5;
  b.name = "b", b.memory = 100, b.max_starters = 12000, b.running = 3;
  MACH_STATUS_SHORT* rows[] = {&a, &b};
  F_FORMAT_real_mem_64 = F_FORMAT_load_avg_large = 0;
  Set_F_FORMAT_Flags(rows, 2);
  EXPECT_EQ(F_FORMAT_real_mem_64, 1);
  EXPECT_EQ(F_FORMAT_load_avg_large, 0);
  int list[] = {0x1, 0x4000, 0x10000};
  EXPECT_EQ(UserFormatLine(list, 3, nullptr), "Name                      Memory               MaxT ");
  EXPECT_EQ(UserFormatLine(list, 3, &a), "a                         3000000000           -1   ");
  EXPECT_EQ(UserFormatLine(list, 3, &b), "b                         100                  9999 ");
  int raw[] = {0x1, 0x80, 0x100};
  EXPECT_EQ(UserRawLine(raw, 3, &b), "b!3!0.00");
  EXPECT_EQ(UserRawLine(raw, 1, &b), "b");
  F_FORMAT_real_mem_64 = 0;
}

// The summary: one architecture pair, "Unknown Arch" only once counted,
// the central manager's own machine never absent though the lists name it
// by a short name, and the singular and plural of the unlisted machines.
TEST(VdstatusSummary, ArchitecturesAbsenceAndMachinesNotOnTheList) {
  cluster_is_remote = 1;
  VdCluster cluster;
  for (const char* n : {"cm.example.com", "node2.example.com", "node3.example.com"})
    cluster.machineList().insert(string(n));
  // The same host, but not the same text.
  activeCM = "CM.Example.COM";
  CentralManager = "cm.example.com";
  MachineSummary summary(&cluster);
  Machine m2 = machine("node2.example.com");
  m2->set_architecture(string("x86_64"));
  m2->set_opsys(string("Linux"));
  summary.update(shortOf(m2.get()));
  summary.append(m2.get());
  Machine stray = machine("stray");
  stray->set_architecture(string("x86_64"));
  stray->set_opsys(string("Linux"));
  summary.update(shortOf(stray.get()));
  summary.append(stray.get());
  {
    Captured out;
    summary.display("", nullptr);
    std::string text = out.text();
    EXPECT_EQ(text.find("Unknown Arch"), std::string::npos) << text;
    EXPECT_NE(text.find("x86_64/Linux                2 machines"), std::string::npos) << text;
    EXPECT_NE(text.find("The Central Manager is defined on CM.Example.COM\n"), std::string::npos) << text;
    EXPECT_NE(text.find("The following machine is absent\nnode3.example.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nThe following machine is present, but not on the machine_list.\nstray\n"),
              std::string::npos)
        << text;
  }
  Machine bare = machine("bare");
  summary.update(shortOf(bare.get()));
  summary.append(bare.get());
  Captured out;
  summary.display("", nullptr);
  std::string text = out.text();
  EXPECT_NE(text.find("Unknown Arch                1 machines"), std::string::npos) << text;
  EXPECT_NE(text.find("The following 2 machines are present, but not on the machine_list.\nstray\nbare\n"),
            std::string::npos)
      << text;
  cluster_is_remote = 0;
  activeCM.clear();
  CentralManager.clear();
}

// A relayed answer passes no loader: a base partition outside the grid or
// on a taken cell is left out, and a cell without one is drawn empty.
TEST(VdstatusSkyloom, TheGridTakesOnlyCellsItHas) {
  SkMachine m;
  m.name() = "relayed";
  m.setSize(2, 1, 1);
  m.setBpSize(1, 1, 1);
  auto bp = [&](const char* id, int x, int y, int z) {
    auto* b = new SkBP();
    b->id() = id;
    b->location(x, y, z);
    m.basePartitions().append(b);
  };
  bp("A", 0, 0, 0);
  bp("OUT", 5, 0, 0);
  bp("NEG", -1, 0, 0);
  bp("TWIN", 0, 0, 0);
  Captured out;
  DisplaySkyloomLongFormat(&m);
  std::string text = out.text();
  EXPECT_NE(text.find("   |           A|            |\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("OUT"), std::string::npos) << text;
  EXPECT_EQ(text.find("TWIN"), std::string::npos) << text;
}

TEST(VdstatusSkyloom, WireOrderAndListWrapping) {
  auto wire = [](const char* id, const char* partition) {
    auto* w = new SkWire();
    w->id() = id;
    w->partitionName() = partition;
    return w;
  };
  std::vector<SkWire*> wires = {wire("w2", ""), wire("w1", "P1"), wire("w3", "P2"), wire("w0", "P1"), wire("w1", "")};
  std::sort(wires.begin(), wires.end(), [](SkWire* a, SkWire* b) { return wireCompare(&a, &b) < 0; });
  std::string order;
  for (SkWire* w : wires) order += std::string(w->id().c_str()) + "/" + w->partitionName().c_str() + " ";
  EXPECT_EQ(order, "w3/P2 w0/P1 w1/P1 w1/ w2/ ");
  for (SkWire* w : wires) vd::freeElement(w);
  std::vector<std::string> items(12, std::string(9, 'x'));
  Captured out;
  FormatSkList(items, "  Label:");
  std::string text = out.text();
  std::string indent(9, ' ');
  EXPECT_EQ(text.substr(0, 9), "  Label: ");
  size_t nl = text.find('\n');
  EXPECT_LE(nl, 80u);
  EXPECT_EQ(text.substr(nl + 1, 9), indent);
}

}  // namespace
