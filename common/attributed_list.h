// A list of (object, attribute) pairs, such as a step's machines with a
// status each. The list owns its association records, never the objects or
// the attributes they point to. No lock: the holder guards it.
#ifndef COMMON_ATTRIBUTED_LIST_H
#define COMMON_ATTRIBUTED_LIST_H

#include "common/ui_list.h"
#include "vdapi/model/context.h"

template <class A, class B>
class AttributedList : public Context {
 public:
  struct AttributedAssociation {
    A* object;
    B* attribute;
  };
  typedef UiLink<AttributedAssociation> Link;

  AttributedList() {}
  AttributedList(const AttributedList&) = delete;
  AttributedList& operator=(const AttributedList&) = delete;

  // Frees the association records.
  ~AttributedList() override {
    while (AttributedAssociation* a = list_.delete_first()) delete a;
  }

  // Appends a new association of `object` with `attribute` and puts
  // `cursor` on it; returns the record, which the list owns.
  AttributedAssociation* insert_last(A* object, B* attribute, Link*& cursor) {
    AttributedAssociation* a = new AttributedAssociation{object, attribute};
    list_.insert_last(a, cursor);
    return a;
  }

  // The associations, for walks with next(). A record unlinked through it
  // becomes the caller's to delete.
  UiList<AttributedAssociation>& list() { return list_; }
  int count() const { return list_.count(); }

  // Looks for the association of this very `object` (same address), starting
  // at `cursor` (at the head when it is null) and going round the list at
  // most once. 1 with `cursor` on it; 0 when there is none, with `cursor`
  // back where the search started (null for an empty list). A search from
  // where the previous one ended finds a neighbour in one step.
  int find(A& object, Link*& cursor) {
    if (list_.count() == 0) return 0;
    if (cursor == nullptr) list_.next(cursor);
    Link* start = cursor;
    if (start->element->object == &object) return 1;
    for (;;) {
      AttributedAssociation* a = list_.next(cursor);
      if (a == nullptr) {
        // Past the tail: wrap to the head.
        cursor = nullptr;
        a = list_.next(cursor);
      }
      if (cursor == start) return 0;
      if (a->object == &object) return 1;
    }
  }

 private:
  UiList<AttributedAssociation> list_;
};

#endif
