// The accounting summary's library side: the date readers as a table, and
// the tables vdsummary builds from a history file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/temp_dir.h"
#include "vdapi/history/history_file.h"
#include "vdapi/history/summary.h"
#include "vdapi/history/summary_dates.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"

namespace {

// Sets TZ to UTC for the length of a test, because the expected epoch seconds are UTC and the
// machine's own zone would shift them.
class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    // Copied, because the setenv below may overwrite or free the text that getenv points to.
    if (had_) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      // A TZ that was unset goes back to unset; an empty value would mean something else to libc.
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_ = false;
  std::string saved_;
};

using Dates = UtcTest;

// Takes each text through both steps: get_start_date makes a work text, time_cvt turns that into
// epoch seconds. A well-formed date that does not exist fails only in the second: 02/30/2026 reads
// as 20260230000000 and converts to -1. Of the two-digit years, 26 gives 2026 and 99 gives 1999.
// Ten plain digits pass through as @ and the number.
TEST_F(Dates, ReadAndConvert) {
  struct Case {
    const char* text;
    const char* tod;
    int read;         // get_start_date's result
    const char* work;  // the work text it makes
    long long when;   // time_cvt's result
  };
  const Case kCases[] = {
      {"01/02/2026", "000000000000", 0, "20260102000000", 1767312000},
      {"12/31/2026", "000000235959", 0, "20261231235959", 1798761599},
      {"1/2/26", "000000000000", 0, "20260102000000", 1767312000},
      {"03/04/99", "000000000000", 0, "19990304000000", 920505600},
      {"1700000000", "000000000000", 0, "@1700000000", 1700000000},
      {"13/01/2026", "000000000000", 0, "20261301000000", -1},
      {"02/30/2026", "000000000000", 0, "20260230000000", -1},
      {"2026-01-02", "000000000000", -1, "", 0},
      {"1/2", "000000000000", -1, "", 0},
      {"ab/cd/efgh", "000000000000", -1, "", 0},
      {"01/02/026", "000000000000", -1, "", 0},
      {"", "000000000000", -1, "", 0},
      {"123456789012", "000000000000", -1, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    string work("unchanged");
    EXPECT_EQ(get_start_date(c.text, c.tod, "date", &work, "vdsummary"), c.read);
    if (c.read != 0) {
      // A refused text must leave the caller's string alone. There is nothing to convert then, so
      // the 0 under `when` in those rows is a filler.
      EXPECT_STREQ(work.c_str(), "unchanged");
      continue;
    }
    EXPECT_STREQ(work.c_str(), c.work);
    EXPECT_EQ(static_cast<long long>(time_cvt(work, "date", "vdsummary")), c.when);
  }
}

// Builds a one-step job that waits 100 seconds (queued at 1767312000, dispatched at +100) and runs
// for 300 (until +400); the averages checked below rest on these offsets. The caller deletes the
// job, and with it goes the care for credential and step.
Job* makeJob(int number, const char* user, const char* jobClass, int cpuSeconds) {
  Job* j = new Job();
  j->setNumber(number);
  j->setScheddHost("sched.example.org");
  j->setName(string::format("job%d", number));
  j->setQueueTime(1767312000);  // 01/02/2026
  j->setCompletionDate(1767312000 + 400);
  Credential* cred = new Credential();
  cred->setIdentity(user, 5001, "staff", 500);
  j->setCredential(cred);
  JobStep* s = new JobStep();
  s->setId(string::format("sched.example.org.%d.0", number));
  s->stepVars().jobClass() = jobClass;
  s->setDispatchTime(1767312000 + 100);
  s->setStartTime(1767312000 + 100);
  s->setCompletionDate(1767312000 + 400);
  s->stepRusage().usage().ru_utime.tv_sec = cpuSeconds;
  j->stepList().addStep(s);
  return j;
}

class Summary : public UtcTest {
 protected:
  // Writes jobs 1 to 3 into a fresh history file. The writer is local, so it is gone before a test
  // reads the file. The summary tables outlive a test, hence the clearing on both sides.
  void SetUp() override {
    UtcTest::SetUp();
    vd::clearSummary();
    settings_.accounting = 1;
    path_ = dir_.file("history");
    JobHistoryFile h(string(path_.c_str()), settings_);
    const struct {
      const char* user;
      const char* cls;
      int cpu;
    } kJobs[] = {{"vdtest1", "short", 10}, {"vdtest2", "short", 20}, {"vdtest1", "long", 30}};
    int n = 1;
    for (const auto& k : kJobs) {
      Job* j = makeJob(n++, k.user, k.cls, k.cpu);
      h.append(j);
      delete j;
    }
  }
  void TearDown() override {
    vd::clearSummary();
    UtcTest::TearDown();
  }
  // Returns null when no such row exists. The pointer leads into the library's tables, so it must
  // not be used after vd::clearSummary().
  const vd::SummaryEntry* row(int section, const char* key) {
    for (const vd::SummaryTable& t : vd::summaryTables()) {
      if (t.section != section) continue;
      for (const vd::SummaryEntry& e : t.rows) {
        if (e.key == key) return &e;
      }
    }
    return nullptr;
  }
  vd_test::TempDir dir_;
  vd::HistorySettings settings_;
  std::string path_;
};

int formatted = 0;
int countJob(Job*, int) { return ++formatted, 0; }

// vdtest1 owns jobs 1 and 3, so its CPU time is 10 + 30 = 40; class short holds jobs 1 and 2,
// which makes 10 + 20 = 30. The section mask 1 | 4 asks for users and classes, hence two tables.
TEST_F(Summary, TablesByUserAndClass) {
  const int dates[4] = {0, 0, 0, 0};
  EXPECT_EQ(vdsummary(path_.c_str(), nullptr, 2, "", "", "", "", "", "", "", 2 | 4, 1 | 4, dates, 210, 0), 3);
  ASSERT_EQ(vd::summaryTables().size(), 2u);
  const vd::SummaryEntry* u1 = row(1, "vdtest1");
  ASSERT_NE(u1, nullptr);
  EXPECT_EQ(u1->jobs, 2);
  EXPECT_DOUBLE_EQ(u1->cpu, 40);
  EXPECT_DOUBLE_EQ(u1->queue_sum / u1->ran, 100);
  EXPECT_DOUBLE_EQ(u1->run_max, 300);
  const vd::SummaryEntry* s = row(4, "short");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->jobs, 2);
  EXPECT_DOUBLE_EQ(s->cpu, 30);
  EXPECT_EQ(vd::summaryTables()[0].total.jobs, 3);
  // Per section its resource and its average throughput table.
  EXPECT_EQ(display_lists(), 4);
}

// A zero leaves a bound open. The range 1767312000 to 1767398399 is the whole of 01/02/2026 and
// takes all three jobs; a start one second after it takes none. In the last row the upper bound
// equals the queue time, but the jobs complete 400 seconds later.
TEST_F(Summary, FiltersAndRangesSelectJobs) {
  struct Case {
    const char* user;
    const char* cls;
    int dates[4];
    int accepted;
  };
  const Case kCases[] = {
      {"vdtest1", "", {0, 0, 0, 0}, 2},
      {"", "long", {0, 0, 0, 0}, 1},
      {"vdtest2", "long", {0, 0, 0, 0}, 0},
      {"", "", {1767312000, 1767398399, 0, 0}, 3},
      {"", "", {1767398400, 0, 0, 0}, 0},
      {"", "", {0, 0, 0, 1767312000}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.user << "/" << c.cls);
    vd::clearSummary();
    EXPECT_EQ(vdsummary(path_.c_str(), nullptr, 2, "", "", c.user, c.cls, "", "", "", 2, 15, c.dates, 210, 0),
              c.accepted);
  }
  formatted = 0;
  const int open[4] = {0, 0, 0, 0};
  EXPECT_EQ(vdsummary(path_.c_str(), countJob, 2, "", "", "", "", "", "", "sched.example.org.2", 2, 1, open, 210, 1),
            1);
  EXPECT_EQ(formatted, 1);
}

// Both failures give -1, which a caller can tell from the 0 of a good file in which no job
// matches.
TEST_F(Summary, AFileThatIsNotAHistoryFileFails) {
  std::string bad = dir_.write("bad", std::string(64, 'z'));
  const int open[4] = {0, 0, 0, 0};
  EXPECT_EQ(vdsummary(bad.c_str(), nullptr, 2, "", "", "", "", "", "", "", 2, 1, open, 210, 0), -1);
  EXPECT_EQ(vdsummary(dir_.file("none").c_str(), nullptr, 2, "", "", "", "", "", "", "", 2, 1, open, 210, 0), -1);
}

}  // namespace
