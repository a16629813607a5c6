/*
 * Keeps three flat integer lists and searches them linearly. use() accepts an id only if windows_
 * holds it, then appends a space and id to in_use_; release() takes that pair out again. Bad ids
 * sit in their own list, which freeCount() combines with the other two.
 */
#include "vdapi/model/window_ids.h"

#include <set>

#include "vdapi/model/field_types.h"

namespace {

bool holds(const Vector<int>& v, int x) {
  Vector<int>& list = const_cast<Vector<int>&>(v);
  for (int i = 0; i < list.size(); i++) {
    if (list[i] == x) return true;
  }
  return false;
}

// Rebuilds the list without x, so every occurrence goes, the other ids keep their order and an
// absent x changes nothing.
void dropFrom(Vector<int>& v, int x) {
  Vector<int> kept(0, 5);
  for (int i = 0; i < v.size(); i++) {
    if (v[i] != x) kept.insert(v[i]);
  }
  v.clear();
  for (int i = 0; i < kept.size(); i++) v.insert(kept[i]);
}

}  // namespace

void VdWindowIds::addWindow(int id) {
  if (!holds(windows_, id)) windows_.insert(id);
}

bool VdWindowIds::inUse(int space, int id) const {
  Vector<int>& pairs = const_cast<Vector<int>&>(in_use_);
  // The i + 1 bound keeps a trailing space without an id from being read as a pair.
  for (int i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == space && pairs[i + 1] == id) return true;
  }
  return false;
}

int VdWindowIds::use(int space, int id) {
  if (space < 0 || !holds(windows_, id) || inUse(space, id)) return 0;
  in_use_.insert(space);
  in_use_.insert(id);
  return 1;
}

int VdWindowIds::release(int space, int id) {
  for (int i = 0; i + 1 < in_use_.size(); i += 2) {
    if (in_use_[i] != space || in_use_[i + 1] != id) continue;
    // Both halves go together so that later pairs stay aligned: with 0,4,1,4 in the list,
    // release(1, 4) matches at i = 2 and keeps 0,4.
    Vector<int> kept(0, 5);
    for (int j = 0; j < in_use_.size(); j++) {
      if (j != i && j != i + 1) kept.insert(in_use_[j]);
    }
    in_use_.clear();
    for (int j = 0; j < kept.size(); j++) in_use_.insert(kept[j]);
    return 1;
  }
  return 0;
}

int VdWindowIds::count(bool withoutBad) const { return freeCount(-1, withoutBad); }

int VdWindowIds::freeCount(int space, bool withoutBad) const {
  Vector<int>& all = const_cast<Vector<int>&>(windows_);
  Vector<int>& pairs = const_cast<Vector<int>&>(in_use_);
  Vector<int>& bad = const_cast<Vector<int>&>(bad_);
  std::set<int> taken;
  for (int i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == space) taken.insert(pairs[i + 1]);
  }
  if (withoutBad) {
    for (int i = 0; i < bad.size(); i++) taken.insert(bad[i]);
  }
  // A set counts an id once even if windows_ repeats it. With windows 1,2,3, the pair 0,2 and bad
  // window 3, freeCount(0, true) gives 1 and count(true) gives 2.
  std::set<int> counted;
  for (int i = 0; i < all.size(); i++) {
    if (taken.count(all[i]) == 0) counted.insert(all[i]);
  }
  return static_cast<int>(counted.size());
}

void VdWindowIds::markBad(int id) {
  if (!holds(bad_, id)) bad_.insert(id);
}

void VdWindowIds::clearBad(int id) { dropFrom(bad_, id); }

bool VdWindowIds::isBad(int id) const { return holds(bad_, id); }

int VdWindowIds::badWindows(Vector<int>& out) {
  for (int i = 0; i < bad_.size(); i++) out.insert(bad_[i]);
  return bad_.size();
}

int VdWindowIds::verify_content() {
  // An even length lets the loop take each even index as a space; an empty list passes.
  if (in_use_.size() % 2 != 0) return 0;
  for (int i = 0; i < in_use_.size(); i += 2) {
    if (in_use_[i] < 0) return 0;
  }
  return 1;
}

const vd::FieldTable& VdWindowIds::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intVectorField<&VdWindowIds::windows_>(88001, "VD_WindowIds"),
      vd::intVectorField<&VdWindowIds::in_use_>(88002, "VD_WindowsInUse"),
      vd::intVectorField<&VdWindowIds::bad_>(88003, "VD_BadWindows"),
  };
  static const vd::FieldTable kTable{"VdWindowIds", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
