/*
 * Checks the cursor search of AttributedList, which pairs a machine with a status and finds it by
 * address. A fixture lists four pairs and keeps the link of each, so a test can start a search
 * anywhere and see where the cursor stops.
 */
#include "common/attributed_list.h"

#include <gtest/gtest.h>

namespace {

struct Machine {
  int id;
};
struct Status {
  int code;
};

typedef AttributedList<Machine, Status> MachineList;

struct Fixture {
  Machine m[4] = {{0}, {1}, {2}, {3}};
  Status s[4] = {{10}, {11}, {12}, {13}};
  // Declared after m and s, so it is destroyed before the objects it was given.
  MachineList list;
  MachineList::Link* at[4] = {};
  Fixture() {
    // insert_last hands the new link back through at[i], which ties link i to machine i.
    for (int i = 0; i < 4; i++) list.insert_last(&m[i], &s[i], at[i]);
  }
};

TEST(AttributedList, FindWrapsOnceFromTheCursor) {
  struct Row {
    const char* name;
    int start;   // cursor on association `start`; -1 for a null cursor
    int wanted;  // machine looked for; -1 for one that is not listed
    int found;
    int cursor_after;  // association the cursor is on afterwards
  };
  const Row rows[] = {
      {"null cursor starts at the head", -1, 0, 1, 0},
      {"the start itself is checked first", 2, 2, 1, 2},
      {"a neighbour in one step", 1, 2, 1, 2},
      {"from the tail the head comes next", 3, 0, 1, 0},
      {"wraps past the tail to an earlier one", 2, 1, 1, 1},
      {"missing: one full turn, back at the start", 2, -1, 0, 2},
      {"missing from the tail", 3, -1, 0, 3},
      {"missing from a null cursor", -1, -1, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    Machine stranger = {0};  // equal contents, other address
    Machine& wanted = r.wanted < 0 ? stranger : f.m[r.wanted];
    MachineList::Link* c = r.start < 0 ? nullptr : f.at[r.start];
    // With the cursor on 2 and machine 1 wanted, the search goes over 2, 3 and 0 before it stops
    // on 1.
    EXPECT_EQ(f.list.find(wanted, c), r.found);
    EXPECT_EQ(c, f.at[r.cursor_after]);
  }
}

TEST(AttributedList, FindGivesTheAttribute) {
  Fixture f;
  MachineList::Link* c = nullptr;
  ASSERT_EQ(f.list.find(f.m[3], c), 1);
  EXPECT_EQ(c->element->attribute->code, 13);
  EXPECT_EQ(f.list.count(), 4);
}

TEST(AttributedList, SingleAndEmptyLists) {
  MachineList empty;
  Machine x = {7};
  Status sx = {70};
  MachineList::Link* c = nullptr;
  EXPECT_EQ(empty.find(x, c), 0);
  EXPECT_EQ(c, nullptr);

  MachineList one;
  MachineList::Link* only = nullptr;
  one.insert_last(&x, &sx, only);
  Machine y = {8};
  c = only;
  // With one association the full turn ends where it began, so a miss leaves the cursor in place.
  EXPECT_EQ(one.find(y, c), 0);
  EXPECT_EQ(c, only);
  EXPECT_EQ(one.find(x, c), 1);
}

}  // namespace
