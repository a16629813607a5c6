#include "vdapi/net/vd_stream.h"

#include "common/generic_vector.h"
#include "vdapi/model/element.h"
#include "vdapi/net/wire_limits.h"

int VdStream::route(Element* const& element) {
  if (element == nullptr) return 0;
  switch (xdrs()->x_op) {
    case XDR_ENCODE:
      return element->route(*this);
    case XDR_DECODE: {
      Element* into = element;
      return Element::route_decode(*this, into);
    }
    case XDR_FREE:
      return 1;
  }
  return 0;
}

int VdStream::route(GenericVector& vector) { return vector.route(*this); }

bool VdStream::enterElement() {
  if (depth_ >= vd::MAX_WIRE_DEPTH) return false;
  ++depth_;
  return true;
}
