// A test daemon on NetProcess::main serving a small command table on a
// Unix socket in a temporary COMM: the peer is seen by SO_PEERCRED, bad
// headers close the connection, signals reach their hooks on the signal
// thread. The daemon is node1 of a private hosts file, never the machine's
// own name; every run is bounded (daemon_run.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <future>
#include <vector>

#include "common/command_driver.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/net/resolver.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/sync/timer.h"
#include "vdapi/tests/auth/auth_test_support.h"
#include "vdapi/tests/framework/daemon_run.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

std::atomic<int> g_seen_uid{-1};
std::atomic<int> g_echoes{0};
std::atomic<int> g_markers{0};
std::atomic<int> g_hups{0};
std::atomic<int> g_terms{0};
std::atomic<bool> g_signal_thread_had_control{false};
std::atomic<int> g_max_connections{0};

// Answers 1 to its request: the peer's uid as the transport proved it.
class EchoUid : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    g_seen_uid = peer() ? static_cast<int>(peer()->uid) : -2;
    ++g_echoes;
    int n = NetProcess::theNetProcess->connectionCount();
    int m = g_max_connections.load();
    while (n > m && !g_max_connections.compare_exchange_weak(m, n)) {
    }
    stream_->encode();
    int v = 1;
    if (!xdr_int(stream_->xdrs(), &v) || !stream_->endofrecord(1)) status_ = 0;
  }
};

// Counts itself: a marker that everything sent before it was handled.
class Marker : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override { ++g_markers; }
};

// Only the central manager's daemons may send it.
class CmOnly : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override {
    stream_->encode();
    int v = 1;
    if (!xdr_int(stream_->xdrs(), &v) || !stream_->endofrecord(1)) status_ = 0;
  }
};

// Answers 10 * admin_match(its own user) + admin_match(another name):
// the list is compared with the transport's user, whatever a request says.
class AdminMatch : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    Vector<string> mine, other;
    if (peer()) mine.insert(peer()->userName());
    other.insert(string("nosuchadmin"));
    int v = 10 * admin_match(&mine) + admin_match(&other) + admin_match(nullptr);
    stream_->encode();
    if (!xdr_int(stream_->xdrs(), &v) || !stream_->endofrecord(1)) status_ = 0;
  }
};

class TestDaemon : public VdNetProcess {
 public:
  explicit TestDaemon(std::string path) : path_(std::move(path)) {}
  ~TestDaemon() override {
    delete info_;
    delete inet_;
    delete dgram_;
    delete udp_;
  }
  void initCommandTable() override {
    VdNetProcess::initCommandTable();
    table_.set(90, "EchoUid", CommandDriver<EchoUid>::run);
    table_.set(92, "CmOnly", CommandDriver<CmOnly>::run);
    table_.set(93, "AdminMatch", CommandDriver<AdminMatch>::run);
    table_.set(94, "Marker", CommandDriver<Marker>::run);
  }
  void startThreads() override {
    // As a signal taken while the daemon still starts would.
    if (stop_before_listening_) shutdown(0);
    info_ = new UnixListenInfo(path_.c_str(), 0666);
    started_ = enableUnixConnection(*info_);
    if (started_ == 0 && !dgram_path_.empty()) {
      dgram_ = new UnixListenInfo(dgram_path_.c_str(), 0600);
      started_ = enableUnixDgramConnection(*dgram_);
    }
    if (started_ == 0 && tcp_) {
      inet_ = new InetListenInfo(-1);
      started_ = startStreamConnectionThread(*inet_);
      udp_ = new InetListenInfo(-1);
      if (started_ == 0) started_ = startDgramConnectionThread(*udp_);
    }
    ready_ = true;
  }
  void handleSighup() override {
    g_signal_thread_had_control = Thread::holdsControl();
    ++g_hups;
  }
  void handleSigterm() override { ++g_terms; }
  const char* myName() override { return "testdaemon"; }
  std::atomic<bool> ready_{false};
  int started_ = -1;
  std::string path_;
  UnixListenInfo* info_ = nullptr;
  InetListenInfo* inet_ = nullptr;
  InetListenInfo* udp_ = nullptr;
  bool tcp_ = false;
  bool stop_before_listening_ = false;
  std::string dgram_path_;
  UnixListenInfo* dgram_ = nullptr;
};

// The daemon's name: node1 of the private hosts file.
const char kHost[] = "node1";

// Writes a Vandl_config naming this host node1 of a private hosts file,
// with `extra` lines, and makes it the one read.
void writeConfig(const vd_test::TempDir& dir, const std::string& extra) {
  std::string hosts = dir.write("hosts", vd_test::kHosts);
  dir.write("Vandl_config", "HOSTS_FILE = " + hosts + "\nHOSTNAME = " + kHost + "\nMACHINE_LIST = " + kHost + "\n" + extra);
  setenv("VANDL_CONFIG", dir.file("Vandl_config").c_str(), 1);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits for the daemon's startThreads to have opened its listeners.
bool waitReady(const TestDaemon& d) { return vd_test::waitUntil([&] { return d.ready_.load(); }, 60); }

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends header `code` with an empty body; returns the acknowledgement
// read back, or -100 when the connection was closed instead.
int send(VdStream& s, int code) {
  vd::TransactionHeader h;
  h.command = code;
  h.version = vd::kProtocolVersion;
  s.encode();
  if (!vd::sendTransactionHeader(s, h) || !s.endofrecord(1)) return -100;
  s.decode();
  int v = -100;
  if (!xdr_int(s.xdrs(), &v) || !s.skiprecord()) return -100;
  return v;
}

TEST(Daemon, ServesUnixSocketAndSignals) {
  vd::blockAsyncSignals();
  vd_test::TempDir dir;
  const std::string host = kHost;
  writeConfig(dir, "COMM = " + dir.path() + "\nSTREAM_TIMEOUT = 2\n");
  std::string path = dir.file(".vandl_schedd_sun");
  TestDaemon d(path);
  d.dgram_path_ = dir.file(".vandl_startd_dgram");

  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    ASSERT_TRUE(waitReady(d)) << "the daemon's listeners did not open";
    ASSERT_EQ(d.started_, 0);
    struct Case {
      const char* what;
      int code;
      const char* cm;  // the central manager's name for the case
      int expect;
    };
    const Case kCases[] = {
        {"a served command answers and keeps the connection", 90, "", 1},
        {"an empty table entry closes", 91, "", -100},
        {"a code beyond the table closes", 300, "", -100},
        {"a central manager command from elsewhere is refused and closed", 92, "", -100},
        {"the central manager's daemon is accepted", 92, "(this host)", 1},
        {"admin_match uses the transport's user", 93, "", 10},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      d.cmChange(string(strcmp(c.cm, "(this host)") == 0 ? host.c_str() : c.cm));
      int fd = connectUnix(path);
      ASSERT_GE(fd, 0);
      FileDesc f(fd);
      VdStream s(&f);
      ASSERT_TRUE(vd::helloAsClient(s, fd, host.c_str(), host.c_str(), 0, false));
      EXPECT_EQ(send(s, c.code), c.expect);
      if (c.code == 90) {
        EXPECT_EQ(g_seen_uid.load(), static_cast<int>(getuid()));
        EXPECT_EQ(send(s, 90), 1);  // kept and aligned
      }
    }
    // A datagram on the machine daemon's private socket: the kernel names
    // the sender.
    g_seen_uid = -1;
    int dfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, d.dgram_path_.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(connect(dfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    {
      FileDesc df(dfd);
      VdDatagramStream ds;
      vd::ClientHello ch;
      ch.version = vd::kProtocolVersion;
      ch.host = host.c_str();
      vd::TransactionHeader h;
      h.command = 90;
      h.version = vd::kProtocolVersion;
      ASSERT_TRUE(vd::sendDatagramHead(ds, ch, h));
      ASSERT_EQ(ds.sendTo(df, nullptr, 0), 1);
      for (int i = 0; i < 6000 && g_seen_uid.load() == -1; ++i) vd::sleepMs(10);
      EXPECT_EQ(g_seen_uid.load(), static_cast<int>(getuid()));
    }
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(vd_test::waitUntil([] { return g_hups > 0 && g_terms > 0; }, 30)) << "SIGHUP and SIGTERM to arrive";
    run.stop(7);
  });
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(g_hups.load(), 1);
  EXPECT_EQ(g_terms.load(), 1);
  EXPECT_TRUE(g_signal_thread_had_control.load());
  EXPECT_EQ(d.connectionCount(), 0);
}

// A daemon whose own name has no address stops at start-up with one line
// naming the name and where it was looked for, before opening anything.
TEST(Daemon, StopsAtStartUpWhenItsNameHasNoAddress) {
  vd::blockAsyncSignals();
  vd_test::TempDir dir;
  std::string hosts = dir.write("hosts", vd_test::kHosts);
  dir.write("Vandl_config", "HOSTS_FILE = " + hosts + "\nHOSTNAME = nameless.invalid\n");
  setenv("VANDL_CONFIG", dir.file("Vandl_config").c_str(), 1);
  vd_test::CaptureFile out;
  Printer* printer = new Printer(new PrinterToFile(out.fp(), "capture", 1), D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  TestDaemon d(dir.file(".test_sun"));
  char arg0[] = "testdaemon";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(d.main(1, argv), 1);
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  EXPECT_FALSE(d.ready_.load());
  std::string log = out.text();
  size_t at = log.find("testdaemon: This host's name \"nameless.invalid\" resolves to no address");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("HOSTS_FILE " + hosts), std::string::npos) << line;
  EXPECT_NE(line.find("the system's resolver"), std::string::npos) << line;
  EXPECT_EQ(occurrences(log, "testdaemon:"), 1u) << log;
}

// A central manager of CENTRAL_MANAGER_LIST without an address is named
// in the log at start-up and at each reconfiguration; one with an address
// is not.
TEST(Daemon, ACentralManagerWithoutAnAddressIsNamedAtStartAndReconfiguration) {
  vd::blockAsyncSignals();
  vd_test::TempDir dir;
  writeConfig(dir, "CENTRAL_MANAGER_LIST = node1 nowhere.invalid\n");
  vd_test::CaptureFile out;
  Printer* printer = new Printer(new PrinterToFile(out.fp(), "capture", 1), D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  TestDaemon d(dir.file(".test_sun"));
  const std::string warning = "testdaemon: Warning: CENTRAL_MANAGER_LIST names nowhere.invalid, which has no address.";
  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    ASSERT_TRUE(waitReady(d));
    EXPECT_EQ(occurrences(out.text(), warning), 1u) << out.text();
    EXPECT_EQ(d.reconfigure(), 0);
    EXPECT_EQ(occurrences(out.text(), warning), 2u) << out.text();
    run.stop(0);
  });
  EXPECT_EQ(rc, 0);
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  EXPECT_EQ(occurrences(out.text(), "names node1"), 0u) << out.text();
}

// A shutdown that comes while the daemon still opens its listeners (its
// signal thread runs from before): main returns, and nothing listens.
TEST(Daemon, AShutdownDuringStartUpStopsTheListenersOpenedAfterIt) {
  vd::blockAsyncSignals();
  vd_test::TempDir dir;
  writeConfig(dir, "COMM = " + dir.path() + "\nSTREAM_TIMEOUT = 2\n");
  TestDaemon d(dir.file(".vandl_schedd_sun"));
  d.stop_before_listening_ = true;
  d.dgram_path_ = dir.file(".test_dgram");
  d.tcp_ = true;
  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    run.letItStop();
    EXPECT_TRUE(waitReady(d)) << "startThreads did not run";
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d.started_, 0);
  EXPECT_EQ(connectUnix(d.path_), -1) << "a listener outlived the daemon";
}

int g_failed_run_rc = 0;

// A daemon test whose client fails at once.
void runWithFailingClient() {
  vd_test::TempDir dir;
  writeConfig(dir, "STREAM_TIMEOUT = 2\n");
  TestDaemon d(dir.file(".test_sun"));
  g_failed_run_rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun&) {
    ASSERT_TRUE(waitReady(d)) << "the daemon's listeners did not open";
    ASSERT_TRUE(false) << "the client gives up";
  });
}

// The failed client's assertion ends the daemon: main returns, the test
// goes on, nothing waits for a shutdown that never comes.
TEST(Daemon, AFailingClientEndsTheRunAtOnce) {
  vd::blockAsyncSignals();
  EXPECT_FATAL_FAILURE_ON_ALL_THREADS(runWithFailingClient(), "the client gives up");
  EXPECT_EQ(g_failed_run_rc, vd_test::kClientFailed);
  EXPECT_EQ(NetProcess::theNetProcess, nullptr);
}

// A daemon on TCP (loopback, the private munged) as well as Unix: the
// same table, the peer's uid proved by its credential.
class TcpDaemonTest : public vd_test::AuthTest {};

TEST_F(TcpDaemonTest, ServesTcpWithMunge) {
  vd::blockAsyncSignals();
  std::string cfg = configFor("node1: type = machine\nnode2: type = machine\n", "STREAM_TIMEOUT = 5\n");
  setenv("VANDL_CONFIG", cfg.c_str(), 1);
  TestDaemon d(dir_ + "/.vandl_schedd_sun");
  d.tcp_ = true;
  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    ASSERT_TRUE(waitReady(d)) << "the daemon's listeners did not open";
    ASSERT_EQ(d.started_, 0);
    int port = d.inet_->port();
    ASSERT_GT(port, 0);
    EXPECT_STREQ(d.inet_->identity().c_str(), ("port " + std::to_string(port)).c_str());
    int fd = vd_test::connectTcp(vd_test::kNode2, vd_test::kNode1, port);
    ASSERT_GE(fd, 0);
    FileDesc f(fd);
    VdStream s(&f);
    string why;
    ASSERT_TRUE(vd::helloAsClient(s, fd, "node2", "node1", port, false, nullptr, &why)) << why.c_str();
    EXPECT_EQ(send(s, 90), 1);
    EXPECT_EQ(g_seen_uid.load(), static_cast<int>(getuid()));
    // A client that claims another host is refused at its hello.
    int fd2 = vd_test::connectTcp(vd_test::kNode2, vd_test::kNode1, port);
    FileDesc f2(fd2);
    VdStream s2(&f2);
    EXPECT_FALSE(vd::helloAsClient(s2, fd2, "node1", "node1", port, false));

    // UDP: an echo without a credential is dropped, a marker whose munge
    // credential names this server and port is served. One listener
    // thread takes them in order, so once the marker is served the echo
    // was handled.
    int udp_port = d.udp_->port();
    ASSERT_GT(udp_port, 0);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, vd_test::kNode2, &from.sin_addr);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udp_port));
    inet_pton(AF_INET, vd_test::kNode1, &to.sin_addr);
    FileDesc uf(u);
    int echoes = g_echoes.load();
    for (int code : {90, 94}) {
      VdDatagramStream ds;
      vd::ClientHello ch;
      ch.version = vd::kProtocolVersion;
      ch.host = "node2";
      vd::TransactionHeader h;
      h.command = code;
      h.version = vd::kProtocolVersion;
      if (code == 94) {
        vd::DatagramCredentialScope scope("node2", "node1", udp_port);
        ASSERT_TRUE(vd::sendDatagramHead(ds, ch, h));
      } else {
        ASSERT_TRUE(vd::sendDatagramHead(ds, ch, h));
      }
      ASSERT_EQ(ds.sendTo(uf, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    }
    for (int i = 0; i < 6000 && g_markers.load() == 0; ++i) vd::sleepMs(10);
    EXPECT_EQ(g_markers.load(), 1);
    EXPECT_EQ(g_echoes.load(), echoes);
    run.stop(0);
  });
  EXPECT_EQ(rc, 0);
}

// A client that connects and closes without a word (a monitor testing the
// port) is noted at D_FULLDEBUG only; one that breaks off its hello is a
// refusal in the log.
TEST_F(TcpDaemonTest, ConnectionClosedAtOnceIsNoRefusal) {
  vd::blockAsyncSignals();
  std::string cfg = configFor("node1: type = machine\nnode2: type = machine\n", "STREAM_TIMEOUT = 5\n");
  setenv("VANDL_CONFIG", cfg.c_str(), 1);
  vd_test::CaptureFile out;
  Printer* printer = new Printer(new PrinterToFile(out.fp(), "capture", 1), D_ALWAYS | D_FULLDEBUG);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  TestDaemon d(dir_ + "/.test_sun");
  d.tcp_ = true;
  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    ASSERT_TRUE(waitReady(d)) << "the daemon's listeners did not open";
    ASSERT_EQ(d.started_, 0);
    int port = d.inet_->port();
    ::close(vd_test::connectTcp(vd_test::kNode2, vd_test::kNode1, port));
    int broken = vd_test::connectTcp(vd_test::kNode2, vd_test::kNode1, port);
    const unsigned char part[] = {0x80, 0, 0, 40, 0, 0};
    EXPECT_EQ(::write(broken, part, sizeof part), static_cast<ssize_t>(sizeof part));
    ::close(broken);
    for (int i = 0; i < 1000 && (occurrences(out.text(), "closed before its hello") < 1 ||
                                 occurrences(out.text(), "refused") < 1);
         ++i)
      vd::sleepMs(10);
    run.stop(0);
  });
  EXPECT_EQ(rc, 0);
  std::string log = out.text();
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  EXPECT_EQ(occurrences(log, "closed before its hello"), 1u) << log;
  EXPECT_EQ(occurrences(log, "refused"), 1u) << log;
}

// Bad inputs on a Unix socket: a client stopping in the middle of a
// record is dropped after STREAM_TIMEOUT; 300 clients at once are all
// served with at most MAX_CONNECTION_THREADS threads; a connection waiting
// for its next header does not hold the thread control.
TEST(Daemon, BadInputsAndLoad) {
  vd::blockAsyncSignals();
  vd_test::TempDir dir;
  const std::string host = kHost;
  writeConfig(dir, "STREAM_TIMEOUT = 2\n");
  std::string path = dir.file(".vandl_master_sun");
  TestDaemon d(path);
  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    ASSERT_TRUE(waitReady(d)) << "the daemon's listeners did not open";
    ASSERT_EQ(d.started_, 0);

    // An idle kept connection: the control stays free.
    int idle_fd = connectUnix(path);
    FileDesc idle_f(idle_fd);
    VdStream idle(&idle_f);
    ASSERT_TRUE(vd::helloAsClient(idle, idle_fd, host.c_str(), host.c_str(), 0, false));
    EXPECT_EQ(send(idle, 90), 1);
    auto got = std::async(std::launch::async, [] {
      Thread::gainControl();
      Thread::loseControl();
      return true;
    });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // Mid-record: a record mark promising 100 bytes, then only the header.
    int fd = connectUnix(path);
    {
      FileDesc f(fd);
      VdStream s(&f);
      ASSERT_TRUE(vd::helloAsClient(s, fd, host.c_str(), host.c_str(), 0, false));
      const unsigned char part[] = {0x80, 0, 0, 100, 0, 0, 0, 90, 0, 0, 0, 121, 0, 0, 0, 0};
      ASSERT_EQ(write(fd, part, sizeof(part)), static_cast<ssize_t>(sizeof(part)));
      // The command answers (it reads no body), then the server waits for
      // the rest of the record to align on the next one, gives up after
      // its time-out and closes.
      timeval bound = {30, 0};  // the server's close is what is waited for
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
      char buf[64];
      ssize_t n;
      size_t total = 0;
      while ((n = read(fd, buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
      EXPECT_EQ(n, 0);
      EXPECT_EQ(total, 8u);  // the acknowledgement record
    }

    // 300 at once.
    std::vector<std::thread> many;
    std::atomic<int> ok{0};
    for (int i = 0; i < 300; ++i) {
      many.emplace_back([&] {
        int cfd = connectUnix(path);
        if (cfd < 0) return;
        FileDesc cf(cfd);
        cf.setTimeout(60);
        VdStream cs(&cf);
        cs.setTimeout(60);
        if (vd::helloAsClient(cs, cfd, host.c_str(), host.c_str(), 0, false) && send(cs, 90) == 1) ++ok;
      });
    }
    for (std::thread& t : many) t.join();
    EXPECT_EQ(ok.load(), 300);
    EXPECT_LE(g_max_connections.load(), NetProcess::MAX_CONNECTION_THREADS);
    run.stop(0);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d.connectionCount(), 0);
}

}  // namespace
