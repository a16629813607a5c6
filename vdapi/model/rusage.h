// Resource usage of a process or a step, 64 bits wide: user and system
// time as seconds and microseconds, then fourteen counters.
#ifndef VDAPI_MODEL_RUSAGE_H
#define VDAPI_MODEL_RUSAGE_H

#include <sys/resource.h>

#include "vdapi/model/context.h"

struct rusage64 {
  struct {
    int tv_sec;
    int tv_usec;
  } ru_utime, ru_stime;
  long long ru_maxrss;
  long long ru_ixrss;
  long long ru_idrss;
  long long ru_isrss;
  long long ru_minflt;
  long long ru_majflt;
  long long ru_nswap;
  long long ru_inblock;
  long long ru_oublock;
  long long ru_msgsnd;
  long long ru_msgrcv;
  long long ru_nsignals;
  long long ru_nvcsw;
  long long ru_nivcsw;
};

class Rusage : public Context {
 public:
  Rusage() : usage_{} {}
  int sub_type() const override { return kTypeRusage; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  rusage64& usage() { return usage_; }
  const rusage64& usage() const { return usage_; }
  // Every figure 0.
  bool empty() const;
  // Takes the values of a system rusage (times narrowed to 32-bit seconds).
  void set(const struct rusage& from);

 private:
  rusage64 usage_;
};

namespace vd {
// Adds `from` into `to`: times with the microseconds carried (seconds
// saturate at the int range), counters summed, maxrss the larger.
void addRusage(rusage64& to, const rusage64& from);
}  // namespace vd

#endif
