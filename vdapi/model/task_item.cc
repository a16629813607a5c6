/*
 * Decodes one field of a keyed object, and reads past a sub-object that the current route does not
 * accept.
 */
#include "vdapi/model/task_item.h"

#include "vdapi/log/dprintf.h"
#include "vdapi/net/vd_stream.h"

int vd::KeyedContext::decode(VD_Specification spec, VdStream& s) {
  const Field* f = findField(fields(), spec);
  if (f != nullptr && (f->marks & kSubContext) && !decodeAccepts(*f, s)) {
    // The bytes of the refused object are already in the stream, so they are decoded into a
    // throwaway object to leave the stream at the next field. Without a scratch object the base
    // class handles the field.
    Context* scratch = scratchFor(spec);
    if (scratch != nullptr) {
      Element* into = scratch;
      int ok = Element::route_decode(s, into);
      delete scratch;
      dprintfx(D_FULLDEBUG, "%s: %s (%d) of %s is not taken under route word 0x%08x; dropped.\n",
               dprintf_command(), f->name, spec, type_name(), static_cast<unsigned>(s.routeWord()));
      return ok;
    }
  }
  return Context::decode(spec, s);
}
