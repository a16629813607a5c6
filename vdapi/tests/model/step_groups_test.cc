// The groups a plain step never sets are held only once written: a step
// whose groups were made but hold their defaults, and a step decoded from
// one that set nothing, read, encode and store exactly as a new step; set
// values survive a round trip.
#include <gtest/gtest.h>

#include <functional>

#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace vd_test {
namespace {

// The words a step travels under: none, the job queue file, the history,
// a query answer, the central manager and the starter's job step.
const int kWords[] = {0,
                      vd::kRouteJobQueue,
                      vd::kRouteHistory,
                      vd::kRouteQueryAnswer,
                      vd::routeWord(vd::kWriterQueueDaemon, vd::kDestCentralManager, 7),
                      vd::kRouteStarterJobStep};

// Both sides of each comparison start from this same small step, so a difference in the encoded
// bytes can come only from what a test did to one of them afterwards. The caller owns the result
// and has to delete it.
JobStep* plainStep() {
  JobStep* s = new JobStep();
  s->setId("node1.example.org.12.0");
  s->setNumber(0);
  s->stepVars().jobClass() = "short";
  s->stepVars().initialDir() = "/home/vdtest1";
  return s;
}

// A failed encode is recorded with its word in hex, but the bytes are still returned, because the
// fatal ASSERT macros cannot be used in a function that returns a value. The caller's comparison
// therefore still runs after such a failure.
Bytes encoded(JobStep& s, int word) {
  int ok = 0;
  Bytes b = encodeElement(&s, word, &ok);
  EXPECT_EQ(ok, 1) << "word 0x" << std::hex << word;
  return b;
}

// The element pointer starts out null, so the decode has to create the object from the type in the
// bytes. The result can be null when the decode fails or yields another type; callers assert on it
// before they use it, and release it with vd::freeElement.
JobStep* decoded(const Bytes& b, int word) {
  Decoder dec(b, word);
  Element* e = nullptr;
  EXPECT_EQ(Element::route_decode(dec.s, e), 1);
  JobStep* s = dynamic_cast<JobStep*>(e);
  EXPECT_NE(s, nullptr);
  return s;
}

// One way of bringing a group into being. The group text appears in the failure trace, so that a
// mismatch names the group that caused it.
struct Touch {
  const char* group;
  std::function<void(JobStep&)> write;  // makes the group, changes nothing
};

const Touch kTouches[] = {
    {"checkpoint marks", [](JobStep& s) { s.ckptRequesterHost(); }},
    {"texts", [](JobStep& s) {
       // A text has no accessor in use here that makes its group without a value, so one is set
       // and then emptied. What is left is a group whose text is empty again, which must encode
       // like no group at all.
       s.setTracker("/bin/tracker");
       s.setTracker("");
     }},
    {"NQS words", [](JobStep& s) { s.nqsText(); }},
    {"Sky Loom allocation", [](JobStep& s) { s.skPartition(); }},
    {"preemption", [](JobStep& s) { s.preemptWaitList(); }},
    {"usage totals", [](JobStep& s) { s.stepRusage(); }},
    {"switch table", [](JobStep& s) { s.switchTable(); }},
    {"limits", [](JobStep& s) { s.stepVars().wallClockLimit(); }},
    {"process limits", [](JobStep& s) { s.stepVars().processLimit(LIMIT_CPU); }},
    {"checkpoint files", [](JobStep& s) { s.stepVars().ctlFiles(); }},
    {"Sky Loom request", [](JobStep& s) { s.stepVars().skShape(); }},
};

// Eleven groups under six words give 66 comparisons. A new pair of steps is made for each group,
// so one group's effect cannot hide or cause a difference in the next.
TEST(StepGroupsTest, AGroupMadeWithItsDefaultsEncodesAsAStepWithoutIt) {
  for (const Touch& t : kTouches) {
    SCOPED_TRACE(t.group);
    JobStep* fresh = plainStep();
    JobStep* touched = plainStep();
    t.write(*touched);
    // The whole byte strings are compared: a group written merely because it exists would add
    // bytes, even if a receiver ended up with the same values.
    for (int word : kWords) EXPECT_EQ(encoded(*touched, word), encoded(*fresh, word)) << std::hex << word;
    delete fresh;
    delete touched;
  }
}

TEST(StepGroupsTest, AStepThatSetNothingComesBackTheSameFromTheQueueFile) {
  JobStep* sent = plainStep();
  Bytes before = encoded(*sent, vd::kRouteJobQueue);
  JobStep* got = decoded(before, vd::kRouteJobQueue);
  ASSERT_NE(got, nullptr);
  // The decoded step is encoded under all six words, although it travelled only under the queue
  // file's. This shows that decoding left behind nothing that another word would then send.
  for (int word : kWords) EXPECT_EQ(encoded(*got, word), encoded(*sent, word)) << std::hex << word;
  EXPECT_EQ(got->ckptRequesterPort(), -1);
  EXPECT_EQ(got->vars().wallClockLimit().hard(), kUnlimited);
  EXPECT_STREQ(got->vars().wallClockLimit().label().c_str(), "wall_clock_limit");
  EXPECT_STREQ(got->vars().processLimit(LIMIT_CPU).name().c_str(), "cpu");
  EXPECT_EQ(got->skConnection(), SK_MESH);
  vd::freeElement(got);
  delete sent;
}

TEST(StepGroupsTest, SetValuesInEveryGroupSurviveTheQueueFile) {
  JobStep* sent = plainStep();
  sent->setCkptRequesterPort(9612);
  sent->setCkptTime(Step::kCkptGood, 1700000000);
  sent->nqsSubmitQueue() = "batchq";
  sent->setSkAllocation(2, 64, 4, 4, 4, SK_TORUS, string("R00"), 1);
  sent->preemptReason() = "reserved";
  sent->setDependency("(step0 == 0)");
  sent->setTaskGeometry("{(0,1)}");
  sent->setRestartFile("/ckpt/restart");
  sent->stepRusage().usage().ru_utime.tv_sec = 42;
  VdSwitchTable::protocol p;
  p.protocolName = "MPI";
  p.machine = "c01";
  p.window = 3;
  sent->switchTable().append(p);
  StepVars& v = sent->stepVars();
  v.wallClockLimit().setValues(3000, 3600);
  // 1LL << 40 does not fit in 32 bits and its low 32 bits are zero, so a limit cut to an int on
  // the way would come back as 0 and fail the check on the soft value below.
  v.processLimit(LIMIT_FILE).setValues(1LL << 40, kUnlimited);
  v.ckptDir() = "/ckpt";
  v.skShape()[2] = 8;

  Bytes before = encoded(*sent, vd::kRouteJobQueue);
  JobStep* got = decoded(before, vd::kRouteJobQueue);
  ASSERT_NE(got, nullptr);
  // Equal bytes cover the fields that are not read back one by one. They would not reveal a value
  // that the encoder leaves out both times, which is why the reads below are needed as well.
  EXPECT_EQ(encoded(*got, vd::kRouteJobQueue), before);
  EXPECT_EQ(got->ckptRequesterPort(), 9612);
  EXPECT_EQ(got->ckptGoodTime(), 1700000000);
  EXPECT_STREQ(got->nqsSubmitQueue().c_str(), "batchq");
  EXPECT_EQ(got->skAllocated(), 64);
  EXPECT_STREQ(got->preemptReason().c_str(), "reserved");
  EXPECT_STREQ(got->dependency().c_str(), "(step0 == 0)");
  EXPECT_STREQ(got->taskGeometry().c_str(), "{(0,1)}");
  EXPECT_STREQ(got->restartFile().c_str(), "/ckpt/restart");
  EXPECT_EQ(got->stepRusage().usage().ru_utime.tv_sec, 42);
  EXPECT_EQ(got->switchTable().size(), 1);
  EXPECT_EQ(got->vars().wallClockLimit().hard(), 3600);
  EXPECT_EQ(got->vars().processLimit(LIMIT_FILE).soft(), 1LL << 40);
  EXPECT_STREQ(got->vars().ckptDir().c_str(), "/ckpt");
  EXPECT_EQ(got->vars().skShape()[2], 8);
  vd::freeElement(got);
  delete sent;
}

// The dispatch's own groups go with the dispatch data: a step dispatched
// and then readied for Idle encodes as one never dispatched.
TEST(StepGroupsTest, ADispatchsGroupsGoWithItsData) {
  JobStep* fresh = plainStep();
  JobStep* back = plainStep();
  back->setSkAllocation(2, 64, 4, 4, 4, SK_TORUS, string("R00"), 1);
  back->preemptingId() = "node2.example.org.3.0";
  back->preemptWaitList().insert(string("node2.example.org.3.0"));
  // Even an entry with default contents makes the table non-empty, so the restore has to remove
  // the entry itself and not just reset its values.
  back->switchTable().append(VdSwitchTable::protocol());
  back->setCheckpointing(1);
  back->setRestartFile("/ckpt/restart");
  // This one call must undo the six changes above, and must leave alone the class and initial
  // directory from plainStep, since the fresh step it is compared with still has them.
  back->restoreStepToIdle();
  for (int word : kWords) EXPECT_EQ(encoded(*back, word), encoded(*fresh, word)) << std::hex << word;
  delete fresh;
  delete back;
}

}  // namespace
}  // namespace vd_test
