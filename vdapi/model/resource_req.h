// VdResourceReq: a consumable resource that a task or node asks for, by
// name, with one amount per virtual-space index (set_mpl_id chooses the
// index the accessors use). "ConsumableCpus", "ConsumableMemory" (MB) and
// "ConsumableVirtualMemory" are the names the scheduler treats specially;
// names compare without regard to case.
#ifndef VDAPI_MODEL_RESOURCE_REQ_H
#define VDAPI_MODEL_RESOURCE_REQ_H

#include <vector>

#include "vdapi/model/task_item.h"

class VdResourceReq : public vd::KeyedContext {
 public:
  VdResourceReq() {}
  VdResourceReq(const string& name, unsigned long long amount);
  int sub_type() const override { return kTypeResourceReq; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  const string& name() const { return name_; }
  // Whether this requirement is for `name` (any case).
  bool isNamed(const char* name) const;
  // The largest virtual-space index.
  static constexpr int kMaxMplId = 1023;
  // Chooses the virtual-space index the amount accessors use (negative
  // values are taken as 0, larger ones than kMaxMplId as kMaxMplId); the
  // amounts grow to hold it.
  void set_mpl_id(int index);
  int mplId() const { return mpl_id_; }
  unsigned long long amount() const;
  void setAmount(unsigned long long amount);
  // The amounts of every index, the first being index 0.
  const std::vector<unsigned long long>& amounts() const { return amounts_; }

 private:
  string name_;
  std::vector<unsigned long long> amounts_ = std::vector<unsigned long long>(1, 0);
  int mpl_id_ = 0;
};

#endif
