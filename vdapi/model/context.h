// Context: an element that holds attributes addressed by attribute numbers
// (VD_Specification) and routes them. Jobs, steps, machines, command
// parameters and answers are all contexts.
//
// Wire form (docs/wire.md): the type code (sub_type()), then per attribute
// its number as an XDR int and its value as an element, closed by the end
// tag 4001. A class declares its attributes in a field table (field.h);
// encode, decode, fetch and insert work from it, choosing by the stream's
// route word what travels. A received attribute that the class does not
// know is read, logged at D_FULLDEBUG and freed, so older and newer peers
// read each other.
//
// Lifetime: a context starts with reference count 0. Holders take
// references with get_ref and give them back with rel_ref; the release
// that reaches 0 deletes it, one below 0 aborts. A decoded context nobody
// references belongs to the caller of the decode (vd::freeElement).
#ifndef VDAPI_MODEL_CONTEXT_H
#define VDAPI_MODEL_CONTEXT_H

#include <atomic>
#include <mutex>

#include "vdapi/model/element.h"

class NameRef;

namespace vd {
struct FieldTable;
struct Field;
// The attribute number that closes a context's attributes.
constexpr VD_Specification kEndTag = 4001;
}  // namespace vd

// The name of an attribute number as traces print it ("VD_EndOfContext"
// for 4001, a field's name from its class's table), "Unknown" when no
// table names it. Static text. Any thread.
const char* specification_name(VD_Specification spec);

class Context : public Element {
 public:
  Context() {}
  ~Context() override;

  int type() const override { return kTypeContext; }
  int sub_type() const override { return kTypeContext; }
  const char* type_name() const override { return "Context"; }
  // Contexts are freed by their reference count, never by deallocate.
  void deallocate() override {}
  void clear() override {}

  // Encoding: encode(s), then the end tag. Decoding: attribute after
  // attribute through decode(spec, s) up to the end tag, then
  // verify_content(), whose 0 fails the decode. 1 on success, 0 on failure.
  int routeContent(VdStream& s) override;

  // Writes the attributes that the stream's route word selects, in table
  // order (route_variable each). 1, or 0 at the first failure.
  virtual int encode(VdStream& s);
  // Reads the value of attribute `spec` and stores it: a known field by
  // its table entry (in place for a sub-context already held), when the
  // route word lets it in; an unknown number goes to insert(). A known
  // field that the word drops is still read in its own form (a sub-context
  // into a scratch object of the field's type) and freed. 1 on success (a
  // skipped attribute included), 0 when the value cannot be read or
  // stored.
  virtual int decode(VD_Specification spec, VdStream& s);
  // The value of `spec` as a new element, or for a sub-context the object
  // itself; the caller lets go of it with deallocate() (which deletes a
  // plain element and leaves a context alone). Null when unknown or absent.
  virtual Element* fetch(VD_Specification spec);
  // The same by attribute name.
  virtual Element* fetch(const char* name);
  // Stores `value` under `spec` and consumes it: a plain value is copied
  // and freed, a sub-context is taken over by its field. An attribute the
  // class does not know is logged at D_FULLDEBUG, freed and skipped (1).
  // 1 on success, 0 when the value does not fit the field (freed).
  virtual int insert(VD_Specification spec, Element* value);
  // Stores a copy of a plain `value` in its field; `value` stays the
  // caller's. 1, or 0 for an unknown attribute or a value of the wrong kind.
  virtual int do_insert(VD_Specification spec, Element* value);
  virtual int verify_content() { return 1; }
  // Marks a context made only to read a dropped value and be freed: it
  // must reach no object beyond itself (a list then finds no shared
  // objects, which its deletion would free). A plain context has none.
  virtual void markScratch() {}
  virtual void do_init() {}
  // The compact form some classes have; a plain context routes nothing.
  virtual int routeFastPath(VdStream& s) {
    (void)s;
    return 1;
  }
  virtual Element* fetch_reference(NameRef* ref) {
    (void)ref;
    return nullptr;
  }

  // Reference count, one atomic word (no lock: every context of every
  // queued job carries one); the label is not used. rel_ref deletes the
  // context at 0 and aborts below 0. Any thread.
  int get_ref(const char* label);
  int rel_ref(const char* label);
  // A snapshot.
  int display_ref() const { return ref_count_.load(std::memory_order_relaxed); }

  // Hooks for shared objects; a plain context does nothing.
  virtual void incr_ref() {}
  virtual void decr_ref() {}
  virtual void contextLock() {}
  virtual void contextReadLock() {}
  virtual void contextUnLock() {}

  // Writes attribute `spec`: its number, then the element fetch() gives
  // (deallocated afterwards). A failure is logged with the program name,
  // the attribute's name and number and `caller` (a function signature;
  // this one's when null). 1 on success, 0 on failure (also when fetch
  // gives nothing).
  int route_variable(VdStream& s, VD_Specification spec, const char* caller = nullptr);

  // A new, empty context of `type` made by the factory registered for it
  // (type_registry.h); null when none is. The caller owns it.
  static Context* allocate_context(int type);

  // The class's attribute table; null for a context without declared
  // attributes.
  virtual const vd::FieldTable* fields() const { return nullptr; }

 private:
  std::atomic<int> ref_count_{0};
};

#endif
