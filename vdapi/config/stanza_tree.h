// All stanzas of one type, ordered by name, with the tree's own lock. The
// tree holds one reference on each of its stanzas and drops them when it is
// deleted (with its configuration).
//
// A walk uses the tree's own path vector, so it takes the lock exclusively:
//   tree->lock.p();
//   for (void* e = tree->path().locate_first(tree->pathVector()); e;
//        e = tree->path().locate_next(tree->pathVector())) { ... }
//   tree->lock.v();
// find and insert take the lock themselves; a thread that holds it must not
// call them (the lock is not recursive).
#ifndef VDAPI_CONFIG_STANZA_TREE_H
#define VDAPI_CONFIG_STANZA_TREE_H

#include "common/btree.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/sync/semaphore.h"

class StanzaTree {
 public:
  explicit StanzaTree(int type) : type_(type), path_(&tree_), path_vector_(1, 1) {}
  ~StanzaTree();
  StanzaTree(const StanzaTree&) = delete;
  StanzaTree& operator=(const StanzaTree&) = delete;

  int type() const { return type_; }
  int count() const { return tree_.count(); }

  // The tree's lock, free when built.
  Semaphore lock{1, 0};
  // The walker over the tree and the tree's own path vector; use both only
  // while holding `lock` exclusively. Entries are VdConfig pointers.
  const BT_Path& path() const { return path_; }
  BT_Path::Path& pathVector() { return path_vector_; }

  // The stanza `name` (exact), with a reference for the caller; null when
  // the tree has none. Takes the lock shared.
  VdConfig* find(const string& name);
  // Enters `stanza`, a new object nobody references yet, unless one of that
  // name is there; then `stanza` is deleted. Returns the stanza in the tree
  // under that name, with a reference for the caller. Takes the lock
  // exclusively.
  VdConfig* insert(VdConfig* stanza);
  // The names in order (a copy, under the shared lock).
  void names(SimpleVector<string>* out);

 private:
  static int compare(void* entry, void* key);

  const int type_;
  BTree tree_;   // under lock
  BT_Path path_;
  BT_Path::Path path_vector_;
};

#endif
