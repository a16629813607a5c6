// The kind of socket a transaction or a queue speaks over.
#ifndef VDAPI_NET_SOCKET_TYPE_H
#define VDAPI_NET_SOCKET_TYPE_H

enum SocketType { SOCK_TYPE_NONE = 0, SOCK_TYPE_STREAM = 1, SOCK_TYPE_DGRAM = 2 };

#endif
