// The test daemon of the hardening tests and the clients that attack it:
// a VdNetProcess with a Unix socket and a TCP port serving a few codes,
// run in the test's process; proved clients over TCP (as a host of the
// test's hosts file) and the Unix socket; raw requests and their answers.
#ifndef VDAPI_TESTS_FRAMEWORK_HARDENED_DAEMON_H
#define VDAPI_TESTS_FRAMEWORK_HARDENED_DAEMON_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/command_driver.h"
#include "tests/support/fixture_required.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/task_types.h"
#include "vdapi/model/types.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/sync/timer.h"
#include "vdapi/tests/auth/auth_test_support.h"
#include "vdapi/tests/framework/raw_request.h"
#include "vdapi/tests/log/log_test_support.h"

namespace vd_hardening {

// This test's cluster: node1 (the daemon) and node2 are machines; node3
// has a name but is no machine of the cluster; the attacker's address is
// in no hosts line at all.
const char kNode1[] = "127.31.0.11";
const char kNode2[] = "127.31.0.12";
const char kAttacker[] = "127.31.0.13";
const char kNode3[] = "127.31.0.14";
const char kHosts[] =
    "127.31.0.11 node1\n"
    "127.31.0.12 node2\n"
    "127.31.0.14 node3\n";
constexpr int kStreamTimeout = 3;

constexpr int kEcho = 90;        // answers 1
constexpr int kCmOnly = 92;      // the central manager's only
constexpr int kUnserved = 91;    // no driver
constexpr int kDecode = 95;      // decodes one element, answers 1 / 0
constexpr int kQueryOwner = 96;  // decodes a query record, answers its uid, -2 when refused

class Echo : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override { answer(1); }
  void answer(int v) {
    stream_->encode();
    if (!xdr_int(stream_->xdrs(), &v) || !stream_->endofrecord(1)) status_ = 0;
  }
};

class CmOnly : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override {}
};

inline std::atomic<int> g_decoded_user_uid{0};
inline std::string g_decoded_user_name;  // written before the answer is sent

class DecodeOne : public Echo {
 public:
  using Echo::Echo;
  void do_command() override {
    Element* e = nullptr;
    int ok = Element::route_decode(*stream_, e);
    vd::freeElement(e);
    if (!ok) {
      status_ = 0;
      return;
    }
    stream_->skiprecord();
    answer(1);
  }
};

class QueryOwner : public Echo {
 public:
  using Echo::Echo;
  void do_command() override {
    QueryParms q;
    Element* into = &q;
    if (!Element::route_decode(*stream_, into)) {
      stream_->skiprecord();
      answer(-2);
      return;
    }
    stream_->skiprecord();
    g_decoded_user_name = q.userName().c_str();
    answer(q.uid());
  }
};

class HardenedDaemon : public VdNetProcess {
 public:
  explicit HardenedDaemon(std::string unix_path) : unix_path_(std::move(unix_path)) {}
  ~HardenedDaemon() override {
    delete unix_;
    delete inet_;
  }
  void initCommandTable() override {
    VdNetProcess::initCommandTable();
    table_.set(kEcho, "Echo", CommandDriver<Echo>::run);
    table_.set(kCmOnly, "CmOnly", CommandDriver<CmOnly>::run);
    table_.set(kDecode, "DecodeOne", CommandDriver<DecodeOne>::run);
    table_.set(kQueryOwner, "QueryOwner", CommandDriver<QueryOwner>::run);
  }
  void startThreads() override {
    unix_ = new UnixListenInfo(unix_path_.c_str(), 0666);
    started_ = enableUnixConnection(*unix_);
    inet_ = new InetListenInfo(-1);
    if (started_ == 0) started_ = startStreamConnectionThread(*inet_);
    ready_ = true;
  }
  const char* myName() override { return "hardened"; }
  bool admitsHostsOutsideTheCluster() override { return admit_outside_; }
  // Whether named hosts outside the cluster reach a hello (a daemon whose
  // table serves some codes to them); set before main.
  bool admit_outside_ = false;
  std::atomic<bool> ready_{false};
  int started_ = -1;
  std::string unix_path_;
  UnixListenInfo* unix_ = nullptr;
  InetListenInfo* inet_ = nullptr;
};

// A proved TCP connection from `from` (claiming `host`) to the daemon.
struct Client {
  Client(const char* from, const char* host, int port) : fd(vd_test::connectTcp(from, kNode1, port)), file(fd), s(&file) {
    string why;
    ok = fd >= 0 && vd::helloAsClient(s, fd, host, "node1", port, false, nullptr, &why);
    if (!ok) error = why.c_str();
  }
  Client(const std::string& path) : fd(vd_test::connectUnix(path)), file(fd), s(&file) {
    string why;
    ok = fd >= 0 && vd::helloAsClient(s, fd, "node1", "node1", 0, false, nullptr, &why);
    if (!ok) error = why.c_str();
  }
  int fd;
  FileDesc file;
  VdStream s;
  bool ok = false;
  std::string error;
};

inline std::vector<char> bytesOf(VdBufferStream& enc) { return enc.bytes(); }

// Starts `program` (placed where the user can run it) as `user` with
// `args`. Its standard input is a pipe whose write end goes to *input:
// closing it ends a client that holds its connections. The child only
// takes the identity and execs, safe in a fork of a threaded process.
inline pid_t startProgramAs(const vd_test::TestUser& user, const std::string& program,
                            const std::vector<std::string>& args, int* input) {
  std::vector<std::string> text = {program.substr(program.rfind('/') + 1)};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], 0) < 0 || setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(255);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(in[0]);
  *input = in[1];
  return pid;
}

class HardeningFixture : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    std::string reason = vd_test::ensureTestUsers();
    if (reason.empty()) reason = vd_test::sharedMunge();
    VD_REQUIRE_FIXTURE(reason);
    vd::blockAsyncSignals();
    vd::installJobTypes();
    vd::installMachineTypes();
    vd::installTaskTypes();
    useStreamTimeout(kStreamTimeout);
    printer_ = new Printer(new PrinterToFile(log_.fp(), "capture", 1), D_ALWAYS);
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
  }
  void TearDown() override {
    Printer::setDefPrinter(nullptr);
    if (printer_) printer_->rel_ref();
    vd::setCentralManagerName("");
    ConfigDir::TearDown();
  }
  // The configuration the daemon reads, with `seconds` of STREAM_TIMEOUT.
  void useStreamTimeout(int seconds) {
    std::string text = "HOSTS_FILE = " + write("hosts", kHosts) + "\nHOSTNAME = node1\n" +
                       "ADMIN_FILE = " + write("Vandl_admin", "node1: type = machine\nnode2: type = machine\n") +
                       "\nSTREAM_TIMEOUT = " + std::to_string(seconds) + "\n";
    setenv("VANDL_CONFIG", write("Vandl_config", text).c_str(), 1);
  }
  // Runs the daemon on this thread and `body` on another with its port.
  void withDaemon(const std::function<void(HardenedDaemon&, int port)>& body, bool admitOutside = false) {
    HardenedDaemon d(sockets_.file(".hardened_sun"));
    d.admit_outside_ = admitOutside;
    std::thread client([&] {
      for (int i = 0; i < 1000 && !d.ready_; ++i) vd::sleepMs(10);
      if (!d.ready_ || d.started_ != 0) {
        ADD_FAILURE() << "the daemon did not start its listeners";
      } else {
        body(d, d.inet_->port());
      }
      d.shutdown(0);
    });
    char arg0[] = "hardened";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(d.main(1, argv), 0);
    client.join();
  }
  std::string log() { return log_.text(); }

  vd_test::TempDir sockets_;
  vd_test::CaptureFile log_;
  Printer* printer_ = nullptr;
};

// An element vector of `count` empty jobs: 8 bytes on the wire each, far
// more in memory.
inline std::vector<char> emptyJobs(int count) {
  std::vector<char> out;
  auto put = [&out](unsigned int w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
  };
  put(kTypeElementVector);
  put(static_cast<unsigned int>(count));
  for (int i = 0; i < count; ++i) {
    put(kTypeJob);
    put(static_cast<unsigned int>(vd::kEndTag));
  }
  return out;
}

}  // namespace vd_hardening

#endif
