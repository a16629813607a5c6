// An ordered index of pointers (jobs by id, steps by id, tasks by number),
// kept as a sorted double-ended array searched by halving: an entry goes in
// or out by moving the entries on its shorter side only, so that an index
// filled in order and emptied from either end (a queue's jobs as they end)
// costs nothing per entry however large it is. The index never owns what
// its entries point to.
//
// Each walk or lookup keeps its position in a path vector of the caller's
// own, so many readers may search at once while the holder's lock is shared;
// readers never change the index. Inserting and deleting need the holder's
// lock exclusively and invalidate every other path. A path vector that cannot
// hold a position (no slot and no growth) finds nothing.
#ifndef COMMON_BTREE_H
#define COMMON_BTREE_H

#include <deque>

#include "common/simple_vector.h"

// Below, at or above 0 as `entry` sorts before, at or after `key`.
typedef int (*BT_Compare)(void* entry, void* key);

class BTree {
 public:
  BTree() {}
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // Number of entries.
  int count() const { return static_cast<int>(entries_.size()); }

 private:
  friend class BT_Path;
  std::deque<void*> entries_;  // in order
};

class BT_Path {
 public:
  // A position in the index: on the entry at `index` (on_entry 1), or in the
  // gap just before it (on_entry 0), where a missing key would go.
  struct PList {
    int index;
    int on_entry;
  };
  typedef SimpleVector<PList> Path;

  // REQUIRES: `tree` outlives the path object, which does not own it.
  explicit BT_Path(BTree* tree) : tree_(tree) {}

  BTree* tree() const { return tree_; }

  // The first (last) entry, with `path` on it; null for an empty index.
  void* locate_first(Path& path) const { return place(path, 0, 1); }
  void* locate_last(Path& path) const { return place(path, count() - 1, 1); }

  // The entry after the path's position (the first one when `path` is
  // empty), with `path` on it; null past the last entry: a walk ends there.
  void* locate_next(Path& path) const {
    if (path.size() < 1) return locate_first(path);
    PList at = path[0];
    return place(path, at.on_entry ? at.index + 1 : at.index, 1);
  }

  // The entry equal to `key` by `cmp`, with `path` on it. Null when there is
  // none, with `path` on the gap where the key belongs, ready for
  // insert_element.
  void* locate_value(Path& path, void* key, BT_Compare cmp) const {
    int low = 0;
    int high = count();
    while (low < high) {
      int mid = low + (high - low) / 2;
      if (cmp(tree_->entries_[mid], key) < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    if (low < count() && cmp(tree_->entries_[low], key) == 0) return place(path, low, 1);
    place(path, low, 0);
    return nullptr;
  }

  // Enters `element` at the path's gap and puts the path on it. 1 on
  // success; 0 when the path holds no gap (it was not left by a lookup that
  // missed). REQUIRES: the element sorts at that gap.
  int insert_element(Path& path, void* element) {
    if (path.size() < 1 || path[0].on_entry) return 0;
    int at = path[0].index;
    if (at < 0 || at > count()) return 0;
    tree_->entries_.insert(tree_->entries_.begin() + at, element);
    path[0].on_entry = 1;
    return 1;
  }

  // Removes the entry the path is on and leaves the path in the gap, so that
  // locate_next gives the entry that followed. 1 on success, 0 when the path
  // is on no entry.
  int delete_element(Path& path) {
    if (path.size() < 1 || !path[0].on_entry) return 0;
    int at = path[0].index;
    if (at < 0 || at >= count()) return 0;
    tree_->entries_.erase(tree_->entries_.begin() + at);
    path[0].on_entry = 0;
    return 1;
  }

 private:
  int count() const { return tree_->count(); }

  // Stores the position; the entry there (null in a gap or out of range, and
  // when the path vector cannot hold a position).
  void* place(Path& path, int index, int on_entry) const {
    if (index < 0 || index >= count()) {
      index = index < 0 ? 0 : count();
      on_entry = 0;
    }
    path[0] = PList{index, on_entry};
    if (path.size() < 1) return nullptr;
    return on_entry ? tree_->entries_[index] : nullptr;
  }

  BTree* tree_;
};

#endif
