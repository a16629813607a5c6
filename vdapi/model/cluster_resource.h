// A floating resource of the cluster: a consumable that belongs to the
// cluster as a whole (licences), with its configured total and what the
// central manager has left of it.
#ifndef VDAPI_MODEL_CLUSTER_RESOURCE_H
#define VDAPI_MODEL_CLUSTER_RESOURCE_H

#include "vdapi/model/context.h"

class FloatingResource : public Context {
 public:
  FloatingResource() {}
  FloatingResource(const string& name, unsigned long long total)
      : name_(name), total_(static_cast<long long>(total)), available_(static_cast<long long>(total)) {}
  int sub_type() const override { return kTypeFloatingResource; }
  const char* type_name() const override { return "FloatingResource"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& name() { return name_; }
  // 64-bit amounts, travelling as signed 64-bit values bit for bit.
  unsigned long long total() const { return static_cast<unsigned long long>(total_); }
  void setTotal(unsigned long long v) { total_ = static_cast<long long>(v); }
  unsigned long long available() const { return static_cast<unsigned long long>(available_); }
  void setAvailable(unsigned long long v) { available_ = static_cast<long long>(v); }

 private:
  string name_;
  long long total_ = 0;
  long long available_ = 0;
};

#endif
