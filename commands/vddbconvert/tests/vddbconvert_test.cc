// vddbconvert as a real process in the spool of machine 1 of a test
// cluster whose daemons do not run: its command lines, a conversion
// compared row by row with the queue it read, the OpSys rewrite, and the
// failures after which the old queue must still be the live one, whole.
// The queues are written here through the library.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/fixture_required.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/queue_rows.h"
#include "tests/support/test_cluster.h"
#include "vdapi/model/node.h"
#include "vdapi/store/store_records.h"
#include "vdapi/tests/store/store_test_support.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;

const std::string kProgram = std::string(VD_TEST_BIN_DIR) + "/vddbconvert";

const std::string kUsage =
    "Usage: vddbconvert [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n"
    "\t-o <OpSys> : Convert Release " VD_EXPECT_PREVIOUS " spool to Release " VD_EXPECT_RELEASE " spool, \n"
    "\t             forcing OpSys test to: 'OpSys == \"<OpSys>\"' if it occurs\n"
    "\t             in Requirements or Preferences\n"
    "\t-d : Display contents of input spool (no conversion)\n"
    "\t-D : Convert Release " VD_EXPECT_RELEASE " spool to Release " VD_EXPECT_RELEASE " spool and\n"
    "\t     display contents of output spool after conversion\n"
    "\t-? : display syntax message\n"
    "\t-H : display extended help information\n"
    "\t-v : display version number\n\n";

typedef std::vector<std::string> Rows;

Rows jobRows(const std::string& pag) { return vd_test::queueRows(pag, "jobs"); }
Rows stepRows(const std::string& pag) { return vd_test::queueRows(pag, "steps"); }

void runSql(const std::string& pag, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(pag.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
    vd_test::ClusterOptions o = cluster_.options();
    history_ = cluster_.machineDir(1) + "/history";
    o.machine_extra[1] = "    history = " + history_ + "\n";
    cluster_.rewrite(o);
    spool_ = cluster_.spoolDir(1);
    queue_ = spool_ + "/job_queue";
    Job::_allocFcn = LmJob::createLmJob;
  }

  CommandResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    CommandSpec s;
    s.args = args;
    s.cwd = cwd.empty() ? spool_ : cwd;
    return vd_test::runCommand(cluster_, 1, kProgram, s, 120);
  }

  // A queue of `count` jobs (two steps each), numbers 1.., handed out
  // through the queue so that its recorded bound covers them, and one
  // more number handed out whose job has left (it is in the history).
  void writeQueue(int count, const char* requirements = nullptr) {
    JobQueue q(queue_.c_str(), O_RDWR | O_CREAT, 0600);
    for (int i = 0; i < count; i++) {
      std::unique_ptr<LmJob> job(store_test::makeJob(q.getCluster()));
      if (i == 1) job->setStagingFlags(STAGING_INPUT_COPIED | STAGING_OUTPUT_COPIED);
      if (requirements != nullptr && i == 0) {
        UiLink<JobStep>* c = nullptr;
        JobStep* step = job->firstStep(c);
        Node* node = new Node();
        node->requirements() = requirements;
        step->nodes().append(node);
      }
      ASSERT_EQ(q.store(*job, 1), 0);
    }
    JobQueue::Receipt receipt;
    receipt.token = "0123456789abcdef0123456789abcdef";
    receipt.jobId = "far.example.7";
    receipt.sender = "far.example";
    receipt.time = 1700000000;
    ASSERT_EQ(q.storeReceipt(receipt), 0);
    ended_ = q.getCluster();
    std::ofstream(history_) << "one history record\n";
  }

  // The queue at job_queue opens and holds `count` jobs; nothing of a
  // conversion is left beside it.
  void expectOldQueue(int count) {
    {
      JobQueue q(queue_.c_str(), O_RDONLY, 0600);
      std::vector<Job*> jobs = store_test::scanAll(q);
      EXPECT_EQ(static_cast<int>(jobs.size()), count);
      store_test::freeAll(jobs);
    }
    for (const char* name : {"job_queue_out.dir", "job_queue_out.pag", "job_queue_out.pag-wal", "job_queue_in.dir",
                             "job_queue_in.pag"}) {
      EXPECT_FALSE(std::filesystem::exists(spool_ + "/" + name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(history_));
  }

  vd_test::TestCluster cluster_{vd_test::ClusterOptions::of(1)};
  std::string history_, spool_, queue_;
  int ended_ = 0;
};

TEST_F(ConverterTest, CommandLines) {
  writeQueue(2);
  const std::string version = std::string("vddbconvert: \t\t ") + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " +
                              VD_EXPECT_DATE + "  " + VD_EXPECT_PLATFORM + "  121\n";
  const std::string refusal =
      "vddbconvert: The OpSys value given with -o cannot hold a double quote or a control character.\n";
  struct Row {
    std::vector<std::string> args;
    std::string outStart;  // the output begins with it
    int status;
  };
  const Row rows[] = {
      {{"-?"}, kUsage, 0},
      {{"-H"}, kUsage + "vddbconvert: This utility is intended to assist Vandrel administrators", 0},
      {{"-v"}, version, 0},
      {{"-x"}, kUsage, 255},
      {{"-o"}, kUsage, 255},
      {{"-o", "Li\"nux"}, refusal + kUsage, 255},
      {{"-d", "job_queue"}, kUsage, 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    CommandResult r = run(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out.substr(0, row.outStart.size()), row.outStart);
    if (row.args[0] != "-H") {
      EXPECT_EQ(r.out, row.outStart);
    }
  }
  CommandResult help = run({"-H"});
  EXPECT_NE(help.out.find("job_queue_in.dir and job_queue_in.pag before converting the files.\n"
                          "The history file is also backed up to history_in.\n\n"),
            std::string::npos)
      << help.out;
  expectOldQueue(2);

  // An operand is refused before anything is opened: the folder stays empty.
  std::string empty = cluster_.machineDir(1) + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  CommandResult operand = run({"word"}, empty);
  EXPECT_EQ(operand.status, 255);
  EXPECT_EQ(operand.out, kUsage);
  EXPECT_TRUE(std::filesystem::is_empty(empty));

  // -d with -D or -o only shows the input queue.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-d", "-D"}, {"-d", "-o", "Linux"}}) {
    CommandResult shown = run(args);
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_NE(shown.err.find("Job::number               :1\n"), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("Job::number               :2\n"), std::string::npos);
    expectOldQueue(2);
  }
}

TEST_F(ConverterTest, ConvertsEveryRecordAsItStands) {
  writeQueue(5);
  const Rows jobs = jobRows(queue_ + ".pag");
  const Rows steps = stepRows(queue_ + ".pag");
  ASSERT_EQ(jobs.size(), 5u);
  CommandResult r = run({"-D"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("vddbconvert: Job 2 (job2) with 2 steps converted to the Release " VD_EXPECT_RELEASE
                       " format.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("vddbconvert: " + history_ + " has been renamed to " + history_ + "_in\n"), std::string::npos);
  EXPECT_NE(r.out.find("vddbconvert: SUMMARY:\nNumber of jobs in converted job_queue     : 5\n"
                       "Number of job steps in converted job_queue: 10\n\nThe files:\njob_queue.dir and "
                       "job_queue.pag\nhave been renamed to\njob_queue_in.dir and job_queue_in.pag\n\n"
                       "You may now bring up Vandrel " VD_EXPECT_RELEASE "\n"),
            std::string::npos)
      << r.out;
  // -D shows the new queue.
  EXPECT_NE(r.err.find("Job::number               :5\n"), std::string::npos);

  // Each record came back byte for byte: nothing was lost or changed.
  EXPECT_EQ(jobRows(queue_ + ".pag"), jobs);
  EXPECT_EQ(stepRows(queue_ + ".pag"), steps);
  EXPECT_EQ(jobRows(queue_ + "_in.pag"), jobs);
  EXPECT_TRUE(std::filesystem::exists(history_ + "_in"));
  EXPECT_FALSE(std::filesystem::exists(history_));
  for (const char* name : {"job_queue_out.dir", "job_queue_out.pag", "job_queue.pag-wal", "job_queue.pag-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(spool_ + "/" + name)) << name;
  }
  struct stat st;
  ASSERT_EQ(stat((queue_ + ".pag").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Numbers continue after every number the old queue handed out.
  JobQueue q(queue_.c_str(), O_RDWR, 0600);
  EXPECT_GT(q.getCluster(), ended_);
  LmJob* first = nullptr;
  std::vector<Job*> back = store_test::scanAll(q);
  ASSERT_EQ(back.size(), 5u);
  first = dynamic_cast<LmJob*>(back[1]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->stagingFlags(), static_cast<long long>(STAGING_INPUT_COPIED | STAGING_OUTPUT_COPIED));
  store_test::freeAll(back);
  // The receipt of a job taken over from another cluster came along.
  JobQueue::Receipt receipt;
  ASSERT_EQ(q.hasReceipt("0123456789abcdef0123456789abcdef", &receipt), 1);
  EXPECT_EQ(receipt.jobId, "far.example.7");
  EXPECT_EQ(receipt.sender, "far.example");
  EXPECT_EQ(receipt.time, 1700000000);
}

TEST_F(ConverterTest, RewritesTheOpSysTests) {
  writeQueue(2, "(OpSys == \"Halvix\") && (Arch == \"x86_64\")");
  CommandResult r = run({"-o", "Linux"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  JobQueue q(queue_.c_str(), O_RDONLY, 0600);
  std::vector<Job*> back = store_test::scanAll(q);
  ASSERT_EQ(back.size(), 2u);
  UiLink<JobStep>* c = nullptr;
  JobStep* step = back[0]->firstStep(c);
  ASSERT_NE(step, nullptr);
  UiLink<Node>* nc = nullptr;
  Node* node = step->nodes().list().next(nc);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->requirements().c_str(), "(OpSys == \"Linux\") && (Arch == \"x86_64\")");
  store_test::freeAll(back);
}

// Each failure leaves the old queue live and whole, and the output gone.
TEST_F(ConverterTest, QueueInUseChangesNothing) {
  writeQueue(3);
  {
    JobQueue held(queue_.c_str(), O_RDWR, 0600);
    CommandResult r = run({});
    EXPECT_EQ(r.status, 231);
    EXPECT_NE(r.out.find("vddbconvert Error: Unable to open the files job_queue.dir, job_queue.pag\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("queue in use"), std::string::npos) << r.out;
  }
  expectOldQueue(3);
}

TEST_F(ConverterTest, FilesOfAnEarlierRunAreRefusedFirst) {
  writeQueue(3);
  for (const std::string& stale :
       {spool_ + "/job_queue_out.dir", spool_ + "/job_queue_out.pag-wal", spool_ + "/job_queue_in.pag",
        history_ + "_in"}) {
    SCOPED_TRACE(stale);
    std::ofstream(stale) << "left\n";
    CommandResult r = run({});
    EXPECT_EQ(r.status, 231);
    const std::string named = stale == history_ + "_in" ? stale : std::filesystem::path(stale).filename().string();
    EXPECT_NE(r.out.find("vddbconvert: " + named + " is left"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" is left from an earlier conversion"), std::string::npos) << r.out;
    ASSERT_EQ(unlink(stale.c_str()), 0);
    expectOldQueue(3);
  }
}

TEST_F(ConverterTest, ADamagedRecordStopsTheSwitch) {
  writeQueue(3);
  runSql(queue_ + ".pag", "UPDATE jobs SET record = x'0102030405' WHERE qkey = 2;");
  CommandResult r = run({});
  EXPECT_EQ(r.status, 231);
  EXPECT_NE(r.out.find("1 job records and 0 step records of job_queue could not be read"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Nothing has been converted: job_queue is left as it was and job_queue_out is removed."),
            std::string::npos);
  expectOldQueue(2);  // the damaged record stays in the file, unread
  EXPECT_EQ(jobRows(queue_ + ".pag").size(), 3u);
}

TEST_F(ConverterTest, AKeyTakenTwiceStopsTheSwitch) {
  writeQueue(3);
  // A record with a negative key, whose number is a key that job 3 holds.
  std::unique_ptr<LmJob> job(store_test::makeJob(3, 1));
  job->setScheddHost("other.example.org");
  job->setQueueKey(-4);
  std::vector<char> bytes;
  ASSERT_TRUE(vd::encodeRecord(job.get(), false, bytes));
  std::string hex;
  for (char c : bytes) {
    char two[3];
    snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    hex += two;
  }
  runSql(queue_ + ".pag", "INSERT INTO jobs(qkey, jobid, record) VALUES(100, 'other.example.org.3', x'" + hex + "');");
  CommandResult r = run({});
  EXPECT_EQ(r.status, 231);
  EXPECT_NE(r.out.find("vddbconvert: Unable to store job 3, job3 in job_queue_out files.\n"), std::string::npos)
      << r.out;
  expectOldQueue(4);
}

TEST_F(ConverterTest, AFailedRenameLeavesTheOldQueueLive) {
  writeQueue(3);
  const Rows before = jobRows(queue_ + ".pag");
  CommandResult r;
  std::string why;
  // A file that is a mount point cannot be renamed over or linked.
  std::thread inNamespace([&] {
    why = vd_test::enterPrivateMountNamespace(spool_);
    if (!why.empty()) return;
    const std::string pag = queue_ + ".pag";
    if (mount(pag.c_str(), pag.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("bind mount: ") + strerror(errno);
      return;
    }
    r = run({});
    umount2(pag.c_str(), MNT_DETACH);
  });
  inNamespace.join();
  ASSERT_EQ(why, "");
  EXPECT_EQ(r.status, 231);
  EXPECT_NE(r.out.find("vddbconvert: Cannot rename file name job_queue"), std::string::npos) << r.out;
  EXPECT_EQ(jobRows(queue_ + ".pag"), before);
  expectOldQueue(3);
}

// The converter killed with signal 9 at seeded points (strace stops it on
// entering the chosen system call): job_queue is always the old queue or
// the new one, whole, with every row as it was, and once the files of
// the killed run are removed a new run succeeds.
TEST_F(ConverterTest, AKilledRunLeavesAWholeQueue) {
  const char* const kStrace = "/usr/bin/strace";
  VD_REQUIRE_FIXTURE(access(kStrace, X_OK) == 0 ? "" : "no /usr/bin/strace");
  writeQueue(300);
  const Rows jobs = jobRows(queue_ + ".pag");
  const Rows steps = stepRows(queue_ + ".pag");
  unsigned seed = std::random_device{}();
  if (const char* s = getenv("VD_TEST_SEED")) seed = static_cast<unsigned>(strtoul(s, nullptr, 10));
  std::cerr << "kill points from seed " << seed << " (VD_TEST_SEED repeats them)\n";
  std::mt19937 random(seed);
  struct Point {
    const char* call;
    int when;
    const char* where;
  };
  const Point points[] = {
      {"pread64", std::uniform_int_distribution<int>(1, 60)(random), "during the scan"},
      {"pwrite64", std::uniform_int_distribution<int>(1, 200)(random), "during the stores"},
      // The first rename puts the new queue's header in place.
      {"rename", 2, "between the links and the first rename"},
      {"rename", 3, "between the two renames"},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.where) + ": signal 9 at " + p.call + " number " + std::to_string(p.when));
    CommandSpec s;
    s.cwd = spool_;
    s.args = {"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + p.call,
              "-e", std::string("inject=") + p.call + ":signal=KILL:when=" + std::to_string(p.when), kProgram};
    CommandResult killed = vd_test::runCommand(cluster_, 1, kStrace, s, 120);
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    if (std::string(p.call) == "rename") {
      // The backup names were made; the second rename finds the database
      // moved already.
      EXPECT_TRUE(std::filesystem::exists(spool_ + "/job_queue_in.pag"));
      EXPECT_EQ(std::filesystem::exists(spool_ + "/job_queue_out.pag"), p.when == 2);
      EXPECT_TRUE(std::filesystem::exists(spool_ + "/job_queue_out.dir"));
    }
    EXPECT_EQ(jobRows(queue_ + ".pag"), jobs);
    EXPECT_EQ(stepRows(queue_ + ".pag"), steps);
    for (const char* name : {"job_queue_out.dir", "job_queue_out.pag", "job_queue_out.pag-wal", "job_queue_out.pag-shm",
                             "job_queue_in.dir", "job_queue_in.pag"}) {
      unlink((spool_ + "/" + name).c_str());
    }
    unlink((history_ + "_in").c_str());
    CommandResult again = run({});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(jobRows(queue_ + ".pag"), jobs);
    EXPECT_EQ(stepRows(queue_ + ".pag"), steps);
    for (const char* name : {"job_queue_in.dir", "job_queue_in.pag"}) unlink((spool_ + "/" + name).c_str());
    ASSERT_EQ(rename((history_ + "_in").c_str(), history_.c_str()), 0);
  }
}

}  // namespace
