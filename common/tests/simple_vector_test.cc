/*
 * Pins down the slot, growth and ownership rules of SimpleVector. A table drives indexing, insert
 * and resize through their edge cases, and the tests after it cover exact filling, the scratch
 * slot, handing over, copying, clearing, searching and sorting. A probe subclass exposes the raw
 * array, because reading through operator[] can itself raise the count or grow the vector. The
 * warning hook and the scratch slots are shared by the whole process, so the test that uses them
 * sets the hook and puts it back.
 */
#include "common/simple_vector.h"

#include <gtest/gtest.h>

#include "common/cmp_no_case.h"
#include "vdapi/base/vd_string.h"

namespace {

// Sees the array itself, so that a test can tell a move from a copy and
// which slot an operation handed out.
template <class T>
struct Probe : SimpleVector<T> {
  using SimpleVector<T>::SimpleVector;
  // The base class depends on T, so its protected member is found only through this->.
  const T* raw() const { return this->data_; }
};

int warnings = 0;
void countWarning(const char*) { warnings++; }

enum Op { kIndex, kInsert, kResize };

// Each row starts from a vector of `capacity` and `increment` holding
// 100, 101, ... in its first `fill` slots. kIndex writes 999 through the
// returned slot, kInsert inserts 999. `marker_slot` is where 999 must land
// (-1: nowhere in the array); every other filled slot keeps its value.
struct Case {
  const char* name;
  int capacity, increment, fill;
  Op op;
  int arg;
  int want_result;  // insert and resize only
  int want_capacity, want_count, marker_slot;
};

// Growth through an index takes two steps. For index 20 with increment 5, resize(20) makes 25
// slots and sets the count to 20, then operator[] raises the count to 21. In the overflow row,
// INT_MAX - 1 is above INT_MAX - 5, so resize refuses before it adds the increment.
const Case kCases[] = {
    {"negative index gives slot 0, count kept", 4, 5, 2, kIndex, -3, 0, 4, 2, 0},
    {"index at capacity grows to index + increment", 4, 5, 4, kIndex, 4, 0, 9, 5, 4},
    {"index inside capacity past count takes slots into use", 4, 5, 0, kIndex, 2, 0, 4, 3, 2},
    {"far index grows by the increment, not by doubling", 4, 5, 4, kIndex, 20, 0, 25, 21, 20},
    {"index on a vector that cannot grow gives the last slot", 4, 0, 4, kIndex, 9, 0, 4, 4, 3},
    {"capacity 0 and increment 0 gives a scratch slot", 0, 0, 0, kIndex, 3, 0, 0, 0, -1},
    {"negative index with no slot gives a scratch slot", 0, 5, 0, kIndex, -3, 0, 0, 0, -1},
    {"insert appends and returns the old count", 2, 3, 1, kInsert, 0, 1, 2, 2, 1},
    {"insert into a full vector grows by the increment", 2, 3, 2, kInsert, 0, 2, 5, 3, 2},
    {"insert into a full vector with increment 0 overwrites the last", 3, 0, 3, kInsert, 0, 3, 3, 3, 2},
    {"insert into capacity 0 increment 0 is lost", 0, 0, 0, kInsert, 0, 0, 0, 0, -1},
    {"resize below capacity sets the count only", 8, 5, 6, kResize, 2, 2, 8, 2, -1},
    {"resize negative fails", 8, 5, 6, kResize, -1, -1, 8, 6, -1},
    {"resize past capacity grows to n + increment", 2, 3, 2, kResize, 4, 4, 7, 4, -1},
    {"resize past capacity with increment 0 fails", 2, 0, 2, kResize, 4, -1, 2, 2, -1},
    {"resize whose new size overflows fails", 2, 5, 2, kResize, INT_MAX - 1, -1, 2, 2, -1},
};

TEST(SimpleVector, EdgeCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Probe<int> v(c.capacity, c.increment);
    // Each row keeps fill within capacity, so these inserts neither grow the array nor reach the
    // scratch slot, and the operation under test starts from the row's own capacity.
    for (int k = 0; k < c.fill; k++) v.insert(100 + k);
    ASSERT_EQ(v.size(), c.fill);
    int result = 0;
    switch (c.op) {
      case kIndex:
        v[c.arg] = 999;
        break;
      case kInsert:
        result = v.insert(999);
        break;
      case kResize:
        result = v.resize(c.arg);
        break;
    }
    if (c.op != kIndex) {
      EXPECT_EQ(result, c.want_result);
    }
    EXPECT_EQ(v.capacity(), c.want_capacity);
    EXPECT_EQ(v.size(), c.want_count);
    EXPECT_EQ(v.increment(), c.increment);
    // Runs to the capacity, not the count, to cover slots out of use too: after the resize from 6
    // to 2, slots 2 to 5 must still hold 102 to 105, and slots never filled must be 0.
    for (int k = 0; k < v.capacity(); k++) {
      int want = k == c.marker_slot ? 999 : (k < c.fill ? 100 + k : 0);
      EXPECT_EQ(v.raw()[k], want) << "slot " << k;
    }
  }
}

TEST(SimpleVector, GrowthIsByFixedIncrement) {
  SimpleVector<int> v(0, 5);
  int capacities[12];
  for (int i = 0; i < 12; i++) {
    v.insert(i);
    capacities[i] = v.capacity();
  }
  // An insert into a full vector asks for the index equal to the capacity: index 0 gives 0 + 5
  // slots, index 5 gives 10 and index 10 gives 15.
  const int want[12] = {5, 5, 5, 5, 5, 10, 10, 10, 10, 10, 15, 15};
  for (int i = 0; i < 12; i++) EXPECT_EQ(capacities[i], want[i]) << "after insert " << i;
  for (int i = 0; i < 12; i++) EXPECT_EQ(v[i], i);
}

TEST(SimpleVector, AssignExactlyKeepsNoSpareSlotsAndGrowsByTheIncrementAfter) {
  const string values[] = {"first", "a text long enough to live on the heap", "third"};
  SimpleVector<string> v(0, 5);
  v.insert("held before, replaced");
  ASSERT_EQ(v.assignExactly(values, 3), 3);
  EXPECT_EQ(v.size(), 3);
  EXPECT_EQ(v.capacity(), 3);
  EXPECT_EQ(v.increment(), 5);
  for (int i = 0; i < 3; i++) EXPECT_EQ(v[i], values[i]);
  // Index 3 equals the exact capacity, so the array grows to 3 + 5 = 8 slots.
  v.insert("fourth");  // the next slot grows the array as before
  EXPECT_EQ(v.capacity(), 8);
  EXPECT_EQ(v[3], "fourth");
  EXPECT_EQ(v[1], values[1]);

  EXPECT_EQ(v.assignExactly(values, -1), -1);  // nothing changed
  EXPECT_EQ(v.size(), 4);
  ASSERT_EQ(v.assignExactly(values, 0), 0);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
}

TEST(SimpleVector, ScratchSlotIsZeroedAndWarnsOnce) {
  warnings = 0;
  vd::containerWarning = countWarning;
  // The flag behind the single warning is static for each element type and is never reset. No
  // other test here uses long, so its first scratch request falls in this test; the int rows of
  // the case table would already have used up the warning for int.
  SimpleVector<long> a(0, 0);
  SimpleVector<long> b(0, -1);
  a[0] = 42;
  // Each request clears the slot before handing it out, so the 42 stored through a is gone.
  EXPECT_EQ(b[5], 0);  // the same scratch slot, zeroed again
  EXPECT_EQ(a[-1], 0);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(warnings, 1);
  // The hook is global, so later tests would go on counting without this.
  vd::containerWarning = vd::noContainerWarning;
}

TEST(SimpleVector, NewSlotsAreValueInitialised) {
  SimpleVector<int*> p(3, 2);
  p[6] = nullptr;  // grows
  // The write to index 6 made 6 + 2 = 8 slots with 7 in use. Reading index 7 raises the count to 8
  // but stays within the capacity, so the loop's bound does not move.
  for (int i = 0; i < p.capacity(); i++) EXPECT_EQ(p[i], nullptr);
  SimpleVector<string> s(2, 2);
  EXPECT_TRUE(s[3].empty());
}

TEST(SimpleVector, AssignMovesTheArray) {
  Probe<string> from(4, 5);
  from.insert("a text long enough to live on the heap");
  from.insert("b");
  const string* array = from.raw();
  Probe<string> to(8, 2);
  to.insert("held before, freed by assign");
  ASSERT_EQ(from.assign(&to), 1);
  EXPECT_EQ(to.raw(), array);  // the same array: moved, not copied
  EXPECT_EQ(to.size(), 2);
  EXPECT_EQ(to.capacity(), 4);
  // The increment travels with the array: the target's own 2 is replaced by 5.
  EXPECT_EQ(to.increment(), 5);
  EXPECT_EQ(to[1], "b");
  EXPECT_EQ(from.raw(), nullptr);
  EXPECT_EQ(from.size(), 0);
  EXPECT_EQ(from.capacity(), 0);
  EXPECT_EQ(from.increment(), 5);

  SimpleVector<int> other(2, 2);
  // The cast to a string vector yields null for an int vector and for a null target alike, and
  // assign returns before touching either side.
  EXPECT_EQ(to.assign(&other), 0);  // another element type: nothing moves
  EXPECT_EQ(to.assign(nullptr), 0);
  EXPECT_EQ(to.size(), 2);
  // Self-assignment must be caught before the target is cleared, or the vector would free its own
  // array.
  EXPECT_EQ(to.assign(&to), 1);
  EXPECT_EQ(to.size(), 2);
}

TEST(SimpleVector, CopyAssignmentCopiesAndSelfAssignmentKeeps) {
  int x = 7;
  SimpleVector<int*> ptrs(3, 4);
  ptrs.insert(&x);
  SimpleVector<int*> shallow(0, 1);
  shallow = ptrs;
  EXPECT_EQ(shallow[0], &x);
  EXPECT_EQ(shallow.capacity(), 3);
  EXPECT_EQ(shallow.increment(), 4);

  Probe<string> v(2, 3);
  v.insert("one");
  v.insert("a second text that needs a heap block");
  Probe<string> copy(0, 0);
  copy = v;
  EXPECT_NE(copy.raw(), v.raw());
  EXPECT_EQ(copy.size(), 2);
  EXPECT_EQ(copy[1], v[1]);

  const string* before = v.raw();
  SimpleVector<string>& alias = v;
  // The base reference calls SimpleVector's own operator=, whose self check must return before
  // clear() frees the elements it would copy from. The unchanged array address shows that nothing
  // was rebuilt.
  alias = v;
  EXPECT_EQ(v.raw(), before);
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v[0], "one");
  EXPECT_EQ(v[1], "a second text that needs a heap block");
}

TEST(SimpleVector, ClearKeepsTheIncrement) {
  SimpleVector<string> v(3, 7);
  v.insert("x");
  v.clear();
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v.increment(), 7);
  EXPECT_EQ(v.insert("y"), 0);
  // With capacity 0 after clear(), the insert at index 0 grows the array to 0 + 7 slots.
  EXPECT_EQ(v.capacity(), 7);
}

TEST(SimpleVector, FindAndLocate) {
  SimpleVector<string> v(0, 5);
  v.insert("Alpha");
  v.insert("beta");
  v.insert("alpha");
  struct Row {
    const char* value;
    vd::StringCompare cmp;
    int start;
    int want_find, want_locate;
  };
  // find takes no start and searches from index 0, so "beta" with start 2 is found by find but not
  // by locate. "ALPHA" without regard to case matches "Alpha" at 0, and from start 1 the next
  // match is "alpha" at 2.
  const Row rows[] = {
      {"alpha", nullptr, 0, 1, 2},  {"ALPHA", nullptr, 0, 0, -1}, {"ALPHA", CmpNoCase, 0, 1, 0},
      {"ALPHA", CmpNoCase, 1, 1, 2}, {"beta", nullptr, 2, 1, -1},  {"Alpha", nullptr, -4, 1, 0},
      {"gamma", CmpNoCase, 0, 0, -1}, {"", nullptr, 0, 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(v.find(r.value, r.cmp), r.want_find);
    EXPECT_EQ(v.locate(r.value, r.start, r.cmp), r.want_locate);
  }
}

// Comparing instead of subtracting keeps the result right for values whose difference would
// overflow an int.
int intOrder(const int* a, const int* b) { return *a < *b ? -1 : (*a > *b ? 1 : 0); }
int textOrder(const string* a, const string* b) { return a->compare(*b); }

TEST(SimpleVector, QsortSortsAndDropsEqualNeighbours) {
  SimpleVector<int> v(0, 5);
  for (int x : {5, 1, 5, 3, 1, 9}) v.insert(x);
  v.qsort(0, intOrder);
  ASSERT_EQ(v.size(), 6);
  const int sorted[] = {1, 1, 3, 5, 5, 9};
  for (int i = 0; i < 6; i++) EXPECT_EQ(v[i], sorted[i]);
  // Dropping compares each element with the last one kept, which is enough because equal ones are
  // neighbours after the sort: 3, 5 and 9 move down to slots 1, 2 and 3, and the count becomes 4.
  v.qsort(1, intOrder);
  ASSERT_EQ(v.size(), 4);
  const int unique[] = {1, 3, 5, 9};
  for (int i = 0; i < 4; i++) EXPECT_EQ(v[i], unique[i]);

  // Texts inline and on the heap keep their contents while they move.
  SimpleVector<string> t(0, 2);
  for (const char* s : {"zz", "a long text beyond the inline buffer", "b", "zz"}) t.insert(s);
  // The two "zz" entries were inserted first and last, so they meet only once sorted.
  t.qsort(1, textOrder);
  ASSERT_EQ(t.size(), 3);
  EXPECT_EQ(t[0], "a long text beyond the inline buffer");
  EXPECT_EQ(t[1], "b");
  EXPECT_EQ(t[2], "zz");
}

}  // namespace
