/*
 * Implements the operation table through which the XDR routines read and write a caller's
 * std::vector. A handle keeps a small heap state in x_private, the vector pointer and one
 * position; xdrvec_create installs it and the destroy operation frees it. Reads and writes advance
 * that same position, and the integer operations convert to and from network byte order around the
 * byte operations.
 */
#include "vdapi/net/xdrvec.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "vdapi/net/wire_limits.h"

namespace {

struct VecState {
  std::vector<char>* bytes;
  size_t pos;
};

VecState* state(XDR* xdrs) { return static_cast<VecState*>(xdrs->x_private); }

bool_t getBytes(XDR* xdrs, char* addr, u_int len) {
  VecState* s = state(xdrs);
  // pos stays at or below size() as long as the vector is not shrunk from outside, so this
  // subtraction cannot wrap; pos + len is not formed before the test.
  if (len > s->bytes->size() - s->pos) return FALSE;
  if (len > 0) memcpy(addr, s->bytes->data() + s->pos, len);
  s->pos += len;
  return TRUE;
}

bool_t putBytes(XDR* xdrs, const char* addr, u_int len) {
  VecState* s = state(xdrs);
  // Summed as long long, so a len near the top of u_int cannot wrap to a small value that passes.
  if (static_cast<long long>(s->pos) + len > vd::MAX_RECORD) return FALSE;
  size_t end = s->pos + len;
  if (s->pos == s->bytes->size()) {
    // Appending, as an encoder does: no zeroing of the new bytes.
    try {
      s->bytes->insert(s->bytes->end(), addr, addr + len);
    } catch (const std::bad_alloc&) {
      return FALSE;
    }
    s->pos = end;
    return TRUE;
  }
  // After setPos has moved back, a write may overlap the end: size 10, pos 8 and len 4 extend the
  // vector to 12.
  if (end > s->bytes->size()) {
    try {
      s->bytes->resize(end);
    } catch (const std::bad_alloc&) {
      return FALSE;
    }
  }
  if (len > 0) memcpy(s->bytes->data() + s->pos, addr, len);
  s->pos = end;
  return TRUE;
}

// XDR longs are 32 bits on the wire whatever the width of `long`.
bool_t getLong(XDR* xdrs, long* lp) {
  uint32_t net = 0;
  if (!getBytes(xdrs, reinterpret_cast<char*>(&net), 4)) return FALSE;
  *lp = static_cast<long>(static_cast<int32_t>(ntohl(net)));
  return TRUE;
}

bool_t putLong(XDR* xdrs, const long* lp) {
  uint32_t net = htonl(static_cast<uint32_t>(*lp));
  VecState* s = state(xdrs);
  std::vector<char>& b = *s->bytes;
  // Most of an encoding is integers appended where there is room already.
  if (s->pos == b.size() && b.capacity() - b.size() >= 4 && s->pos + 4 <= static_cast<size_t>(vd::MAX_RECORD)) {
    // The capacity was checked, so this resize does not reallocate and needs no bad_alloc handler.
    b.resize(s->pos + 4);
    memcpy(b.data() + s->pos, &net, 4);
    s->pos += 4;
    return TRUE;
  }
  return putBytes(xdrs, reinterpret_cast<const char*>(&net), 4);
}

u_int getPos(XDR* xdrs) { return static_cast<u_int>(state(xdrs)->pos); }

bool_t setPos(XDR* xdrs, u_int pos) {
  VecState* s = state(xdrs);
  if (pos > s->bytes->size()) return FALSE;
  s->pos = pos;
  return TRUE;
}

// No direct buffer access: the XDR routines fall back to get/put.
int32_t* inlineNone(XDR*, u_int) { return nullptr; }

void destroy(XDR* xdrs) {
  delete state(xdrs);
  xdrs->x_private = nullptr;
}

bool_t control(XDR*, int, void*) { return FALSE; }

const XDR::xdr_ops kVecOps = {getLong, putLong, getBytes, putBytes, getPos, setPos, inlineNone, destroy, control};

}  // namespace

void xdrvec_create(XDR* xdrs, std::vector<char>* bytes, enum xdr_op op) {
  memset(xdrs, 0, sizeof *xdrs);
  xdrs->x_op = op;
  xdrs->x_ops = &kVecOps;
  xdrs->x_private = new VecState{bytes, 0};
}

// The handles made above share this one table, so its address identifies them.
bool xdrvec_is(const XDR* xdrs) { return xdrs->x_ops == &kVecOps; }
