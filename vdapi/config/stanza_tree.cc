/*
 * Keeps stanzas ordered by name and hands them out by reference count. Both find and insert take
 * the caller's reference before they release the lock, so a stanza cannot go away in between.
 */
#include "vdapi/config/stanza_tree.h"

StanzaTree::~StanzaTree() {
  BT_Path::Path walk(1, 1);
  for (void* e = path_.locate_first(walk); e; e = path_.locate_next(walk)) {
    static_cast<VdConfig*>(e)->rel_ref(nullptr);
  }
}

int StanzaTree::compare(void* entry, void* key) {
  return static_cast<VdConfig*>(entry)->name().compare(*static_cast<const string*>(key));
}

VdConfig* StanzaTree::find(const string& name) {
  // A local path, not path_vector_, lets several readers search under the shared lock at once.
  BT_Path::Path walk(1, 1);
  lock.pr();
  auto* found = static_cast<VdConfig*>(path_.locate_value(walk, const_cast<string*>(&name), compare));
  if (found) found->get_ref(nullptr);
  lock.v();
  return found;
}

VdConfig* StanzaTree::insert(VdConfig* stanza) {
  BT_Path::Path walk(1, 1);
  string name = stanza->name();
  lock.p();
  auto* found = static_cast<VdConfig*>(path_.locate_value(walk, &name, compare));
  if (!found) {
    stanza->get_ref(nullptr);  // the tree's
    path_.insert_element(walk, stanza);
    found = stanza;
  }
  found->get_ref(nullptr);  // the caller's
  lock.v();
  // The duplicate never entered the tree and has no references, so it is deleted directly.
  if (found != stanza) delete stanza;
  return found;
}

void StanzaTree::names(SimpleVector<string>* out) {
  BT_Path::Path walk(1, 1);
  lock.pr();
  for (void* e = path_.locate_first(walk); e; e = path_.locate_next(walk)) {
    out->insert(static_cast<VdConfig*>(e)->name());
  }
  lock.v();
}
