/*
 * Closes exchanges on a record stream, either with a bare XDR int or with an integer element that
 * ends a list.
 */
#include "vdapi/model/acknowledgement.h"

#include <rpc/xdr.h>

#include "vdapi/log/dprintf.h"
#include "vdapi/model/element.h"
#include "vdapi/net/vd_stream.h"

int vd::sendAck(VdStream& s, int value) {
  s.encode();
  if (!xdr_int(s.xdrs(), &value)) return 0;
  return s.endofrecord(1);
}

// Decodes into a local so that a failed read leaves -1 in `value`. When skipping the record fails,
// the result is 0 although `value` already holds the number received.
int vd::receiveAck(VdStream& s, int& value) {
  s.decode();
  value = -1;
  int got = -1;
  if (!xdr_int(s.xdrs(), &got)) return 0;
  value = got;
  return s.skiprecord();
}

int vd::sendEndingInteger(VdStream& s) {
  Element* ending = Element::allocate_int(kEndingInteger);
  if (!ending->route(s)) {
    dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    ending->deallocate();
    return 0;
  }
  int ok = s.endofrecord(1);
  if (!ok) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
  ending->deallocate();
  return ok;
}

// `element` is assigned on the return of 1 alone; otherwise the caller's pointer stays as it was.
int vd::receiveListElement(VdStream& s, Element*& element) {
  Element* got = nullptr;
  if (!Element::route_decode(s, got)) return -1;
  if (got->type() == kTypeInteger) {
    vd::freeElement(got);
    return 0;
  }
  element = got;
  return 1;
}
