// VdStream: the stream the data model routes over. Besides the record
// stream it carries what the encoders and decoders read while an object
// travels: the route word (for whom the bytes are), the peer's protocol
// version, the list update mode and the two list overrides, the peer's
// identity once the connection has proved it, and the nesting depth of the
// element being decoded. One thread uses a stream at a time.
#ifndef VDAPI_NET_VD_STREAM_H
#define VDAPI_NET_VD_STREAM_H

#include <sys/types.h>

#include "vdapi/net/net_record_stream.h"

class GenericVector;

namespace vd {

// The protocol version every program of this system speaks.
constexpr int kProtocolVersion = 121;
// A peer never heard from: every version gate takes its modern branch.
constexpr int kVersionUnknown = -1;
// True when a peer of `version` passes a gate that needs `minimum`.
constexpr bool versionAtLeast(int version, int minimum) {
  return version == kVersionUnknown || version >= minimum;
}

// The stream kind of an SSL connection.
constexpr int kStreamKindSsl = 4;

// Who the peer proved to be; defined by the identity code, which fills it.
struct PeerIdentity;

}  // namespace vd

class VdStream : public NetRecordStream {
 public:
  // Over a handle the caller made (memory, xdrvec); see NetRecordStream.
  explicit VdStream(XDR* xdrs) : NetRecordStream(xdrs) {}
  // A record stream on `fd`; see NetRecordStream.
  explicit VdStream(FileDesc* fd, u_int sendsize = kBufferSize, u_int recvsize = kBufferSize)
      : NetRecordStream(fd, sendsize, recvsize) {}
  // Gives back the decoding allowance the record being read holds.
  ~VdStream() override;

  using NetStream::route;

  // Sends `element` in the element wire form (its type code, then its
  // content), or decodes the next element into it (Element::route_decode
  // into the given object). The pointer itself is never replaced: a null
  // element fails in both directions. Under XDR_FREE nothing is done (the
  // owner frees elements). 1 on success, 0 on failure.
  virtual int route(Element* const& element);

  // The array's own wire form (GenericVector::route). 1 / 0.
  int route(GenericVector& vector);

  // The route word; 0 until set. An inbound transaction's stream holds the
  // word the sender put in the transaction header.
  int routeWord() const { return route_word_; }
  void setRouteWord(int word) { route_word_ = word; }

  // The peer's protocol version as this stream knows it (pipes to the
  // proxy set 121); vd::kVersionUnknown until set.
  int peerVersion() const { return peer_version_; }
  void setPeerVersion(int version) { peer_version_ = version; }

  // What a receiving ContextList does with the objects it gets: 0 replace
  // the list, 1 update by key, any other value add. Read from and written
  // to by the lists while they travel.
  int listUpdateMode() const { return list_update_mode_; }
  void setListUpdateMode(int mode) { list_update_mode_ = mode; }
  // What a sending ContextList puts in its 5004 (shared lookup) and 5003
  // (ownership) attributes: 2 its own flag, else 1 when non-zero, 0 when 0.
  int sharedLookupOverride() const { return shared_override_; }
  void setSharedLookupOverride(int value) { shared_override_ = value; }
  int ownershipOverride() const { return ownership_override_; }
  void setOwnershipOverride(int value) { ownership_override_ = value; }

  // The proved identity of the peer, null until the connection code sets
  // it. Not owned.
  const vd::PeerIdentity* peerIdentity() const { return peer_; }
  void setPeerIdentity(const vd::PeerIdentity* peer) { peer_ = peer; }

  // The stream kind (vd::kStreamKindSsl for SSL); 0 for a plain stream.
  int kind() const { return kind_; }
  void setKind(int kind) { kind_ = kind; }

  // Nesting of the elements being decoded: enterElement() is false (and
  // counts nothing) once vd::MAX_WIRE_DEPTH elements are open; every true
  // enterElement() is paired with one leaveElement().
  bool enterElement();
  void leaveElement() { --depth_; }

  // Security: the decoding budget of the record being read. A decoder
  // charges each object before it makes it: `objects` new objects taking
  // `bytes` of memory. An announced count thus allocates nothing ahead of
  // the bytes that back it. False, and a D_ALWAYS line once per record,
  // when the record's objects pass recordBytes() / kDecodeBytesPerObject
  // plus kDecodeObjectAllowance, or its memory kDecodeMemoryPerByte times
  // recordBytes() plus kDecodeMemoryAllowance (wire_limits.h): the decode
  // must then fail. Every later charge of the record fails as well. The
  // memory beyond what the bytes earn is taken from the allowance shared
  // by ordinary peers (decode_allowance.h) when the peer is an
  // authenticated one that is no cluster daemon and the stream was not
  // raised by allowDaemonAnswer: a charge that finds that share used up
  // fails the same way.
  bool chargeDecode(long long objects, long long bytes);
  // True once a charge of the record being read failed.
  bool decodeBudgetExceeded() const { return budget_exceeded_; }
  // Records of this stream whose budget was exceeded, never reset: the
  // framework compares it around a transaction.
  int decodeBudgetFailures() const { return budget_failures_; }
  // A new record starts a new budget.
  bool_t skiprecord() override;
  void resetDecodeBudget();

  // Security: lets this stream's records grow to vd::MAX_DAEMON_ANSWER, as
  // a whole queue's answer can, when the peer's hello proved it a daemon
  // (peerIdentity() a cluster daemon, or another cluster's queue daemon:
  // the relaying queue daemon's receiver of RemoteReturnCmd is the one
  // reader that meets those); the decoding budget still holds.
  // True when raised; false, the limit left at vd::MAX_RECORD, otherwise.
  bool allowDaemonAnswer();

 private:
  int route_word_ = 0;
  int peer_version_ = vd::kVersionUnknown;
  int list_update_mode_ = 0;
  int shared_override_ = 2;
  int ownership_override_ = 2;
  const vd::PeerIdentity* peer_ = nullptr;
  int kind_ = 0;
  int depth_ = 0;
  // Takes shared allowance up to `unearned` for this record, when its
  // peer's records count against it; false when the share is used up.
  bool holdAllowance(long long unearned);

  long long objects_made_ = 0;
  long long bytes_made_ = 0;
  long long allowance_held_ = 0;  // of the shared allowance, for allowance_uid_
  uid_t allowance_uid_ = 0;
  bool daemon_answer_ = false;  // raised by allowDaemonAnswer
  bool budget_exceeded_ = false;
  int budget_failures_ = 0;
};

#endif
