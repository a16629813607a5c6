// What a starter and a machine daemon fetch for a step: the job with its
// step (88), the job as a job start carries it (115), the executable's
// spool copy (59) and the owner's credential (81), each on a real record
// stream with the test as the starter or the machine daemon.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "schedd/spool_names.h"
#include "schedd/starter_requests.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/node.h"
#include "vdapi/model/task.h"
#include "vdapi/transfer/net_file.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

// A test builds a job with addParallelJob(), starts a transaction with ask(), reads the first
// integer through x.answer() where the request has one, and takes the job with receiveJob(). The
// job requests then wait for acknowledge() before x.status() can be 1.
class StarterRequestTest : public StepTest {
 protected:
  // Job `number` of two steps; step 0 runs in parallel on m1 (node n0,
  // the master task and t0) and m2 (node n1, t1). Its ScheddStep.
  ScheddStep* addParallelJob(int number) {
    // The steps, nodes and tasks are all attached before insertJob(), so the daemon first sees the
    // job complete. Step 1 stays Idle without machines or nodes; it is there to show that it is
    // not sent along with step 0.
    LmJob* j = new LmJob();
    j->setNumber(number);
    j->setScheddHost("node1");
    j->setQueueKey(number);
    Credential* cred = new Credential();
    cred->setIdentity(string("vdtest2"), 4002, string("vdtest"), 4000);
    j->setCredential(cred);
    const char* names[] = {"m1", "m2"};
    for (int k = 0; k < 2; k++) {
      JobStep* s = new JobStep();
      s->setId(string("node1.") + string(number) + "." + string(k));
      s->setState(k == 0 ? STATE_RUNNING : STATE_IDLE);
      s->setMode(MODE_PARALLEL);
      if (k == 0) {
        for (int i = 0; i < 2; i++) {
          Status* st = new Status();
          st->state(Status::RUNNING);
          s->machineList().addMachine(machine(names[i]), st);
          Node* n = new Node();
          n->name() = string("n") + string(i);
          n->addMachine(string(names[i]), machine(names[i]));
          // Only the first node carries the master task, so what m1 and m2 receive differs in
          // tasks as well as in node names. Its executable index 0 selects the spool copy numbered
          // 0.
          if (i == 0) {
            Task* master = new Task();
            master->name() = "master";
            master->parallelType(Task::MASTER);
            master->taskVars().setExecutableIndex(0);
            n->addTask(master);
          }
          Task* t = new Task();
          t->name() = string("t") + string(i);
          t->parallelType(Task::PARALLEL);
          n->addTask(t);
          s->nodes().append(n);
        }
      }
      j->stepList().addStep(s);
      s->setJob(j);
    }
    EXPECT_EQ(daemon_->insertJob(j, 0), 0);
    // findStep() hands out a counted reference, given back below under the same label. The
    // returned pointer is then uncounted and is good only while the daemon keeps the job.
    ScheddStep* ss = daemon_->findStep(string("node1.") + string(number) + ".0", "test");
    if (ss) {
      ss->step()->setDispatchTime(1000);
      ss->createMachineList();
      ss->rel_stepRef("test");
    }
    return ss;
  }

  // Sends `code`'s request for `id` as `from`; the exchange goes on.
  template <class T>
  void ask(Exchange& x, const char* from, const string& id) {
    // The transaction is bound to the machine it is to take as its peer; the request itself
    // carries just the step id, so who asks is never read from the request.
    x.serve<T>(machine(from));
    x.request([&](VdStream& w) {
      // route() takes a modifiable string, so the constant id is copied first.
      string sid = id;
      w.route(sid);
    });
  }

  // The job the daemon sends under `word`, decoded, and the step ids,
  // node names and task names it carries. The caller frees the job.
  struct Carried {
    // job stays null when decoding fails, so callers check it before they rely on the sets.
    Job* job = nullptr;
    std::set<std::string> steps, nodes, tasks, machines;
  };
  Carried receiveJob(Exchange& x, int word) {
    Carried c;
    VdStream& s = x.peer();
    // The direction and the route word have to be set before the element is decoded.
    s.decode();
    s.setRouteWord(word);
    Element* e = nullptr;
    // The rest of the record is skipped so that the stream stands at a record boundary. If either
    // part fails, the result has no job.
    if (!Element::route_decode(s, e) || !s.skiprecord()) return c;
    c.job = dynamic_cast<Job*>(e);
    // An element of another type is freed here, as the caller only gets to free a Job.
    if (!c.job) {
      vd::freeElement(e);
      return c;
    }
    UiLink<JobStep>* sc = nullptr;
    for (JobStep* st = c.job->stepList().first(sc); st; st = c.job->stepList().next(sc)) {
      c.steps.insert(st->id().c_str());
      StepMachineList::Link* mc = nullptr;
      for (VdMachine* m = st->getFirstMachine(mc); m; m = st->getNextMachine(mc)) c.machines.insert(m->name().c_str());
      UiLink<Node>* nc = nullptr;
      while (Node* n = st->nodes().list().next(nc)) {
        c.nodes.insert(n->name().c_str());
        UiLink<Task>* tc = nullptr;
        while (Task* tk = n->tasks().list().next(tc)) c.tasks.insert(tk->name().c_str());
      }
    }
    return c;
  }
  // The acknowledgement is a record of its own holding the integer 1; ending the record is what
  // sends it.
  void acknowledge(Exchange& x) {
    VdStream& s = x.peer();
    s.encode();
    int one = 1;
    ASSERT_TRUE(xdr_int(s.xdrs(), &one));
    ASSERT_TRUE(s.endofrecord(1));
  }
};

TEST_F(StarterRequestTest, TheStarterGetsTheJobWithOnlyItsStep) {
  ScheddStep* s = addParallelJob(50);
  Exchange x;
  ask<SendJobStepInboundTransaction>(x, "m1", s->id());
  ASSERT_EQ(x.answer(), 1);
  // The word has to match the one the daemon sends for this request; the job start below uses
  // another.
  Carried c = receiveJob(x, 0x25000058);
  ASSERT_NE(c.job, nullptr);
  EXPECT_EQ(c.steps, std::set<std::string>{"node1.50.0"});
  acknowledge(x);
  EXPECT_EQ(x.status(), 1);
  vd::freeElement(c.job);
}

// The same step is asked for twice, on a new exchange each time. From node n0 with master and t0
// and node n1 with t1, each machine gets its own node, its own tasks and itself as the only
// machine.
TEST_F(StarterRequestTest, TheSecondMachineGetsItsOwnPartOfTheJobStart) {
  ScheddStep* s = addParallelJob(51);
  for (const char* m : {"m1", "m2"}) {
    SCOPED_TRACE(m);
    Exchange x;
    ask<SendJobObjectInboundTransaction>(x, m, s->id());
    ASSERT_EQ(x.answer(), 1);
    Carried c = receiveJob(x, 0x24000003);
    ASSERT_NE(c.job, nullptr);
    acknowledge(x);
    EXPECT_EQ(x.status(), 1);
    EXPECT_EQ(c.steps, std::set<std::string>{"node1.51.0"});
    if (std::string(m) == "m1") {
      EXPECT_EQ(c.nodes, std::set<std::string>{"n0"});
      EXPECT_EQ(c.tasks, (std::set<std::string>{"master", "t0"}));
    } else {
      EXPECT_EQ(c.nodes, std::set<std::string>{"n1"});
      EXPECT_EQ(c.tasks, std::set<std::string>{"t1"});
    }
    EXPECT_EQ(c.machines, std::set<std::string>{m});
    vd::freeElement(c.job);
  }
}

// Who is refused, by request: 88 and 115 answer 0 as for an unknown step
// and close; 59 and 81 send nothing.
TEST_F(StarterRequestTest, AMachineThatIsNotTheStepsGetsNothingOfIt) {
  // m3 does not run the step, and node1 is the job's schedd host but not one of the step's
  // machines. Being a known machine is therefore not enough for any of the four requests.
  ScheddStep* s = addParallelJob(52);
  {
    Exchange x;
    ask<SendJobStepInboundTransaction>(x, "m3", s->id());
    EXPECT_EQ(x.answer(), 0);
    EXPECT_EQ(x.status(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
  {
    Exchange x;
    ask<SendJobObjectInboundTransaction>(x, "node1", s->id());
    EXPECT_EQ(x.answer(), 0);
    EXPECT_EQ(x.status(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
  {
    Exchange x;
    ask<SendExecutableInboundTransaction>(x, "m3", s->id());
    EXPECT_EQ(x.status(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
  {
    Exchange x;
    ask<SendCredentialsInboundTransaction>(x, "m3", s->id());
    EXPECT_EQ(x.status(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
}

// An unknown step and a refusal both answer 0 to the job requests, so the peer cannot tell them
// apart by the number. Only the transaction's own result differs: 1 here, 0 for a refused machine.
TEST_F(StarterRequestTest, AnUnknownStepGetsZeroOrNothing) {
  addParallelJob(53);
  string unknown("node1.99.0");
  {
    Exchange x;
    ask<SendJobStepInboundTransaction>(x, "m1", unknown);
    EXPECT_EQ(x.answer(), 0);
    EXPECT_EQ(x.status(), 1);
  }
  {
    Exchange x;
    ask<SendJobObjectInboundTransaction>(x, "m1", unknown);
    EXPECT_EQ(x.answer(), 0);
    EXPECT_EQ(x.status(), 1);
  }
  for (int code : {59, 81}) {
    SCOPED_TRACE(code);
    Exchange x;
    if (code == 59) ask<SendExecutableInboundTransaction>(x, "m1", unknown);
    else ask<SendCredentialsInboundTransaction>(x, "m1", unknown);
    EXPECT_EQ(x.status(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
}

// The job is read in full and only the acknowledgement is missing, so the failure comes at the
// last point of the exchange. Neither the step's state nor the machine's status may change because
// of it.
TEST_F(StarterRequestTest, AStarterThatClosesInsteadOfAcknowledgingLeavesTheStepAsItWas) {
  ScheddStep* s = addParallelJob(54);
  Exchange x;
  ask<SendJobStepInboundTransaction>(x, "m2", s->id());
  ASSERT_EQ(x.answer(), 1);
  Carried c = receiveJob(x, 0x25000058);
  vd::freeElement(c.job);
  x.closePeer();
  EXPECT_EQ(x.status(), 0);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_EQ(statusOf(s, "m2"), Status::RUNNING);
  // The step lock was given back: the step can be locked again.
  vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
}

TEST_F(StarterRequestTest, TheExecutableGoesAsItsSpoolCopyOrNotAtAll) {
  ScheddStep* s = addParallelJob(55);
  // Missing: status code 0 and no file.
  {
    Exchange x;
    ask<SendExecutableInboundTransaction>(x, "m2", s->id());
    EXPECT_EQ(x.answer(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
  // Number 0 is the executable index that addParallelJob() gave to the master task.
  std::string spoolCopy = spool::executableName(string(spool_.c_str()), 55, 0).c_str();
  {
    std::ofstream f(spoolCopy, std::ios::binary);
    // The lines add up to 48,890 bytes (70 + 720 + 8,100 + 40,000 for numbers of one to four
    // digits), so this is more than a token body.
    for (int i = 0; i < 5000; i++) f << "line " << i << "\n";
  }
  std::string received = spool_ + "/received";
  Exchange x;
  ask<SendExecutableInboundTransaction>(x, "m1", s->id());
  ASSERT_EQ(x.answer(), 1);
  FileDesc* out = FileDesc::open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_NE(out, nullptr);
  // Declared outside the block because the NetFile, which uses the descriptor, has to be gone
  // before the descriptor is deleted.
  long long got;
  {
    NetFile body(string(received.c_str()), out, &x.peer());
    got = body.receive();
  }
  delete out;
  EXPECT_EQ(x.status(), 1);
  std::ifstream a(spoolCopy, std::ios::binary), b(received, std::ios::binary);
  std::stringstream sa, sb;
  sa << a.rdbuf();
  sb << b.rdbuf();
  // The returned count is compared as well as the content, so a wrong length is noticed even if
  // the bytes match.
  EXPECT_EQ(got, static_cast<long long>(sa.str().size()));
  EXPECT_EQ(sa.str(), sb.str());
}

TEST_F(StarterRequestTest, TheCredentialGoesToAMachineOfTheStep) {
  ScheddStep* s = addParallelJob(56);
  Exchange x;
  ask<SendCredentialsInboundTransaction>(x, "m2", s->id());
  VdStream& p = x.peer();
  p.decode();
  p.setRouteWord(0x25000051);
  Credential got;
  // The credential is decoded into the local object through this pointer, so there is nothing to
  // free afterwards.
  Element* e = &got;
  ASSERT_TRUE(Element::route_decode(p, e));
  EXPECT_EQ(std::string(got.userName().c_str()), "vdtest2");
  EXPECT_EQ(x.status(), 1);
}

// A credential kept by a proxy process needs the proxy, which does not
// exist here: nothing is sent.
TEST_F(StarterRequestTest, ACredentialThatNeedsAProxyIsNotSent) {
  ScheddStep* s = addParallelJob(57);
  // The flag is set on the credential the daemon holds, reached through the step's job, before the
  // request is made.
  s->step()->job()->credential()->setFlags(Credential::kDce);
  Exchange x;
  ask<SendCredentialsInboundTransaction>(x, "m1", s->id());
  EXPECT_EQ(x.status(), 0);
  EXPECT_TRUE(x.nothingMoreSent());
}

class TqsecStarterRequestTest : public StarterRequestTest {
 protected:
  // Only the security setting differs from the base fixture. The request below comes from m1, a
  // machine of the step, so its refusal can only be due to this setting.
  std::string extraConfig() override { return "SECURITY_MECHANISM = TQSEC\n"; }
};

TEST_F(TqsecStarterRequestTest, UnderTheClusterSecurityServiceNobodyGetsTheCredential) {
  ScheddStep* s = addParallelJob(58);
  Exchange x;
  ask<SendCredentialsInboundTransaction>(x, "m1", s->id());
  EXPECT_EQ(x.status(), 0);
  EXPECT_TRUE(x.nothingMoreSent());
}

}  // namespace
