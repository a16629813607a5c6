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

// Bytes of one answer record from a peer whose hello proved it a daemon,
// for the readers that ask for it (VdStream::allowDaemonAnswer): a whole
// queue's jobs in one answer outgrow MAX_RECORD near 74,000 jobs.
constexpr long long MAX_DAEMON_ANSWER = 2048LL * 1024 * 1024;

// The decoding budget of one record (VdStream::chargeDecode): the objects
// a decoder makes and the bytes they take stay proportional to the bytes
// the record really brought, whatever counts it announces.
constexpr long long kDecodeBytesPerObject = 8;     // wire bytes per object made
constexpr long long kDecodeMemoryPerByte = 32;     // bytes of memory per wire byte
constexpr long long kDecodeObjectAllowance = 4096;  // objects any record may make
constexpr long long kDecodeMemoryAllowance = 16LL * 1024 * 1024;  // bytes any record may take
// What the records of ordinary peers may hold of that allowance at once,
// beyond what their bytes earn (decode_allowance.h): those of one uid, and
// those of all of them together. A record that would pass either is given
// up as one over its budget is.
constexpr long long kDecodeAllowancePerUser = 2 * kDecodeMemoryAllowance;
constexpr long long kDecodeAllowanceAllUsers = 8 * kDecodeMemoryAllowance;
// The allowance is taken in pieces of this many bytes, so that a record
// takes the shared lock seldom.
constexpr long long kDecodeAllowancePiece = 64 * 1024;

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
