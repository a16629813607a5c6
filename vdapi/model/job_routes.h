// What of a job travels where: the destination masks and route-word tests
// shared by the field tables of Job, StepList, Step and StepVars, and two
// builders for fixed groups of numbers. The rules (docs/data-model-jobs.md):
// - the environment is private (never to the central manager, to a query
//   client only for the owner or an administrator) and goes neither to the
//   history record nor to an API listener;
// - what the queue daemon assigns itself (job number and host, the queue
//   key, state, flags, dispatch data) is taken only from the writers that
//   own it, never from a user proxy or a starter;
// - the staging flags travel only in the job queue record (store-only).
#ifndef VDAPI_MODEL_JOB_ROUTES_H
#define VDAPI_MODEL_JOB_ROUTES_H

#include "vdapi/model/field_types.h"
#include "vdapi/model/route_word.h"

namespace vd {

constexpr unsigned kEnvironmentDests = destBit(kDestQueryClient) | destBit(kDestQueueDaemon) |
                                       destBit(kDestMachineDaemon) | destBit(kDestStarter) |
                                       destBit(kDestJobQueueFile);
// The queue daemon's own bookkeeping: its record, its history.
constexpr unsigned kScheddRecordDests = destBit(kDestJobQueueFile) | destBit(kDestHistoryFile);

// Security: a field the receiving queue daemon keeps from its own copy is
// not taken from the user proxy's re-parsed job nor from a starter.
inline bool notFromProxyOrStarter(int word) {
  if (destKind(word) != kDestQueueDaemon) return true;
  int writer = writerKind(word);
  return writer != kWriterUserProxy && writer != kWriterStarter;
}

// Security: dispatch data reaches a queue daemon only from the central
// manager (the dispatch) or another queue daemon (a moved job).
inline bool dispatchWriter(int word) {
  if (destKind(word) != kDestQueueDaemon) return true;
  int writer = writerKind(word);
  return writer == kWriterCentralManager || writer == kWriterQueueDaemon;
}

// Security: per-machine statuses reach a queue daemon from the central
// manager, another queue daemon or a starter reporting, never from a user
// proxy or a library client.
inline bool machineListWriter(int word) {
  if (destKind(word) != kDestQueueDaemon) return true;
  int writer = writerKind(word);
  return writer == kWriterCentralManager || writer == kWriterQueueDaemon || writer == kWriterStarter;
}

inline Field narrowed(Field f, bool (*when)(int)) {
  f.when = when;
  return f;
}

// N int64 values (Slot(self, i) for i in [0, N)) as one element vector of
// int64 elements. A received vector of another length or kind is refused.
// Read, when given, reads a value without making a lazily held group
// (lazy_group.h); Slot is then the writing form.
template <long long& (*Slot)(Context&, int), int N, long long (*Read)(Context&, int) = nullptr>
Field int64GroupField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0) {
  return makeField(
      spec, name,
      [](Context& c) -> Element* {
        ElementVectorElement* e = new ElementVectorElement();
        for (int i = 0; i < N; i++) {
          if constexpr (Read != nullptr) {
            e->append(Element::allocate_int64(Read(c, i)));
          } else {
            e->append(Element::allocate_int64(Slot(c, i)));
          }
        }
        return e;
      },
      [](Context& c, Element* v) {
        ElementVectorElement* ev = dynamic_cast<ElementVectorElement*>(v);
        if (ev == nullptr || ev->count() != N) return 0;
        long long got[N];
        for (int i = 0; i < N; i++) {
          if (ev->item(i) == nullptr || !ev->item(i)->to_int64(got[i])) return 0;
        }
        for (int i = 0; i < N; i++) Slot(c, i) = got[i];
        return 1;
      },
      nullptr, dests, marks, 0);
}

// N ints (Slot(self, i)) as one int vector element of exactly N items;
// Read as for int64GroupField.
template <int& (*Slot)(Context&, int), int N, int (*Read)(Context&, int) = nullptr>
Field intGroupField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0) {
  return makeField(
      spec, name,
      [](Context& c) -> Element* {
        IntVectorElement* e = new IntVectorElement();
        for (int i = 0; i < N; i++) {
          if constexpr (Read != nullptr) {
            e->append(Read(c, i));
          } else {
            e->append(Slot(c, i));
          }
        }
        return e;
      },
      [](Context& c, Element* v) {
        IntVectorElement* iv = dynamic_cast<IntVectorElement*>(v);
        if (iv == nullptr || static_cast<int>(iv->values().size()) != N) return 0;
        for (int i = 0; i < N; i++) Slot(c, i) = iv->values()[static_cast<size_t>(i)];
        return 1;
      },
      nullptr, dests, marks, 0);
}

}  // namespace vd

#endif
