// Submission tests' set-up: node1 (127.0.0.11) is this host, node2
// (127.0.0.12) the scripted queue daemon; the private munged and the
// peer authentication hooks. The scripted schedd answers GetJobid and
// runs the queue daemon's side of JobArrived, keeping what it received.
#ifndef VDAPI_TESTS_SUBMIT_SUBMIT_TEST_SUPPORT_H
#define VDAPI_TESTS_SUBMIT_SUBMIT_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/tests/config/config_test_support.h"
#include "vdapi/transfer/net_file.h"

namespace vd_test {

inline const char kScheddAddress[] = "127.0.0.12";  // node2

class SubmitTest : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    VD_REQUIRE_FIXTURE(sharedMunge());
    ASSERT_EQ(config(configFor(adminText(), extraConfig()).c_str(), 0), 0);
    vd::installPeerAuthentication();
  }
  virtual std::string adminText() { return "node1: type = machine\nnode2: type = machine\n"; }
  virtual std::string extraConfig() { return "STREAM_TIMEOUT = 2\nCONNECT_TIMEOUT = 2\n"; }
};

// A queue daemon's side of a submission, scripted.
class ScriptedSchedd {
 public:
  // How it answers.
  std::string host = "node2";
  int number = 7;
  int firstAck = 1;           // after the job
  int finalAck = 1;           // after the files
  std::string copyError;      // non-empty: answer 2 and this text
  bool silentAfterJob = false;  // read the job, answer nothing
  bool closeAfterAck = false;   // accept the job, then close the connection
  bool silentAfterFiles = false;  // take every file, confirm nothing

  // What it received.
  struct Received {
    std::unique_ptr<Job> job;
    std::vector<std::string> executables;  // contents
    std::vector<long long> counts;
    int jcfFlag = -1;
    std::string jcf;
    long long jcfCount = -2;
    uid_t peerUid = static_cast<uid_t>(-1);  // who the connection proved to be
  };

  // Stops the peer first: its threads run the handlers below.
  ~ScriptedSchedd() { peer_.stop(); }
  ScriptedSchedd(const ScriptedSchedd&) = delete;
  ScriptedSchedd& operator=(const ScriptedSchedd&) = delete;

  explicit ScriptedSchedd(ScriptedPeer& peer) : peer_(peer) {
    peer.on(vd::kCmdGetJobid, [this](ScriptedRequest& r) {
      VdStream& s = r.stream;
      s.encode();
      string h(host.c_str());
      int n = number;
      s.route(h);
      xdr_int(s.xdrs(), &n);
      s.endofrecord(1);
    });
    peer.on(vd::kCmdJobArrived, [this](ScriptedRequest& r) { jobArrived(r); });
  }

  Received& received() { return got_; }

 private:
  void jobArrived(ScriptedRequest& r) {
    VdStream& s = r.stream;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return;
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
      vd::freeElement(e);
      return;
    }
    got_.job.reset(job);
    got_.peerUid = r.peer.uid;
    if (silentAfterJob) return;
    if (!r.answerInt(firstAck) || firstAck != 1) return;
    if (closeAfterAck) {
      ::shutdown(s.get_fd(), SHUT_RDWR);
      return;
    }
    for (int i = 0; i < job->executableCount(); ++i) {
      if (!s.skiprecord()) return;
      std::string path = dir_.file("exe." + std::to_string(i));
      std::unique_ptr<FileDesc> f(FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700));
      NetFile net(string(path.c_str()), f.get(), &s);
      long long n = net.receive();
      got_.counts.push_back(n);
      if (n < 0) {
        r.answerInt(0);
        return;
      }
      got_.executables.push_back(TempDir::read(path));
    }
    s.decode();
    if (!s.skiprecord() || !xdr_int(s.xdrs(), &got_.jcfFlag)) return;
    if (got_.jcfFlag) {
      if (!s.skiprecord()) return;
      std::string path = dir_.file("job000007.jcf");
      std::unique_ptr<FileDesc> f(FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700));
      NetFile net(string(path.c_str()), f.get(), &s);
      got_.jcfCount = net.receive();
      got_.jcf = TempDir::read(path);
    }
    // The request's last record is read: the next header starts a new one.
    s.skiprecord();
    if (silentAfterFiles) return;
    if (!copyError.empty()) {
      r.answerInt(2);
      s.encode();
      string text(copyError.c_str());
      s.route(text);
      s.endofrecord(1);
      return;
    }
    r.answerInt(finalAck);
  }

  ScriptedPeer& peer_;
  TempDir dir_;
  Received got_;
};

}  // namespace vd_test

#endif
