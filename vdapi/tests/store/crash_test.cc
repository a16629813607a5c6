// The queue under kill -9: a child works on the queue and reports each
// result over a pipe; it is killed at a random point, and the parent
// reopens the queue and checks that everything reported is there.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vdapi/store/job_queue.h"
#include "vdapi/tests/store/store_test_support.h"

namespace {

constexpr int kRestarts = 100;

// Writes one int to `fd`; false once the reader is gone.
bool report(int fd, int value) {
  return ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// Reads ints from `fd` until `want` arrived (want < 0: until end of file).
void readInts(int fd, int want, std::vector<int>& out) {
  int v;
  while (want < 0 || static_cast<int>(out.size()) < want) {
    ssize_t n = ::read(fd, &v, sizeof v);
    if (n == static_cast<ssize_t>(sizeof v)) {
      out.push_back(v);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Starts `body(writeFd)` in a child; it must report through the fd and
// never return. Returns the child's pid and the read end.
template <class Body>
pid_t startChild(Body body, int& readFd) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  readFd = fds[0];
  return pid;
}

void killChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override { Job::_allocFcn = LmJob::createLmJob; }
  vd_test::TempDir dir_;
  std::mt19937 rng_{20261226};
};

TEST_F(CrashTest, ClusterNumbersNeverRepeatOverKillRestarts) {
  const std::string base = dir_.file("job_queue");
  std::set<int> seen;
  int highest = 0;
  for (int round = 0; round < kRestarts; round++) {
    SCOPED_TRACE(round);
    int fd = -1;
    pid_t pid = startChild(
        [&](int out) {
          std::unique_ptr<JobQueue> q(JobQueue::open(base.c_str(), O_RDWR | O_CREAT, 0600));
          if (!q) _exit(2);
          for (;;) {
            int n = q->getCluster();
            if (n < 0 || !report(out, n)) _exit(3);
          }
        },
        fd);
    std::vector<int> got;
    readInts(fd, std::uniform_int_distribution<int>(1, 150)(rng_), got);
    killChild(pid);
    readInts(fd, -1, got);
    ::close(fd);
    ASSERT_FALSE(got.empty()) << "the child reported nothing";
    for (int n : got) {
      ASSERT_TRUE(seen.insert(n).second) << "number " << n << " handed out twice";
      ASSERT_GT(n, highest) << "numbers went down after a restart";
      highest = n;
    }
  }
}

TEST_F(CrashTest, EveryAcknowledgedJobSurvivesKill) {
  const std::string base = dir_.file("job_queue");
  std::set<int> acknowledged;
  for (int round = 0; round < kRestarts; round++) {
    SCOPED_TRACE(round);
    const int first = round * 1000 + 1;
    int fd = -1;
    pid_t pid = startChild(
        [&](int out) {
          std::unique_ptr<JobQueue> q(JobQueue::open(base.c_str(), O_RDWR | O_CREAT, 0600));
          if (!q) {
            report(out, -1);
            _exit(2);
          }
          // Four writers, so acknowledgements come out of shared commits.
          std::vector<std::thread> writers;
          for (int t = 0; t < 4; t++) {
            writers.emplace_back([&, t] {
              for (int n = first + t; n < first + 1000; n += 4) {
                std::unique_ptr<LmJob> j(store_test::makeJob(n, 2));
                // Acknowledged only after store returned: a report before
                // the commit would be caught by the parent's check.
                if (q->store(*j, 1) != 0 || !report(out, n)) _exit(3);
              }
            });
          }
          for (auto& w : writers) w.join();
          for (;;) pause();
        },
        fd);
    std::vector<int> got;
    readInts(fd, std::uniform_int_distribution<int>(1, 60)(rng_), got);
    killChild(pid);
    readInts(fd, -1, got);
    ::close(fd);
    ASSERT_FALSE(got.empty()) << "the child reported nothing";
    ASSERT_NE(got.front(), -1) << "the queue did not reopen after kill -9";
    acknowledged.insert(got.begin(), got.end());
    // Jobs are never removed, so a later check covers earlier rounds; the
    // child's own reopen after each kill is checked every round.
    if (round % 10 != 9) continue;

    std::unique_ptr<JobQueue> q(JobQueue::open(base.c_str(), O_RDWR, 0600));
    ASSERT_NE(q, nullptr) << "the queue did not reopen after kill -9";
    std::vector<Job*> jobs = store_test::scanAll(*q);
    std::map<int, Job*> byNumber;
    for (Job* j : jobs) byNumber[j->number()] = j;
    for (int n : acknowledged) {
      SCOPED_TRACE(n);
      auto it = byNumber.find(n);
      ASSERT_NE(it, byNumber.end()) << "acknowledged job lost";
      std::unique_ptr<LmJob> want(store_test::makeJob(n, 2));
      want->setQueueKey(it->second->queueKey());
      store_test::expectSameJob(*it->second, *want);
    }
    store_test::freeAll(jobs);
  }
}

// A process killed with commits still only in the write-ahead log and a
// large transaction half written on top of them: even a read-only open
// keeps every commit and drops the unfinished transaction.
TEST_F(CrashTest, CrashLeftLogKeepsCommitsAndDropsTheUnfinishedTransaction) {
  const std::string base = dir_.file("job_queue");
  {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0600);
    for (int n = 1; n <= 3; n++) {
      std::unique_ptr<LmJob> j(store_test::makeJob(n, 2));
      ASSERT_EQ(q.store(*j, 1), 0);
    }
  }
  struct stat st;
  ASSERT_NE(stat((base + ".pag-wal").c_str(), &st), 0) << "a closed queue keeps its log";
  pid_t pid = fork();
  if (pid == 0) {
    JobQueue* q = new JobQueue(base.c_str(), O_RDWR, 0600);  // never closed
    for (int n = 4; n <= 5; n++) {
      std::unique_ptr<LmJob> j(store_test::makeJob(n, 2));
      if (q->store(*j, 1) != 0) _exit(3);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((base + ".pag").c_str(), &db) != SQLITE_OK) _exit(2);
    // A tiny cache makes SQLite write changed pages into the log before
    // the commit.
    sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN; DELETE FROM steps; UPDATE jobs SET record = zeroblob(3000);"
                 "INSERT INTO jobs(qkey, jobid, record) SELECT qkey + 100, jobid || 'x', zeroblob(5000) FROM jobs;",
                 nullptr, nullptr, nullptr);
    _exit(0);  // no commit, no rollback, no close
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(stat((base + ".pag-wal").c_str(), &st), 0) << "the child left no log";
  {
    JobQueue q(base.c_str(), O_RDONLY, 0600);
    std::vector<Job*> jobs = store_test::scanAll(q);
    ASSERT_EQ(jobs.size(), 5u);
    for (int n = 1; n <= 5; n++) {
      std::unique_ptr<LmJob> want(store_test::makeJob(n, 2));
      want->setQueueKey(jobs[n - 1]->queueKey());
      store_test::expectSameJob(*jobs[n - 1], *want);
    }
    store_test::freeAll(jobs);
  }
  // The close folded the log into the database.
  EXPECT_NE(stat((base + ".pag-wal").c_str(), &st), 0) << "the log is still there";
}

}  // namespace
