// Client tests' set-up: two loopback machines (node1 127.0.0.11 is the
// command's host, node2 127.0.0.12 the scripted daemon), the private
// munged, and a process object that reads a configuration naming the
// scripted peer as the central manager and the queue daemons.
#ifndef VDAPI_TESTS_CLIENT_CLIENT_TEST_SUPPORT_H
#define VDAPI_TESTS_CLIENT_CLIENT_TEST_SUPPORT_H

#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/api_process.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/tests/config/config_test_support.h"

namespace vd_test {

inline const char kScriptedAddress[] = "127.0.0.12";  // node2

class ClientTest : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    VD_REQUIRE_FIXTURE(sharedMunge());
    unsetenv("VD_CLUSTER_LIST");
    // A first reading gives the peer its host name (the hosts file).
    ASSERT_EQ(config(configFor(admin(), "").c_str(), 0), 0);
    vd::installPeerAuthentication();
    peer_ = std::make_unique<ScriptedPeer>(kScriptedAddress);
  }
  void TearDown() override {
    if (peer_) peer_->stop();
    delete ApiProcess::theApiProcess;
    unsetenv("VD_CLUSTER_LIST");
    unsetenv("VANDL_CONFIG");
    ConfigDir::TearDown();
  }

  // The administration file.
  virtual std::string admin() { return "node1: type = machine\nnode2: type = machine\n"; }

  // Starts the peer, then makes the process object over a configuration
  // whose central manager and queue daemons are the peer (`port` 0: the
  // peer's port; `scheddPort` 0: the same).
  void startClient(int port = 0, int scheddPort = 0) {
    ASSERT_EQ(peer_->start(), "");
    int p = port != 0 ? port : peer_->port();
    int schedd = scheddPort != 0 ? scheddPort : p;
    std::string extra = "CENTRAL_MANAGER_LIST = node2\nSTREAM_TIMEOUT = " + std::to_string(stream_timeout_) +
                        "\nCONNECT_TIMEOUT = 2\n"
                        "REMOTE_CMD_TIMEOUT = 5\nNEGOTIATOR_STREAM_PORT = " +
                        std::to_string(p) + "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd) +
                        "\nSTARTD_STREAM_PORT = " + std::to_string(p) + "\n";
    setenv("VANDL_CONFIG", configFor(admin(), extra).c_str(), 1);
    ASSERT_NE(ApiProcess::create(1), nullptr);
  }

  // Reads the request's one element (the caller frees it) and skips the
  // rest of its record.
  static Element* readRequest(ScriptedRequest& r) {
    Element* e = nullptr;
    if (!Element::route_decode(r.stream, e)) e = nullptr;
    r.stream.skiprecord();
    return e;
  }

  // Sends `objects` (freed here) under `word`, closed by the ending integer.
  static void answerObjects(ScriptedRequest& r, int word, std::initializer_list<Element*> objects) {
    r.stream.encode();
    r.stream.setRouteWord(word);
    for (Element* e : objects) {
      r.stream.route(e);
      vd::freeElement(e);
    }
    vd::sendEndingInteger(r.stream);
  }

  std::unique_ptr<ScriptedPeer> peer_;
  // Short, so that tests of silence end soon; a test that moves hundreds
  // of MiB raises it before startClient, since one stalled write of a
  // loaded machine would end its exchange.
  int stream_timeout_ = 2;
};

}  // namespace vd_test

#endif
