// Cluster files staged within one cluster by the real queue daemon and the
// real user proxy as the job's owner: vdsubmit's job command file names an
// input file copied before the job is queued and an output file copied
// back when it has ended; submissions whose copy cannot be made are
// refused with the reason, nothing queued and nothing of the owner's lost.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {

using vd_e2e::countOf;
using vd_test::TempDir;

// The user proxies this cluster's queue daemon runs now: processes of the
// program whose environment names the cluster's configuration.
int proxiesOf(vd_e2e::RoadCluster& road) {
  int n = 0;
  std::string config = "VANDL_CONFIG=" + road.cluster().configFile();
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "vduserproxy") continue;
      std::ifstream env("/proc/" + pid + "/environ");
      std::stringstream all;
      all << env.rdbuf();
      std::string text = all.str();
      for (char& c : text) {
        if (c == '\0') c = '\n';
      }
      if (("\n" + text).find("\n" + config + "\n") != std::string::npos) ++n;
    }
    closedir(d);
  }
  return n;
}

class UserProxyRoadTest : public vd_test::TestUsersTest {
 protected:
  const vd_test::TestUser& owner(int i = 0) { return vd_test::testUser(i); }
  // A folder or file of test user `user` (-1: root) in the work folder.
  std::string folder(vd_e2e::RoadCluster& road, const std::string& name, int user) {
    std::string path = road.work() + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    if (user >= 0 && chown(path.c_str(), owner(user).uid, owner(user).gid) != 0) ADD_FAILURE() << path;
    return path;
  }
  std::string file(vd_e2e::RoadCluster& road, const std::string& name, const std::string& text, int mode, int user) {
    std::string path = road.write(name, text, mode);
    if (user >= 0 && chown(path.c_str(), owner(user).uid, owner(user).gid) != 0) ADD_FAILURE() << path;
    // chown clears set-id bits: the mode goes on again.
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }
  static std::string jobFile(const std::string& work, const std::string& input, const std::string& output) {
    return "# @ job_name = staged\n# @ notification = complete\n# @ class = small\n"
           "# @ executable = " + work + "/step.sh\n# @ output = step.out\n# @ error = step.err\n" +
           input + output + "# @ queue\n";
  }
};

// The road of a staged job: the input copied as its owner, with its mode,
// before vdsubmit returns; the step reading the copy and writing its
// result; the result copied back, the staged copies deleted, the owner
// told by mail; nothing left in the spool or running.
TEST_F(UserProxyRoadTest, AJobsClusterFilesAreCopiedInAndBackAsItsOwner) {
  vd_e2e::RoadSpec spec;
  spec.config_extra = "USERPROXY_DEBUG = D_MUSTER\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  const std::string w = road.work();
  std::string stage = folder(road, "stage", 0);
  file(road, "in.dat", "input bytes\n", 04750, 0);
  road.write("step.sh", "#!/bin/sh\n{ echo result; cat " + w + "/stage/in.dat; } > " + w + "/stage/result.dat\n", 0755);
  road.write("staged.cmd", jobFile(w, "# @ cluster_input_file = " + w + "/in.dat, " + w + "/stage/in.dat\n",
                                   "# @ cluster_output_file = " + w + "/out.dat, " + w + "/stage/result.dat\n"));

  vd_test::CommandResult submit = road.run(1, 0, "vdsubmit", {"staged.cmd"});
  ASSERT_EQ(submit.status, 0) << submit.out << submit.err;
  const std::string job = vd_e2e::submittedJob(submit);
  ASSERT_NE(job, "") << submit.out;
  EXPECT_EQ(TempDir::read(stage + "/in.dat"), "input bytes\n");
  struct stat st {};
  ASSERT_EQ(stat((stage + "/in.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner().uid);
  EXPECT_EQ(st.st_gid, owner().gid);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  EXPECT_EQ(TempDir::names(stage), std::vector<std::string>{"in.dat"}) << "a temporary stayed";

  std::string history;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("job " + job + " ") != std::string::npos;
      },
      300))
      << "the job never ended:\n" << history;
  EXPECT_EQ(countOf(history, "job " + job + " "), 1u) << history;
  EXPECT_EQ(TempDir::read(w + "/out.dat"), "result\ninput bytes\n");
  ASSERT_EQ(stat((w + "/out.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner().uid);
  std::string mail;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        mail = road.mail(owner().name);
        return mail.find("All output files specified in the cluster_output_file statements have been copied.") !=
               std::string::npos;
      },
      60))
      << mail;
  // The staged copies go with the job's spool.
  EXPECT_TRUE(vd_test::waitUntil([&] { return TempDir::names(stage).empty(); }, 60)) << TempDir::names(stage).size();
  char prefix[32];
  snprintf(prefix, sizeof prefix, "job%06d", std::stoi(job.substr(job.rfind('.') + 1)));
  EXPECT_EQ(road.spoolFiles(1, prefix), std::vector<std::string>{});
  EXPECT_TRUE(vd_test::waitUntil([&] { return proxiesOf(road) == 0; }, 60)) << "a vduserproxy is left";
  std::string log = TempDir::read(road.cluster().logFile(1, "SCHEDD"));
  EXPECT_NE(log.find(" vduserproxy(-f) "), std::string::npos) << "the proxy's log never reached the daemon's";
}

// Each refused submission: vdsubmit's status for a job not queued (253)
// and the reason, no job queued, and the running names as they were.
TEST_F(UserProxyRoadTest, SubmissionsWhoseFilesCannotBeCopiedAreRefusedWithTheReason) {
  vd_e2e::RoadCluster road;
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  const std::string w = road.work();
  road.write("step.sh", "#!/bin/sh\ntrue\n", 0755);
  std::string stage = folder(road, "stage", 0);
  std::string theirs = folder(road, "theirs", 1);
  file(road, "in.dat", "input", 0644, 0);
  file(road, "secret", "root's", 0600, -1);
  std::string earlier = file(road, "stage/in.dat", "the owner's earlier file", 0644, 0);
  std::string proxy = road.cluster().dir() + "/bin/vduserproxy";

  struct Row {
    const char* what;
    std::string source;
    std::string destination;
    int user;
    bool noProgram;
    std::vector<std::string> texts;
  } rows[] = {
      {"a source only root may read", w + "/secret", stage + "/in.dat", 0, false,
       {"3867-890", "is unable to open input file " + w + "/secret"}},
      {"a folder of another user", w + "/in.dat", theirs + "/in.dat", 0, false,
       {"3867-890", "unable to open output file " + theirs + "/XXXXXX (temporary for " + theirs + "/in.dat)"}},
      {"a missing folder", w + "/in.dat", w + "/nowhere/in.dat", 0, false,
       {"3867-890", "(temporary for " + w + "/nowhere/in.dat), errno = 2"}},
      {"no vduserproxy in BIN", w + "/in.dat", stage + "/in.dat", 0, true, {"3867-884", "/vduserproxy, errno = 2"}},
      {"a job owned by root", w + "/in.dat", stage + "/in.dat", -1, false,
       {"3867-887", "3867-871", "does not act for user root with uid 0"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.noProgram) {
      ASSERT_EQ(rename(proxy.c_str(), (proxy + ".away").c_str()), 0);
    }
    road.write("bad.cmd", jobFile(w, "# @ cluster_input_file = " + r.source + ", " + r.destination + "\n", ""));
    vd_test::CommandResult submit = road.run(1, r.user, "vdsubmit", {"bad.cmd"});
    if (r.noProgram) {
      ASSERT_EQ(rename((proxy + ".away").c_str(), proxy.c_str()), 0);
    }
    EXPECT_EQ(submit.status, 253) << submit.out << submit.err;  // vdsubmit's "not queued"
    for (const std::string& t : r.texts) {
      EXPECT_NE((submit.out + submit.err).find(t), std::string::npos) << submit.out << submit.err;
    }
    EXPECT_EQ(TempDir::read(earlier), "the owner's earlier file");
    EXPECT_EQ(TempDir::names(stage), std::vector<std::string>{"in.dat"});
    EXPECT_EQ(TempDir::names(theirs), std::vector<std::string>{});
  }

  // A job record the parser would refuse, from a scripted submitter: a
  // running name that is no absolute path.
  vd_test::CommandSpec s;
  s.args = {"node1", "clusterinput"};
  s.uid = owner().uid;
  s.gid = owner().gid;
  s.env = {"VD_CLUSTER_INPUT=" + w + "/in.dat|stage/in.dat"};
  vd_test::CommandResult raw = vd_test::runCommand(road.cluster(), 1, ARRIVAL_CLIENT, s);
  EXPECT_NE(raw.out.find("ack2=2\n"), std::string::npos) << raw.out << raw.err;
  EXPECT_NE(raw.out.find("both names must be absolute paths"), std::string::npos) << raw.out;
  EXPECT_EQ(TempDir::read(earlier), "the owner's earlier file");

  vd_test::CommandResult q;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        q = road.run(1, 0, "vdq", {});
        return (q.out + q.err).find("There is currently no job status to report.") != std::string::npos;
      },
      60))
      << q.out << q.err;
  EXPECT_TRUE(road.spoolFiles(1, "job0").empty());
}

}  // namespace
