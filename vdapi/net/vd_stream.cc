/*
 * Moves elements and arrays between the stream and the data model, and meters what decoding one
 * record may cost. Decoders call chargeDecode, which adds to running totals, compares them with
 * the bytes the record brought and, through holdAllowance, draws on the share common to ordinary
 * peers. skiprecord and the destructor hand that share back. Without a peer identity no share is
 * drawn and allowDaemonAnswer refuses.
 */
#include "vdapi/net/vd_stream.h"

#include "common/generic_vector.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/element.h"
#include "vdapi/net/decode_allowance.h"
#include "vdapi/net/wire_limits.h"

int VdStream::route(Element* const& element) {
  if (element == nullptr) return 0;
  switch (xdrs()->x_op) {
    case XDR_ENCODE:
      return element->route(*this);
    case XDR_DECODE: {
      // A local copy goes in, so the caller's pointer stays put whatever the callee does to its
      // argument.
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

VdStream::~VdStream() { vd::giveDecodeAllowance(allowance_uid_, allowance_held_); }

bool VdStream::holdAllowance(long long unearned) {
  if (unearned <= allowance_held_) return true;
  if (daemon_answer_ || !peer_ || !peer_->authenticated() || peer_->isClusterDaemon()) return true;
  // The uid is fixed at the first take, so the give-back credits the same user.
  if (allowance_held_ == 0) allowance_uid_ = peer_->uid;
  long long piece = vd::kDecodeAllowancePiece;
  // Rounds the shortfall up to whole pieces: 70,000 unearned bytes with nothing held take two,
  // 131,072.
  long long more = (unearned - allowance_held_ + piece - 1) / piece * piece;
  if (!vd::takeDecodeAllowance(allowance_uid_, more)) return false;
  allowance_held_ += more;
  return true;
}

bool VdStream::chargeDecode(long long objects, long long bytes) {
  if (budget_exceeded_) return false;
  objects_made_ += objects;
  bytes_made_ += bytes;
  long long wire = recordBytes();
  long long earned = wire * vd::kDecodeMemoryPerByte;
  // For 800 wire bytes the limits are 100 + 4096 objects and 25,600 bytes plus the fixed memory
  // allowance.
  if (objects_made_ <= wire / vd::kDecodeBytesPerObject + vd::kDecodeObjectAllowance &&
      bytes_made_ <= earned + vd::kDecodeMemoryAllowance) {
    if (holdAllowance(bytes_made_ - earned)) return true;
    budget_exceeded_ = true;
    budget_failures_++;
    // peer_ is not null here: holdAllowance fails only after checking it.
    dprintfx(D_ALWAYS,
             "VdStream: a record on fd %d of uid %d needs %lld bytes of memory beyond what its %lld bytes earn, "
             "and the decoding allowance of that user or of all users is in use; giving it up.\n",
             get_fd(), static_cast<int>(peer_->uid), bytes_made_ - earned, wire);
    return false;
  }
  budget_exceeded_ = true;
  budget_failures_++;
  dprintfx(D_ALWAYS,
           "VdStream: a record on fd %d asks for %lld objects and %lld bytes of memory for the %lld bytes it "
           "brought; giving it up.\n",
           get_fd(), objects_made_, bytes_made_, wire);
  return false;
}

void VdStream::resetDecodeBudget() {
  objects_made_ = 0;
  bytes_made_ = 0;
  budget_exceeded_ = false;
  // Must precede zeroing allowance_held_, which says how much to return.
  vd::giveDecodeAllowance(allowance_uid_, allowance_held_);
  allowance_held_ = 0;
}

bool_t VdStream::skiprecord() {
  resetDecodeBudget();
  return NetRecordStream::skiprecord();
}

bool VdStream::allowDaemonAnswer() {
  if (!peer_ || (!peer_->isClusterDaemon() && !peer_->isRemoteClusterDaemon())) return false;
  record_limit_ = vd::MAX_DAEMON_ANSWER;
  daemon_answer_ = true;
  return true;
}
