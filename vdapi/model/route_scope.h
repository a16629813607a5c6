// RouteScope: what the encoders and decoders ask of the transaction that
// the current thread is running: the peer's protocol version, whether a
// sub-element is to be sent (enableRoute), the requested attribute list,
// and whether the requester may see private fields. The transaction code
// implements it and enters it for the length of a transaction; outside any
// transaction there is none, and every question gets its open answer
// (unknown peer, everything enabled, no list, not privileged).
#ifndef VDAPI_MODEL_ROUTE_SCOPE_H
#define VDAPI_MODEL_ROUTE_SCOPE_H

#include <memory>
#include <vector>

#include "vdapi/model/element.h"
#include "vdapi/model/field.h"

namespace vd {

class RouteScope {
 public:
  virtual ~RouteScope();

  // The peer machine's last known protocol version (read under the
  // machine's protocol lock); vd::kVersionUnknown when the transaction has
  // no machine or the machine was never heard from.
  virtual int peerVersion() const = 0;
  // Non-zero when `child` (a step, node, task, machine ...) is to be
  // written.
  virtual int enableRoute(Element* child) {
    (void)child;
    return 1;
  }
  // The attribute numbers the requester asked for, or null for all.
  virtual const Vector<int>* specificationVector() const { return nullptr; }
  // True when the requester is the owner of what is sent, or an
  // administrator: private fields may then go to a query client.
  virtual bool requesterPrivileged() const { return false; }
  // A value to write in place of `self`'s attribute `spec`, or null to
  // write the object's own: a new plain element, which the encoder frees,
  // or for a sub-context one the scope keeps until the write is done
  // (deallocate leaves a context alone).
  // For a daemon that shows its own view of an object it holds a copy of
  // (the central manager's state of a step) without changing the copy,
  // which other readers share.
  virtual Element* shownValue(Context& self, VD_Specification spec) {
    (void)self;
    (void)spec;
    return nullptr;
  }

  // specificationVector() prepared for the encoders' lookups, kept while
  // the list is the same (the same vector of the same length); the
  // encoding of every object of an answer asks again.
  const RequestedFields& requested();

  // The fields of `table` and its bases (the bases' first) that may go
  // under `word` with requested(), each marked when fieldTravelsNow must
  // still decide. Worked out once per class and word while the list is
  // the same: an answer encodes thousands of objects of a few classes,
  // each with hundreds of fields of which a listing sends a few dozen.
  // Shared, so that an encoder holding one while it encodes the objects
  // inside keeps it whatever those add or drop.
  struct Passing {
    const Field* field;
    bool ask;
  };
  using Plan = std::shared_ptr<const std::vector<Passing>>;
  Plan passingFields(const FieldTable* table, int word);

  // The scope the current thread runs in, null outside a transaction.
  static RouteScope* current();

  // Makes `scope` the current thread's scope until the end of the block,
  // then restores the one before (scopes nest).
  class Enter {
   public:
    explicit Enter(RouteScope* scope);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    RouteScope* previous_;
  };

 private:
  std::unique_ptr<RequestedFields> requested_;
  const Vector<int>* requested_from_ = nullptr;
  int requested_size_ = -1;
  struct KeptPlan {
    const FieldTable* table;
    int word;
    Plan fields;
  };
  std::vector<KeptPlan> plans_;
  size_t last_plan_ = 0;
};

}  // namespace vd

#endif
