// The spool files in-process: removal of a job's files, the checkpoint
// file list, and the flusher that puts received files in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "schedd/spool_flusher.h"
#include "schedd/spool_names.h"
#include "schedd/tests/schedd_test_support.h"
#include "tests/support/test_users.h"
#include "vdapi/model/step_vars.h"

namespace {

using schedd_test::DaemonTest;

// Any failure of access() counts as absent, so a path that cannot be reached also gives false, not
// just a missing file.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns; an existing file is truncated.
void touch(const std::string& p, const std::string& text = "x") { std::ofstream(p) << text; }

// A missing file gives an empty string, so comparing it with an expected line fails the test
// instead of throwing.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SpoolFilesTest : public DaemonTest {
 protected:
  // extraConfig() looks up test user 1, so the users are ensured before the base class sets up the
  // daemon.
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    DaemonTest::SetUp();
  }
  // interval_ is read at the time of the call, so a derived fixture has to set it before it runs
  // this class's SetUp().
  std::string extraConfig() override {
    return "VANDL_USERID = " + vd_test::testUser(1).name + "\nCKPT_CLEANUP_INTERVAL = " + interval_ + "\n";
  }
  std::string name(const string& s) { return s.c_str(); }
  std::string interval_ = "300";
};

// The job has two steps but three executables, numbered 0 to 2. A removal that counted steps would
// stop at number 1 and leave job000007.ickpt.2 behind. The file of job 8 shows that only the given
// job's key is matched.
TEST_F(SpoolFilesTest, ClearingRemovesEveryExecutableEvenBeyondTheStepCount) {
  LmJob* job = schedd_test::makeJob(7, {0, 0});
  for (const char* e : {"/bin/a", "/bin/b", "/bin/c"}) job->executables().insert(string(e));
  ASSERT_EQ(daemon_->insertJob(job, 0), 0);
  std::vector<std::string> files;
  for (int n = 0; n < 3; ++n) files.push_back(name(spool::executableName(spool_.c_str(), 7, n)));
  files.push_back(name(spool::checkpointName(spool_.c_str(), 7, 1)));
  files.push_back(name(spool::commandFileName(spool_.c_str(), 7)));
  std::string other = name(spool::executableName(spool_.c_str(), 8, 0));
  for (const std::string& f : files) touch(f);
  touch(other);
  daemon_->clearSpoolDirectory(job);
  for (const std::string& f : files) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists(other));
}

struct CkptCase {
  const char* name;
  const char* interval;
  int checkpoint;
  const char* dir;
  const char* file;
  const char* line;  // "" : nothing recorded
};

void PrintTo(const CkptCase& c, std::ostream* os) { *os << c.name; }

class CkptListTest : public SpoolFilesTest, public ::testing::WithParamInterface<CkptCase> {
 protected:
  // The interval is set first because the configuration is built from it. The rights come last
  // because they need the directories: 0755 lets the other user pass through dir_, and the chown
  // needs root.
  void SetUp() override {
    interval_ = GetParam().interval;
    SpoolFilesTest::SetUp();
    // The list is written as the administrative user, who owns the spool.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(spool_.c_str(), vd_test::testUser(1).uid, vd_test::testUser(1).gid), 0);
  }
};

TEST_P(CkptListTest, RecordsExactlyTheExpectedLine) {
  const CkptCase& c = GetParam();
  LmJob* job = schedd_test::makeJob(3, {0});
  UiLink<JobStep>* cursor = nullptr;
  JobStep* s = job->firstStep(cursor);
  s->stepVars().setCheckpoint(c.checkpoint);
  s->stepVars().ckptDir() = c.dir;
  s->stepVars().ckptFile() = c.file;
  std::string list = name(spool::ckptFileList(spool_.c_str()));
  daemon_->recordCkptFileName(s);
  // With nothing to record the list must not even be created; an empty file would fail here.
  if (*c.line == 0) {
    EXPECT_FALSE(exists(list)) << slurp(list);
  } else {
    // Whole content is compared, so a second entry or a missing final newline fails too.
    EXPECT_EQ(slurp(list), c.line);
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, vd_test::testUser(1).uid);
  }
  EXPECT_EQ(geteuid(), 0u);  // the switch was this thread's, and undone
  // The job was never inserted into the daemon, so the test still owns it.
  delete job;
}

// An empty directory gives the bare name without a leading slash. The name with a newline would
// put a second entry, /etc/passwd, into a list that holds one path per line, so nothing at all is
// recorded for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CkptListTest,
    ::testing::Values(CkptCase{"CheckpointingOff", "300", CKPT_NO, "/ck", "f", ""},
                      CkptCase{"IntervalZero", "0", CKPT_YES, "/ck", "f", ""},
                      CkptCase{"EmptyDirectory", "300", CKPT_YES, "", "step.ckpt", "step.ckpt\n"},
                      CkptCase{"PlainName", "300", CKPT_YES, "/gpfs/ck", "step.ckpt", "/gpfs/ck/step.ckpt\n"},
                      CkptCase{"NameWithANewline", "300", CKPT_YES, "/gpfs/ck", "a\n/etc/passwd", ""}),
    [](const ::testing::TestParamInfo<CkptCase>& info) { return std::string(info.param.name); });

TEST(SpoolFlusherTest, PutsWholeFilesInPlaceForManyWaitersAtOnce) {
  char tmpl[] = "/tmp/vdflush.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // The inner block destroys the flusher before its directory is removed below.
    SpoolFlusher f(dir);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 16; ++t) {
      // t is copied because the loop changes it; the rest is captured by reference and outlives
      // the threads, which are joined in this block.
      threads.emplace_back([&, t] {
        std::vector<SpoolFlusher::Move> moves;
        for (int i = 0; i < 3; ++i) {
          std::string final_name = dir + "/f" + std::to_string(t) + "." + std::to_string(i);
          // Each file holds its own final name, so a file renamed to another's place shows up in
          // the comparison below.
          touch(final_name + ".tmp", final_name);
          moves.push_back({final_name + ".tmp", final_name});
        }
        if (f.flush(moves) != 0) failures++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Sixteen requests need at most one pass each; requests that share a pass make the number
    // smaller.
    EXPECT_LE(f.passes(), 16);
    for (int t = 0; t < 16; ++t) {
      for (int i = 0; i < 3; ++i) {
        std::string final_name = dir + "/f" + std::to_string(t) + "." + std::to_string(i);
        EXPECT_EQ(slurp(final_name), final_name);
        EXPECT_FALSE(exists(final_name + ".tmp"));
      }
    }
    // A file that vanished fails its own request only, and nothing of it
    // is renamed.
    std::vector<SpoolFlusher::Move> missing = {{dir + "/gone.tmp", dir + "/gone"}};
    EXPECT_EQ(f.flush(missing), ENOENT);
    EXPECT_FALSE(exists(dir + "/gone"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
