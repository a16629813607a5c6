// One accepted stream connection on its way through the framework: while
// it waits for a hello slot (its address not yet decided, its hello not
// yet whole), while its hello is read, while it waits for a working slot
// (parked), and while its transactions are served. Private to the
// framework's connection files.
#ifndef VDAPI_FRAMEWORK_CONNECTION_ARG_H
#define VDAPI_FRAMEWORK_CONNECTION_ARG_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/connection_stream.h"
#include "vdapi/framework/net_process.h"
#include "vdapi/net/file_desc.h"

struct NetProcess::ConnectionArg {
  int fd;
  bool unix_socket;
  int port;
  string where;
  std::string address;  // what the hello limits count by: the numeric address, or "uid N"
  std::chrono::steady_clock::time_point deadline;  // the whole hello by then
  bool decided = false;  // the address is admitted (a Unix peer always is)
  bool whole = false;    // the whole hello has arrived
  bool watched = false;  // in the watcher's epoll set
  bool tls = false;      // the SSL listener's: a TLS handshake in place of the hello
  // Once the hello is read: the connection's stream, the proved peer's
  // machine and uid, and whether that uid is a daemon's.
  std::unique_ptr<FileDesc> file;
  std::unique_ptr<vd::ConnectionStream> stream;
  std::unique_ptr<vd::TlsConnectionStream> tls_stream;  // in place of `stream`
  Machine* machine = nullptr;
  uid_t uid = 0;
  bool daemon = false;
};

#endif
