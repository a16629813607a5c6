// The bounds every decoder applies to what a peer announces. A peer's
// lengths and counts never size an allocation by themselves: texts are read
// in pieces and arrays grow as their items arrive, so memory follows the
// bytes really received, and these bounds stop a peer that sends them.
// Every decoder of the library reads its bound here, so a change is one
// line.
#ifndef VDAPI_NET_WIRE_LIMITS_H
#define VDAPI_NET_WIRE_LIMITS_H

#include <sys/types.h>

namespace vd {

// Bytes of one decoded text (string element, NetStream::route of a text).
constexpr int MAX_WIRE_STRING = 16 * 1024 * 1024;

// Items of one decoded array: the element vectors, Vector<T>.
constexpr int MAX_WIRE_COUNT = 1000000;

// Bytes of one record read from a descriptor, and of one memory record.
constexpr long long MAX_RECORD = 256LL * 1024 * 1024;

// Elements nested inside one another (contexts in contexts, vectors of
// vectors). Decoding recurses once per level; without a bound a peer could
// exhaust the stack with a few bytes per level.
constexpr int MAX_WIRE_DEPTH = 64;

// The containers' name for MAX_WIRE_COUNT.
constexpr int kMaxWireCount = MAX_WIRE_COUNT;

// A text is read in pieces of this many bytes (a multiple of four, so that
// only the last piece reads the XDR padding).
constexpr u_int kWireTextPiece = 4096;

}  // namespace vd

#endif
