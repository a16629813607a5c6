// The output return on the wire at a real queue daemon: node1 runs
// Vandl_schedd as the inbound and outbound host of cluster "here" towards
// "elsewhere", whose queue daemon node7 is a scripted peer. As the
// receiver node1 takes CopyOutputFilesCmd 58 from node7 and writes the
// files as the submitting user; as the sender it returns the output of a
// job from "elsewhere" that it ran (stored with its steps final, so that
// the start-up ends it again). Local mail is filed by a capture program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/ran_job.h"
#include "schedd/tests/schedd_process_fixture.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

// A queue daemon's record to another queue daemon, command 58.
const char kWord[] = "0x2200003A";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class OutputReturnTest : public schedd_test::ScheddProcessTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    ClusterOptions o = ClusterOptions::of(7);
    o.central_managers = {2};
    o.unlisted = {6, 7};
    o.admin_extra =
        "here: type = cluster\n    local = true\n    inbound_hosts = node1\n    outbound_hosts = node1\n"
        "elsewhere: type = cluster\n    inbound_hosts = " + elsewhereInbound() + "\n    outbound_hosts = node7\n";
    o.debug = "D_FULLDEBUG D_DAEMON D_MUSTER D_SCHEDD";
    o.config_extra = "STREAM_TIMEOUT = 10\nCONNECT_TIMEOUT = 2\nTIMER_SCALE = 10\nVANDL_ADMIN = root\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    mail_ = cluster_->dir() + "/mail";
    std::string script = cluster_->dir() + "/capture-mail";
    vd_test::writeMailCapture(script, mail_);
    o.config_extra += "MAIL = " + script + "\nACCT = A_ON\nHISTORY = " + history() + "\n";
    cluster_->rewrite(o);
    // The owners' folders: vdtest1's where the output comes home, vdtest2's
    // where it was made, and one only root may write into.
    work_ = cluster_->dir() + "/work";
    for (const std::string& d : {work_, work_ + "/home", work_ + "/run", work_ + "/roots"}) mkdir(d.c_str(), 0755);
    chownTo(work_ + "/home", vd_test::testUser(0));
    chownTo(work_ + "/run", vd_test::testUser(1));
    jcf_ = cluster_->dir() + "/job.cmd";
    std::ofstream(jcf_) << "# @ executable = /bin/true\n# @ cluster_output_file = " << work_
                        << "/home/out.dat, " << work_ << "/run/out.dat\n# @ queue\n";
  }
  // The queue daemons of "elsewhere" this cluster sends to, in order.
  virtual std::string elsewhereInbound() { return "node7"; }
  void chownTo(const std::string& path, const vd_test::TestUser& u) {
    if (chown(path.c_str(), u.uid, u.gid) != 0) ADD_FAILURE() << path;
  }
  std::string history() { return cluster_->dir() + "/history"; }
  std::string mailOf(const std::string& name) { return TestCluster::read(mail_ + "/" + name); }
  // One 58 from `p` with the job `spec` adds to the job item and then
  // `items`; its answer line, read by `layout`.
  std::string send(VdPeerProcess& p, const std::string& spec, const std::string& items, const std::string& layout) {
    std::string why;
    EXPECT_EQ(p.command(std::string("send node1 9605 58 word ") + kWord + " expect " + layout + " job:" + jcf_ +
                        ";host=node1;number=" + std::to_string(++sent_) + ";" + spec + " eor " + items),
              "");
    std::string line = p.waitLine({jsonField("dir", "out"), jsonField("code", 58)}, 60, sent_, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  // Stores a job that ran here for vdtest2, submitted by vdtest1 in
  // "elsewhere" and sent here, its one step Completed, with the output
  // made under its running name.
  void storeFinishedJob() {
    vd_test::RanJob job;
    job.host = "node1";
    job.submitted_in = "elsewhere";
    job.ran_in = "here";
    job.submit_host = "node7";
    job.home_name = work_ + "/home/out.dat";
    job.running_name = work_ + "/run/out.dat";
    std::ofstream(job.running_name) << "made in here";
    chownTo(job.running_name, vd_test::testUser(1));
    vd_test::storeRanJob(cluster_->spoolDir(1), job);
  }
  // The job ended once: one end in the log, and the history file holds
  // its record.
  void endedOnce() {
    std::string text = log();
    const std::string end = "TERMINATE_JOB: Job node1.5 is terminating.";
    size_t first = text.find(end);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(end, first + 1), std::string::npos) << text;
    std::string command = "VANDL_CONFIG='" + cluster_->configFile() + "' VANDL_HOSTNAME=node1 " +
                          VD_TEST_HISTORY_PRINT + " '" + history() + "' 2>&1";
    std::string printed;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) printed.append(buffer, n);
      pclose(p);
    }
    size_t record = printed.find("job node1.5 ");
    ASSERT_NE(record, std::string::npos) << printed;
    EXPECT_EQ(printed.find("job node1.5 ", record + 1), std::string::npos) << printed;
  }

  std::string mail_, work_, jcf_;
  int sent_ = 0;
};

// The running cluster's queue daemon returns the output: the first
// acknowledgement, the ready flag, the body, the final acknowledgement.
// The file is written under its submitting name as the submitting user
// (vdtest1), whatever the running credential (vdtest2).
TEST_F(OutputReturnTest, TheOutputIsWrittenAsTheSubmittingUser) {
  VdPeerProcess& there = peer(7);
  startSchedd();
  std::string line = send(there, "owner=vdtest2;from=here;to=elsewhere;subuser=vdtest1", "int:1 eor body:ran_there",
                          "int,eor,int,eor,int");
  EXPECT_TRUE(has(line, "\"answer\":[1,\"eor\",1,\"eor\",1]")) << line;
  std::string out = work_ + "/home/out.dat";
  EXPECT_EQ(TestCluster::read(out), "ran_there");
  struct stat st = {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, vd_test::testUser(0).uid);
  EXPECT_FALSE(has(log(), "TERMINATE_JOB")) << "the received record is never queued here";
}

struct RefusalRow {
  const char* what;
  const char* spec;
  const char* logged;
};

// Refusals: the first acknowledgement 2, the reason logged, nothing
// written.
TEST_F(OutputReturnTest, ARefusedReturnWritesNothing) {
  VdPeerProcess& there = peer(7);
  startSchedd();
  const RefusalRow rows[] = {
      {"the submitting user root", "owner=vdtest2;from=here;to=elsewhere;subuser=root", "the submitting user is root"},
      {"a user unknown here", "owner=vdtest2;from=here;to=elsewhere;subuser=nosuchuser55",
       "the submitting user is refused"},
      {"a job sent to another cluster", "owner=vdtest2;from=here;to=nowhere;subuser=vdtest1",
       "the job was not sent to the sender's cluster elsewhere"},
      {"a job submitted elsewhere", "owner=vdtest2;from=elsewhere;to=elsewhere;subuser=vdtest1",
       "the job was submitted in cluster elsewhere, not in this one"},
      {"no cluster record", "owner=vdtest2", "An invalid remote job, node1."},
  };
  for (const RefusalRow& r : rows) {
    SCOPED_TRACE(r.what);
    std::string line = send(there, r.spec, "int:1 eor body:not_wanted", "int");
    EXPECT_TRUE(has(line, "\"answer\":[2]")) << line;
    EXPECT_TRUE(logHas(r.logged)) << r.logged;
    EXPECT_FALSE(exists(work_ + "/home/out.dat"));
  }
}

// The receiver's proxy cannot create the file: the ready flag 0, the
// connection closed without a final acknowledgement, and vdtest1 mailed
// the proxy's reason here.
TEST_F(OutputReturnTest, AFileTheOwnerCannotCreateIsMailedWithTheReason) {
  std::ofstream(jcf_) << "# @ executable = /bin/true\n# @ cluster_output_file = " << work_ << "/roots/out.dat, "
                      << work_ << "/run/out.dat\n# @ queue\n";
  VdPeerProcess& there = peer(7);
  startSchedd();
  std::string line = send(there, "owner=vdtest2;from=here;to=elsewhere;subuser=vdtest1", "int:1 eor body:refused",
                          "int,eor,int");
  EXPECT_TRUE(has(line, "\"answer\":[1,\"eor\",0]")) << line;
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(mailOf("vdtest1"), "3867-866 Cannot open output file"); }))
      << log();
  EXPECT_TRUE(has(mailOf("vdtest1"), "Subject: node1.")) << mailOf("vdtest1");
  EXPECT_FALSE(exists(work_ + "/roots/out.dat"));
}

// The submitting cluster's queue daemon answers 2: the submitting user is
// told (mail 10 and the refusal, through the submitting cluster), the job
// ends here with one history record, and the output stays under its
// running name.
TEST_F(OutputReturnTest, ARefusingReceiverIsToldToTheUserAndTheOutputStays) {
  storeFinishedJob();
  VdPeerProcess& there = peer(7);
  ASSERT_EQ(there.command("listen 9605"), "");
  ASSERT_EQ(there.command("rule 58 read elem answer int:2"), "");
  startSchedd();
  std::string why;
  ASSERT_NE(there.waitLine({jsonField("dir", "in"), jsonField("code", 58)}, 60, 1, &why), "") << why << log();
  ASSERT_TRUE(logHas("TERMINATE_JOB: Job node1.5 is terminating.")) << log();
  std::string text = log();
  EXPECT_TRUE(has(text, "All output files for job node1.5 have not been copied from cluster here to cluster elsewhere "
                        "Schedd node7.\nThe remote Schedd node7 refused the output files.\n"))
      << text;
  EXPECT_TRUE(has(text, "user = vdtest1 submitHost = node7 subject = node1.5")) << text;
  EXPECT_EQ(TestCluster::read(work_ + "/run/out.dat"), "made in here");
  EXPECT_FALSE(exists(work_ + "/home/out.dat"));
  endedOnce();
}

// The submitting cluster's only queue daemon never answers: six attempts,
// then mail 9; the job ends with one history record and the output stays.
TEST_F(OutputReturnTest, AReceiverDownThroughEveryAttemptGivesMail9) {
  storeFinishedJob();
  startSchedd();
  ASSERT_TRUE(logHas("Failed to send transction for job node1.5 to Schedd on node7, 6 times.", 240)) << log();
  ASSERT_TRUE(logHas("TERMINATE_JOB: Job node1.5 is terminating.")) << log();
  EXPECT_TRUE(has(log(), "The transaction to copy output files for job node1.5 failed to connect to a remote Schedd "
                         "for cluster elsewhere.\n"))
      << log();
  EXPECT_EQ(TestCluster::read(work_ + "/run/out.dat"), "made in here");
  endedOnce();
}

// The first queue daemon of the submitting cluster, node6, never answers:
// after its six attempts the return goes to node7, which refuses it.
class TwoReceiversTest : public OutputReturnTest {
 protected:
  std::string elsewhereInbound() override { return "node6 node7"; }
};

TEST_F(TwoReceiversTest, AReceiverThatNeverAnswersIsPassedOverForTheNext) {
  storeFinishedJob();
  VdPeerProcess& there = peer(7);
  ASSERT_EQ(there.command("listen 9605"), "");
  ASSERT_EQ(there.command("rule 58 read elem answer int:2"), "");
  startSchedd();
  std::string why;
  ASSERT_NE(there.waitLine({jsonField("dir", "in"), jsonField("code", 58)}, 240, 1, &why), "") << why << log();
  ASSERT_TRUE(logHas("TERMINATE_JOB: Job node1.5 is terminating.")) << log();
  std::string text = log();
  EXPECT_TRUE(has(text, "Failed to send transction for job node1.5 to Schedd on node6, 6 times.")) << text;
  EXPECT_TRUE(has(text, "The remote Schedd node7 refused the output files.")) << text;
  EXPECT_FALSE(has(text, "failed to connect to a remote Schedd for cluster elsewhere")) << text;
  endedOnce();
}

}  // namespace
