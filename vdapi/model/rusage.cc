/*
 * Adds up, stores and encodes resource usage in a fixed-width form. addRusage merges two records,
 * set fills one from the system's struct rusage, and fieldTable gives the encoders a getter and a
 * setter for each figure, built by one template for the counters and one for the halves of the two
 * times. The setters and set overwrite what the record held; only addRusage accumulates.
 */
#include "vdapi/model/rusage.h"

#include <string.h>

#include "vdapi/base/text.h"
#include "vdapi/model/field_types.h"

namespace {

// Sums in 64 bits before narrowing, so neither half overflows on the way. 2 s 700000 us plus 1 s
// 600000 us makes 1300000 us, which carries one second and gives 4 s 300000 us. When the seconds
// saturate, the microseconds still hold the remainder.
template <class Time>
void addTime(Time& to, const Time& from) {
  long long usec = static_cast<long long>(to.tv_usec) + from.tv_usec;
  long long sec = static_cast<long long>(to.tv_sec) + from.tv_sec + usec / 1000000;
  to.tv_usec = static_cast<int>(usec % 1000000);
  to.tv_sec = sec > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(sec);
}

}  // namespace

void vd::addRusage(rusage64& to, const rusage64& from) {
  addTime(to.ru_utime, from.ru_utime);
  addTime(to.ru_stime, from.ru_stime);
  // A peak, not a total: 500 and 300 give 500, since the two need not have been held at the same
  // time.
  if (from.ru_maxrss > to.ru_maxrss) to.ru_maxrss = from.ru_maxrss;
  to.ru_ixrss += from.ru_ixrss;
  to.ru_idrss += from.ru_idrss;
  to.ru_isrss += from.ru_isrss;
  to.ru_minflt += from.ru_minflt;
  to.ru_majflt += from.ru_majflt;
  to.ru_nswap += from.ru_nswap;
  to.ru_inblock += from.ru_inblock;
  to.ru_oublock += from.ru_oublock;
  to.ru_msgsnd += from.ru_msgsnd;
  to.ru_msgrcv += from.ru_msgrcv;
  to.ru_nsignals += from.ru_nsignals;
  to.ru_nvcsw += from.ru_nvcsw;
  to.ru_nivcsw += from.ru_nivcsw;
}

bool Rusage::empty() const {
  static const rusage64 kZero{};
  // Comparing bytes works because four ints followed by fourteen long longs leave no padding on
  // the usual platforms.
  return memcmp(&usage_, &kZero, sizeof kZero) == 0;
}

void Rusage::set(const struct rusage& from) {
  // The seconds may be 64 bits wide in the system's struct and go through i64toi32; the
  // microseconds stay below a million, so a plain cast is enough.
  usage_.ru_utime.tv_sec = i64toi32(from.ru_utime.tv_sec);
  usage_.ru_utime.tv_usec = static_cast<int>(from.ru_utime.tv_usec);
  usage_.ru_stime.tv_sec = i64toi32(from.ru_stime.tv_sec);
  usage_.ru_stime.tv_usec = static_cast<int>(from.ru_stime.tv_usec);
  usage_.ru_maxrss = from.ru_maxrss;
  usage_.ru_ixrss = from.ru_ixrss;
  usage_.ru_idrss = from.ru_idrss;
  usage_.ru_isrss = from.ru_isrss;
  usage_.ru_minflt = from.ru_minflt;
  usage_.ru_majflt = from.ru_majflt;
  usage_.ru_nswap = from.ru_nswap;
  usage_.ru_inblock = from.ru_inblock;
  usage_.ru_oublock = from.ru_oublock;
  usage_.ru_msgsnd = from.ru_msgsnd;
  usage_.ru_msgrcv = from.ru_msgrcv;
  usage_.ru_nsignals = from.ru_nsignals;
  usage_.ru_nvcsw = from.ru_nvcsw;
  usage_.ru_nivcsw = from.ru_nivcsw;
}

namespace {

// One usage value: an accessor pair over the record's rusage64.
template <class T, T rusage64::*Member>
vd::Field usageField(VD_Specification spec, const char* name) {
  // The member is a template argument, so the lambdas capture nothing. The setter returns 0 for a
  // null element or one that to_int64 refuses, and then leaves the figure as it was.
  return vd::makeField(
      spec, name,
      [](Context& c) -> Element* {
        T v = static_cast<Rusage&>(c).usage().*Member;
        return Element::allocate_int64(v);
      },
      [](Context& c, Element* e) {
        long long v = 0;
        if (e == nullptr || !e->to_int64(v)) return 0;
        static_cast<Rusage&>(c).usage().*Member = static_cast<T>(v);
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

// The times' halves, as ints.
template <int Which>
vd::Field timeField(VD_Specification spec, const char* name) {
  return vd::makeField(
      spec, name,
      [](Context& c) -> Element* {
        rusage64& u = static_cast<Rusage&>(c).usage();
        // C++ has no pointer to a member of a nested struct, so the half is picked by position: 0
        // and 1 are user seconds and microseconds, 2 and 3 the system ones. The setter's slots
        // must keep this order, or a value would be read from one half and stored in another.
        const int values[4] = {u.ru_utime.tv_sec, u.ru_utime.tv_usec, u.ru_stime.tv_sec, u.ru_stime.tv_usec};
        return Element::allocate_int(values[Which]);
      },
      [](Context& c, Element* e) {
        int v = 0;
        if (e == nullptr || !e->to_int(v)) return 0;
        rusage64& u = static_cast<Rusage&>(c).usage();
        int* slots[4] = {&u.ru_utime.tv_sec, &u.ru_utime.tv_usec, &u.ru_stime.tv_sec, &u.ru_stime.tv_usec};
        *slots[Which] = v;
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

}  // namespace

const vd::FieldTable& Rusage::fieldTable() {
  static const vd::Field kFields[] = {
      timeField<0>(70901, "VD_RusageUserSeconds"),
      timeField<1>(70902, "VD_RusageUserMicroseconds"),
      timeField<2>(70903, "VD_RusageSystemSeconds"),
      timeField<3>(70904, "VD_RusageSystemMicroseconds"),
      usageField<long long, &rusage64::ru_maxrss>(70905, "VD_RusageMaxrss"),
      usageField<long long, &rusage64::ru_ixrss>(70906, "VD_RusageIxrss"),
      usageField<long long, &rusage64::ru_idrss>(70907, "VD_RusageIdrss"),
      usageField<long long, &rusage64::ru_isrss>(70908, "VD_RusageIsrss"),
      usageField<long long, &rusage64::ru_minflt>(70909, "VD_RusageMinflt"),
      usageField<long long, &rusage64::ru_majflt>(70910, "VD_RusageMajflt"),
      usageField<long long, &rusage64::ru_nswap>(70911, "VD_RusageNswap"),
      usageField<long long, &rusage64::ru_inblock>(70912, "VD_RusageInblock"),
      usageField<long long, &rusage64::ru_oublock>(70913, "VD_RusageOublock"),
      usageField<long long, &rusage64::ru_msgsnd>(70914, "VD_RusageMsgsnd"),
      usageField<long long, &rusage64::ru_msgrcv>(70915, "VD_RusageMsgrcv"),
      usageField<long long, &rusage64::ru_nsignals>(70916, "VD_RusageNsignals"),
      usageField<long long, &rusage64::ru_nvcsw>(70917, "VD_RusageNvcsw"),
      usageField<long long, &rusage64::ru_nivcsw>(70918, "VD_RusageNivcsw"),
  };
  static const vd::FieldTable kTable{"Rusage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
