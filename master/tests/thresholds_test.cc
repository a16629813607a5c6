// Thresholds as tables of value sequences, the bound syntax and the small
// rules of the master's arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/active_schedds.h"
#include "master/fs_monitor.h"
#include "master/master_util.h"
#include "master/thresholds.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/clock.h"

namespace {

// Notes the manual clock's time of every action; the action itself runs
// as in the master (without a master it sends nothing).
class RecordingScheddTimer : public ScheddHostTimer {
 public:
  // The override only adds the record; passing the call on keeps the behaviour of the real timer
  // under test.
  void IntervalAction() override {
    at.push_back(vd::Clock::monotonic());
    ScheddHostTimer::IntervalAction();
  }
  std::vector<long long> at;
};

// Counts the actions instead of acting.
class CountingThreshhold : public Threshhold {
 public:
  CountingThreshhold(long long low, long long high) : Threshhold("File System Size", "B", low, high, nullptr) {}
  std::string fired;  // "L" per low action, "H" per high action

 protected:
  void lowAction(const string&) override { fired += "L"; }
  void highAction(const string&) override { fired += "H"; }
};

// One row: the values are checked in this order by a fresh threshold, and fired holds the letters
// of the expected actions in the order they happen.
struct SequenceCase {
  std::vector<long long> values;
  const char* fired;
};

}  // namespace

TEST(Threshhold, FiresAsTheValueSequenceSays) {
  // Bounds 100 and 200 throughout.
  const SequenceCase kCases[] = {
      {{150, 150}, ""},                 // between the bounds
      {{100, 100, 200}, ""},            // equal to a bound fires nothing
      {{99}, "L"},                      // a first value below fires at once
      {{250}, ""},                      // a first value above fires nothing
      {{150, 99, 50, 150, 200}, "L"},   // low once; not high at the bound
      {{150, 99, 201}, "LH"},           // hysteresis: high re-arms low
      {{150, 99, 201, 99}, "LHL"},
      {{99, 150, 99}, "L"},             // no second low before a high
      {{150, 201, 99, 300, 300, 10}, "LHL"},
  };
  for (const SequenceCase& c : kCases) {
    // A threshold remembers whether its low action has fired, so each row needs a new one. In the
    // last row 150 fires nothing, 201 fires nothing because no low came before it, 99 gives L, the
    // first 300 gives H, the second nothing, and 10 gives L again.
    CountingThreshhold t(100, 200);
    for (long long v : c.values) t.check(v, "fs");
    std::string seq;
    for (long long v : c.values) seq += std::to_string(v) + " ";
    EXPECT_EQ(t.fired, c.fired) << seq;
  }
}

TEST(Threshhold, ComparesBeyondTwoGibibytes) {
  // The LL makes the product 64 bits wide. Cut to 32 bits, 20 g would become 0 and the bounds
  // would lose their order. The checks below go one byte past each bound.
  const long long g = 1024LL * 1024 * 1024;
  CountingThreshhold t(10 * g, 20 * g);
  t.check(15 * g, "fs");
  t.check(10 * g - 1, "fs");
  t.check(20 * g + 1, "fs");
  EXPECT_EQ(t.fired, "LH");
}

TEST(Threshhold, NeverFiringBoundsStayQuiet) {
  // None of the values is below -1, so the low action cannot fire, and the high one needs a low
  // before it. Even 1 << 40 therefore stays quiet.
  CountingThreshhold t(-1, -1);
  for (long long v : {0LL, 5LL, 1LL << 40}) t.check(v, "fs");
  EXPECT_EQ(t.fired, "");
}

TEST(Threshhold, ANewThresholdTakesOverAFiredOnesState) {
  CountingThreshhold old(100, 200);
  old.check(50, "fs");
  CountingThreshhold now(100, 200);
  // Both later checks depend on the state taken over. A fresh threshold would fire low at 60, and
  // would stay silent at 250 for want of an earlier low.
  now.takeOver(old);
  now.check(60, "fs");
  EXPECT_EQ(now.fired, "");
  now.check(250, "fs");
  EXPECT_EQ(now.fired, "H");
}

TEST(Threshhold, Bounds) {
  struct Case {
    const char* text;
    bool ok;
    long long low, high;
  };
  // The suffixes are powers of 1024, so 1K is 1024 and 3g is 3 << 30. Refused are a single number,
  // a third one, a word and an unknown suffix.
  const Case kCases[] = {
      {"-1 -1", true, -1, -1},
      {"10 20", true, 10, 20},
      {"1K 2M", true, 1024, 2 * 1024 * 1024},
      {"3g 1T", true, 3LL << 30, 1LL << 40},
      {"  5   6  ", true, 5, 6},
      {"10", false, 0, 0},
      {"10 20 30", false, 0, 0},
      {"ten 20", false, 0, 0},
      {"10X 20", false, 0, 0},
  };
  for (const Case& c : kCases) {
    long long low = 0, high = 0;
    EXPECT_EQ(parseBounds(c.text, &low, &high), c.ok) << c.text;
    // After a refusal only the return value is checked; nothing is asked of low and high.
    if (c.ok) {
      EXPECT_EQ(low, c.low) << c.text;
      EXPECT_EQ(high, c.high) << c.text;
    }
  }
}

TEST(MasterArithmetic, RestartIntervals) {
  // Milliseconds between restarts, by integer division of an hour: 7 per hour gives 514285. A
  // limit of 0 cannot divide and gives a fixed value.
  EXPECT_EQ(restartIntervalFor(7), 3600000 / 7);
  EXPECT_EQ(restartIntervalFor(120), 30000);
  EXPECT_EQ(restartIntervalFor(0), 32767);
}

TEST(MasterArithmetic, SchedulerTypeByPeerVersion) {
  struct Row {
    int type, second, version, told;
  };
  // In these rows type 1 is told as 101 only when second is 0 and the version is below 90. An
  // unknown version does not count as an old one.
  const Row rows[] = {
      {1, 0, 89, 101}, {1, 1, 89, 1}, {1, 0, 90, 1},  {1, 0, 121, 1},
      {0, 0, 89, 0},   {2, 0, 50, 2}, {1, 0, vd::kVersionUnknown, 1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(schedTypeForPeer(r.type, r.second, r.version), r.told) << r.type << " " << r.second << " " << r.version;
}

TEST(MasterArithmetic, DirectoryParts) {
  // The slash at the end is kept. A bare name gives the current directory, but an empty path stays
  // empty.
  EXPECT_EQ(std::string(directoryPart("/var/vandl/history").c_str()), "/var/vandl/");
  EXPECT_EQ(std::string(directoryPart("history").c_str()), ".");
  EXPECT_EQ(std::string(directoryPart("").c_str()), "");
}

TEST(MasterArithmetic, ShellQuotingKeepsEveryWordWhole) {
  EXPECT_EQ(std::string(shellQuote("a b").c_str()), "'a b'");
  // A quote inside the word closes the quoting, adds an escaped quote and opens it again. The
  // semicolon stays within quotes, so the shell does not end the command there.
  EXPECT_EQ(std::string(shellQuote("it's;rm").c_str()), "'it'\\''s;rm'");
}

TEST(ActiveSchedds, PublicScheddsRotateOnePlaceAtEachAnswer) {
  ActiveScheddList list;
  list.set({{"node0", false}, {"node1", true}, {"node2", false}, {"node3", true}});
  using V = std::vector<string>;
  EXPECT_EQ(list.nextPublic(), (V{"node1", "node3"}));
  // Each answer begins one public host further on and wraps round, so with two of them the third
  // answer equals the first. Hosts marked false are skipped here but stay in all().
  EXPECT_EQ(list.nextPublic(), (V{"node3", "node1"}));
  EXPECT_EQ(list.nextPublic(), (V{"node1", "node3"}));
  EXPECT_EQ(list.all(), (V{"node0", "node1", "node2", "node3"}));
}

TEST(ActiveSchedds, WithoutAPublicScheddTheAnswerIsEmpty) {
  ActiveScheddList list;
  list.set({{"node0", false}, {"node1", false}});
  EXPECT_TRUE(list.nextPublic().empty());
  EXPECT_EQ(list.cursor(), -1);
  ActiveScheddList none;
  EXPECT_TRUE(none.nextPublic().empty());
}

TEST(ActiveSchedds, TheAskingPeriodDoublesUpToTenMinutes) {
  std::vector<int> seen;
  int ms = 5000;
  for (int i = 0; i < 10; ++i) {
    seen.push_back(ms / 1000);
    // Doubling 320 s would give 640 s, which is cut to 600 s and stays there.
    ms = ScheddHostTimer::nextInterval(ms);
  }
  EXPECT_EQ(seen, (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 600, 600, 600}));
}

TEST(ActiveSchedds, TheTimerAsksAtPeriodsDoublingToTenMinutesUnderAManualClock) {
  vd::ManualClock clock(1000000);
  const long long start = vd::Clock::monotonic();
  RecordingScheddTimer timer;
  timer.update_interval(5000);
  // The periods 5 to 320 s add up to 635 s, and two of 600 s make 1835 s. The last action is due
  // exactly at the end of the advance and must still run.
  clock.advance(1835 * 1000);
  std::vector<long long> seconds;
  for (long long t : timer.at) seconds.push_back((t - start) / 1000);
  // Periods 5, 10, 20 ... 320, then 600 s each.
  EXPECT_EQ(seconds, (std::vector<long long>{5, 15, 35, 75, 155, 315, 635, 1235, 1835}));
  // Set anew, it starts again at 5 s.
  timer.update_interval(5000);
  timer.at.clear();
  // The clock stands at 1835 s, so the new periods of 5 and 10 s end at 1840 and 1850 s, just
  // within these 15 s.
  clock.advance(15 * 1000);
  seconds.clear();
  for (long long t : timer.at) seconds.push_back((t - start) / 1000);
  EXPECT_EQ(seconds, (std::vector<long long>{1840, 1850}));
  timer.update_interval(0);
}
