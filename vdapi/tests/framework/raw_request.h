// One raw transaction of the hardening tests, for the test process and
// its client program alike: a header, a body of raw XDR, the int answer.
#ifndef VDAPI_TESTS_FRAMEWORK_RAW_REQUEST_H
#define VDAPI_TESTS_FRAMEWORK_RAW_REQUEST_H

#include <rpc/xdr.h>

#include <vector>

#include "vdapi/net/framing.h"
#include "vdapi/net/vd_stream.h"

namespace vd_hardening {

// Header `code` of `version`, then `body` in the same record. The int
// answered, or -100 when the connection closed.
inline int request(VdStream& s, int code, int version = vd::kProtocolVersion, const std::vector<char>& body = {}) {
  vd::TransactionHeader h;
  h.command = code;
  h.version = version;
  s.encode();
  if (!vd::sendTransactionHeader(s, h)) return -100;
  if (!body.empty() && !xdr_opaque(s.xdrs(), const_cast<char*>(body.data()), static_cast<u_int>(body.size()))) {
    return -100;
  }
  if (!s.endofrecord(1)) return -100;
  s.decode();
  int v = -100;
  if (!xdr_int(s.xdrs(), &v) || !s.skiprecord()) return -100;
  return v;
}

}  // namespace vd_hardening

#endif
