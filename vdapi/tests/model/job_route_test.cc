// A fully populated job through every destination kind: what arrives, what
// must not, and what a receiver refuses to take from a peer.
#include <gtest/gtest.h>
#include <string.h>

#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/node.h"
#include "vdapi/model/query_filter.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/store/store_records.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;
using vd_test::Encoder;
using vd_test::TestScope;

JobStep* makeStep(const char* id, int number, const char* dependency, bool withNode) {
  JobStep* s = new JobStep();
  s->setId(id);
  s->setNumber(number);
  s->setName(string(number));
  s->setState(STATE_RUNNING);
  s->setFlags(USER_HOLD | BULKXFER);
  s->setMode(MODE_PARALLEL);
  s->setPrio(70);
  s->setDispatchTime(1700000100);
  s->setHostCount(3);
  s->setStartdTaskCount(2);
  s->setUeExitsConfigured(1);
  s->setDependency(dependency);
  s->setCkptRequesterPort(9612);
  StepVars& v = s->stepVars();
  v.environment().insert(string("HOME=/home/vdtest1"));
  v.environment().insert(string("SECRET_TOKEN=abc"));
  v.jobClass() = "short";
  v.account() = "acct7";
  v.setCheckpoint(CKPT_YES);
  v.ckptFile() = "/ckpt/f";
  v.processLimit(LIMIT_CPU).setValues(600, 1200);
  v.processLimit(LIMIT_FILE).setValues(1LL << 40, -1);
  v.wallClockLimit().setValues(3000, 3600);
  v.ckptTimeLimit().setValues(50, 100);
  v.skShape()[2] = 8;
  if (withNode) {
    Node* n = new Node();
    n->setNumber(0);
    n->name() = "compute";
    n->addTask(new Task());
    n->addMachine(string("c01"), nullptr);  // dispatch data, dropped by some receivers
    s->nodes().append(n);
  }
  return s;
}

// The job every row sends: an LmJob with staging flags, a credential, two
// steps with a node each (`withNodes`).
LmJob* makeJob(bool withNodes = true) {
  LmJob* j = new LmJob();
  j->setNumber(42);
  j->setScheddHost("sched.example.org");
  j->setName("payroll");
  j->submitHost() = "login1";
  j->setQueueKey(17);
  j->setQueueTime(1700000000);
  j->commandFile() = "# @ queue\n";
  j->setRecordFlags(5);
  j->setStagingFlags(STAGING_INPUT_COPIED | STAGING_OUTPUT_COPIED);
  ClusterInfo* ci = new ClusterInfo();
  ci->submittingCluster() = "east";
  j->setClusterInfo(ci);
  Credential* cred = new Credential();
  cred->setIdentity("vdtest1", 5001, "staff", 500);
  j->setCredential(cred);
  j->stepList().addStep(makeStep("sched.example.org.42.0", 0, "", withNodes));
  j->stepList().addStep(makeStep("sched.example.org.42.1", 1, "step0 == 0", withNodes));
  return j;
}

// What a receiver ended up with, field by field.
struct Seen {
  bool staging, env, jcf, queueKey, recordFlags, number, clusterInfo, state, flags, dispatch, startdCount, ueExits,
      jobClass, limits, credential, nodes;
  int steps;
};

Seen look(Job& j) {
  Seen s{};
  LmJob* lm = dynamic_cast<LmJob*>(&j);
  s.staging = lm && lm->stagingFlags() == 6;
  s.jcf = j.commandFile().length() > 0;
  s.queueKey = j.queueKey() == 17;
  s.recordFlags = j.recordFlags() == 5;
  s.number = j.number() == 42;
  s.clusterInfo = j.clusterInfo() != nullptr && j.submittingCluster() == "east";
  s.steps = j.stepCount();
  s.credential = j.credential() != nullptr && j.credential()->userName() == "vdtest1";
  UiLink<JobStep>* c = nullptr;
  JobStep* st = j.firstStep(c);
  if (st == nullptr) return s;
  EXPECT_EQ(st->job(), &j);
  StepVars& v = st->stepVars();
  s.env = v.environment().size() == 2;
  s.state = st->state() == STATE_RUNNING;
  s.flags = st->flags() == (USER_HOLD | BULKXFER);
  s.dispatch = st->dispatchTime() == 1700000100 && st->hostCount() == 3;
  s.startdCount = st->startdTaskCount() == 2;
  s.ueExits = st->ueExitsConfigured() == 1;
  s.jobClass = st->jobClass() == "short";
  s.limits = v.processLimit(LIMIT_CPU).hard() == 1200 && v.processLimit(LIMIT_FILE).soft() == (1LL << 40) &&
             v.wallClockLimit().hard() == 3600 && st->ckptTimeLimitSoft() == 50 && v.skShape()[2] == 8;
  s.nodes = st->nodes().count() == 1;
  return s;
}

class JobRoute : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Job::_allocFcn, Job::_allocFcn = LmJob::createLmJob; }
  void TearDown() override { Job::_allocFcn = saved_; }

  // Encodes `job` under `sendWord` and decodes it as a receiver reading
  // under `readWord`.
  static Job* roundTrip(Job& job, int sendWord, int readWord) {
    Encoder enc(sendWord);
    EXPECT_EQ(enc.s.route(&job), 1);
    Decoder dec(enc.bytes(), readWord);
    Element* got = nullptr;
    EXPECT_EQ(Element::route_decode(dec.s, got), 1);
    EXPECT_TRUE(dec.atEnd());
    Job* j = dynamic_cast<Job*>(got);
    EXPECT_NE(j, nullptr);
    return j;
  }

  Job* (*saved_)() = nullptr;
};

struct RouteCase {
  int word;
  bool privileged;
  Seen want;
};

// staging env jcf queueKey recordFlags number clusterInfo state flags dispatch startdCount ueExits jobClass
// limits credential nodes, steps
const RouteCase kRoutes[] = {
    {0x2100001F, false, {0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}},
    {0x2100001F, true, {0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}},
    {0x22000092, false, {0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}},
    {0x23000007, false, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}},
    {0x24000003, false, {0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
    {0x25000058, false, {0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
    {0x26000000, false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 2}},
    {0x27000000, false, {0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}},
    {0x2800001D, false, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}},
    {0x32000003, false, {0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}},
    {0x45000080, false, {0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
    {0x5400003F, false, {0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
    {0x52000058, false, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2}},
    {vd::kRouteProxyJob, false, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2}},
    {0, false, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
};

void expectSeen(const Seen& got, const Seen& want) {
  EXPECT_EQ(got.staging, want.staging) << "staging flags (22022)";
  EXPECT_EQ(got.env, want.env) << "environment";
  EXPECT_EQ(got.jcf, want.jcf) << "command file text";
  EXPECT_EQ(got.queueKey, want.queueKey) << "queue key";
  EXPECT_EQ(got.recordFlags, want.recordFlags) << "record flags";
  EXPECT_EQ(got.number, want.number) << "job number";
  EXPECT_EQ(got.clusterInfo, want.clusterInfo) << "cluster record";
  EXPECT_EQ(got.state, want.state) << "step state";
  EXPECT_EQ(got.flags, want.flags) << "step flag word";
  EXPECT_EQ(got.dispatch, want.dispatch) << "dispatch data";
  EXPECT_EQ(got.startdCount, want.startdCount) << "startd task count";
  EXPECT_EQ(got.ueExits, want.ueExits) << "user environment exits marker";
  EXPECT_EQ(got.jobClass, want.jobClass) << "class";
  EXPECT_EQ(got.limits, want.limits) << "limits";
  EXPECT_EQ(got.credential, want.credential) << "credential";
  EXPECT_EQ(got.nodes, want.nodes) << "nodes";
  EXPECT_EQ(got.steps, want.steps) << "steps";
}

TEST_F(JobRoute, EachDestinationKindGetsItsFields) {
  LmJob* job = makeJob();
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word << (c.privileged ? " owner" : ""));
    TestScope scope(vd::kVersionUnknown);
    scope.privileged_ = c.privileged;
    vd::RouteScope::Enter in(&scope);
    Job* got = roundTrip(*job, c.word, c.word);
    if (got == nullptr) continue;
    expectSeen(look(*got), c.want);
    vd::freeElement(got);
  }
  delete job;
}

// A peer that writes everything (as into the job queue record) cannot set
// what the receiver assigns itself or keeps only in its own record.
struct TrustCase {
  int readWord;
  Seen want;
  int usages;  // machine usages of the first node: dispatch data
};
const TrustCase kTrust[] = {
    // the user proxy's re-parsed job: the queue daemon keeps its own ids,
    // state, flags, dispatch data and cluster record
    {vd::kRouteProxyJob, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2}, 0},
    // a starter's status
    {0x5400003F, {0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 2}, 1},
    {0x52000058, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2}, 0},
    // the central manager's view
    {0x23000007, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}, 1},
    // a query answer and a dump: no store-only staging flags; the query
    // client takes the queue key its queue daemon shows it
    {0x2100001F, {0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 2}, 1},
    {0, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 2}, 1},
};

// The nodes travel too: the lists a receiver drops inside them (a node's
// machine usages under the user proxy's word) are read and freed, and
// everything after them still arrives.
TEST_F(JobRoute, DecodingTakesOnlyWhatTravelsToTheReceiver) {
  LmJob* job = makeJob();
  for (const TrustCase& c : kTrust) {
    SCOPED_TRACE(testing::Message() << std::hex << "read under 0x" << c.readWord);
    Job* got = roundTrip(*job, vd::kRouteJobQueue, c.readWord);
    if (got == nullptr) continue;
    expectSeen(look(*got), c.want);
    UiLink<JobStep>* sc = nullptr;
    JobStep* st = got->firstStep(sc);
    UiLink<Node>* nc = nullptr;
    Node* node = st ? st->nodes().list().next(nc) : nullptr;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->machineUsages().count(), c.usages);
    EXPECT_EQ(node->name(), "compute");
    EXPECT_EQ(node->tasks().count(), 1);
    vd::freeElement(got);
  }
  delete job;
}

TEST_F(JobRoute, CommandFileTextOnlyToPeersOfVersion100) {
  LmJob* job = makeJob();
  for (int version : {99, 100}) {
    TestScope scope(version);
    vd::RouteScope::Enter in(&scope);
    Job* got = roundTrip(*job, 0x22000092, 0x22000092);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->commandFile().length() > 0, version >= 100) << version;
    vd::freeElement(got);
  }
  delete job;
}

// The transaction's enableRoute leaves out a step (the machine daemon gets
// only the started one).
TEST_F(JobRoute, RefusedStepIsLeftOut) {
  LmJob* job = makeJob();
  UiLink<JobStep>* c = nullptr;
  JobStep* first = job->firstStep(c);
  TestScope scope(vd::kVersionUnknown);
  scope.refused_ = first;
  vd::RouteScope::Enter in(&scope);
  Job* got = roundTrip(*job, 0x24000003, 0x24000003);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->stepCount(), 1);
  UiLink<JobStep>* g = nullptr;
  EXPECT_EQ(got->firstStep(g)->id(), "sched.example.org.42.1");
  vd::freeElement(got);
  delete job;
}

// A job query's answer: the query flags decide whether the step-id list
// filters the steps. 0x8 lets everything through only without 0x20 and
// 0x800.
TEST_F(JobRoute, QueryAnswerFiltersStepsByTheQueryFlags) {
  struct FlagScope : TestScope {
    FlagScope(int flags, Vector<string>& ids) : TestScope(vd::kVersionUnknown), flags_(flags), ids_(ids) {}
    int enableRoute(Element* child) override { return vd::queryAnswerEnableRoute(flags_, ids_, child); }
    int flags_;
    Vector<string>& ids_;
  };
  const struct {
    int flags;
    int steps;
  } kCases[] = {
      {0x1, 2},         {0x2, 2},          {0x2 | 0x4, 2}, {0x8, 2},  {0x8 | 0x40, 2},
      {0x8 | 0x20, 1},  {0x8 | 0x800, 1},  {0x4, 1},       {0x20, 1}, {0x800, 1},
      {0x40, 2},        {0, 2},
  };
  LmJob* job = makeJob();
  Vector<string> ids(0, 5);
  ids.insert(string("sched.example.org.42.1"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    FlagScope scope(c.flags, ids);
    vd::RouteScope::Enter in(&scope);
    Job* got = roundTrip(*job, 0x2100001F, 0x2100001F);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->stepCount(), c.steps);
    UiLink<JobStep>* g = nullptr;
    if (c.steps == 1) {
      EXPECT_EQ(got->firstStep(g)->id(), "sched.example.org.42.1");
    }
    vd::freeElement(got);
  }
  delete job;
}

TEST_F(JobRoute, DecodersMakeWhatTheFactoryMembersMake) {
  Job::_allocFcn = saved_;
  Job plain;
  plain.setNumber(1);
  Job* got = roundTrip(plain, vd::kRouteJobQueue, vd::kRouteJobQueue);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(dynamic_cast<LmJob*>(got), nullptr);
  vd::freeElement(got);
  Job::_allocFcn = LmJob::createLmJob;
  got = roundTrip(plain, vd::kRouteJobQueue, vd::kRouteJobQueue);
  ASSERT_NE(got, nullptr);
  EXPECT_NE(dynamic_cast<LmJob*>(got), nullptr);
  vd::freeElement(got);
}

// A requester that lists attributes gets those and the keys only.
TEST_F(JobRoute, RequestedAttributesAndKeysOnly) {
  LmJob* job = makeJob(false);
  Vector<int> wanted(0, 5);
  for (int spec : {VD_JobName, VD_JobStepList, VD_StepListElements, VD_StepState, VD_VarsJobClass}) {
    wanted.insert(spec);
  }
  TestScope scope(vd::kVersionUnknown);
  scope.wanted_ = &wanted;
  vd::RouteScope::Enter in(&scope);
  Job* got = roundTrip(*job, 0x2100001F, 0x2100001F);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name(), "payroll");
  EXPECT_EQ(got->number(), 42);
  EXPECT_EQ(got->submitHost(), "");
  ASSERT_EQ(got->stepCount(), 2);
  UiLink<JobStep>* c = nullptr;
  JobStep* st = got->firstStep(c);
  EXPECT_EQ(st->id(), "sched.example.org.42.0");
  EXPECT_EQ(st->state(), STATE_RUNNING);
  EXPECT_EQ(st->prio(), 50);
  EXPECT_EQ(st->jobClass(), "short");
  EXPECT_EQ(st->stepVars().account(), "");
  vd::freeElement(got);
  delete job;
}

// A scope that shows its own state and flags of one step writes them in
// place of the step's, and the object itself keeps its values.
TEST_F(JobRoute, ShownValuesReplaceTheStepsOwnWithoutChangingIt) {
  struct ShowScope : TestScope {
    ShowScope() : TestScope(vd::kVersionUnknown) {}
    Element* shownValue(Context& self, VD_Specification spec) override {
      auto* step = dynamic_cast<JobStep*>(&self);
      if (step == nullptr || step->id() != "sched.example.org.42.0") return nullptr;
      if (spec == VD_StepState) return Element::allocate_int(STATE_DEFERRED);
      if (spec == VD_StepFlags) return Element::allocate_int(static_cast<int>(step->flags() | DEPENDENT_STEP));
      return nullptr;
    }
  };
  LmJob* job = makeJob(false);
  ShowScope scope;
  Job* got = nullptr;
  {
    vd::RouteScope::Enter in(&scope);
    got = roundTrip(*job, 0x3100001F, 0x3100001F);
  }
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->stepCount(), 2);
  UiLink<JobStep>* c = nullptr;
  JobStep* first = got->firstStep(c);
  EXPECT_EQ(first->state(), STATE_DEFERRED);
  EXPECT_EQ(first->flags(), USER_HOLD | BULKXFER | DEPENDENT_STEP);
  JobStep* second = got->nextStep(c);
  EXPECT_EQ(second->state(), STATE_RUNNING);
  EXPECT_EQ(second->flags(), USER_HOLD | BULKXFER);
  UiLink<JobStep>* o = nullptr;
  JobStep* own = job->firstStep(o);
  EXPECT_EQ(own->state(), STATE_RUNNING);
  EXPECT_EQ(own->flags(), USER_HOLD | BULKXFER);
  vd::freeElement(got);
  delete job;
}

// The user proxy's re-parsed job read into the queue daemon's own copy:
// the parsed data is taken, the daemon's ids and dispatch data stay.
TEST_F(JobRoute, FastPathFromTheProxyKeepsTheDaemonsOwnData) {
  LmJob* reparsed = makeJob(false);
  reparsed->setNumber(999);
  UiLink<JobStep>* c = nullptr;
  reparsed->firstStep(c)->stepVars().account() = "acct9";
  Encoder enc(vd::kRouteProxyJob);
  ASSERT_EQ(reparsed->routeFastPath(enc.s), 1);
  LmJob own;
  own.setNumber(42);
  own.setQueueKey(17);
  Decoder dec(enc.bytes(), vd::kRouteProxyJob);
  ASSERT_EQ(own.routeFastPath(dec.s), 1);
  EXPECT_TRUE(dec.atEnd());
  EXPECT_EQ(own.number(), 42);
  EXPECT_EQ(own.queueKey(), 17);
  EXPECT_EQ(own.credential(), nullptr);
  ASSERT_EQ(own.stepCount(), 2);
  JobStep* st = own.firstStep(c);
  EXPECT_EQ(st->stepVars().account(), "acct9");
  EXPECT_EQ(st->state(), STATE_IDLE);
  EXPECT_EQ(st->dispatchTime(), 0);
  EXPECT_EQ(st->job(), &own);
  delete reparsed;
}

// A credential that other jobs hold too is never written by a decode into
// one of them: that job takes a new credential with the decoded values,
// the others keep theirs. An unshared one is still decoded into in place.
TEST_F(JobRoute, ADecodeIntoAJobGivesItANewCredentialWhenTheHeldOneIsShared) {
  LmJob sent;
  sent.setNumber(5);
  sent.setScheddHost("node1");
  Credential* changed = new Credential();
  changed->setIdentity("vdtest1", 1001, "other", 2002);
  sent.setCredential(changed);
  Encoder enc(vd::kRouteJobQueue);
  ASSERT_EQ(sent.routeFastPath(enc.s), 1);

  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "held by one job");
    Credential* held = new Credential();
    held->setIdentity("vdtest1", 1001, "users", 1000);
    if (shared) held->markShared();
    LmJob one, other;
    one.setCredential(held);
    other.setCredential(held);
    Decoder dec(enc.bytes(), vd::kRouteJobQueue);
    ASSERT_EQ(one.routeFastPath(dec.s), 1);
    ASSERT_NE(one.credential(), nullptr);
    EXPECT_EQ(one.credential()->groupName(), "other");
    EXPECT_EQ(one.credential()->gid(), 2002u);
    EXPECT_EQ(one.credential() != held, shared);
    EXPECT_FALSE(one.credential()->shared());
    EXPECT_EQ(other.credential(), held);
    EXPECT_EQ(held->groupName(), shared ? "users" : "other");
  }
}

// A step a peer sends with codes outside their ranges is refused.
TEST_F(JobRoute, StepsWithCodesOutOfRangeAreRefused) {
  const struct {
    const char* id;
    int state;
    int mode;
    int ok;
  } kCases[] = {
      {"h.example.org.1.0", STATE_RESUME_PENDING, MODE_SKY_LOOM, 1},
      {"", STATE_IDLE, MODE_SERIAL, 1},
      {"h.example.org.1.0", 23, MODE_SERIAL, 0},
      {"h.example.org.1.0", -1, MODE_SERIAL, 0},
      {"h.example.org.1.0", STATE_IDLE, 5, 0},
      {"nodots", STATE_IDLE, MODE_SERIAL, 0},
      {"one.dot", STATE_IDLE, MODE_SERIAL, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    JobStep sent;
    sent.setId(c.id);
    sent.setState(c.state);
    sent.setMode(c.mode);
    Encoder enc(vd::kRouteJobQueue);
    ASSERT_EQ(enc.s.route(&sent), 1);
    Decoder dec(enc.bytes(), vd::kRouteJobQueue);
    Element* got = nullptr;
    EXPECT_EQ(Element::route_decode(dec.s, got), c.ok);
    vd::freeElement(got);
  }
}

TEST_F(JobRoute, ClusterFilesTravelAsPairs) {
  LmJob* job = makeJob(false);
  Job::addClusterFile(job->clusterInputFiles(), "/home/u/in", "/scratch/in");
  Job::addClusterFile(job->clusterOutputFiles(), "/home/u/out", "/scratch/out");
  Job* got = roundTrip(*job, 0x22000092, 0x22000092);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->clusterInputFiles().count(), 1);
  UiLink<ClusterFile>* c = nullptr;
  ClusterFile* f = got->clusterOutputFiles().next(c);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->localPath(), "/home/u/out");
  EXPECT_EQ(f->remotePath(), "/scratch/out");
  vd::freeElement(got);
  delete job;
}

}  // namespace

// The hand-over fields: the holder goes everywhere (a queue daemon never
// takes it from the user proxy or a starter), the transfer token only to
// another queue daemon and the job queue record, the transfer state and
// target only to the record.
TEST_F(JobRoute, HandOverFieldsTravelByTheirRules) {
  LmJob* job = makeJob();
  job->setHoldingSchedd("c2n2.example.org");
  job->clusterInfo()->transferToken() = "00112233445566778899aabbccddeeff";
  job->setTransferState(TRANSFER_TO_SEND);
  job->setTransferTarget("c2n3.example.org");
  struct Case {
    int sendWord, readWord;
    bool holder, token, transfer;
  };
  const Case kCases[] = {
      {0x22000092, 0x22000092, true, true, false},                // another queue daemon
      {0x26000000, 0x26000000, true, true, true},                 // the job queue record
      {0x23000007, 0x23000007, true, false, false},               // the central manager
      {0x24000003, 0x24000003, true, false, false},               // a machine daemon
      {0x2100001F, 0x2100001F, true, false, false},               // a query answer
      {vd::kRouteJobQueue, vd::kRouteProxyJob, false, false, false},  // from the user proxy
      {vd::kRouteJobQueue, 0x52000058, false, false, false},      // from a starter
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.sendWord << " read as 0x" << c.readWord);
    TestScope scope(vd::kVersionUnknown);
    vd::RouteScope::Enter in(&scope);
    Job* got = roundTrip(*job, c.sendWord, c.readWord);
    if (got == nullptr) continue;
    EXPECT_EQ(got->holdingSchedd() == "c2n2.example.org", c.holder);
    EXPECT_STREQ(got->holderHost().c_str(), c.holder ? "c2n2.example.org" : got->scheddHost().c_str());
    ClusterInfo* info = got->clusterInfo();
    EXPECT_EQ(info != nullptr && info->transferToken() == "00112233445566778899aabbccddeeff", c.token);
    LmJob* lm = dynamic_cast<LmJob*>(got);
    ASSERT_NE(lm, nullptr);
    EXPECT_EQ(lm->transferState() == TRANSFER_TO_SEND && lm->transferTarget() == "c2n3.example.org", c.transfer);
    vd::freeElement(got);
  }
  delete job;
}

// A new transfer token is 32 lower-case hexadecimal digits, and two are
// never the same.
TEST(TransferToken, IsThirtyTwoHexDigitsFromTheKernel) {
  string a, b;
  ASSERT_EQ(ClusterInfo::makeTransferToken(a), 0);
  ASSERT_EQ(ClusterInfo::makeTransferToken(b), 0);
  ASSERT_EQ(a.length(), 32);
  for (int i = 0; i < a.length(); i++) EXPECT_NE(strchr("0123456789abcdef", a.c_str()[i]), nullptr) << a.c_str();
  EXPECT_STRNE(a.c_str(), b.c_str());
}

namespace {
// The user proxy sends its lists to be updated by key: the queue daemon's
// own steps stay the same objects, take the parsed data, and the job can
// still be stored.
TEST(JobRouteReparse, TheProxysJobUpdatesTheDaemonsStepsInPlaceByKey) {
  LmJob* reparsed = makeJob(true);
  UiLink<JobStep>* c = nullptr;
  reparsed->firstStep(c)->stepVars().account() = "acct9";
  Encoder enc(vd::kRouteProxyJob);
  enc.s.setListUpdateMode(1);
  ASSERT_EQ(reparsed->routeFastPath(enc.s), 1);
  LmJob* own = makeJob(true);
  c = nullptr;
  JobStep* first = own->firstStep(c);
  Decoder dec(enc.bytes(), vd::kRouteProxyJob);
  ASSERT_EQ(own->routeFastPath(dec.s), 1);
  EXPECT_EQ(own->stepCount(), 2);
  c = nullptr;
  EXPECT_EQ(own->firstStep(c), first);
  EXPECT_EQ(first->stepVars().account(), "acct9");
  std::vector<char> record;
  EXPECT_TRUE(vd::encodeRecord(own, false, record));
  UiLink<JobStep>* sc = nullptr;
  for (JobStep* s = own->firstStep(sc); s; s = own->nextStep(sc)) {
    std::vector<char> bytes;
    EXPECT_TRUE(vd::encodeRecord(s, true, bytes)) << s->id().c_str();
  }
  delete reparsed;
  delete own;
}
}  // namespace
