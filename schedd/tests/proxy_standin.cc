// Stands in for vduserproxy where a test needs answers the real proxy
// never gives. It reads the credential record and then answers as the
// environment says:
//   VD_STANDIN_ANSWER=early   ends (status 3) before any start flag;
//   VD_STANDIN_READY=n        start flag n (default 1); after 0 a reason;
//   VD_STANDIN_ACK=n          after the list record, acknowledgement n
//                             (default 1); after 0 "stand-in's reason".
//   VD_STANDIN_REPARSE=n      a re-parse: after the start flag, ready for
//                             the job command file (1), reads its body,
//                             then answers job flag n and ends; after 2
//                             "stand-in's parse error" on standard error.
#include <rpc/xdr.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vdapi/model/element.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/file_body.h"

namespace {

int number(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

bool answer(VdStream& out, int value, const char* reason) {
  out.encode();
  if (!xdr_int(out.xdrs(), &value)) return false;
  if (value == 0) {
    string text(reason);
    if (!out.route(text)) return false;
  }
  return out.endofrecord(1);
}

}  // namespace

int main() {
  FileDesc inFd(0), outFd(1);
  VdStream in(&inFd), out(&outFd);
  in.decode();
  Element* cred = nullptr;
  if (!Element::route_decode(in, cred)) return 2;
  vd::freeElement(cred);
  const char* mode = getenv("VD_STANDIN_ANSWER");
  if (mode && strcmp(mode, "early") == 0) _exit(3);
  int ready = number("VD_STANDIN_READY", 1);
  if (!answer(out, ready, "the stand-in will not act for this user\n") || ready != 1) return 1;
  if (const char* reparse = getenv("VD_STANDIN_REPARSE")) {
    int flag = atoi(reparse);
    out.encode();
    int ready = 1;
    if (!xdr_int(out.xdrs(), &ready) || !out.endofrecord(1)) return 6;
    in.decode();
    if (!in.moveToNextRecord() || !vd::dropBody(in)) return 7;
    out.encode();
    if (!xdr_int(out.xdrs(), &flag) || !out.endofrecord(1)) return 8;
    if (flag == 2) fputs("stand-in's parse error\n", stderr);
    return 0;
  }
  int count = 0;
  if (!in.moveToNextRecord() || !xdr_int(in.xdrs(), &count)) return 4;
  return answer(out, number("VD_STANDIN_ACK", 1), "stand-in's reason\n") ? 0 : 5;
}
