#include "common/ui_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int items[6] = {0, 1, 2, 3, 4, 5};

// The elements in list order, walked with a cursor of its own.
std::vector<int> walk(UiList<int>& list) {
  std::vector<int> out;
  UiLink<int>* c = nullptr;
  while (int* e = list.next(c)) out.push_back(*e);
  return out;
}

void fill(UiList<int>& list, int n) {
  for (int i = 0; i < n; i++) list.insert_last(&items[i]);
}

TEST(UiList, NextRules) {
  UiList<int> empty;
  UiLink<int>* c = nullptr;
  EXPECT_EQ(empty.next(c), nullptr);
  EXPECT_EQ(c, nullptr);

  UiList<int> list;
  fill(list, 3);
  c = nullptr;
  EXPECT_EQ(list.next(c), &items[0]);  // a null cursor starts at the head
  EXPECT_EQ(list.next(c), &items[1]);
  EXPECT_EQ(list.next(c), &items[2]);
  UiLink<int>* tail = c;
  EXPECT_EQ(list.next(c), nullptr);  // at the tail: null, cursor stays
  EXPECT_EQ(c, tail);
  EXPECT_EQ(list.next(c), nullptr);
}

TEST(UiList, InsertPutsTheCursorOnTheNewLink) {
  UiList<int> list;
  UiLink<int>* c = nullptr;
  list.insert_last(&items[1], c);
  EXPECT_EQ(c->element, &items[1]);
  list.insert_first(&items[0], c);
  EXPECT_EQ(c->element, &items[0]);
  list.insert_last(&items[2]);
  EXPECT_EQ(list.get_cur()->element, &items[2]);
  EXPECT_EQ(list.count(), 3);
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2}));

  UiList<int> more;
  more.insert_last(&items[3]);
  more.insert_last(&items[4]);
  list.insert_last(more);
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.count(), 5);
  EXPECT_EQ(more.count(), 0);
  EXPECT_EQ(more.get_cur(), nullptr);
  EXPECT_EQ(walk(more), (std::vector<int>{}));
}

TEST(UiList, DeleteNextRemovesAtTheCursor) {
  struct Row {
    const char* name;
    int size, at;  // cursor on element `at`; -1 for a null cursor
    std::vector<int> left;
    int cursor_after;  // element the cursor is on afterwards; -1 for null
  };
  const Row rows[] = {
      {"only element", 1, 0, {}, -1},
      {"head", 3, 0, {1, 2}, -1},
      {"middle steps back", 3, 1, {0, 2}, 0},
      {"tail leaves the new tail", 3, 2, {0, 1}, 1},
      {"null cursor does nothing", 3, -1, {0, 1, 2}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UiList<int> list;
    fill(list, r.size);
    UiLink<int>* c = nullptr;
    for (int i = 0; i <= r.at; i++) list.next(c);
    list.delete_next(c);
    EXPECT_EQ(walk(list), r.left);
    EXPECT_EQ(list.count(), static_cast<int>(r.left.size()));
    if (r.cursor_after < 0) {
      EXPECT_EQ(c, nullptr);
    } else {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->element, &items[r.cursor_after]);
    }
  }
}

TEST(UiList, DeleteDuringWalkContinuesWithTheFollower) {
  UiList<int> list;
  fill(list, 6);
  std::vector<int> visited;
  UiLink<int>*& c = list.get_cur();
  c = nullptr;
  while (int* e = list.next()) {
    visited.push_back(*e);
    if (*e % 2 == 0) list.delete_next();
  }
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(walk(list), (std::vector<int>{1, 3, 5}));
}

TEST(UiList, DeleteFirstAndLastLeaveCursorsAlone) {
  UiList<int> list;
  fill(list, 4);  // own cursor on 3
  EXPECT_EQ(list.delete_first(), &items[0]);
  EXPECT_EQ(list.get_cur()->element, &items[3]);  // elsewhere: not moved
  EXPECT_EQ(list.delete_last(), &items[3]);
  EXPECT_EQ(list.get_cur(), nullptr);  // stood on the removed tail

  UiLink<int>* mine = nullptr;
  list.next(mine);  // a caller's cursor on 1, the head
  EXPECT_EQ(list.delete_last(), &items[2]);
  EXPECT_EQ(mine->element, &items[1]);  // not moved
  list.next(list.get_cur());  // own cursor on 1
  EXPECT_EQ(list.delete_first(), &items[1]);
  EXPECT_EQ(list.get_cur(), nullptr);  // stood on the removed head
  EXPECT_EQ(list.delete_first(), nullptr);
  EXPECT_EQ(list.delete_last(), nullptr);
  EXPECT_EQ(list.count(), 0);
}

TEST(UiList, DeleteElemAndDestroy) {
  UiList<int> list;
  fill(list, 4);
  UiLink<int>* c = nullptr;
  EXPECT_EQ(list.delete_elem(&items[2], c), &items[2]);
  EXPECT_EQ(c->element, &items[1]);
  EXPECT_EQ(list.delete_elem(&items[5], c), nullptr);  // not listed
  EXPECT_EQ(c->element, &items[1]);
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 3}));

  // Elements are the caller's: destroying the list must not free them.
  int* heap = new int(9);
  list.insert_last(heap);
  list.destroy();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.get_cur(), nullptr);
  EXPECT_EQ(walk(list), (std::vector<int>{}));
  EXPECT_EQ(*heap, 9);
  delete heap;
}

}  // namespace
