// CpuUsage: the CPUs that one task instance (or a node on one machine)
// was given, as CPU numbers. Its text form, which listings print, is the
// sorted numbers with runs joined: "0-3,8".
#ifndef VDAPI_MODEL_USAGE_CPU_H
#define VDAPI_MODEL_USAGE_CPU_H

#include <string>
#include <vector>

#include "common/vector.h"
#include "vdapi/model/context.h"

class CpuUsage : public Context {
 public:
  int sub_type() const override { return kTypeCpuUsage; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  Vector<int>& cpus() { return cpus_; }
  int count() const { return cpus_.size(); }
  // Adds CPU `cpu` (a negative number is refused: 0, else 1).
  int add(int cpu);
  // Sets `out` to the text form ("" for no CPU) and returns it.
  string& to_string(string& out) override;

 private:
  Vector<int> cpus_{0, 5};
};

namespace vd {

// The CPU numbers of a list in that text form, as the kernel also writes
// it ("0-3,8,10-11"): sorted, each once; an entry that does not read is
// left out. Pure; any thread.
std::vector<int> parseCpuList(const std::string& text);

}  // namespace vd

#endif
