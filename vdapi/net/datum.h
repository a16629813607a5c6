// A byte buffer as the buffer streams fill it: a pointer and a length, both
// 0 when empty. The bytes are malloc'd; whoever holds the datum frees them,
// by free() or by routing it in the XDR_FREE direction (NetStream::route).
#ifndef VDAPI_NET_DATUM_H
#define VDAPI_NET_DATUM_H

struct datum {
  char* dptr;
  int dsize;
};

#endif
