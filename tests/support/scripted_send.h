// The sending side of the scripted peer: one connection from this
// process's machine (the configuration in use) to a daemon, the client
// hello, one transaction and, when a layout is declared, its answer read
// under the word declared for it.
#ifndef TESTS_SUPPORT_SCRIPTED_SEND_H
#define TESTS_SUPPORT_SCRIPTED_SEND_H

#include <memory>
#include <string>
#include <vector>

#include "tests/support/scripted_peer.h"
#include "tests/support/wire_items.h"

namespace vd {
class OutboundConnection;
}

namespace vd_test {

struct SendSpec {
  std::string host;       // with port: a TCP connection
  int port = 0;
  std::string unix_path;  // else a Unix stream socket
  int code = 0;
  int word = 0;
  std::vector<WireItem> items;  // an end of record is added when missing
  std::vector<LayoutItem> expect;  // the answer's layout; empty: read nothing
  int expect_word = 0;           // the answer's word; 0: `word`
  bool no_credential = false;    // the hello carries an empty credential
  int timeout = 10;              // seconds for the connection and the answer
  bool verbose = false;
  // >= 0: read only this many bytes of the answer, raw, and then keep the
  // connection open without reading (a client that stops reading).
  int hold_bytes = -1;
};

// Runs `spec` and reports it. Outcome "ok"; "refused" when the connection
// or the hello failed; "timeout" when the answer did not come in time;
// "closed" when the peer closed or the answer did not read. With
// `hold_bytes` the answer is {"held":N}, and the open connection goes to
// *held (closed when *held is null).
Exchange sendOnce(const SendSpec& spec, std::unique_ptr<vd::OutboundConnection>* held = nullptr);

}  // namespace vd_test

#endif
