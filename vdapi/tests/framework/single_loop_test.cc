// One VdSingleNetProcess loop serves a Unix socket, a pipe, a timer and
// SIGCHLD, each event on the loop's own thread. The loop is node1 of a
// private hosts file; the run is bounded (daemon_run.h).
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/command_driver.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/framework/single_net_process.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/timer.h"
#include "vdapi/tests/config/config_test_support.h"
#include "vdapi/tests/framework/daemon_run.h"

namespace {

// The loop's configuration in `dir`: `host` of a private hosts file, the
// streams' time-out `timeout` seconds.
void configureLoop(vd_test::TempDir& dir, const std::string& host, int timeout) {
  std::string hosts = dir.write("hosts", vd_test::kHosts);
  dir.write("Vandl_config", "HOSTS_FILE = " + hosts + "\nHOSTNAME = " + host + "\nMACHINE_LIST = " + host +
                                "\nSTREAM_TIMEOUT = " + std::to_string(timeout) + "\n");
  setenv("VANDL_CONFIG", dir.file("Vandl_config").c_str(), 1);
}

// A connection to the loop's socket at `path` once it accepts (bounded);
// -1 when it never did.
int connectTo(const std::string& path) {
  int fd = -1;
  auto connected = [&] {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return true;
    close(fd);
    fd = -1;
    return false;
  };
  return vd_test::waitUntil(connected, 60) ? fd : -1;
}

// A client of the loop's socket at `path`, connected once it accepts and
// proved as `host`; `ok` is false when either failed.
struct LoopClient {
  LoopClient(const std::string& path, const std::string& host) : fd(connectTo(path)), stream(&fd) {
    ok = fd.fd() >= 0 && vd::helloAsClient(stream, fd.fd(), host.c_str(), host.c_str(), 0, false);
  }
  FileDesc fd;
  VdStream stream;
  bool ok = false;
};

std::thread::id g_loop;
int g_served = 0, g_piped = 0, g_timed = 0, g_children = 0;
pid_t g_child = -1;

void maybeDone() {
  if (g_served && g_piped && g_timed && g_children) VdSingleNetProcess::theSingleNetProcess->shutdown(3);
}

class Hello : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    EXPECT_EQ(std::this_thread::get_id(), g_loop);
    ++g_served;
    stream_->encode();
    int v = 1;
    if (!xdr_int(stream_->xdrs(), &v) || !stream_->endofrecord(1)) status_ = 0;
    // The request may be the last of the four events to come.
    maybeDone();
  }
};

class Loop : public VdSingleNetProcess {
 public:
  explicit Loop(std::string path) : info_(path.c_str(), 0600), timer_event_(onTimer, this) {}
  void initCommandTable() override {
    VdSingleNetProcess::initCommandTable();
    table_.set(88, "SendJobStep", CommandDriver<Hello>::run);
  }
  void startThreads() override {
    g_loop = std::this_thread::get_id();
    ASSERT_EQ(enableUnixConnection(info_), 0);
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    pipe_read_ = ends[0];
    pipe_write_ = ends[1];
    pipe_read_->register_fd(onPipe, this);
    registerSignal(SIGCHLD, onChild);
    timer_.enable(20, &timer_event_);
    g_child = fork();
    if (g_child == 0) _exit(0);
    ASSERT_EQ(pipe_write_->write("x", 1), 1);
    code_ = SingleThread::dispatcher();
    delete pipe_read_;
    delete pipe_write_;
  }
  static void onPipe(void* arg) {
    EXPECT_EQ(std::this_thread::get_id(), g_loop);
    char c;
    if (static_cast<Loop*>(arg)->pipe_read_->read(&c, 1) == 1) ++g_piped;
    maybeDone();
  }
  static void onTimer(void*) {
    EXPECT_EQ(std::this_thread::get_id(), g_loop);
    ++g_timed;
    maybeDone();
  }
  static void onChild(int) {
    EXPECT_EQ(std::this_thread::get_id(), g_loop);
    if (g_child > 0 && waitpid(g_child, nullptr, WNOHANG) == g_child) ++g_children;
    maybeDone();
  }
  UnixListenInfo info_;
  LoopEvent timer_event_;
  Timer timer_;
  FileDesc* pipe_read_ = nullptr;
  FileDesc* pipe_write_ = nullptr;
  int code_ = -1;
};

TEST(SingleLoop, SocketPipeTimerAndChildInOneLoop) {
  vd::blockAsyncSignals();
  vd_test::TempDir dir;
  const std::string host = "node1";
  configureLoop(dir, host, 5);
  std::string path = dir.file(".vandl_starter_sun");
  Loop loop(path);
  int rc = vd_test::runDaemon(loop, [&](vd_test::DaemonRun& run) {
    LoopClient client(path, host);
    ASSERT_TRUE(client.ok) << "the loop's socket " << path << " to accept a hello";
    VdStream& s = client.stream;
    vd::TransactionHeader h;
    h.command = 88;
    h.version = vd::kProtocolVersion;
    s.encode();
    ASSERT_TRUE(vd::sendTransactionHeader(s, h) && s.endofrecord(1));
    s.decode();
    int v = 0;
    EXPECT_TRUE(xdr_int(s.xdrs(), &v) && s.skiprecord());
    EXPECT_EQ(v, 1);
    h.command = 0;
    s.encode();
    vd::sendTransactionHeader(s, h);
    s.endofrecord(1);
    run.letItStop();  // once every event was seen, by itself
  }, "starter");
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(loop.code_, 3);
  EXPECT_EQ(g_served, 1);
  EXPECT_EQ(g_piped, 1);
  EXPECT_EQ(g_timed, 1);
  EXPECT_EQ(g_children, 1);
  EXPECT_EQ(loop.check_orphan(), 0);
}

// A daemon's queue keeps its connection open after a request, for its
// next one: the loop goes on with its other events meanwhile, and a
// request that came in the same write as the one before is served with it.
std::atomic<int> g_kept_answers{0};
std::atomic<bool> g_kept_piped{false};

class Answer : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    stream_->encode();
    int v = ++g_kept_answers;
    if (!xdr_int(stream_->xdrs(), &v) || !stream_->endofrecord(1)) status_ = 0;
  }
};

class KeptLoop : public VdSingleNetProcess {
 public:
  explicit KeptLoop(std::string path) : info_(path.c_str(), 0600) {}
  void initCommandTable() override {
    VdSingleNetProcess::initCommandTable();
    table_.set(88, "SendJobStep", CommandDriver<Answer>::run);
  }
  void startThreads() override {
    ASSERT_EQ(enableUnixConnection(info_), 0);
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    pipe_read_ = ends[0];
    pipe_write_.store(ends[1]);
    pipe_read_->register_fd(onPipe, this);
    code_ = SingleThread::dispatcher();
    delete pipe_read_;
    delete pipe_write_.load();
  }
  static void onPipe(void*) {
    g_kept_piped = true;
    VdSingleNetProcess::theSingleNetProcess->shutdown(4);
  }
  UnixListenInfo info_;
  FileDesc* pipe_read_ = nullptr;
  std::atomic<FileDesc*> pipe_write_{nullptr};
  int code_ = -1;
};

TEST(SingleLoop, AKeptConnectionWaitsInTheLoop) {
  vd::blockAsyncSignals();
  vd_test::TempDir dir;
  const std::string host = "node1";
  // A header read that waited for the kept connection would wait an hour.
  configureLoop(dir, host, 3600);
  std::string path = dir.file(".vandl_starter_sun");
  KeptLoop loop(path);
  int rc = vd_test::runDaemon(loop, [&](vd_test::DaemonRun& run) {
    LoopClient client(path, host);
    ASSERT_TRUE(client.ok) << "the loop's socket " << path << " to accept a hello";
    VdStream& s = client.stream;
    // Two requests in one write.
    vd::TransactionHeader h;
    h.command = 88;
    h.version = vd::kProtocolVersion;
    s.encode();
    ASSERT_TRUE(vd::sendTransactionHeader(s, h) && s.endofrecord(0));
    ASSERT_TRUE(vd::sendTransactionHeader(s, h) && s.endofrecord(1));
    s.decode();
    for (int want : {1, 2}) {
      int v = 0;
      EXPECT_TRUE(xdr_int(s.xdrs(), &v) && s.skiprecord());
      EXPECT_EQ(v, want);
    }
    // The connection stays open; the loop still sees its pipe.
    ASSERT_TRUE(vd_test::waitUntil([&] { return loop.pipe_write_.load() != nullptr; }, 60));
    ASSERT_EQ(loop.pipe_write_.load()->write("x", 1), 1);
    EXPECT_TRUE(vd_test::waitUntil([] { return g_kept_piped.load(); }, 60))
        << "the loop waited for the kept connection";
    run.letItStop();
  }, "starter");
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(loop.code_, 4);
  EXPECT_EQ(g_kept_answers.load(), 2);
}

}  // namespace
