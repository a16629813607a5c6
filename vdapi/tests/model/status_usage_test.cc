#include <gtest/gtest.h>

#include "vdapi/base/names.h"
#include "vdapi/model/status.h"
#include "vdapi/model/task_types.h"
#include "vdapi/model/usage.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;

// Encodes `e` under `sent` and decodes the bytes as a receiver reading
// under `read` (the word of its transaction).
template <class T>
T* transfer(Element& e, int sent, int read) {
  Bytes b = vd_test::encodeElement(&e, sent);
  Decoder d(b, read);
  Element* got = nullptr;
  if (!Element::route_decode(d.s, got)) return nullptr;
  T* t = dynamic_cast<T*>(got);
  if (t == nullptr) vd::freeElement(got);
  return t;
}

Status* reported() {
  Status* s = new Status();
  s->state(Status::RUNNING);
  s->keptState(Status::SUSPENDED);
  s->exitStatus(256);
  s->startTime(1700000000);
  s->setMessage("started", Status::MSG_INFO);
  s->purgeNotConfirmed(1);
  s->notApplied(true);
  rusage64 u{};
  u.ru_utime.tv_sec = 3;
  u.ru_maxrss = 900;
  s->accumRusage(u);
  EventUsage* ev = new EventUsage();
  ev->name() = "checkpoint";
  ev->setTime(42);
  s->dispatchUsage()->events().append(ev);
  return s;
}

// The purge mark goes only to the job queue file; the applied mark never
// travels; the rest goes everywhere.
TEST(Status, TravelsWithoutTheDaemonsMarks) {
  vd::installTaskTypes();
  Status* s = reported();
  const int kWords[] = {0, 0x2100001F, 0x23000007, 0x24000003, 0x32000003, 0x5400003F, 0x26000000, 0x27000000};
  for (int word : kWords) {
    SCOPED_TRACE(word);
    Status* got = transfer<Status>(*s, word, word);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->state(), Status::RUNNING);
    EXPECT_EQ(got->keptState(), Status::SUSPENDED);
    EXPECT_EQ(got->exitStatus(), 256);
    EXPECT_EQ(got->startTime(), 1700000000);
    ASSERT_EQ(got->messages().size(), 1);
    EXPECT_EQ(got->messages()[0], "started");
    EXPECT_EQ(got->messageFlag(), Status::MSG_INFO);
    EXPECT_EQ(got->purgeNotConfirmed(), word == 0x26000000 ? 1 : 0);
    EXPECT_FALSE(got->notApplied());
    ASSERT_NE(got->dispatchUsage(), nullptr);
    EXPECT_EQ(got->dispatchUsage()->stepUsage().usage().ru_utime.tv_sec, 3);
    EXPECT_EQ(got->dispatchUsage()->stepUsage().usage().ru_maxrss, 900);
    ASSERT_EQ(got->dispatchUsage()->events().count(), 1);
    UiLink<EventUsage>* c = nullptr;
    EXPECT_EQ(got->dispatchUsage()->events().list().next(c)->name(), "checkpoint");
    vd::freeElement(got);
  }
  vd::freeElement(s);
}

// A peer that writes the purge mark (as a job queue record would carry it)
// cannot set it in a daemon reading a machine's report.
TEST(Status, PeerCannotSetStoreOnlyMark) {
  vd::installTaskTypes();
  Status* s = reported();
  Status* got = transfer<Status>(*s, 0x26000000, 0x5400003F);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->purgeNotConfirmed(), 0);
  EXPECT_EQ(got->state(), Status::RUNNING);
  vd::freeElement(got);
  got = transfer<Status>(*s, 0x26000000, 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->purgeNotConfirmed(), 0);
  vd::freeElement(got);
  vd::freeElement(s);
}

// Malformed reports fail the decode cleanly (nothing leaks, nothing kept).
TEST(Status, MalformedReportsAreRefused) {
  vd::installTaskTypes();
  using vd_test::put;
  using vd_test::putText;
  Bytes stringForState;
  put(stringForState, kTypeStatus);
  put(stringForState, vd::kSpecStState);
  put(stringForState, kTypeString);
  putText(stringForState, "RUNNING");
  put(stringForState, 4001);
  Bytes statusForUsage;  // a Status where the dispatch usage belongs
  put(statusForUsage, kTypeStatus);
  put(statusForUsage, vd::kSpecStDispatchUsage);
  put(statusForUsage, kTypeStatus);
  put(statusForUsage, 4001);
  put(statusForUsage, 4001);
  Bytes truncated;
  put(truncated, kTypeStatus);
  put(truncated, vd::kSpecStState);
  put(truncated, kTypeInteger);
  const Bytes* kCases[] = {&stringForState, &statusForUsage, &truncated};
  for (const Bytes* b : kCases) {
    Decoder d(*b, 0x5400003F);
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(d.s, e), 0);
    vd::freeElement(e);
  }
}

TEST(Status, NamesAndEnds) {
  struct Row {
    int code;
    bool terminated;
  } const kRows[] = {{0, false},  {1, false}, {2, false}, {3, false}, {4, false},  {5, false},  {8, false},
                     {10, false}, {11, true}, {12, true}, {13, true}, {14, true},  {15, true},  {16, true},
                     {18, false}, {6, false}, {19, false}, {20, false}, {99, false}};
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.code);
    Status s;
    s.state(r.code);
    EXPECT_EQ(s.isTerminated(), r.terminated);
    EXPECT_STREQ(s.stateName(), vd::machineStatusName(r.code));
  }
  Status s;
  s.state(Status::RUNNING);
  EXPECT_STREQ(s.stateName(), "Running");
}

TEST(Status, PendingChangesStayLocal) {
  vd::installTaskTypes();
  Status s;
  s.state(Status::SUSPENDED);
  s.addPending(Element::allocate_int(4));
  s.addPending(Element::allocate_string("changed"));
  EXPECT_EQ(s.pendingCount(), 2);
  Status* got = transfer<Status>(s, 0x5400003F, 0x5400003F);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->pendingCount(), 0);
  vd::freeElement(got);
  s.clearPending();
  EXPECT_EQ(s.pendingCount(), 0);
  EXPECT_EQ(s.pending().count(), 0);
  s.addPending(Element::allocate_int(1));  // freed by the destructor
}

TEST(Status, MessagesAndUsage) {
  Status s;
  EXPECT_EQ(s.messageFlag(), 0);
  s.setMessage("a", Status::MSG_ERROR);
  s.setMessage("b", Status::MSG_INFO);
  EXPECT_EQ(s.messageFlag(), Status::MSG_ERROR);  // an error is not hidden by later info
  EXPECT_EQ(s.messages().size(), 2);

  rusage64 u{};
  u.ru_utime.tv_sec = 1;
  u.ru_utime.tv_usec = 700000;
  u.ru_minflt = 5;
  s.accumRusage(u);
  s.accumRusage(u);
  rusage64& sum = s.dispatchUsage()->stepUsage().usage();
  EXPECT_EQ(sum.ru_utime.tv_sec, 3);
  EXPECT_EQ(sum.ru_utime.tv_usec, 400000);
  EXPECT_EQ(sum.ru_minflt, 10);
  rusage64 starter{};
  starter.ru_nvcsw = 7;
  s.setStarterRusage(starter);
  EXPECT_EQ(s.dispatchUsage()->starterUsage().usage().ru_nvcsw, 7);
}

// The status and the step's usage record share one dispatch usage; the
// last holder frees it. A report's values are copied into the held record.
TEST(Status, SharedDispatchUsageAndUpdate) {
  DispatchUsage* u = new DispatchUsage();
  u->get_ref("MachineUsage");
  {
    Status s;
    s.dispatchUsage(u);
    EXPECT_EQ(u->display_ref(), 2);
    Status* r = reported();
    s.update(*r);
    EXPECT_EQ(s.dispatchUsage(), u);
    EXPECT_EQ(u->stepUsage().usage().ru_maxrss, 900);
    EXPECT_EQ(u->events().count(), 1);
    EXPECT_EQ(s.state(), Status::RUNNING);
    EXPECT_EQ(s.purgeNotConfirmed(), 0);  // this side's mark stays
    vd::freeElement(r);
  }
  EXPECT_EQ(u->display_ref(), 1);
  u->rel_ref("MachineUsage");
}

}  // namespace
