// VdWindowIds: the user-space windows of one switch adapter: every window
// id it has, the windows in use in each virtual space (0 the current run,
// higher indices what runs once preemptions are done), and the windows
// that could not be cleaned after a run (bad windows: given to no task
// until cleaned).
#ifndef VDAPI_MODEL_WINDOW_IDS_H
#define VDAPI_MODEL_WINDOW_IDS_H

#include "common/vector.h"
#include "vdapi/model/context.h"

class VdWindowIds : public Context {
 public:
  VdWindowIds() {}
  int sub_type() const override { return kTypeWindowIds; }
  const char* type_name() const override { return "VdWindowIds"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // Refuses a decoded record whose in-use list is not (space, id) pairs or
  // names a negative space.
  int verify_content() override;

  // Every window id of the adapter (an id already there is not added).
  Vector<int>& windows() { return windows_; }
  void addWindow(int id);
  // Marks `id` in use in virtual space `space` (not below 0); 0 when it
  // is not a window of the adapter or already in use there.
  int use(int space, int id);
  // Frees `id` in `space`; 0 when it was not in use there.
  int release(int space, int id);
  bool inUse(int space, int id) const;
  // Windows of the adapter not in use in `space` (no space is below 0, so
  // -1 counts every window); withoutBad leaves out the bad windows too.
  int freeCount(int space, bool withoutBad) const;
  int count(bool withoutBad) const;

  void markBad(int id);
  void clearBad(int id);
  bool isBad(int id) const;
  // Appends the bad window ids to `out`; returns how many.
  int badWindows(Vector<int>& out);

 private:
  Vector<int> windows_{0, 5};
  Vector<int> in_use_{0, 5};  // pairs: space, id
  Vector<int> bad_{0, 5};
};

#endif
