// The job and reservation queues: round trips, the file pair, refusals.
#include "vdapi/store/job_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string.h>
#include <thread>
#include <vector>

#include "tests/support/fixture_required.h"
#include "tests/support/temp_dir.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/model/reservation.h"
#include "vdapi/store/reservation_queue.h"
#include "vdapi/tests/store/store_test_support.h"

namespace {

using store_test::expectSameJob;
using store_test::freeAll;
using store_test::makeJob;
using store_test::scanAll;

// Checks the job and reservation queues mostly by writing, closing, reopening and comparing what a
// scan returns with the objects that were stored. Each test has its own temporary directory, where
// a queue named by a base path is a .dir header file and a .pag SQLite database. Several tests
// damage or alter those files behind the queue's back, which they do only while it is closed. A
// second writer is refused while one is open, so a queue is scoped or reset before the next writer
// opens. Jobs handed over by a scan belong to the test, which releases them with freeAll.
class JobQueueTest : public vd_test::PrinterTest {
 protected:
  void SetUp() override {
    Job::_allocFcn = LmJob::createLmJob;
    // The corrupted-record test looks for its message in printed(), so the printer has to be in
    // place before a queue logs anything.
    install(D_ALWAYS);
  }
  std::string base() const { return dir_.file("job_queue"); }
  // Asks for mode 0660 on purpose: the two-file test expects the files to come out as 0600 all the
  // same.
  std::unique_ptr<JobQueue> openQueue(int flags = O_RDWR | O_CREAT) {
    return std::make_unique<JobQueue>(base().c_str(), flags, 0660);
  }
  // Skipping names with a leading dot drops the "." and ".." entries; the set makes comparisons
  // independent of directory order.
  std::set<std::string> files() const {
    std::set<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    closedir(d);
    return names;
  }
  vd_test::TempDir dir_;
};

// Replaces the whole header file, leaving the .pag beside it untouched. A failed ASSERT here
// returns from this helper only, not from the calling test.
void writeDir(const std::string& base, const char* text) {
  FILE* f = fopen((base + ".dir").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text, f);
  fclose(f);
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The text of a thrown open error, "" when the open succeeded.
template <class Q>
std::string openError(const std::string& base, int flags) {
  try {
    Q q(base.c_str(), flags, 0600);
    return "";
  } catch (VdError* e) {
    // The error is thrown as a pointer, so the catcher must delete it, after copying its text. An
    // empty text is replaced, because "" already means that the open succeeded.
    std::string text = e->text();
    delete e;
    return text.empty() ? "(empty error)" : text;
  }
}

TEST_F(JobQueueTest, StoreUpdateTerminateScanRoundTrip) {
  // The second argument is the number of steps, so c covers a job that has none.
  std::unique_ptr<LmJob> a(makeJob(1, 2)), b(makeJob(2, 3)), c(makeJob(3, 0));
  {
    auto q = openQueue();
    ASSERT_EQ(q->store(*a, 1), 0);
    ASSERT_EQ(q->store(*b, 1), 0);
    ASSERT_EQ(q->store(*c, 1), 0);
    // store gives a new job its key and writes it back into the object; later keys are higher, and
    // the scan below relies on that order to find a before b.
    EXPECT_GT(a->queueKey(), 0);
    EXPECT_LT(a->queueKey(), b->queueKey());
    // update(job) drops a step the job no longer has; update(step)
    // rewrites one row.
    JobStep* last = nullptr;
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* s = b->firstStep(cur); s; s = b->nextStep(cur)) last = s;
    ASSERT_EQ(b->stepList().removeStep(last), 1);
    delete last;  // the list lets go of a removed step without freeing it
    ASSERT_EQ(q->update(*b), 0);
    JobStep* first = a->firstStep(cur);
    // Only a's first step is rewritten; the comparison after the reopen shows that a's other step
    // and the job row still match.
    first->setState(STATE_RUNNING);
    ASSERT_EQ(q->update(*first), 0);
    ASSERT_EQ(q->terminate(*c), 0);
  }
  auto q = openQueue();
  std::vector<Job*> got = scanAll(*q);
  ASSERT_EQ(got.size(), 2u);
  expectSameJob(*got[0], *a);
  expectSameJob(*got[1], *b);
  // fetch reads one step's row back into the step.
  UiLink<JobStep>* cur = nullptr;
  JobStep* s = a->firstStep(cur);
  // Makes the copy in memory differ from the stored row, so the RUNNING seen afterwards can only
  // have come from fetch.
  s->setState(STATE_IDLE);
  ASSERT_EQ(q->fetch(*s), 0);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  // Removes a job by its key alone. The key is read from got[0], so this has to come before
  // freeAll releases that object.
  ASSERT_EQ(q->clearJobQueueKey(got[0]->queueKey()), 0);
  freeAll(got);
  got = scanAll(*q);
  ASSERT_EQ(got.size(), 1u);
  expectSameJob(*got[0], *b);
  freeAll(got);
  // Without a function the scan counts and frees what it decoded (the leak
  // checker sees any job left behind).
  EXPECT_EQ(q->scan(nullptr), 1);
}

// A hand-over's records: the job's transfer fields survive the store, a
// receipt goes in with its job or alone, is found by token and by job, and
// the sweep removes only the old ones.
TEST_F(JobQueueTest, TransferFieldsAndReceiptsRoundTrip) {
  std::unique_ptr<LmJob> held(makeJob(1, 1)), sent(makeJob(2, 1));
  held->setHoldingSchedd("c2n2.example.org");
  held->setTransferState(TRANSFER_HERE);
  ClusterInfo* info = new ClusterInfo();
  info->transferToken() = "0123456789abcdef0123456789abcdef";
  held->setClusterInfo(info);
  sent->setTransferState(TRANSFER_TO_SEND);
  sent->setTransferTarget("c2n3.example.org");
  // The time of 1000 is chosen against the sweep further down, whose bound is the same number.
  JobQueue::Receipt r{"0123456789abcdef0123456789abcdef", held->id().c_str(), "c1n1.example.org", 1000};
  {
    auto q = openQueue();
    ASSERT_EQ(q->store(*held, 1, r), 0);
    ASSERT_EQ(q->store(*sent, 1), 0);
    // This receipt names a job that was never stored here, as a receipt may stand alone. Its time
    // of 10 makes it the one the sweep removes.
    ASSERT_EQ(q->storeReceipt({"old", "c1n2.example.org.7", "c1n1.example.org", 10}), 0);
    EXPECT_EQ(q->storeReceipt({"", "x.1", "h", 1}), -1);
    EXPECT_EQ(errno, EINVAL);
    // The job is already in the queue when this call is refused; the scan after the reopen checks
    // that its record still matches.
    EXPECT_EQ(q->store(*sent, 1, JobQueue::Receipt{}), -1) << "a receipt without its token";
  }
  auto q = openQueue(O_RDONLY);
  std::vector<Job*> got = scanAll(*q);
  ASSERT_EQ(got.size(), 2u);
  expectSameJob(*got[0], *held);
  expectSameJob(*got[1], *sent);
  freeAll(got);
  JobQueue::Receipt back;
  ASSERT_EQ(q->hasReceipt(r.token, &back), 1);
  EXPECT_STREQ(back.jobId.c_str(), r.jobId.c_str());
  EXPECT_STREQ(back.sender.c_str(), "c1n1.example.org");
  EXPECT_EQ(back.time, 1000);
  EXPECT_EQ(q->hasReceipt("ffffffffffffffffffffffffffffffff"), 0);
  EXPECT_EQ(q->hasReceipt(""), 0);
  EXPECT_EQ(q->hasReceiptForJob("c1n2.example.org.7"), 1);
  EXPECT_EQ(q->hasReceiptForJob(sent->id().c_str()), 0);
  // The reader is closed first, because the assignment alone would construct the new queue while
  // the old one was still open.
  q.reset();
  q = openQueue();
  // The bound is exclusive: with 1000 the receipt of time 10 goes, and the one of time 1000 stays.
  EXPECT_EQ(q->sweepReceipts(1000), 1) << "only the receipt written before the bound";
  EXPECT_EQ(q->hasReceipt("old"), 0);
  EXPECT_EQ(q->hasReceipt(r.token), 1);
  std::vector<std::string> tokens;
  EXPECT_EQ(q->scanReceipts([&](const JobQueue::Receipt& x) { tokens.push_back(x.token.c_str()); }), 1);
  EXPECT_EQ(tokens, std::vector<std::string>{r.token.c_str()});
}

// A queue written before receipts existed has no receipts table: opened for
// reading it holds none, and the first writer adds the table.
TEST_F(JobQueueTest, QueueWithoutReceiptTableHasNoReceipts) {
  // Creates the pair and closes it at once, so that a plain SQLite connection can drop the table
  // to imitate the older layout.
  openQueue().reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((base() + ".pag").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE receipts", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  {
    // A reader cannot add the missing table, so each lookup has to answer "none" instead of
    // failing.
    auto q = openQueue(O_RDONLY);
    EXPECT_EQ(q->hasReceipt("abc"), 0);
    EXPECT_EQ(q->hasReceiptForJob("a.1"), 0);
    EXPECT_EQ(q->scanReceipts(nullptr), 0);
  }
  auto q = openQueue();
  ASSERT_EQ(q->storeReceipt({"abc", "a.1", "h", 5}), 0);
  EXPECT_EQ(q->hasReceipt("abc"), 1);
}

TEST_F(JobQueueTest, ClosedQueueIsTwoFilesModeOwnerOnlyAndSurvivesPairRenames) {
  std::unique_ptr<LmJob> a(makeJob(7));
  {
    auto q = openQueue();
    ASSERT_EQ(q->store(*a, 1), 0);
    // While open the write-ahead log and its index stand beside the pair.
    EXPECT_EQ(files(),
              (std::set<std::string>{"job_queue.dir", "job_queue.pag", "job_queue.pag-wal", "job_queue.pag-shm"}));
  }
  // Closing folds the log into the database and removes both side files. The renames below depend
  // on this, since they move only the .dir and the .pag.
  EXPECT_EQ(files(), (std::set<std::string>{"job_queue.dir", "job_queue.pag"}));
  struct stat st;
  ASSERT_EQ(stat((base() + ".pag").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((base() + ".dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The converter's renames: the pair to job_queue_in, and back again.
  for (const char* ext : {".dir", ".pag"}) {
    ASSERT_EQ(rename((base() + ext).c_str(), (dir_.file("job_queue_in") + ext).c_str()), 0);
  }
  {
    JobQueue in(dir_.file("job_queue_in").c_str(), O_RDONLY, 0600);
    std::vector<Job*> got = scanAll(in);
    ASSERT_EQ(got.size(), 1u);
    expectSameJob(*got[0], *a);
    freeAll(got);
    // A queue opened for reading refuses a store with EROFS, and the file list after the scope
    // shows that the reader left no side files either.
    EXPECT_EQ(in.store(*a, 1), -1);
    EXPECT_EQ(errno, EROFS);
  }
  EXPECT_EQ(files(), (std::set<std::string>{"job_queue_in.dir", "job_queue_in.pag"}));
}

TEST_F(JobQueueTest, SecondOpenerIsRefused) {
  auto q = openQueue();
  // The first refusal is within one process, the second from a forked child, so the lock has to
  // hold in both cases.
  EXPECT_NE(openError<JobQueue>(base(), O_RDWR | O_CREAT).find("queue in use"), std::string::npos);
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips destructors, so the child ends without closing the queue object it inherited
    // from the parent.
    _exit(JobQueue::open(base().c_str(), O_RDWR, 0600) == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened a queue in use";
  q.reset();
  std::unique_ptr<JobQueue> again(JobQueue::open(base().c_str(), O_RDWR, 0600));
  EXPECT_NE(again, nullptr);
}

TEST_F(JobQueueTest, CorruptedRecordIsLoggedKeptAndSkipped) {
  std::unique_ptr<LmJob> a(makeJob(1)), b(makeJob(2));
  {
    auto q = openQueue();
    ASSERT_EQ(q->store(*a, 1), 0);
    ASSERT_EQ(q->store(*b, 1), 0);
  }
  const char* garbage = "\x00\x00\x00\x1e\xff\xff";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((base() + ".pag").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE jobs SET record = ? WHERE qkey = ?", -1, &st, nullptr), SQLITE_OK);
  // The record contains zero bytes, so its length is passed explicitly. SQLITE_STATIC is enough
  // because the literal outlives the statement.
  sqlite3_bind_blob(st, 1, garbage, 6, SQLITE_STATIC);
  sqlite3_bind_int(st, 2, a->queueKey());
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
  // Two rounds, because the first open and scan must not drop or change the bad row: the second
  // has to find the same single good job.
  for (int round = 0; round < 2; round++) {
    auto q = openQueue();
    std::vector<Job*> got = scanAll(*q);
    ASSERT_EQ(got.size(), 1u);
    expectSameJob(*got[0], *b);
    freeAll(got);
  }
  {
    auto q = openQueue(O_RDONLY);
    JobQueue::Skipped skipped;
    // The return value counts only jobs that decoded; the undecodable one shows up in skipped
    // instead, so 1 and 1 account for both rows.
    EXPECT_EQ(q->scan(nullptr, skipped), 1);
    EXPECT_EQ(skipped.jobs, 1);
    EXPECT_EQ(skipped.steps, 0);
  }
  const std::string line = "job record " + std::to_string(a->queueKey()) + " does not decode";
  EXPECT_NE(printed().find(line), std::string::npos) << printed();
  // Kept: the bad row is still there, byte for byte.
  ASSERT_EQ(sqlite3_open((base() + ".pag").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT length(record) FROM jobs WHERE qkey = ?", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_int(st, 1, a->queueKey());
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 6);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(JobQueueTest, BadFilesAreRefusedNamingTheFile) {
  // prepare damages a closed, well-filled queue at the given base path. mentions is appended to
  // that path, and the result must occur in the error, so a message naming the wrong file of the
  // pair fails.
  struct Case {
    const char* name;
    void (*prepare)(const std::string& base);
    const char* mentions;
  };
  const Case kCases[] = {
      {"pag without dir", [](const std::string& b) { unlink((b + ".dir").c_str()); }, ".pag"},
      {"version 2 header", [](const std::string& b) { writeDir(b, "VANDL-QUEUE 2\nkind job\n"); }, ".dir"},
      {"another kind", [](const std::string& b) { writeDir(b, "VANDL-QUEUE 1\nkind reservation\n"); }, ".dir"},
      {"not a header", [](const std::string& b) { writeDir(b, "hello\n"); }, ".dir"},
      {"truncated pag", [](const std::string& b) { ASSERT_EQ(truncate((b + ".pag").c_str(), 1500), 0); }, ".pag"},
      {"last page cut off",
       [](const std::string& b) {
         struct stat st;
         ASSERT_EQ(stat((b + ".pag").c_str(), &st), 0);
         // Takes 4096 bytes off the end and leaves the front of the file as it was, so the loss
         // has to be noticed from the file's size and not from a broken beginning.
         ASSERT_EQ(truncate((b + ".pag").c_str(), st.st_size - 4096), 0);
       },
       ".pag: not a usable queue database"},
      {"not a database", [](const std::string& b) { writeFile(b + ".pag", std::string(8192, 'x')); }, ".pag"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir d;
    std::string b = d.file("job_queue");
    {
      JobQueue q(b.c_str(), O_RDWR | O_CREAT, 0600);
      // Twenty jobs with three steps each make the database large enough that both truncations cut
      // into real content.
      for (int i = 1; i <= 20; i++) {
        std::unique_ptr<LmJob> j(makeJob(i, 3));
        ASSERT_EQ(q.store(*j, 1), 0);
      }
    }
    c.prepare(b);
    // O_CREAT is passed deliberately: permission to create must not turn a damaged or incomplete
    // pair into a fresh, empty queue.
    std::string err = openError<JobQueue>(b, O_RDWR | O_CREAT);
    EXPECT_NE(err.find(b + c.mentions), std::string::npos) << err;
    // The static open reports the same refusal as a null pointer instead of an exception, and
    // opening only for reading is no way round it.
    EXPECT_EQ(JobQueue::open(b.c_str(), O_RDONLY, 0600), nullptr);
  }
}

// The root page of table or index `name` of the closed queue at `base`,
// and the page size.
int rootPage(const std::string& base, const char* name, int* pageSize) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((base + ".pag").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Stays -1 when no table or index has that name; pageSize is likewise left alone if its query
  // gives no row. The caller starts it at 0 and checks both values before using them.
  int root = -1;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
  if (sqlite3_step(st) == SQLITE_ROW) root = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr), SQLITE_OK);
  if (sqlite3_step(st) == SQLITE_ROW) *pageSize = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return root;
}

// Damage inside the file passes the open, whose check costs the same for
// any queue; the read that meets it fails, and the full check finds it
// wherever it is.
TEST_F(JobQueueTest, DamageInsideTheFileIsFoundByItsReadAndByTheFullCheck) {
  struct Case {
    const char* page;  // the table or index whose root page is overwritten
    bool openFails;    // the open reads that page (the next free key)
    bool scanFails;    // the records' scan reads that page
  };
  const Case kCases[] = {
      {"jobs", true, true},
      {"steps", false, true},
      {"sqlite_autoindex_jobs_1", false, false},  // the job-id index: no scan reads it
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.page);
    vd_test::TempDir d;
    std::string b = d.file("job_queue");
    {
      JobQueue q(b.c_str(), O_RDWR | O_CREAT, 0600);
      for (int i = 1; i <= 60; i++) {
        std::unique_ptr<LmJob> j(makeJob(i, 3));
        ASSERT_EQ(q.store(*j, 1), 0);
      }
      // A sound queue gives a null result, so the error found further down comes from the
      // overwritten page.
      EXPECT_EQ(q.check(), nullptr);
    }
    int pageSize = 0;
    int root = rootPage(b, c.page, &pageSize);
    // Page 1 holds SQLite's file header and schema. Overwriting it would break the open in each
    // case, so the target has to lie behind it.
    ASSERT_GT(root, 1);
    ASSERT_GT(pageSize, 0);
    int fd = ::open((b + ".pag").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string garbage(static_cast<size_t>(pageSize), '\xff');
    // SQLite counts pages from 1, so root page 3 with 4096-byte pages starts at offset 2 * 4096 =
    // 8192. Exactly one page is overwritten and the file size does not change.
    ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(root - 1) * pageSize),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);

    std::string refused = openError<JobQueue>(b, O_RDWR);
    if (c.openFails) {
      EXPECT_NE(refused.find(b + ".pag: not a usable queue database"), std::string::npos) << refused;
      // With the open refused there is no queue to scan or check, so the remaining steps apply
      // only to the other cases.
      continue;
    }
    ASSERT_EQ(refused, "");
    auto q = std::make_unique<JobQueue>(b.c_str(), O_RDWR, 0600);
    // The list that collect fills is shared between calls, so whatever an earlier scan left in it
    // must go first.
    store_test::scanned().clear();
    int scanned = q->scan(store_test::collect);
    // Saved at once, because freeing the jobs could change errno. The jobs are freed even when the
    // scan failed, as it may have handed some over before it met the bad page.
    int error = errno;
    freeAll(store_test::scanned());
    if (c.scanFails) {
      EXPECT_EQ(scanned, -1);
      EXPECT_EQ(error, EIO);
    } else {
      // With only the job-id index damaged, the scan still returns all 60 jobs, and it is left to
      // check() to report the damage. The error check() returns is the caller's to delete.
      EXPECT_EQ(scanned, 60);
    }
    VdError* found = q->check();
    ASSERT_NE(found, nullptr);
    std::string text = found->text();
    delete found;
    EXPECT_NE(text.find(b + ".pag: the queue database is damaged: "), std::string::npos) << text;
  }
}

TEST_F(JobQueueTest, ScanCountsTheStepsItSkipped) {
  std::unique_ptr<LmJob> a(makeJob(1, 3));
  {
    auto q = openQueue();
    ASSERT_EQ(q->store(*a, 1), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((base() + ".pag").c_str(), &db), SQLITE_OK);
  // Spoils one of the job's three step rows and leaves the job row alone: the scan still counts
  // the job, and only the step is reported as skipped.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE steps SET record = x'00ff00' WHERE stepno = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto q = openQueue(O_RDONLY);
  JobQueue::Skipped skipped;
  EXPECT_EQ(q->scan(nullptr, skipped), 1);
  EXPECT_EQ(skipped.jobs, 0);
  EXPECT_EQ(skipped.steps, 1);
}

TEST_F(JobQueueTest, AKeyHeldByAnotherJobIsRefusedAndKept) {
  std::unique_ptr<LmJob> a(makeJob(1)), other(makeJob(2, 1));
  auto q = openQueue();
  ASSERT_EQ(q->store(*a, 1), 0);
  // Forces the collision: a different job now claims the key under which a is stored. The store
  // must fail with EEXIST and leave a's record intact.
  other->setQueueKey(a->queueKey());
  EXPECT_EQ(q->store(*other, 1), -1);
  EXPECT_EQ(errno, EEXIST);
  // The same job again under its own key is an update.
  EXPECT_EQ(q->store(*a, 1), 0);
  std::vector<Job*> got = scanAll(*q);
  ASSERT_EQ(got.size(), 1u);
  expectSameJob(*got[0], *a);
  freeAll(got);
}

TEST_F(JobQueueTest, NumberBoundIsWhatWasRecordedAlsoForAReader) {
  {
    auto q = openQueue();
    // An empty queue starts at 1. Handing out the first number records a whole block of 64 ahead,
    // so the bound moves to 1 + 64 = 65 although only 1 is in use.
    EXPECT_EQ(q->numberBound(), 1);
    EXPECT_EQ(q->getCluster(), 1);
    EXPECT_EQ(q->numberBound(), 65);
    ASSERT_EQ(q->setCluster(200), 0);
    // setCluster names the last number used, so the bound becomes 200 + 1.
    EXPECT_EQ(q->numberBound(), 201);
  }
  auto q = openQueue(O_RDONLY);
  EXPECT_EQ(q->numberBound(), 201);
  // A reader goes on from the recorded bound, so both calls agree here.
  EXPECT_EQ(q->nextNumber(), 201);
}

TEST_F(JobQueueTest, BulkQueueClosesIntoTwoSyncedFiles) {
  {
    // Creates the pair and closes it again, since the read-only open that follows needs files to
    // exist.
    auto reader = openQueue();
  }
  {
    auto reader = openQueue(O_RDONLY);
    EXPECT_EQ(reader->setBulkMode(), -1);
    EXPECT_EQ(errno, EROFS);
  }
  auto q = openQueue();
  ASSERT_EQ(q->setBulkMode(), 0);
  for (int i = 1; i <= 300; i++) {
    std::unique_ptr<LmJob> j(makeJob(i, 1));
    ASSERT_EQ(q->store(*j, 1), 0);
  }
  // Closed explicitly so that its result can be checked and the files listed while the object
  // still exists.
  EXPECT_EQ(q->close(), 0);
  EXPECT_EQ(files(), (std::set<std::string>{"job_queue.dir", "job_queue.pag"}));
  q.reset();
  auto back = openQueue(O_RDONLY);
  EXPECT_EQ(back->scan(nullptr), 300);
}

TEST_F(JobQueueTest, ClusterNumbersRiseAndSetClusterNeverLowers) {
  int last = 0;
  {
    auto q = openQueue();
    // Seventy calls go past the first block of 64, so the rise is also checked across the point
    // where a new block must be recorded.
    for (int i = 0; i < 70; i++) {
      int n = q->getCluster();
      ASSERT_GT(n, last);
      last = n;
    }
    EXPECT_EQ(q->setCluster(500), 0);
    EXPECT_EQ(q->getCluster(), 501);
    // Going back to 100 would hand out used numbers again, so it is refused with EINVAL and the
    // sequence carries on: 502 follows 501.
    EXPECT_EQ(q->setCluster(100), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(q->err(), EINVAL);
    EXPECT_EQ(q->getCluster(), 502);
    last = 502;
  }
  auto q = openQueue();
  // Only "greater" is required, because the unused rest of a recorded block may be skipped by a
  // restart.
  EXPECT_GT(q->getCluster(), last);
}

// Numbers recorded ahead (as the queue daemon asks before it takes its
// tree lock), from many threads at once: none repeats, and a restart goes
// on above the last one handed out, skipping fewer than a block.
TEST_F(JobQueueTest, NumbersRecordedAheadNeverRepeatAcrossARestart) {
  int last = 0;
  {
    auto q = openQueue();
    std::mutex m;
    std::set<int> seen;
    int repeated = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; i++) {
          // Called before each number is taken, as the daemon does, so eight threads reserve and
          // draw at the same time. Only the bookkeeping below is under the mutex; the queue calls
          // themselves run unserialised.
          ASSERT_EQ(q->reserveNumbers(), 0);
          int n = q->getCluster();
          std::lock_guard<std::mutex> g(m);
          if (!seen.insert(n).second) repeated++;
          last = std::max(last, n);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(seen.size(), 800u);
    EXPECT_GT(*seen.begin(), 0);
  }
  auto q = openQueue();
  int next = q->getCluster();
  EXPECT_GT(next, last);
  // Eight threads drawing 100 numbers each take 800. If the last one was 800, the next must lie
  // between 801 and 864.
  EXPECT_LE(next, last + 64);
}

TEST_F(JobQueueTest, SizesEfficiencyAndCompress) {
  auto q = openQueue();
  std::vector<std::unique_ptr<LmJob>> jobs;
  for (int i = 1; i <= 200; i++) {
    jobs.emplace_back(makeJob(i, 4));
    ASSERT_EQ(q->store(*jobs.back(), 1), 0);
  }
  // Deletes 190 of 200 jobs, which leaves most of the file unused: the data size falls below the
  // file size and the efficiency below 50 percent.
  for (int i = 0; i < 190; i++) ASSERT_EQ(q->terminate(*jobs[i]), 0);
  int before = q->fileSize();
  EXPECT_GT(before, 20000);
  EXPECT_LT(q->dataSize(), before);
  EXPECT_LT(q->efficiency(), 50);
  // The file shrinks only here. Afterwards the efficiency is 100, and the ten jobs that were left
  // must still be readable.
  ASSERT_EQ(q->compress(), 0);
  EXPECT_LT(q->fileSize(), before);
  EXPECT_EQ(q->efficiency(), 100);
  std::vector<Job*> got = scanAll(*q);
  EXPECT_EQ(got.size(), 10u);
  freeAll(got);
}

// A full disk: a store that does not fit fails with ENOSPC, and
// everything stored before it is still there after a reopen.
TEST_F(JobQueueTest, FullDiskFailsWithEnospcAndKeepsWhatWasStored) {
  std::string mnt = dir_.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  // Mounting needs privileges the test may lack, so a failure goes to the fixture macro with the
  // reason.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    VD_REQUIRE_FIXTURE(std::string("cannot mount a small tmpfs here: ") + strerror(errno));
  }
  std::string b = mnt + "/job_queue";
  int stored = 0;
  {
    JobQueue q(b.c_str(), O_RDWR | O_CREAT, 0600);
    int rc = 0;
    for (int i = 1; i <= 5000 && rc == 0; i++) {
      std::unique_ptr<LmJob> j(makeJob(i, 4));
      // About 2000 bytes of padding per job fill the 256 KiB file system after roughly 130 jobs at
      // most, so the limit of 5000 is only a stop for a loop that never fails.
      j->commandFile() = std::string(2000, 'x').c_str();
      rc = q.store(*j, 1);
      // Holds the number of the last job whose store returned 0. The loop ends at the first
      // failure, so jobs 1 to stored are exactly the ones that must survive.
      if (rc == 0) stored = i;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(q.err(), ENOSPC);
  }
  EXPECT_GT(stored, 0);
  {
    JobQueue q(b.c_str(), O_RDWR, 0600);
    std::vector<Job*> got = scanAll(q);
    EXPECT_EQ(static_cast<int>(got.size()), stored);
    // Checks the numbers as well as the count, so a gap or a partly stored job in place of a good
    // one would show.
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i]->number(), static_cast<int>(i) + 1);
    freeAll(got);
  }
  // A file system with open files cannot be unmounted normally, so this also needs the queue above
  // to have let go of its files.
  EXPECT_EQ(umount(mnt.c_str()), 0);
}

Reservation* makeReservation(int n) {
  Reservation* r = new Reservation();
  r->createRid("sched.example.org", n);
  r->owner() = "vdtest1";
  return r;
}

// A list outside the test body, because the scan callback captures nothing and could not reach a
// local one. It outlives a test, hence the clear before the scan.
std::vector<Reservation*>& seenReservations() {
  static std::vector<Reservation*> v;
  return v;
}

TEST_F(JobQueueTest, ReservationQueueRoundTripAndKinds) {
  std::string rbase = dir_.file("reservation_queue");
  {
    ReservationQueue q(rbase.c_str(), O_RDWR | O_CREAT, 0660);
    for (int i = 1; i <= 3; i++) {
      std::unique_ptr<Reservation> r(makeReservation(q.getCluster()));
      ASSERT_EQ(q.store(*r), 0);
      if (i == 2) {
        // Removes the second of three, so the scan must return numbers 1 and 3 and the gap must
        // stay.
        ASSERT_EQ(q.eliminate(*r), 0);
      }
    }
  }
  EXPECT_EQ(vd_test::TempDir::read(rbase + ".dir"), "VANDL-QUEUE 1\nkind reservation\n");
  // Both kinds share the same file layout, so the kind line in the header is what stops a job
  // queue from opening a reservation queue's files.
  EXPECT_NE(openError<JobQueue>(rbase, O_RDWR).find("reservation"), std::string::npos);
  ReservationQueue q(rbase.c_str(), O_RDWR, 0600);
  seenReservations().clear();
  EXPECT_EQ(q.scan([](Reservation* r) {
    seenReservations().push_back(r);
    return 0;
  }),
            2);
  ASSERT_EQ(seenReservations().size(), 2u);
  EXPECT_EQ(seenReservations()[0]->number(), 1);
  EXPECT_STREQ(seenReservations()[1]->owner().c_str(), "vdtest1");
  EXPECT_EQ(seenReservations()[1]->number(), 3);
  // The callback kept the pointers it was given, so the test has to release them.
  for (Reservation* r : seenReservations()) vd::freeElement(r);
}

}  // namespace
