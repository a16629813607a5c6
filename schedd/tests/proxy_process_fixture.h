// The fixture of the in-process tests of the queue daemon's side of the
// user proxy, as root: a daemon with its job queue, the real vduserproxy
// (or a stand-in) copied where the owner vdtest1 may run it, a work
// folder of vdtest1's, and jobs of vdtest1's with cluster file pairs.
#ifndef SCHEDD_TESTS_PROXY_PROCESS_FIXTURE_H
#define SCHEDD_TESTS_PROXY_PROCESS_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "schedd/tests/schedd_test_support.h"
#include "schedd/user_proxy_process.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/store/job_queue.h"

namespace proxy_process_test {

using vd_test::TempDir;

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::vector<std::unique_ptr<Job>>* g_scanned = nullptr;
inline int keepJob(Job* j) {
  g_scanned->emplace_back(j);
  return 0;
}

// The last reference is the creator's once the reaper has seen the
// child's end: its release destroys the object.
inline void releaseLast(UserProxyProcess* p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (p->display_ref() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(p->display_ref(), 1) << "the reaper kept its reference";
  EXPECT_EQ(p->rel_ref("test"), 0);
}

class ProxyProcessTest : public schedd_test::DaemonTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    ProcessQueuedInterrupt::initStatics();
    program_ = vd_test::copyForAnyUser(programToRun(), files_.file("bin"));
    DaemonTest::SetUp();
    // The proxy's second process, vdtest1, reads the same configuration.
    chmod(dir_.c_str(), 0755);
    setenv("VANDL_CONFIG", (dir_ + "/Vandl_config").c_str(), 1);
    Job::_allocFcn = LmJob::createLmJob;
    work_ = files_.file("work");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    ASSERT_EQ(chown(work_.c_str(), owner().uid, owner().gid), 0);
  }
  void TearDown() override {
    unsetenv("VANDL_CONFIG");
    for (LmJob* j : jobs_) delete j;
    DaemonTest::TearDown();
  }
  std::string extraConfig() override {
    return "BIN = " + files_.file("bin") + "\nSTREAM_TIMEOUT = 120\n" + moreConfig();
  }
  virtual std::string programToRun() { return VD_TEST_BIN_DIR "/vduserproxy"; }
  virtual std::string moreConfig() { return ""; }

  const vd_test::TestUser& owner() { return vd_test::testUser(0); }

  // A job of vdtest1's (or root's) with the given pairs.
  LmJob* job(const std::vector<std::pair<std::string, std::string>>& inputs,
             const std::vector<std::pair<std::string, std::string>>& outputs = {}, bool root = false) {
    LmJob* j = schedd_test::makeJob(static_cast<int>(jobs_.size()) + 1, {STATE_IDLE});
    Credential* c = new Credential();
    if (root) {
      c->setIdentity("root", 0, "root", 0);
    } else {
      c->setIdentity(owner().name.c_str(), owner().uid, owner().name.c_str(), owner().gid);
    }
    j->setCredential(c);
    for (auto& p : inputs) Job::addClusterFile(j->clusterInputFiles(), p.first.c_str(), p.second.c_str());
    for (auto& p : outputs) Job::addClusterFile(j->clusterOutputFiles(), p.first.c_str(), p.second.c_str());
    jobs_.push_back(j);
    return j;
  }
  // A file of vdtest1's (of root's with `root`) in the work folder.
  std::string file(const std::string& name, const std::string& text, int mode = 0644, bool root = false) {
    std::string path = work_ + "/" + name;
    {
      std::ofstream f(path, std::ios::trunc);
      f << text;
    }
    if (!root && chown(path.c_str(), owner().uid, owner().gid) != 0) ADD_FAILURE() << path;
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }
  std::string stage() {
    std::string dir = work_ + "/stage";
    mkdir(dir.c_str(), 0755);
    if (chown(dir.c_str(), owner().uid, owner().gid) != 0) ADD_FAILURE() << dir;
    return dir;
  }
  // The staging flags of the job stored under `key`, read back.
  long long storedFlags(int key) {
    daemon_->queueDoor().closeJobQueue("test");
    std::vector<std::unique_ptr<Job>> jobs;
    g_scanned = &jobs;
    {
      JobQueue q((spool_ + "/job_queue").c_str(), O_RDONLY, 0600);
      q.scan(keepJob);
    }
    g_scanned = nullptr;
    EXPECT_EQ(daemon_->createJobQueue(), nullptr);
    for (auto& j : jobs) {
      if (j->queueKey() == key) return dynamic_cast<LmJob*>(j.get())->stagingFlags();
    }
    return -1;
  }
  void store(LmJob* j) {
    j->setStagingFlags(j->stagingFlags() | STAGING_WRITE_BACK);
    ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); }), 0);
  }

  TempDir files_;
  std::string program_;
  std::string work_;
  std::vector<LmJob*> jobs_;
  vd_test::ReaperThread reaper_;
};

}  // namespace proxy_process_test

#endif
