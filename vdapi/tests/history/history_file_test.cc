// The job history file: what a writer appends, a reader gets back whole;
// a torn last record is reported once and cut by the next writer; a file
// that is not a history file is refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vdapi/history/history_file.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

Job* makeJob(int number, int dirLength = 8) {
  Job* j = new Job();
  j->setNumber(number);
  j->setScheddHost("sched.example.org");
  j->setName(string::format("job%d", number));
  j->submitHost() = "login1";
  j->submitDir() = string(std::string(static_cast<size_t>(dirLength), 'd').c_str());
  j->setQueueKey(number + 100);
  j->setQueueTime(1700000000 + number);
  j->setCompletionDate(1700003600 + number);
  JobStep* s = new JobStep();
  s->setId(string::format("sched.example.org.%d.0", number));
  s->setNumber(0);
  j->stepList().addStep(s);
  return j;
}

void expectJob(Job* j, int number, int dirLength = 8) {
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->number(), number);
  EXPECT_STREQ(j->scheddHost().c_str(), "sched.example.org");
  EXPECT_STREQ(j->name().c_str(), string::format("job%d", number).c_str());
  EXPECT_STREQ(j->submitHost().c_str(), "login1");
  EXPECT_EQ(j->submitDir().length(), dirLength);
  EXPECT_EQ(j->queueKey(), number + 100);
  EXPECT_EQ(j->queueTime(), 1700000000 + number);
  EXPECT_EQ(j->completionDate(), 1700003600 + number);
  ASSERT_EQ(j->stepCount(), 1);
  UiLink<JobStep>* c = nullptr;
  EXPECT_STREQ(j->firstStep(c)->id().c_str(), string::format("sched.example.org.%d.0", number).c_str());
}

// Every job of `path`, checked as numbers `from` .. `to`; returns next()'s
// last answer.
int readAll(const std::string& path, int from, int to, HistoryReader& r) {
  EXPECT_EQ(r.open(string(path.c_str())), 0) << r.error().c_str();
  Job* j = nullptr;
  int n = from;
  int rc;
  while ((rc = r.next(j)) == 1) {
    expectJob(j, n++);
    vd::freeElement(j);
  }
  EXPECT_EQ(n, to + 1);
  return rc;
}

// A reservation's record, and its history line in *line.
void sampleReservation(Reservation& res, string* line) {
  res.createRid(string("sched.example.org"), 3);
  res.setStartTime(1700000000);
  res.setDuration(30);
  res.getHistory(*line);
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class HistoryFileTest : public vd_test::PrinterTest {
 protected:
  void SetUp() override {
    install(D_ALWAYS);
    settings_.accounting = 0x1 | 0x8;
    path_ = dir_.file("history");
  }
  vd_test::TempDir dir_;
  vd::HistorySettings settings_;
  std::string path_;
};

TEST_F(HistoryFileTest, AppendedJobsReadBackWithTheirFields) {
  {
    JobHistoryFile h(string(path_.c_str()), settings_);
    for (int i = 1; i <= 5; ++i) {
      Job* j = makeJob(i);
      h.append(j);
      delete j;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  HistoryReader r;
  EXPECT_EQ(readAll(path_, 1, 5, r), 0);
  EXPECT_FALSE(r.tornTail());
  EXPECT_EQ(settings_.accounting.load() & 0x1, 0x1);
}

TEST_F(HistoryFileTest, TheFileTellsWhetherItHoldsAJobQueuedAtAGivenTime) {
  JobHistoryFile h(string(path_.c_str()), settings_);
  Job* probe = makeJob(2);
  string id2 = probe->id();
  delete probe;
  // The constructor made the file: empty, it holds nothing.
  EXPECT_EQ(h.holdsRecord(id2, 1700000002), 0);
  for (int i = 1; i <= 3; ++i) {
    Job* j = makeJob(i);
    h.append(j);
    delete j;
  }
  struct Case {
    const char* name;
    string id;
    int queueTime;
    int expected;
  };
  const Case kCases[] = {
      {"the job and its queue time", id2, 1700000002, 1},
      {"the job's number used again later", id2, 1700000999, 0},
      {"another job with that time", string("sched.example.org.9"), 1700000002, 0},
      {"a prefix of the identifier", string("sched.example.org."), 1700000002, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.holdsRecord(c.id, c.queueTime), c.expected);
  }
  // Asking reads, it never changes the file.
  HistoryReader r;
  EXPECT_EQ(readAll(path_, 1, 3, r), 0);
}

TEST_F(HistoryFileTest, AFileThatCannotBeReadCannotTellWhetherItHoldsAJob) {
  std::string p = dir_.write("bad", std::string(200, 'x'));
  JobHistoryFile h(string(p.c_str()), settings_);
  EXPECT_EQ(h.holdsRecord(string("sched.example.org.1"), 1700000001), -1);
  EXPECT_NE(printed().find("holdsRecord"), std::string::npos) << printed();
}

TEST_F(HistoryFileTest, AJobLargerThanAFragmentReadsBack) {
  {
    JobHistoryFile h(string(path_.c_str()), settings_);
    Job* j = makeJob(7, 10000);
    h.append(j);
    delete j;
  }
  // Several fragments: only the last one's header has the top bit.
  int fd = ::open(path_.c_str(), O_RDONLY);
  unsigned char hdr[4];
  ASSERT_EQ(::pread(fd, hdr, 4, 0), 4);
  ::close(fd);
  EXPECT_EQ(hdr[0] & 0x80, 0);
  unsigned first = (static_cast<unsigned>(hdr[0]) << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
  EXPECT_EQ(first, 4092u);
  HistoryReader r;
  ASSERT_EQ(r.open(string(path_.c_str())), 0);
  Job* j = nullptr;
  ASSERT_EQ(r.next(j), 1) << r.error().c_str();
  expectJob(j, 7, 10000);
  vd::freeElement(j);
  EXPECT_EQ(r.next(j), 0);
}

TEST_F(HistoryFileTest, ATornLastRecordIsReportedOnceAndCutByTheNextWriter) {
  off_t whole;
  {
    JobHistoryFile h(string(path_.c_str()), settings_);
    for (int i = 1; i <= 3; ++i) {
      Job* j = makeJob(i);
      h.append(j);
      delete j;
    }
    whole = sizeOf(path_);
    Job* j = makeJob(4);
    h.append(j);
    delete j;
  }
  off_t full = sizeOf(path_);
  ASSERT_GT(full, whole);
  // A crash in the middle of the fourth append.
  ASSERT_EQ(::truncate(path_.c_str(), whole + (full - whole) / 2), 0);

  HistoryReader r;
  EXPECT_EQ(readAll(path_, 1, 3, r), 0);
  EXPECT_TRUE(r.tornTail());
  Job* j = nullptr;
  EXPECT_EQ(r.next(j), 0);
  std::string log = printed();
  size_t first = log.find("torn record");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("torn record", first + 1), std::string::npos) << "reported twice: " << log;

  {
    JobHistoryFile h(string(path_.c_str()), settings_);
    EXPECT_EQ(sizeOf(path_), whole) << "the torn record stays";
    for (int i = 4; i <= 5; ++i) {
      Job* k = makeJob(i);
      h.append(k);
      delete k;
    }
  }
  HistoryReader again;
  EXPECT_EQ(readAll(path_, 1, 5, again), 0);
  EXPECT_FALSE(again.tornTail());
}

TEST_F(HistoryFileTest, AFileThatIsNotAHistoryFileIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mentions;
  };
  const Case kCases[] = {
      {"text", std::string(200, 'x') + "this is not a history file\n", "claims more than"},
      {"small fragment of another element", std::string("\x80\x00\x00\x08\x00\x00\x00\x1d\x00\x00\x00\x09", 12),
       "is not a job"},
      {"a record too short for a job", std::string("\x80\x00\x00\x02\x00\x00", 6), "is not a job"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string p = dir_.write("bad", c.bytes);
    HistoryReader r;
    ASSERT_EQ(r.open(string(p.c_str())), 0);
    Job* j = nullptr;
    EXPECT_EQ(r.next(j), -1);
    EXPECT_EQ(j, nullptr);
    EXPECT_NE(std::string(r.error().c_str()).find(c.mentions), std::string::npos) << r.error().c_str();
    EXPECT_NE(std::string(r.error().c_str()).find(p), std::string::npos) << r.error().c_str();
    EXPECT_EQ(r.next(j), -1);
    // A writer keeps what it does not understand.
    { JobHistoryFile h(string(p.c_str()), settings_); }
    EXPECT_EQ(sizeOf(p), static_cast<off_t>(c.bytes.size()));
  }
  HistoryReader missing;
  EXPECT_EQ(missing.open(string(dir_.file("none").c_str())), -1);
  EXPECT_NE(std::string(missing.error().c_str()).find("none"), std::string::npos);
}

TEST_F(HistoryFileTest, AnAppendThatFailsPartWayLeavesNoPartOfItsRecord) {
  JobHistoryFile h(string(path_.c_str()), settings_);
  Job* j = makeJob(1);
  h.append(j);
  delete j;
  off_t before = sizeOf(path_);
  // The file may grow by one fragment, not by the whole record.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(before + 5000);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  j = makeJob(2, 20000);
  h.append(j);
  delete j;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(sizeOf(path_), before);
  EXPECT_EQ(settings_.accounting.load() & 0x1, 0);
  EXPECT_NE(printed().find("FAILED, errno = 27"), std::string::npos) << printed();
  HistoryReader r;
  EXPECT_EQ(readAll(path_, 1, 1, r), 0);
  EXPECT_FALSE(r.tornTail());
}

TEST_F(HistoryFileTest, TransferSizesAndEmptiesTheFile) {
  JobHistoryFile h(string(path_.c_str()), settings_);
  EXPECT_EQ(h.init(), -1);
  h.complete(0);
  Job* j = makeJob(1);
  h.append(j);
  delete j;
  int size = h.init();
  EXPECT_EQ(size, static_cast<int>(sizeOf(path_)));
  h.complete(1);
  EXPECT_EQ(sizeOf(path_), 0);
  j = makeJob(2);
  h.append(j);
  delete j;
  HistoryReader r;
  EXPECT_EQ(readAll(path_, 2, 2, r), 0);
}

// The failure names the open's own errno: a missing folder (2), a folder
// where the file should be (21).
TEST_F(HistoryFileTest, AFileThatCannotBeOpenedTurnsJobAccountingOff) {
  ASSERT_EQ(mkdir(dir_.file("history.d").c_str(), 0755), 0);
  const struct {
    const char* path;
    const char* logged;
  } kCases[] = {{"nodir/history", "FAILED, errno = 2.\n"}, {"history.d", "FAILED, errno = 21.\n"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    settings_.accounting = 0x9;
    JobHistoryFile h(string(dir_.file(c.path).c_str()), settings_);
    Job* j = makeJob(1);
    h.append(j);
    delete j;
    EXPECT_EQ(settings_.accounting.load() & 0x1, 0);
    EXPECT_EQ(settings_.accounting.load() & 0x8, 0x8);
    EXPECT_NE(printed().find(c.logged), std::string::npos) << printed();
  }
}

TEST_F(HistoryFileTest, ReservationRecordsAreTheirHistoryLinesAndATornLineIsCut) {
  Reservation res;
  string line;
  sampleReservation(res, &line);
  {
    ReservationHistoryFile h(string(path_.c_str()), settings_);
    h.append(&res);
    h.append(&res);
  }
  std::string twice = std::string(line.c_str()) + line.c_str();
  EXPECT_EQ(vd_test::TempDir::read(path_), twice);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(fd, "sched.example.org.4.r\t17", 24), 24);
  ::close(fd);
  { ReservationHistoryFile h(string(path_.c_str()), settings_); }
  EXPECT_EQ(vd_test::TempDir::read(path_), twice);
}

// A file larger than one transfer goes in parts of whole records: each
// transfer sends the longest prefix of whole records within the limit and
// removes exactly that prefix once acknowledged. A job that ends during a
// transfer waits for it and is recorded after it; no record is cut, lost
// or sent twice.
TEST_F(HistoryFileTest, AFileOverTheTransferLimitGoesInPartsOfWholeRecords) {
  off_t one = 0;
  {
    JobHistoryFile probe(string(dir_.file("probe").c_str()), settings_);
    Job* j = makeJob(1);
    probe.append(j);
    delete j;
    one = sizeOf(dir_.file("probe"));
  }
  ASSERT_GT(one, 0);
  // Room for two and a half records.
  JobHistoryFile h(string(path_.c_str()), settings_, one * 5 / 2);
  for (int n = 1; n <= 5; ++n) {
    Job* j = makeJob(n);
    h.append(j);
    delete j;
  }
  std::string sent;
  std::string before = vd_test::TempDir::read(path_);
  int size = h.init();
  EXPECT_EQ(size, 2 * one);
  sent += before.substr(0, static_cast<size_t>(size));
  // A job ending now waits for the transfer's end.
  std::thread late([&] {
    Job* j = makeJob(6);
    h.append(j);
    delete j;
  });
  h.complete(1);
  late.join();
  // The rest, then the late job's record.
  std::string rest = vd_test::TempDir::read(path_);
  EXPECT_EQ(rest.substr(0, before.size() - size), before.substr(static_cast<size_t>(size)));
  EXPECT_EQ(static_cast<off_t>(rest.size()), static_cast<off_t>(before.size()) - size + one);
  // An unacknowledged transfer removes nothing.
  std::string kept = vd_test::TempDir::read(path_);
  EXPECT_EQ(h.init(), 2 * one);
  h.complete(0);
  EXPECT_EQ(vd_test::TempDir::read(path_), kept);
  while ((size = h.init()) > 0) {
    sent += vd_test::TempDir::read(path_).substr(0, static_cast<size_t>(size));
    h.complete(1);
  }
  h.complete(0);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(sizeOf(path_), 0);
  std::string all = dir_.write("sent", sent);
  HistoryReader r;
  EXPECT_EQ(readAll(all, 1, 6, r), 0);
  EXPECT_FALSE(r.tornTail());
}

TEST_F(HistoryFileTest, AReservationFileOverTheLimitGoesInWholeLines) {
  Reservation res;
  string line;
  sampleReservation(res, &line);
  const off_t one = line.length();
  ReservationHistoryFile h(string(path_.c_str()), settings_, one * 3 / 2);
  for (int n = 0; n < 3; ++n) h.append(&res);
  for (int n = 3; n > 0; --n) {
    EXPECT_EQ(h.init(), one);
    h.complete(1);
    EXPECT_EQ(sizeOf(path_), (n - 1) * one);
  }
  EXPECT_EQ(h.init(), -1);
  h.complete(0);
  // Not one whole line within the limit: nothing can be sent.
  ReservationHistoryFile tight(string(dir_.file("tight").c_str()), settings_, one / 2);
  tight.append(&res);
  EXPECT_EQ(tight.init(), -2);
  tight.complete(0);
  EXPECT_EQ(sizeOf(dir_.file("tight")), one);
}

// The chunked walk gives the jobs next() gives, in file order, across
// chunks decoded on several threads, and ends as next() does: at a torn
// last record, or with the error of a record that is no job after every
// job before it.
TEST_F(HistoryFileTest, TheChunkedWalkGivesTheRecordReadersJobsAndEndings) {
  const int kJobs = 4500;  // more than two chunks
  {
    JobHistoryFile h(string(path_.c_str()), settings_);
    for (int n = 1; n <= kJobs; ++n) {
      Job* j = makeJob(n, n % 7 == 0 ? 5000 : 8);  // some over a fragment
      h.append(j);
      delete j;
    }
  }
  std::string whole = vd_test::TempDir::read(path_);
  struct Case {
    const char* name;
    std::string tail;
    int rc;
    bool torn;
  };
  const Case kCases[] = {
      {"whole", "", 0, false},
      {"torn", std::string("\x80\x00\x01\x00\x00\x00\x00\x1e", 8), 0, true},
      {"not a job", std::string("\x80\x00\x00\x04\x00\x00\x00\x07", 8), -1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.write(std::string("walk-") + c.name, whole + c.tail);
    std::vector<int> byNext, byWalk;
    HistoryReader one;
    ASSERT_EQ(one.open(string(path.c_str())), 0);
    Job* j = nullptr;
    int nextRc;
    while ((nextRc = one.next(j)) == 1) {
      byNext.push_back(j->number());
      vd::freeElement(j);
    }
    HistoryReader walker;
    ASSERT_EQ(walker.open(string(path.c_str())), 0);
    int walkRc = walker.walk([&](Job* job) {
      byWalk.push_back(job->number());
      if (job->number() % 7 == 0) {
        EXPECT_EQ(job->submitDir().length(), 5000);
      }
      vd::freeElement(job);
    });
    EXPECT_EQ(walkRc, c.rc);
    EXPECT_EQ(nextRc, c.rc);
    EXPECT_EQ(walker.tornTail(), c.torn);
    EXPECT_EQ(one.tornTail(), c.torn);
    EXPECT_STREQ(walker.error().c_str(), one.error().c_str());
    ASSERT_EQ(byWalk.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(byWalk, byNext);
    for (int n = 0; n < kJobs; ++n) ASSERT_EQ(byWalk[n], n + 1);
  }
}

}  // namespace
