/*
 * Supplies the default behaviour of data model values, creates them by type code and moves them
 * over a stream. A decode without a target reads the code, makes the object, charges it to the
 * stream's budget and only then reads its content, one nesting level deeper. Plain types are made
 * here and other codes go to the context factory. On failure an object made during the decode is
 * freed again, while one passed in is left to its owner.
 */
#include "vdapi/model/element.h"

#include <malloc.h>
#include <rpc/xdr.h>

#include "vdapi/base/names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/context.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"

Element::~Element() {}

const char* Element::type_name() const { return type_to_string(sub_type()); }

string& Element::to_string(string& out) {
  out = "";
  return out;
}

int Element::to_int(int&) { return 0; }
int Element::to_int64(long long&) { return 0; }
int Element::to_float(double&) { return 0; }
int Element::to_vector(GenericVector&) { return 0; }
int Element::to_ELEM(ELEM*&) { return 0; }

void Element::deallocate() { delete this; }

int Element::route(VdStream& s) {
  XDR* xdrs = s.xdrs();
  int code = sub_type();
  // XDR_FREE releases memory and touches no wire data, so there is no type code to handle.
  if (xdrs->x_op == XDR_FREE) return routeContent(s);
  if (!xdr_int(xdrs, &code)) return 0;
  if (xdrs->x_op == XDR_ENCODE) return routeContent(s);
  // Only a decode gets this far. The code is already consumed, so after a mismatch the stream
  // stands at content that nobody has read.
  if (code != sub_type()) {
    dprintfx(D_STREAM, "Element::route: got type %d where %d (%s) was expected.\n", code, sub_type(), type_name());
    return 0;
  }
  if (!s.enterElement()) return 0;
  // The result is held back so that leaveElement also runs after a failed read and the nesting
  // level stays balanced.
  int ok = routeContent(s);
  s.leaveElement();
  return ok;
}

Element* Element::arithmetic(Element*, Operator) { return nullptr; }
Element* Element::logical(Element*, Operator) { return nullptr; }
Element* Element::unary_plus() { return nullptr; }
Element* Element::unary_minus() { return nullptr; }
Element* Element::unary_not() { return nullptr; }
Element* Element::eval(Vector<Context*>&) { return nullptr; }

Element* Element::allocate_int(int value) { return new IntegerElement(value); }
Element* Element::allocate_int64(long long value) { return new Int64Element(value); }
Element* Element::allocate_float(double value) { return new FloatElement(value); }
Element* Element::allocate_string(const string& value) { return new StringElement(value); }

Element* Element::allocate_array(int type) {
  switch (type) {
    case kTypeIntVector:
      return new IntVectorElement();
    case kTypeStringVector:
      return new StringVectorElement();
    case kTypeElementVector:
      return new ElementVectorElement();
  }
  return nullptr;
}

int Element::route_decode(VdStream& s, Element*& element) {
  int code = 0;
  // The direction is tested first: on an encoding stream xdr_int would write the 0 in code instead
  // of reading.
  if (!s.decoding() || !xdr_int(s.xdrs(), &code)) return 0;
  return route_decode_as(s, code, element);
}

int Element::route_decode_as(VdStream& s, int code, Element*& element) {
  Element* target = element;
  // Records who owns target on failure: true means it was made below and must be freed here.
  bool created = false;
  if (target != nullptr) {
    if (target->sub_type() != code) {
      dprintfx(D_STREAM, "route_decode: got type %d where %d (%s) was expected.\n", code, target->sub_type(),
               target->type_name());
      return 0;
    }
  } else {
    target = vd::createElement(code);
    if (target == nullptr) {
      dprintfx(D_ALWAYS, "route_decode: element type %d is not known here.\n", code);
      return 0;
    }
    created = true;
    // The cast to void* gives the start of the most derived object, the address malloc_usable_size
    // needs; an Element base could lie further inside. Charging before the content is read stops a
    // long run of nested objects as soon as the budget is spent.
    if (!vd::chargeMadeObject(s, dynamic_cast<void*>(target))) {
      vd::freeElement(target);
      return 0;
    }
  }
  if (!s.enterElement()) {
    dprintfx(D_ALWAYS, "route_decode: elements nested deeper than %d; giving up.\n", vd::MAX_WIRE_DEPTH);
    if (created) vd::freeElement(target);
    return 0;
  }
  int ok = target->routeContent(s);
  s.leaveElement();
  if (!ok) {
    if (created) vd::freeElement(target);
    return 0;
  }
  // Stored only after full success, so a caller that passed null never sees a half-read object.
  element = target;
  return 1;
}

void vd::freeElement(Element* element) {
  if (element == nullptr) return;
  // Only contexts report kTypeContext, and most elements freed are plain
  // values: the type check spares them the cast.
  if (element->type() != kTypeContext) {
    element->deallocate();
    return;
  }
  if (Context* c = dynamic_cast<Context*>(element)) {
    // With references still held, nothing happens here and the last holder frees the context.
    if (c->display_ref() <= 0) delete c;
    return;
  }
  element->deallocate();
}

Element* vd::createElement(int type) {
  switch (type) {
    case kTypeInteger:
      return new IntegerElement();
    case kTypeInt64:
      return new Int64Element();
    case kTypeFloat:
      return new FloatElement();
    case kTypeString:
      return new StringElement();
    case kTypeIntVector:
    case kTypeStringVector:
    case kTypeElementVector:
      return Element::allocate_array(type);
  }
  return Context::allocate_context(type);
}

bool vd::chargeMadeObject(VdStream& s, const void* made) {
  // The allocation of the most derived object: a context's fields are held
  // in it, so this is close to what an empty object costs.
  size_t bytes = made ? malloc_usable_size(const_cast<void*>(made)) : 0;
  // The usable size can exceed the size asked for, as malloc rounds up; a null pointer still
  // counts as one object, of 0 bytes.
  return s.chargeDecode(1, static_cast<long long>(bytes));
}
