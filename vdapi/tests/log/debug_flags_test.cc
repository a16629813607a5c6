/*
 * Checks how debug category names become the bit mask that a printer filters by. A name is looked
 * up in the shared table, a list of names is applied word by word to a printer's mask, and the
 * same lists arrive through set_debug_flags or the environment. Termlog, the default printer and
 * VD_COMMAND_DEBUG are process-wide, so the tests reset them.
 */
#include "vdapi/log/debug_flags.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>

#include "vdapi/log/log_config.h"
#include "vdapi/log/printer.h"

namespace {

// Lookup ignores case and gives 0 for an unknown name. D_ALL gives 0 too: it is a word of the list
// syntax, not a table entry.
TEST(DebugFlagNames, TheSharedTable) {
  ASSERT_EQ(DebugFlagNameCount, 47);
  std::set<unsigned long long> categories;
  for (int i = 0; i < DebugFlagNameCount; ++i) categories.insert(DebugFlagNames[i].value);
  // Five names share 0x100000, two share 0x400 and two 0x40000000.
  EXPECT_EQ(categories.size(), 47u - 4 - 1 - 1);
  struct Case {
    const char* name;
    unsigned long long value;
  };
  const Case kCases[] = {
      {"D_ALWAYS", 0x1},          {"D_LOCKING", 0x20},          {"D_NLS", 0x80},
      {"D_SDO", 0x400},           {"D_FULLDEBUG", 0x20000},     {"D_GUI_DEBUG", 0x100000},
      {"D_STARTER", 0x100000},    {"D_SECURITY", 0x40000000},   {"D_SEVERE", 0x80000000},
      {"D_RESERVATION", 1ULL << 32}, {"D_MUSTER", 1ULL << 35},  {"D_PCRED", 1ULL << 36},
      {"D_LXCPUAFNT", 0x4000000000}, {"D_SANDBOX", 1ULL << 61}, {"D_RESERVED2", 1ULL << 63},
      {"d_locking", 0x20},        {"D_NOSUCH", 0},              {"D_ALL", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vd::debugFlagValue(c.name), c.value);
  }
}

// Words take effect from left to right on a mask that begins as D_ALWAYS, whatever the printer
// held. D_NONE clears even that, so "D_ALL D_NONE D_MUSTER" leaves D_MUSTER alone. D_ALL leaves
// out bits 1, 2, 62 and 63. The result counts words not understood, a lone "-" included.
TEST(SetDebugFlags, ListsAppliedInOrder) {
  struct Case {
    const char* text;
    unsigned long long mask;
    int unknown;
  };
  const Case kCases[] = {
      {"", D_ALWAYS, 0},
      {"D_ALL", 0x3FFFFFFFFFFFFFF9ULL, 0},
      {"d_all", 0x3FFFFFFFFFFFFFF9ULL, 0},
      {"D_ALL -D_LOCKING", 0x3FFFFFFFFFFFFFF9ULL & ~D_LOCKING, 0},
      {"D_NONE", 0, 0},
      {"D_ALL D_NONE D_MUSTER", D_MUSTER, 0},
      {"D_FULLDEBUG  d_Locking\tD_MUSTER", D_ALWAYS | D_FULLDEBUG | D_LOCKING | D_MUSTER, 0},
      {"D_SCHEDD -D_STARTD", D_ALWAYS, 0},  // one category, two names
      {"-D_ALWAYS D_FULLDEBUG", D_FULLDEBUG, 0},
      {"D_FULLDEBUG D_BOGUS -", D_ALWAYS | D_FULLDEBUG, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Printer p(nullptr, 0);
    EXPECT_EQ(vd::setDebugFlags(&p, c.text), c.unknown);
    EXPECT_EQ(p.mask(), c.mask);
  }
}

TEST(SetDebugFlags, TermlogAddsDTermlogOnTheDefaultPrinter) {
  Printer p(nullptr, 0);
  Printer::setDefPrinter(&p);
  Termlog = 1;
  set_debug_flags("D_ALL");
  Termlog = 0;
  EXPECT_EQ(p.mask(), 0x3FFFFFFFFFFFFFF9ULL | D_TERMLOG);
  // A new list replaces the mask, so nothing of the earlier D_ALL remains.
  set_debug_flags("D_FULLDEBUG");
  EXPECT_EQ(p.mask(), D_ALWAYS | D_FULLDEBUG);
  Printer::setDefPrinter(nullptr);
}

// A parent's list reaches its child in VD_COMMAND_DEBUG; unset or empty,
// the child's printer keeps what it had.
TEST(SetDebugFlags, TheCommandDebugEntryGivesAPrinterItsParentsList) {
  // D_LOCKING is there to show the difference: it survives an unset or empty entry and is gone
  // once a list applies.
  Printer p(nullptr, D_ALWAYS | D_LOCKING);
  unsetenv("VD_COMMAND_DEBUG");
  EXPECT_EQ(vd::applyCommandDebug(&p), 0);
  setenv("VD_COMMAND_DEBUG", "", 1);
  EXPECT_EQ(vd::applyCommandDebug(&p), 0);
  EXPECT_EQ(p.mask(), D_ALWAYS | D_LOCKING);
  setenv("VD_COMMAND_DEBUG", "D_MUSTER d_stream", 1);
  EXPECT_EQ(vd::applyCommandDebug(&p), 1);
  EXPECT_EQ(p.mask(), D_ALWAYS | D_MUSTER | D_STREAM);
  EXPECT_EQ(vd::applyCommandDebug(nullptr), 0);
  unsetenv("VD_COMMAND_DEBUG");
}

}  // namespace
