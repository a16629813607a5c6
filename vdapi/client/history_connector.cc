#include "vdapi/client/history_connector.h"

#include <unistd.h>

#include <memory>

#include "vdapi/client/daemon_connection.h"
#include "vdapi/history/acct_mrg_command.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/vd_stream.h"

namespace vd {
namespace {

// Holds the descriptor; a base before VdStream, so the stream's handle
// goes before its descriptor closes.
struct DescriptorHolder {
  explicit DescriptorHolder(int fd) : held_(new FileDesc(fd)) {}
  std::unique_ptr<FileDesc> held_;
};

class OwningStream : private DescriptorHolder, public VdStream {
 public:
  explicit OwningStream(int fd) : DescriptorHolder(fd), VdStream(held_.get()) {}
};

}  // namespace

VdStream* openHistoryStream(int daemon, const string& host, int command) {
  string why;
  std::unique_ptr<DaemonConnection> c =
      DaemonConnection::open(host.c_str(), apiDaemonPort(daemon), connectTimeout(), &why);
  if (!c) {
    dprintfx(D_ALWAYS | D_NOHEADER, "Cannot reach the daemon on %s: %s.\n", host.c_str(), why.c_str());
    return nullptr;
  }
  // The hello is complete and nothing more was read: a stream of its own
  // on a duplicate of the socket starts at a record boundary.
  int fd = dup(c->fd());
  if (fd < 0) return nullptr;
  c.reset();
  auto* s = new OwningStream(fd);
  s->setTimeout(clientStreamTimeout());
  TransactionHeader header;
  header.command = command;
  header.version = kProtocolVersion;
  header.route_word = routeWord(kWriterLibraryClient, daemon == kApiSchedd ? kDestQueueDaemon : kDestCentralManager,
                                command);
  s->encode();
  s->setRouteWord(header.route_word);
  if (!sendTransactionHeader(*s, header)) {
    delete s;
    return nullptr;
  }
  return s;
}

void installHistoryConnector() {
  if (!AcctMrgCommand::connector) AcctMrgCommand::connector = openHistoryStream;
}

}  // namespace vd
