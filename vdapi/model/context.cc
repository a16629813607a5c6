#include "vdapi/model/context.h"

#include <rpc/xdr.h>

#include <cstdlib>

#include "vdapi/log/dprintf.h"
#include "vdapi/model/field.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/type_registry.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"

namespace {

const char* const kRouteVariable = "int Context::route_variable(VdStream&, VD_Specification)";

void logRouteFailure(VD_Specification spec, const char* caller) {
  dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
           specification_name(spec), static_cast<long>(spec), caller);
}

// Writes one selected attribute: number, then value.
int writeAttribute(VdStream& s, VD_Specification spec, Element* value) {
  int number = spec;
  return xdr_int(s.xdrs(), &number) && s.route(value);
}

// Writes one field that travels (`travels` as fieldTravels answers) of
// `self`: a plain value the running scope shows otherwise is written as it
// shows it. 1, or 0 when the write failed.
int encodeField(Context& self, const vd::Field& f, int travels, VdStream& s, vd::RouteScope* scope) {
  Element* value = f.get(self);
  if (value == nullptr) {
    // A field the object does not hold goes only when the scope shows a
    // value for it (the central manager's schedule result of a step).
    Element* shown = scope != nullptr ? scope->shownValue(self, f.spec) : nullptr;
    if (shown == nullptr) return 1;
    int ok = writeAttribute(s, f.spec, shown);
    if (!ok) logRouteFailure(f.spec, "virtual int Context::encode(VdStream&)");
    shown->deallocate();
    return ok;
  }
  // 2 comes only within a scope (fieldTravelsNow).
  if (travels == 2 && scope != nullptr && !scope->enableRoute(value)) {
    value->deallocate();
    return 1;
  }
  if (scope != nullptr) {
    if (Element* shown = scope->shownValue(self, f.spec)) {
      value->deallocate();
      value = shown;
    }
  }
  int ok = writeAttribute(s, f.spec, value);
  if (!ok) logRouteFailure(f.spec, "virtual int Context::encode(VdStream&)");
  value->deallocate();
  return ok;
}

// The fields of `table`, its bases' first, that the stream selects. Only
// the values of the fields that travel are fetched: a listing's answer
// sends a few dozen of a step's hundreds.
int encodeTable(Context& self, const vd::FieldTable* table, VdStream& s) {
  if (table == nullptr) return 1;
  if (!encodeTable(self, table->base, s)) return 0;
  for (int i = 0; i < table->count; i++) {
    const vd::Field& f = table->fields[i];
    int travels = vd::fieldTravels(f, s, nullptr, vd::RequestedFields(nullptr));
    if (travels != 0 && !encodeField(self, f, travels, s, nullptr)) return 0;
  }
  return 1;
}

// The same within a transaction's scope, over the fields its plan for
// this class and word lets pass.
int encodeInScope(Context& self, VdStream& s, vd::RouteScope* scope) {
  const int word = s.routeWord();
  const vd::RouteScope::Plan plan = scope->passingFields(self.fields(), word);
  for (const vd::RouteScope::Passing& p : *plan) {
    int travels = p.ask ? vd::fieldTravelsNow(*p.field, word, s, scope) : 1;
    if (travels != 0 && !encodeField(self, *p.field, travels, s, scope)) return 0;
  }
  return 1;
}

// Reads one element whose value is not kept and frees it. When the type
// code sent is the scratch object's, the value is read into it (a list or
// a class without a factory is read so); any other code, as from a peer
// that sends a derived class, goes through the code's factory. `scratch`
// may be null; it is freed in every case. 1, or 0 when the element cannot
// be read.
int discardElement(VdStream& s, Context* scratch) {
  int code = 0;
  if (!xdr_int(s.xdrs(), &code)) {
    vd::freeElement(scratch);
    return 0;
  }
  if (scratch != nullptr && !vd::chargeMadeObject(s, dynamic_cast<void*>(scratch))) {
    vd::freeElement(scratch);
    return 0;
  }
  Element* target = scratch;
  if (scratch == nullptr || scratch->sub_type() != code) {
    vd::freeElement(scratch);
    target = vd::createElement(code);
    if (target == nullptr) {
      dprintfx(D_ALWAYS, "route_decode: element type %d is not known here.\n", code);
      return 0;
    }
    if (!vd::chargeMadeObject(s, dynamic_cast<void*>(target))) {
      vd::freeElement(target);
      return 0;
    }
  }
  if (Context* c = dynamic_cast<Context*>(target)) c->markScratch();
  int ok = s.enterElement();
  if (ok) {
    ok = target->routeContent(s);
    s.leaveElement();
  } else {
    dprintfx(D_ALWAYS, "route_decode: elements nested deeper than %d; giving up.\n", vd::MAX_WIRE_DEPTH);
  }
  vd::freeElement(target);
  return ok;
}

// A received value of a plain field (a number or a text) is read into an
// element on the stack, which the field copies: nothing is made on the
// heap for it. It is charged to the stream's decoding budget as a made
// element is. Values of other kinds go through route_decode_as.
bool setPlain(Context& self, const vd::Field& f, Element& value) {
  if (f.set(self, &value)) return true;
  dprintfx(D_ALWAYS, "%s: %s (%d) of %s: a %s value does not fit.\n", dprintf_command(), f.name, f.spec,
           self.type_name(), value.type_name());
  return false;
}

template <class E>
int decodeOnStack(Context& self, const vd::Field& f, VdStream& s, int code) {
  E value;
  Element* into = &value;
  if (!s.chargeDecode(1, static_cast<long long>(sizeof(E))) || !Element::route_decode_as(s, code, into)) return 0;
  return setPlain(self, f, value) ? 1 : 0;
}

int decodePlain(Context& self, const vd::Field& f, VdStream& s) {
  int code = 0;
  if (!xdr_int(s.xdrs(), &code)) return 0;
  switch (code) {
    case kTypeInteger:
      return decodeOnStack<IntegerElement>(self, f, s, code);
    case kTypeInt64:
      return decodeOnStack<Int64Element>(self, f, s, code);
    case kTypeFloat:
      return decodeOnStack<FloatElement>(self, f, s, code);
    case kTypeString:
      return decodeOnStack<StringElement>(self, f, s, code);
    default:
      break;
  }
  Element* value = nullptr;
  if (!Element::route_decode_as(s, code, value)) return 0;
  int ok = setPlain(self, f, *value) ? 1 : 0;
  vd::freeElement(value);
  return ok;
}

}  // namespace

Context::~Context() {}

int Context::routeContent(VdStream& s) {
  XDR* xdrs = s.xdrs();
  switch (xdrs->x_op) {
    case XDR_ENCODE: {
      if (!encode(s)) return 0;
      int end = vd::kEndTag;
      return xdr_int(xdrs, &end);
    }
    case XDR_DECODE:
      for (;;) {
        int spec = 0;
        if (!xdr_int(xdrs, &spec)) return 0;
        if (spec == vd::kEndTag) break;
        if (!decode(spec, s)) return 0;
      }
      return verify_content() ? 1 : 0;
    case XDR_FREE:
      return 1;
  }
  return 0;
}

int Context::encode(VdStream& s) {
  vd::RouteScope* scope = vd::RouteScope::current();
  if (scope == nullptr) return encodeTable(*this, fields(), s);
  return encodeInScope(*this, s, scope);
}

int Context::decode(VD_Specification spec, VdStream& s) {
  const vd::Field* f = vd::findField(fields(), spec);
  if (f == nullptr) {
    Element* value = nullptr;
    if (!Element::route_decode(s, value)) return 0;
    return insert(spec, value);
  }
  if (!vd::decodeAccepts(*f, s)) {
    // Security: a field that does not travel to this destination is not
    // taken from a peer, whatever it sends. It is still read, in the form
    // of the field's own type, so that the attributes after it are found.
    Context* scratch = (f->marks & vd::kSubContext) && f->scratch ? f->scratch() : nullptr;
    if (!discardElement(s, scratch)) return 0;
    dprintfx(D_FULLDEBUG, "%s: %s (%d) of %s is not taken under route word 0x%08x; dropped.\n", dprintf_command(),
             f->name, spec, type_name(), static_cast<unsigned>(s.routeWord()));
    return 1;
  }
  if ((f->marks & vd::kSubContext) == 0) return decodePlain(*this, *f, s);
  Context* held = f->into ? f->into(*this) : nullptr;
  Element* value = held;
  if (!Element::route_decode(s, value)) return 0;
  if (held != nullptr) return 1;
  if (!f->set(*this, value)) {
    dprintfx(D_ALWAYS, "%s: %s (%d) of %s: a %s value does not fit.\n", dprintf_command(), f->name, spec,
             type_name(), value->type_name());
    vd::freeElement(value);
    return 0;
  }
  if ((f->marks & vd::kSubContext) == 0) vd::freeElement(value);
  return 1;
}

Element* Context::fetch(VD_Specification spec) {
  const vd::Field* f = vd::findField(fields(), spec);
  return f ? f->get(*this) : nullptr;
}

Element* Context::fetch(const char* name) {
  const vd::Field* f = vd::findField(fields(), name);
  return f ? f->get(*this) : nullptr;
}

int Context::insert(VD_Specification spec, Element* value) {
  const vd::Field* f = vd::findField(fields(), spec);
  if (f == nullptr) {
    dprintfx(D_FULLDEBUG, "%s: %s (%d) is not an attribute of %s; skipped.\n", dprintf_command(),
             specification_name(spec), spec, type_name());
    vd::freeElement(value);
    return 1;
  }
  if (f->marks & vd::kSubContext) {
    if (value != nullptr && f->set(*this, value)) return 1;
    vd::freeElement(value);
    return 0;
  }
  int ok = do_insert(spec, value);
  vd::freeElement(value);
  return ok;
}

int Context::do_insert(VD_Specification spec, Element* value) {
  const vd::Field* f = vd::findField(fields(), spec);
  if (f == nullptr || (f->marks & vd::kSubContext) || value == nullptr) return 0;
  return f->set(*this, value);
}

int Context::get_ref(const char*) { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int Context::rel_ref(const char*) {
  // Acquire-release, so that whatever any holder wrote is seen by the
  // thread that deletes.
  int left = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) {
    // More releases than references: the object may already be gone, and
    // going on would corrupt memory.
    dprintfx(D_ALWAYS, "%s: reference count of a %s below zero (%d); aborting.\n", dprintf_command(), type_name(),
             left);
    abort();
  }
  if (left == 0) delete this;
  return left;
}

int Context::route_variable(VdStream& s, VD_Specification spec, const char* caller) {
  Element* value = fetch(spec);
  int ok = value != nullptr && writeAttribute(s, spec, value);
  if (value != nullptr) value->deallocate();
  if (!ok) logRouteFailure(spec, caller ? caller : kRouteVariable);
  return ok;
}

Context* Context::allocate_context(int type) { return vd::allocateContext(type); }
