// Refusals of a job sent from c1 to c2 (the group of
// multicluster_jobs_fixture.h): each reaches vdsubmit, which ends with
// its status for a job not queued and the refusal's text, the refusing side logs it, and nothing
// of the job is left in either cluster's queues, trees or spools.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/e2e/multicluster_jobs_fixture.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

using vd_test::TestCluster;

// vdsubmit's status for a job that is not queued (-3, docs/submission.md).
constexpr int kNotQueued = 253;
// Its status when the job command file does not parse (-1).
constexpr int kParseFailed = 255;

class MulticlusterRefusalsTest : public MulticlusterJobsFixture {
 protected:
  // c2 excludes the user "nobody" and the class "tiny", which both
  // clusters offer.
  void startExcludingGroup() {
    startGroup(false, false, nullptr, [](std::vector<RoadGroupMember>& members) {
      members[0].cluster.options.admin_extra += "tiny: type = class\n";
      members[1].cluster.options.admin_extra += "tiny: type = class\n";
      members[1].cluster.stanza_extra += "    exclude_users = nobody\n    exclude_classes = tiny\n";
    });
  }
  // vdsubmit -X c2 `file` as vdtest1 on c1n2, from the folder `dir`.
  vd_test::CommandResult submitFrom(const std::string& dir, const std::string& file) {
    const vd_test::TestUser& u = vd_test::testUser(0);
    vd_test::CommandSpec s;
    s.args = {"-X", "c2", file};
    s.cwd = dir;
    s.uid = u.uid;
    s.gid = u.gid;
    s.env = {"HOME=" + work(), "USER=" + u.name, "LOGNAME=" + u.name};
    return vd_test::runCommand(group_->cluster(1), 2, VD_TEST_BIN_DIR "/vdsubmit", s, 240);
  }
  std::string work() { return group_->road(1).work(); }
  std::string mkdirAs(const std::string& name, int mode, int user) {
    std::string path = work() + "/" + name;
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    if (user >= 0 && chown(path.c_str(), vd_test::testUser(user).uid, vd_test::testUser(user).gid) != 0)
      ADD_FAILURE() << path;
    return path;
  }
};

// Refusals at c2n2 (R) after the job's files came, and at c1 (S) before
// it left: the mapped user or the class excluded, a running name that is
// not absolute, a submit directory with a blank, an input file vdtest1
// cannot read, and an input folder vdtest2 cannot write.
TEST_F(MulticlusterRefusalsTest, EveryRefusalReachesVdsubmitAndLeavesNothing) {
  startExcludingGroup();
  const std::string w = work();
  const std::string user = vd_test::testUser(0).name;
  const std::string exe = "# @ executable = " + w + "/step.sh\n# @ output = /dev/null\n# @ error = /dev/null\n";
  group_->road(1).write("tiny.cmd", exe + "# @ class = tiny\n# @ queue\n");
  group_->road(1).write("in.dat", "input bytes\n", 0644);
  group_->road(1).write("secret.dat", "only root\n", 0600);
  mkdirAs("c2", 0777, -1);
  mkdirAs("c2ro", 0755, -1);
  std::string blank = mkdirAs("a b", 0777, -1);
  group_->road(1).write("a b/job.cmd", exe + "# @ class = small\n# @ queue\n");
  auto withInput = [&](const std::string& name, const std::string& pair) {
    group_->road(1).write(name, exe + "# @ class = small\n# @ cluster_input_file = " + pair + "\n# @ queue\n");
    return name;
  };
  const struct {
    const char* what;
    std::string dir, file;
    const char* mapped;  // c2's mapping of vdtest1 for the row ("": vdtest2)
    int refuser;         // who refuses: 0 vdsubmit's parse, 1 c1n1 (S), 2 c2n2 (R)
    std::string text;
  } kRows[] = {
      {"the mapped user excluded", w, "job.cmd", "nobody", 2, "The user \"nobody\" is excluded from cluster \"c2\"."},
      {"the class excluded", w, "tiny.cmd", "", 2, "The class \"tiny\" is excluded from cluster \"c2\"."},
      // Never sent: the parse wants both names whole, so no relative name
      // reaches c2n2 from a command.
      {"a relative running name", w, withInput("relative.cmd", w + "/in.dat, c2/in.dat"), "", 0,
       "the keyword cluster_input_file is not valid: it must be two full paths"},
      {"a submit directory with a blank", blank, "job.cmd", "", 2, "the submit directory contains a blank"},
      {"an input file vdtest1 cannot read", w, withInput("secret.cmd", w + "/secret.dat, " + w + "/c2/in.dat"), "", 1,
       "3867-868 Cannot open the input file " + w + "/secret.dat, errno = 13 (Permission denied)."},
      {"an input folder vdtest2 cannot write", w, withInput("readonly.cmd", w + "/in.dat, " + w + "/c2ro/in.dat"), "",
       2, "3867-890 The vduserproxy child process of the Schedd on c2n2 could not copy all files."},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    if (*row.mapped) group_->group().mapUser(2, user, std::string(row.mapped) + "\\n");
    int daemon = row.refuser == 1 ? 1 : 2;
    size_t logged = log(daemon, daemon).size();
    vd_test::CommandResult r = submitFrom(row.dir, row.file);
    std::string id = jobIdOf(r.out + r.err);
    EXPECT_EQ(r.status, row.refuser == 0 ? kParseFailed : kNotQueued) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "3861-051 This job has not been submitted")) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, row.text)) << r.out << r.err << log(1, 1) << log(2, 2);
    if (row.refuser == 0) {
      EXPECT_EQ(id, "") << r.out;
      expectNothingLeft("c1n2.0");
    } else {
      std::string refuserLog = log(daemon, daemon).substr(logged);
      EXPECT_TRUE(has(refuserLog, row.text)) << refuserLog;
      EXPECT_NE(id, "") << r.out << r.err;
      expectNothingLeft(id);
      EXPECT_FALSE(has(group_->road(2).history(2), "job " + id + " "));
    }
    EXPECT_EQ(TestCluster::read(w + "/marker"), "");
    EXPECT_NE(access((w + "/c2/in.dat").c_str(), F_OK), 0) << "no input copy is left in c2";
    group_->group().mapUser(2, user, vd_test::testUser(1).name + "\\n");
  }
}

// A checkpointable step whose executable is gone by the time c2n2 takes
// the job (c1n1 is held at its first acknowledgement meanwhile): c2n2
// refuses it with 3861-034.
TEST_F(MulticlusterRefusalsTest, ACheckpointableStepsMissingExecutableIsRefused) {
  startGroup();
  const std::string w = work();
  group_->road(1).write("ckpt.sh", "#!/bin/sh\nexit 0\n", 0755);
  group_->road(1).write("ckpt.cmd", "# @ executable = " + w + "/ckpt.sh\n# @ checkpoint = yes\n# @ output = /dev/null\n"
                                    "# @ error = /dev/null\n# @ class = small\n# @ queue\n");
  restartWithStopPoint(1, 1, "137.send.first-ack");
  vd_test::CommandResult r;
  std::thread submitter([&] { r = submit(300, "c2", "ckpt.cmd"); });
  pid_t pid = stoppedAt(1, 1, "137.send.first-ack");
  if (pid > 0) {
    unlink((w + "/ckpt.sh").c_str());
    kill(pid, SIGCONT);
  }
  submitter.join();
  if (pid <= 0) return;
  EXPECT_EQ(r.status, kNotQueued) << r.out << r.err;
  std::string text = "3861-034 File " + w + "/ckpt.sh not found.";
  EXPECT_TRUE(has(r.out + r.err, text)) << r.out << r.err << log(2, 2);
  EXPECT_TRUE(has(log(2, 2), text)) << log(2, 2);
  std::string id = jobIdOf(r.out + r.err);
  ASSERT_NE(id, "") << r.out << r.err;
  expectNothingLeft(id);
}

// Every inbound queue daemon of c2 down: c1n1 tries each six times, then
// gives the job up with 3867-837 and -2.
TEST_F(MulticlusterRefusalsTest, EveryInboundHostDownGivesTheJobUpAfterSixAttemptsEach) {
  startGroup();
  ASSERT_EQ(group_->cluster(2).stopMachine(2), "");
  ASSERT_EQ(group_->cluster(2).stopMachine(3), "");
  vd_test::CommandResult r = submit(600);
  EXPECT_EQ(r.status, kNotQueued) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "3867-837")) << r.out << r.err << log(1, 1);
  std::string id = jobIdOf(r.out + r.err);
  ASSERT_NE(id, "") << r.out << r.err;
  std::string sender = log(1, 1);
  EXPECT_TRUE(has(sender, "3867-837")) << sender;
  size_t first = sender.find("Failed to send remote job " + id + " to Schedd on c2n2, 6 times.");
  size_t second = sender.find("Failed to send remote job " + id + " to Schedd on c2n3, 6 times.");
  EXPECT_NE(first, std::string::npos) << sender;
  EXPECT_NE(second, std::string::npos) << sender;
  EXPECT_LT(first, second);
  EXPECT_LT(second, sender.find("3867-837")) << sender;
  expectNothingLeft(id);
}

// The process ids of `parent`'s children named `name`.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = TestCluster::read(std::string("/proc/") + e->d_name + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(pid);
  }
  closedir(d);
  return found;
}

// c2n2's user proxy is held while it takes the job's input file, so
// c1n1's conversation times out after the job was sent: the job is in
// doubt, and each new offer finds its reception still running, on which
// c2n2 closes. A vdq -X c2 through c1n1 and c2n2 is answered meanwhile.
// Once the proxy goes on, the job runs once in c2.
TEST_F(MulticlusterRefusalsTest, AJobInDoubtHoldsNoCommandBehindIt) {
  startGroup(false, false, nullptr, [](std::vector<RoadGroupMember>& members) {
    members[0].cluster.options.config_extra += "STREAM_TIMEOUT = 15\n";
    members[1].cluster.options.config_extra += "STREAM_TIMEOUT = 600\n";
  });
  const std::string w = work();
  mkdirAs("c2", 0777, -1);
  group_->road(1).write("in.dat", std::string(16 << 20, 'x'), 0644);
  group_->road(1).write("doubt.cmd", "# @ executable = " + w + "/step.sh\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                     "# @ class = small\n# @ cluster_input_file = " + w + "/in.dat, " + w +
                                     "/c2/in.dat\n# @ queue\n");
  restartWithStopPoint(2, 2, "137.recv.second-ack");
  vd_test::CommandResult r;
  std::thread submitter([&] { r = submit(600, "c2", "doubt.cmd"); });
  TestCluster& c2 = group_->cluster(2);
  pid_t schedd = stoppedAt(2, 2, "137.recv.second-ack");
  std::vector<pid_t> proxies = schedd > 0 ? childrenOf(schedd, "vduserproxy") : std::vector<pid_t>{};
  EXPECT_EQ(proxies.size(), 1u) << "the reception's user proxy";
  if (proxies.size() == 1) kill(proxies[0], SIGSTOP);
  if (schedd > 0) kill(schedd, SIGCONT);
  if (proxies.size() != 1) {
    submitter.join();
    return;
  }
  // The conversation timed out after the job was sent, and the next offer
  // found its reception still running.
  EXPECT_EQ(c2.waitForLog(2, "SCHEDD", "is still being received; the connection is closed.", 240), "") << log(1, 1);
  vd_test::CommandResult q = group_->road(1).run(2, 0, "vdq", {"-X", "c2"}, 120);
  EXPECT_EQ(q.status, 0) << q.out << q.err << log(1, 1);
  EXPECT_TRUE(has(log(2, 2), "ScheddRemoteCmdInbound: ")) << "answered by c2n2";
  EXPECT_TRUE(has(log(2, 2), "is still being received; the connection is closed.")) << "still in doubt";
  kill(proxies[0], SIGCONT);
  submitter.join();
  EXPECT_TRUE(r.status == 0 || has(r.out + r.err, "outcome is not known")) << r.out << r.err;
  std::string id = jobIdOf(r.out + r.err);
  ASSERT_NE(id, "") << r.out << r.err;
  ranOnceInC2(id);
}

}  // namespace
}  // namespace vd_e2e
