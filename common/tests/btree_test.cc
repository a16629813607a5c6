#include "common/btree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Entries are C texts ordered byte-wise, as job and step ids are.
int idCompare(void* entry, void* key) { return strcmp(static_cast<const char*>(entry), static_cast<const char*>(key)); }

std::vector<std::string> walk(const BT_Path& tree) {
  std::vector<std::string> out;
  BT_Path::Path path(0, 5);
  for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) out.push_back(static_cast<char*>(e));
  return out;
}

// Enters `id` where a lookup puts it, as the daemon's trees do; 0 for a duplicate.
int enter(BT_Path& tree, const char* id) {
  BT_Path::Path path(0, 5);
  if (tree.locate_value(path, const_cast<char*>(id), idCompare)) return 0;
  return tree.insert_element(path, const_cast<char*>(id));
}

TEST(BTree, OrdersIdsByteWise) {
  BTree index;
  BT_Path tree(&index);
  for (const char* id : {"hostb.1", "hosta.9", "hosta.10", "hosta.2"}) EXPECT_EQ(enter(tree, id), 1);
  EXPECT_EQ(enter(tree, "hosta.9"), 0);
  EXPECT_EQ(index.count(), 4);
  EXPECT_EQ(walk(tree), (std::vector<std::string>{"hosta.10", "hosta.2", "hosta.9", "hostb.1"}));

  BT_Path::Path path(0, 5);
  EXPECT_STREQ(static_cast<char*>(tree.locate_last(path)), "hostb.1");
  EXPECT_EQ(tree.locate_next(path), nullptr);  // a walk ends with null
  EXPECT_EQ(tree.locate_next(path), nullptr);
  EXPECT_STREQ(static_cast<char*>(tree.locate_value(path, const_cast<char*>("hosta.2"), idCompare)), "hosta.2");
  // A missed lookup leaves the path where the key belongs.
  EXPECT_EQ(tree.locate_value(path, const_cast<char*>("hosta.3"), idCompare), nullptr);
  EXPECT_STREQ(static_cast<char*>(tree.locate_next(path)), "hosta.9");
}

TEST(BTree, DeleteKeepsTheWalkGoing) {
  BTree index;
  BT_Path tree(&index);
  for (const char* id : {"a", "b", "c", "d"}) enter(tree, id);
  BT_Path::Path path(0, 5);
  std::vector<std::string> seen;
  for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
    seen.push_back(static_cast<char*>(e));
    if (seen.back() == "b" || seen.back() == "d") {
      EXPECT_EQ(tree.delete_element(path), 1);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(walk(tree), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(tree.delete_element(path), 0);  // the path is in a gap

  // Emptying from the end, as a shutdown does.
  while (tree.locate_last(path)) tree.delete_element(path);
  EXPECT_EQ(index.count(), 0);
  EXPECT_EQ(tree.locate_first(path), nullptr);
  EXPECT_EQ(tree.locate_last(path), nullptr);
}

TEST(BTree, ReadersWithTheirOwnPathsDoNotDisturbEachOther) {
  BTree index;
  BT_Path tree(&index);
  for (const char* id : {"1", "2", "3"}) enter(tree, id);
  BT_Path::Path p1(0, 5), p2(0, 5);
  EXPECT_STREQ(static_cast<char*>(tree.locate_first(p1)), "1");
  EXPECT_STREQ(static_cast<char*>(tree.locate_last(p2)), "3");
  EXPECT_STREQ(static_cast<char*>(tree.locate_next(p1)), "2");
  EXPECT_EQ(tree.locate_next(p2), nullptr);
  EXPECT_STREQ(static_cast<char*>(tree.locate_next(p1)), "3");
}

TEST(BTree, BadPathsAreRefused) {
  BTree index;
  BT_Path tree(&index);
  BT_Path::Path fresh(0, 5);
  EXPECT_EQ(tree.insert_element(fresh, const_cast<char*>("x")), 0);  // no lookup yet
  enter(tree, "x");
  BT_Path::Path on(0, 5);
  tree.locate_first(on);
  EXPECT_EQ(tree.insert_element(on, const_cast<char*>("w")), 0);  // on an entry, not a gap
  BT_Path::Path stuck(0, 0);  // cannot hold a position
  EXPECT_EQ(tree.locate_first(stuck), nullptr);
  EXPECT_EQ(tree.locate_next(stuck), nullptr);
  EXPECT_EQ(index.count(), 1);
}

}  // namespace
