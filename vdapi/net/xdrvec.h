// xdrvec: a growable memory XDR handle of our own, for the streams whose
// bytes stay in memory (buffer streams over a datum, datagrams, job queue
// records). libtirpc's xdrmem needs its buffer's size in advance; an xdrvec
// grows its vector as it writes, so a record of any size up to MAX_RECORD
// can be encoded without a guess.
#ifndef VDAPI_NET_XDRVEC_H
#define VDAPI_NET_XDRVEC_H

#include <rpc/xdr.h>

#include <vector>

// Makes `xdrs` an XDR handle over `bytes` at position 0, in direction `op`.
// Encoding writes at the position, growing `bytes` as needed; a write that
// would take the record past vd::MAX_RECORD bytes, or that finds no memory,
// fails (the stream routes return 0). Decoding reads from the position to
// the end of `bytes`; a read past the end fails. The position may be moved
// (xdr_setpos) anywhere up to the end of the bytes written or given.
// REQUIRES: `bytes` outlives the handle; the handle never frees it.
// xdr_destroy(xdrs) frees what this call allocated. One thread at a time.
void xdrvec_create(XDR* xdrs, std::vector<char>* bytes, enum xdr_op op);

// True when `xdrs` was made by xdrvec_create.
bool xdrvec_is(const XDR* xdrs);

#endif
