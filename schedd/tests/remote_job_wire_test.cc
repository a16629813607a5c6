// The remote submission 137 and the forward 138 on the wire at a real
// queue daemon: node1 runs Vandl_schedd as the inbound and outbound host of
// cluster "here" towards "elsewhere", whose outbound queue daemon node7 and
// inbound-only host node6 are scripted peers (vdpeer). Each refusal is
// checked by its answer, its log line, and that nothing of the job is left
// in node1's trees, job queue or spool.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/ran_job.h"
#include "schedd/tests/schedd_process_fixture.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"
#include "vdapi/model/job.h"
#include "vdapi/store/job_queue.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

// A queue daemon's record to another queue daemon: 137 and 138.
const char kRemoteJobWord[] = "0x22000089";
const char kForwardWord[] = "0x2200008A";
// The job node1 holds, taken over from node7 under kHeldToken.
const char kHeldJob[] = "node7.9";
const char kHeldToken[] = "0123456789abcdef0123456789abcdef";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What node1's job queue holds (read only while no daemon has it open):
// its jobs and receipts.
struct Stored {
  std::set<std::string> jobs, receipts;
  bool operator==(const Stored& o) const { return jobs == o.jobs && receipts == o.receipts; }
};

std::set<std::string>* scanned = nullptr;
int collectJob(Job* job) {
  scanned->insert(job->id().c_str());
  delete job;
  return 0;
}

class RemoteJobWireTest : public schedd_test::ScheddProcessTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    ClusterOptions o = ClusterOptions::of(7);
    o.central_managers = {2};
    o.unlisted = {6, 7};
    std::string gateway = hereGateway();
    o.admin_extra = "here: type = cluster\n    local = true\n    inbound_hosts = " + gateway +
                    "\n    outbound_hosts = " + gateway +
                    "\nelsewhere: type = cluster\n    inbound_hosts = node7 node6\n    outbound_hosts = node7\n";
    o.debug = "D_FULLDEBUG D_DAEMON D_MUSTER D_SCHEDD";
    o.config_extra = "STREAM_TIMEOUT = 10\nCONNECT_TIMEOUT = 2\nTIMER_SCALE = 10\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    one_ = cluster_->dir() + "/one.cmd";
    std::ofstream(one_) << "# @ executable = /bin/true\n# @ queue\n";
    three_ = cluster_->dir() + "/three.cmd";
    std::ofstream(three_) << "# @ executable = /bin/true\n# @ queue\n# @ executable = /bin/false\n# @ queue\n"
                          << "# @ executable = /bin/echo\n# @ queue\n";
    two_ = cluster_->dir() + "/two.cmd";
    std::ofstream(two_) << "# @ executable = /bin/true\n# @ queue\n# @ queue\n";
    // A job this queue daemon took over from node7, its step Idle.
    vd_test::RanJob held;
    held.host = "node7";
    held.number = 9;
    held.holder = "node1";
    held.submitted_in = "elsewhere";
    held.ran_in = "here";
    held.submit_host = "node7";
    held.step_state = 0;
    held.receipt_token = kHeldToken;
    held.sender = "node7";
    vd_test::storeRanJob(cluster_->spoolDir(1), held);
  }
  // node1's machine, inbound and outbound for "elsewhere"; another one
  // leaves node1 no gateway.
  virtual std::string hereGateway() { return "node1"; }
  // The jobs node1's trees hold, by a job query of all jobs.
  std::string treeJobs() {
    vd_test::CommandSpec c;
    c.args = {"node1", "0x1"};
    vd_test::CommandResult r = vd_test::runCommand(*cluster_, 1, QUERY_CLIENT, c, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string jobs;
    for (size_t at = r.out.find("job="); at != std::string::npos; at = r.out.find("job=", at + 1))
      jobs += r.out.substr(at + 4, r.out.find(' ', at) - at - 4) + " ";
    return jobs;
  }
  // The job files of node1's spool.
  std::set<std::string> spoolFiles() {
    std::set<std::string> files;
    if (DIR* d = opendir(cluster_->spoolDir(1).c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("job", 0) == 0 && name.rfind("job_queue", 0) != 0) files.insert(name);
      }
      closedir(d);
    }
    return files;
  }
  // REQUIRES: node1's queue daemon is not running.
  Stored stored() {
    Stored k;
    JobQueue q((cluster_->spoolDir(1) + "/job_queue").c_str(), O_RDWR, 0600);
    scanned = &k.jobs;
    q.scan(collectJob);
    scanned = nullptr;
    q.scanReceipts([&](const JobQueue::Receipt& r) { k.receipts.insert((r.token + " " + r.jobId).c_str()); });
    return k;
  }
  void stopSchedd() {
    ASSERT_NE(schedd_, nullptr);
    schedd_->signal(SIGTERM);
    schedd_->waitExit(30);
    schedd_ = nullptr;
  }
  // Starts node1's queue daemon, which lists the job it took over.
  void startHolding() {
    before_ = stored();
    ASSERT_EQ(before_.receipts.size(), 1u);
    startSchedd();
    ASSERT_TRUE(vd_test::waitUntil([&] { return has(treeJobs(), std::string(kHeldJob) + " "); }, 60)) << log();
    files_ = spoolFiles();
  }
  // Nothing of an offer is left: the trees list the held job alone and
  // the spool is as it was.
  void nothingLeft() {
    EXPECT_TRUE(vd_test::waitUntil([&] { return spoolFiles() == files_; }, 30));
    EXPECT_EQ(treeJobs(), std::string(kHeldJob) + " ");
  }
  // The job queue is as it was, once the daemon is stopped.
  void storeUnchanged() {
    stopSchedd();
    EXPECT_TRUE(stored() == before_);
  }
  // One exchange of `code` from `p` to node1; its JSON line.
  std::string send(VdPeerProcess& p, int code, const std::string& items, const std::string& layout) {
    std::string why;
    std::string word = code == 137 ? kRemoteJobWord : kForwardWord;
    std::string c = ",\"code\":" + std::to_string(code) + ",";
    size_t before = p.linesWith({jsonField("dir", "out"), c}).size();
    EXPECT_EQ(p.command("send node1 9605 " + std::to_string(code) + " word " + word + " expect " + layout + " " + items),
              "");
    std::string line = p.waitLine({jsonField("dir", "out"), c}, 60, static_cast<int>(before) + 1, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }

  std::string one_, two_, three_;
  Stored before_;
  std::set<std::string> files_;
};

// A job offered again under the token of a job node1 took over gets 7 and
// changes nothing; the same id under another token gets 3. Records that
// break the receiver's rules get 2, and a sender that does not speak for
// the sending cluster it names gets 5. None of them leaves anything.
TEST_F(RemoteJobWireTest, OffersAreAnsweredBeforeAnythingIsKept) {
  startHolding();
  VdPeerProcess& outbound = peer(7);
  VdPeerProcess& inboundOnly = peer(6);
  const std::string fine = "from=elsewhere;to=here;subuser=vdtest1;sender=elsewhere";
  const struct {
    const char* what;
    VdPeerProcess* from;
    std::string job;
    const char* answer;
    const char* logged;
  } kRows[] = {
      {"a token node1 holds", &outbound, one_ + ";host=node7;number=9;" + fine + ";token=" + kHeldToken, "[7]",
       "Job node7.9 from node7 was taken over before."},
      {"the id of a job node1 holds under another token", &outbound,
       one_ + ";host=node7;number=9;" + fine + ";token=ffffffffffffffffffffffffffffffff", "[3]",
       "3867-841 The Schedd cannot insert job node7.9 into the Schedd BTrees."},
      {"no cluster record", &outbound, one_ + ";host=node7;number=11", "[2]",
       "3867-840 A remote job, node7.11, received by inbound Schedd node1 is not valid."},
      {"a step not Idle", &outbound, one_ + ";host=node7;number=12;states=2;" + fine + ";token=a1", "[2]",
       "Job node7.12 refused: step node7.12.0 is not Idle."},
      {"two steps of one id", &outbound, two_ + ";host=node7;number=13;numbers=0,0;" + fine + ";token=a2", "[2]",
       "Job node7.13 refused: two steps are named node7.13.0."},
      {"requested cluster third", &outbound,
       one_ + ";host=node7;number=14;from=elsewhere;to=third;subuser=vdtest1;sender=elsewhere;token=a3", "[2]",
       "Job node7.14 refused: its first requested cluster is not this cluster."},
      {"a sending cluster the sender does not belong to", &outbound,
       one_ + ";host=node7;number=15;from=elsewhere;to=here;subuser=vdtest1;sender=third;token=a4", "[5]",
       "3867-845 The selected inbound Schedd node1 is not configured to receive remote jobs from cluster elsewhere."},
      {"root on a host elsewhere lists as inbound only", &inboundOnly,
       one_ + ";host=node7;number=16;" + fine + ";token=a5", "[5]",
       "3867-845 The selected inbound Schedd node1 is not configured to receive remote jobs from cluster elsewhere."},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    size_t logged = log().size();
    std::string line = send(*row.from, 137, "job:" + row.job + " eor", "int");
    EXPECT_TRUE(has(line, std::string("\"answer\":") + row.answer)) << line << log().substr(logged);
    EXPECT_TRUE(vd_test::waitUntil([&] { return has(log().substr(logged), row.logged); }, 30)) << log().substr(logged);
    nothingLeft();
  }
  storeUnchanged();
}

// The receiver fails on the second of three executables: it answers 0 at
// once, and still reads the third and the job command file, so the sender
// that writes every body before it reads the answer is never stalled and
// reads the 0. Nothing of the job stays.
TEST_F(RemoteJobWireTest, AReceiverThatFailsOnAnExecutableReadsTheRemainingBodies) {
  startHolding();
  VdPeerProcess& outbound = peer(7);
  // The second body carries the sender's failure marker: size 4, then -1
  // and EIO.
  std::string line =
      send(outbound, 137,
           "job:" + three_ + ";host=node7;number=21;from=elsewhere;to=here;subuser=vdtest1;sender=elsewhere;token=b1 eor "
           "body:first raw:0000000000000004ffffffff00000005 eor body:third body:the_command_file",
           "int,eor,int,eor");
  EXPECT_TRUE(has(line, "\"answer\":[1,\"eor\",0,\"eor\"]")) << line << log();
  EXPECT_TRUE(has(line, "\"outcome\":\"ok\"")) << line;
  EXPECT_TRUE(logHas("3867-838 The remote Schedd node1 cannot receive the executables from the outbound Schedd for "
                     "job node7.21.")) << log();
  EXPECT_TRUE(logHas("Read and dropped 2 of the 2 remaining file bodies of job node7.21.")) << log();
  nothingLeft();
  storeUnchanged();
}

// node1 is no gateway of "here": a 137 is answered 5, and a 138 from a
// queue daemon of this cluster is refused with 0.
class NoGatewayTest : public RemoteJobWireTest {
 protected:
  std::string hereGateway() override { return "node3"; }
};

TEST_F(NoGatewayTest, ADaemonThatIsNoGatewayRefusesBothConversations) {
  startHolding();
  std::string line = send(peer(7), 137,
                          "job:" + one_ + ";host=node7;number=31;from=elsewhere;to=here;subuser=vdtest1;"
                          "sender=elsewhere;token=c1 eor",
                          "int");
  EXPECT_TRUE(has(line, "\"answer\":[5]")) << line;
  EXPECT_TRUE(logHas(
      "3867-845 The selected inbound Schedd node1 is not configured to receive remote jobs from cluster elsewhere."))
      << log();
  line = send(peer(3), 138,
              "job:" + one_ + ";host=node3;number=32;owner=vdtest1;from=here;to=elsewhere;subuser=vdtest1;token=c2 eor", "int");
  EXPECT_TRUE(has(line, "\"answer\":[0]")) << line;
  EXPECT_TRUE(logHas("JOB_ARRIVED: Job node3.32 refused: this queue daemon is no outbound host for cluster elsewhere."))
      << log();
  nothingLeft();
  storeUnchanged();
}

}  // namespace
