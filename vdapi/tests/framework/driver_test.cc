// The command driver's cases, and the configuration lock swap of a
// transaction that needs the write lock.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/command_driver.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/net/net_record_stream.h"
#include "vdapi/framework/command_table.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/peer.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/timer.h"
#include "vdapi/tests/config/config_test_support.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

// Both counts live outside the transaction because CommandDriver::run takes only a stream, a
// machine and a pointer and makes the transaction itself, so a test has no object to ask. They
// accumulate across runs and have to be zeroed before each case.
int g_runs = 0;
int g_filters = 0;

// Ends with the status it is told, optionally refusing its sender.
class OkTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Set before CommandDriver::run, since the driver creates the object. A nonzero filter_result
  // keeps do_command from running; final_status becomes status_, which the driver turns into its
  // result.
  static int filter_result;
  static int final_status;
  int commandFilter() override {
    ++g_filters;
    return filter_result;
  }
  void do_command() override {
    ++g_runs;
    // The driver is expected to take control before the command body and give it up by the time
    // run returns; the table test checks the second half.
    EXPECT_TRUE(Thread::holdsControl());
    status_ = final_status;
  }
  int routeFlag() override { return InboundTransAction::routeFlag(); }
};
int OkTransaction::filter_result = 0;
int OkTransaction::final_status = 1;

// One run of the driver. close_fd closes the descriptor before the run, and expect_count2 and
// expect_count3 are slots 2 and 3 of the machine's transaction counter afterwards.
struct DriverCase {
  const char* what;
  bool negative_machine;
  int filter;
  int status;
  bool close_fd;
  int expect_result, expect_runs, expect_filters, expect_count2, expect_count3;
};

// Rows three and four differ only in status: 0 raises slot 3 to 1 and returns 0, while 1 leaves
// slot 3 at 0 and returns 1. The last row also ends with status 1, but its closed descriptor turns
// the result into 0. The first row stops before the filter, so neither slot moves.
const DriverCase kCases[] = {
    {"negative machine: validateFailure only", true, 0, 1, false, 1, 0, 0, 0, 0},
    {"filter refusal counts 2 not 3", false, 1, 1, false, 1, 0, 1, 1, 0},
    {"status 0 counts both, result 0", false, 0, 0, false, 0, 1, 1, 1, 1},
    {"status 1 keeps the connection", false, 0, 1, false, 1, 1, 1, 1, 0},
    {"status 1 without a descriptor gives 0", false, 0, 1, true, 0, 1, 1, 1, 0},
};

class DriverTest : public vd_test::PrinterTest {};

TEST_F(DriverTest, CasesAsTable) {
  install(D_ALWAYS | D_LOCKING | D_DAEMON);
  for (const DriverCase& c : kCases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FileDesc fd(sv[0]);
    VdStream s(&fd);
    // The stream is built first and keeps a pointer to fd, so the driver meets a stream whose
    // descriptor has gone.
    if (c.close_fd) fd.close();
    // A new machine for each case starts its counters at zero, so the expected counts are absolute
    // and not sums over the table.
    Machine m(string("node1"));
    g_runs = g_filters = 0;
    OkTransaction::filter_result = c.filter;
    OkTransaction::final_status = c.status;
    // The marker takes the place of a machine pointer. The checks below still read m, which must
    // stay untouched in that case.
    Machine* arg = c.negative_machine ? vd::validationFailureMarker() : &m;
    int rc = CommandDriver<OkTransaction>::run(s, arg, nullptr);
    EXPECT_EQ(rc, c.expect_result);
    EXPECT_EQ(g_runs, c.expect_runs);
    EXPECT_EQ(g_filters, c.expect_filters);
    EXPECT_EQ(m.transactionCounter().getData(2), c.expect_count2);
    EXPECT_EQ(m.transactionCounter().getData(3), c.expect_count3);
    EXPECT_FALSE(Thread::holdsControl());
    close(sv[1]);
  }
  std::string out = printed();
  // The expected text contains the class name and its unnamed namespace, so renaming or moving
  // OkTransaction changes what has to be matched here.
  const std::string sig =
      "static int CommandDriver<CMD>::run(VdStream&, Machine*, void*) [with CMD = {anonymous}::OkTransaction]";
  EXPECT_NE(out.find(sig + ": Transaction reference count incremented to 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(sig + ": Transaction reference count decremented to 0\n"), std::string::npos);
  EXPECT_NE(out.find(": Filter prevented transaction from executing.\n"), std::string::npos);
}

// A transaction that needs the configuration for write, as a drain does.
class DrainLike : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void log_trans_start() override { vd::swapConfigToWrite("virtual void DrainLike::log_trans_start()"); }
  void log_trans_end() override { vd::swapConfigToRead("virtual void DrainLike::log_trans_end()"); }
  // Records the lock state between the two swaps, which shows that log_trans_start ran before the
  // command body and log_trans_end had not yet run.
  void do_command() override { written = vd::frameworkConfigLock().state(); }
  static std::string written;
};
std::string DrainLike::written;

TEST_F(DriverTest, DrainStyleSwapsTheConfigurationLockWithItsTraces) {
  install(D_ALWAYS | D_LOCKING);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FileDesc fd(sv[0]);
  VdStream s(&fd);
  Machine m(string("node1"));

  // Another transaction holds the read lock; the swap waits for it.
  std::thread other([] {
    vd::configLock(vd::frameworkConfigLock(), vd::LockMode::kRead, "other");
    vd::sleepMs(200);
    vd::configUnlock(vd::frameworkConfigLock(), "other");
  });
  // Gives the other thread time to take its read lock first. With a hold of 200 ms, the swap then
  // starts about 150 ms before the release.
  vd::sleepMs(50);
  // DrainLike never sets status_, so the 1 comes from the status a transaction starts with and the
  // open descriptor.
  EXPECT_EQ(CommandDriver<DrainLike>::run(s, &m, nullptr), 1);
  other.join();
  EXPECT_EQ(DrainLike::written, "Exclusive");
  std::string out = printed();
  // The last line's single shared lock is the driver's own: this thread takes none itself, and the
  // other reader had to let go before the write lock was granted.
  const char* kLines[] = {
      "LOCK: virtual void DrainLike::log_trans_start(): Unlocked Configuration, (Current state is ",
      "LOCK: virtual void DrainLike::log_trans_start(): Attempting to lock Configuration for write, (Current state is ",
      "virtual void DrainLike::log_trans_start(): Got Configuration write lock, (Current state is Exclusive)\n",
      "LOCK: virtual void DrainLike::log_trans_end(): Attempting to lock Configuration for read, (Current state is ",
      "virtual void DrainLike::log_trans_end(): Got Configuration read lock, (Current state is Shared, shared locks = 1)\n",
  };
  // Each search starts where the previous line was found, so the lines must appear in this order.
  // A missing line leaves the position alone, and the later ones are still looked for.
  size_t at = 0;
  for (const char* line : kLines) {
    size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << out;
    if (found != std::string::npos) at = found;
  }
  close(sv[1]);
}

// A reconfiguration waits for the transactions under the read lock and
// swaps the configuration as a whole.
TEST(Reconfigure, SwapsUnderTheWriteLock) {
  vd_test::TempDir dir;
  // This host is node1 of a private hosts file, never the machine's name.
  const std::string self = "HOSTS_FILE = " + dir.write("hosts", vd_test::kHosts) + "\nHOSTNAME = node1\n";
  dir.write("Vandl_config", self + "STREAM_TIMEOUT = 7\nACCT = A_ON A_RES\n");
  setenv("VANDL_CONFIG", dir.file("Vandl_config").c_str(), 1);
  VdNetProcess p;
  ASSERT_EQ(p.config(), 0);
  EXPECT_EQ(NetRecordStream::timeout_interval, 7);
  EXPECT_EQ(p.accountingFlags(), kAcctJob | kAcctReservation);
  // The configuration's count serves as its identity: it must stay the same until a swap and
  // differ after one.
  int old_count = VdNetProcess::theConfig()->count();
  dir.write("Vandl_config", self + "STREAM_TIMEOUT = 9\nACCT = A_ON\n");

  std::atomic<bool> holding{false};
  std::atomic<int> seen_while_held{0};
  // The reader samples the count at the end of its 100 ms hold, not at the start, so a swap made
  // while the read lock was held would show as a changed count.
  std::thread reader([&] {
    vd::configLock(vd::frameworkConfigLock(), vd::LockMode::kRead, "reader");
    holding = true;
    vd::sleepMs(100);
    seen_while_held = VdNetProcess::theConfig()->count();
    vd::configUnlock(vd::frameworkConfigLock(), "reader");
  });
  // Reconfiguring before the reader has the lock would prove nothing about waiting.
  ASSERT_TRUE(vd_test::waitUntil([&] { return holding.load(); }, 60)) << "the reader to take the read lock";
  EXPECT_EQ(p.reconfigure(), 0);
  reader.join();
  EXPECT_EQ(seen_while_held.load(), old_count);
  EXPECT_NE(VdNetProcess::theConfig()->count(), old_count);
  EXPECT_EQ(NetRecordStream::timeout_interval, 9);
  EXPECT_EQ(p.accountingFlags(), kAcctJob);

  // A malformed file leaves the one in use.
  dir.write("Vandl_config", "LOG = $(UNDEFINED)/log\n");
  // Taken after the successful swap, so the failed reconfigure is compared with the second
  // configuration, not the first.
  int good = VdNetProcess::theConfig()->count();
  EXPECT_EQ(p.reconfigure(), -1);
  EXPECT_EQ(VdNetProcess::theConfig()->count(), good);
  // The configuration and both timeouts are process-wide; resetting them keeps this test's values
  // from reaching later tests.
  vd::clearConfig();
  NetRecordStream::timeout_interval = FileDesc::kDefaultTimeout;
  FileDesc::setDefaultTimeout(FileDesc::kDefaultTimeout);
}

TEST(OutboundRouteFlag, PacksKindsAndCode) {
  // The subclass exists to set the two kind fields, which the base constructor does not take.
  struct Out : OutboundTransAction {
    Out(int hi, int lo, int cmd) : OutboundTransAction(cmd, SOCK_TYPE_STREAM) {
      high_kind_ = hi;
      low_kind_ = lo;
    }
    void do_command() override {}
  };
  // The high kind fills the top four bits, the low kind the next four and the command the
  // remaining 24: 2, 3 and 7 give 0x23000007. Wider values are masked, so 0x13 counts as 3 and
  // 0x1000003 as 3, and neither spills into its neighbour.
  EXPECT_EQ(Out(2, 3, 7).routeFlag(), 0x23000007);
  EXPECT_EQ(Out(2, 0x13, 7).routeFlag(), 0x23000007);
  EXPECT_EQ(Out(2, 4, 0x1000003).routeFlag(), 0x24000003);
}

TEST(ListenIdentity, PortText) {
  InetListenInfo a(9605);
  EXPECT_STREQ(a.identity().c_str(), "port 9605");
  // Only the first request to stop reports true; a repeat reports false, so a caller can tell
  // whether it was the one that started the stop.
  EXPECT_TRUE(a.requestStop());
  EXPECT_FALSE(a.requestStop());
}

TEST(CommandCodes, NamesAndBounds) {
  EXPECT_STREQ(vd::commandName(45), "DrainSchedd");
  EXPECT_STREQ(vd::commandName(36), "ProtocolReset");
  EXPECT_STREQ(vd::commandName(164), "RunScheduler");
  EXPECT_STREQ(vd::commandName(75), "Ping");
  EXPECT_STREQ(vd::commandName(78), "JobLimit");
  EXPECT_STREQ(vd::commandName(151), "SkJobInfoCmd");
  // A code without a name yields null, not an empty string, so callers must check before printing
  // it.
  EXPECT_EQ(vd::commandName(1), nullptr);
  CommandTable t;
  // An index outside the table is refused on set and gives null on lookup, negative ones included.
  EXPECT_FALSE(t.set(300, "x", nullptr));
  EXPECT_EQ(t.entry(300), nullptr);
  EXPECT_EQ(t.entry(-1), nullptr);
}

}  // namespace
