// JobModify 35 from the central manager, through the real decoder: each
// kind changes its field and is stored, nothing is ever answered, and a
// wall clock extension with the gang flag goes on to the primary machine.
#include <gtest/gtest.h>

#include <functional>

#include "schedd/job_modify.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/model/element.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

class JobModifyTest : public StepTest {
 protected:
  std::string extraConfig() override {
    // The two priorities differ so that the class rows can tell which stanza was used: "short" has
    // its own, 30, and a class without a stanza takes 7 from the default.
    admin_ = write("Vandl_admin", "short: type = class\n priority = 30\n\ndefault: type = class\n priority = 7\n");
    return "ADMIN_FILE = " + admin_ + "\n";
  }

  // A parallel step of job `number` on m1 (the master task's instance)
  // with the master task and one parallel task, its wall clock limits
  // 3600 s hard and 1800 s soft.
  ScheddStep* addModifiable(int number) {
    ScheddStep* s = addStep(number, STATE_RUNNING, {"m1"}, Status::RUNNING, MODE_PARALLEL);
    JobStep* js = dynamic_cast<JobStep*>(s->step());
    // The soft limit comes first and the hard one second. The original limits get the same values
    // because an extension is expected to move both pairs.
    js->stepVars().wallClockLimit().setValues(1800, 3600);
    js->stepVars().wallClockOriginal().setValues(1800, 3600);
    Node* n = new Node();
    n->name() = "n0";
    Task* master = new Task();
    master->parallelType(Task::MASTER);
    TaskInstance* ti = new TaskInstance();
    ti->machine(string("m1"), machine("m1"));
    master->instances().append(ti);
    // The master goes in first; the checks below tell the two tasks apart by their order in the
    // list alone.
    n->addTask(master);
    Task* t = new Task();
    t->parallelType(Task::PARALLEL);
    // Only the parallel task starts with a CPU requirement, and neither task has one for memory.
    t->addResourceReq(string("consumablecpus"), 1);
    n->addTask(t);
    s->step()->nodes().append(n);
    return s;
  }

  // Sends one request of `mods` (word, value) for `ids`; nothing may come
  // back.
  void modify(std::vector<std::pair<int, Element*>> mods, std::vector<std::string> ids) {
    Exchange x;
    x.serve<JobModifyInboundTransaction>(machine("node1"));
    x.request([&](VdStream& w) {
      VdModifyParms p;
      // Every pair is one change in the same request, and the request as a whole applies to each
      // step id in the list.
      for (auto& m : mods) p.add(m.first, m.second, string(""));
      for (auto& id : ids) p.stepList().insert(string(id.c_str()));
      Element* e = &p;
      w.route(e);
    });
    // The status is 1 for a request that was decoded, even if it holds an unknown kind or an
    // unknown step; one that cannot be decoded gives 0.
    EXPECT_EQ(x.status(), 1);
    EXPECT_TRUE(x.nothingMoreSent());
  }

  JobStep* js(ScheddStep* s) { return dynamic_cast<JobStep*>(s->step()); }
  std::string admin_;
};

TEST_F(JobModifyTest, EachKindChangesItsFieldAndNothingIsAnswered) {
  ScheddStep* s = addModifiable(70);
  std::string id = s->id().c_str();
  struct Case {
    const char* name;
    int word;
    // A function rather than an element, so each value is allocated only when its row is sent.
    std::function<Element*()> value;
    // Evaluated after the request has been served, so it reads the step as the request left it.
    std::function<bool()> holds;
  };
  auto vars = [&] { return &js(s)->stepVars(); };
  // The rows share one step and their order matters. "5x6" lacks a third number, so the shape
  // 2x3x4 of the row before must remain; the partition then clears that shape, and the size clears
  // the partition. Values may also be normalized: a preemptable of 5 is stored as 1. The class
  // "long" has no stanza and so gets the default priority, 7.
  const Case kCases[] = {
      {"execution_factor", 0, [] { return Element::allocate_int(3); }, [&] { return s->step()->execFactor() == 3; }},
      {"consumableCpus", 1, [] { return Element::allocate_int64(4); },
       [&] {
         // The parallel task's requirement, named in another case, is
         // updated; the master task of a parallel step gets none.
         UiLink<Node>* nc = nullptr;
         // A null link makes next() start at the head of the list, and each further call with the
         // same link moves on by one.
         Node* n = s->step()->nodes().list().next(nc);
         UiLink<Task>* tc = nullptr;
         Task* master = n->tasks().list().next(tc);
         Task* t = n->tasks().list().next(tc);
         // A count of 1 shows that the existing requirement was changed in place from 1 to 4, not
         // joined by a second one.
         return !master->findResourceReq("ConsumableCpus") && t->resourceReqs().count() == 1 &&
                t->findResourceReq("ConsumableCpus")->amount() == 4;
       }},
      {"consumableMemory", 2, [] { return Element::allocate_int64(512); },
       [&] {
         UiLink<Node>* nc = nullptr;
         Node* n = s->step()->nodes().list().next(nc);
         UiLink<Task>* tc = nullptr;
         // Steps over the master task; its result is not needed.
         n->tasks().list().next(tc);
         Task* t = n->tasks().list().next(tc);
         // The task had no memory requirement before, so here the request has to add one.
         return t->findResourceReq("ConsumableMemory") && t->findResourceReq("ConsumableMemory")->amount() == 512;
       }},
      {"class", 4, [] { return Element::allocate_string(string("short")); },
       [&] { return std::string(vars()->jobClass().c_str()) == "short" && s->step()->classSysprio() == 30; }},
      {"class_default", 4, [] { return Element::allocate_string(string("long")); },
       [&] { return std::string(vars()->jobClass().c_str()) == "long" && s->step()->classSysprio() == 7; }},
      {"account_no", 5, [] { return Element::allocate_string(string("acct9")); },
       [&] { return std::string(vars()->account().c_str()) == "acct9"; }},
      {"preemptable", 6, [] { return Element::allocate_int(5); }, [&] { return s->step()->preemptable() == 1; }},
      {"sysprio", 7, [] { return Element::allocate_int(40); },
       [&] { return s->step()->qSysprio() == 40 && (s->step()->flags() & SYSPRIO_FIXED); }},
      {"sk_shape", 9, [] { return Element::allocate_string(string("2x3x4")); },
       [&] { return vars()->skShape()[0] == 2 && vars()->skShape()[2] == 4 && vars()->skSize() == 0; }},
      {"sk_shape_two_numbers", 9, [] { return Element::allocate_string(string("5x6")); },
       [&] { return vars()->skShape()[0] == 2 && vars()->skShape()[1] == 3; }},
      {"sk_partition", 11, [] { return Element::allocate_string(string("P1")); },
       [&] { return std::string(vars()->skPartition().c_str()) == "P1" && vars()->skShape()[0] == 0; }},
      {"sk_size", 8, [] { return Element::allocate_int(16); },
       [&] { return vars()->skSize() == 16 && std::string(vars()->skPartition().c_str()).empty(); }},
      {"sk_connection", 10, [] { return Element::allocate_int(1); }, [&] { return vars()->skConnection() == 1; }},
      {"sk_rotate", 12, [] { return Element::allocate_int(1); },
       [&] { return (vars()->flags() & VARS_SK_ROTATE) != 0; }},
      {"unknown_kind", 99, [] { return Element::allocate_int(1); }, [] { return true; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The second id belongs to no step. It must neither stop the change to the first nor bring an
    // answer.
    modify({{c.word, c.value()}}, {id, "node1.999.0"});
    EXPECT_TRUE(c.holds());
  }
  // A sysprio equal to the current one keeps the previous one.
  int previous = s->step()->prevQSysprio();
  // The sysprio row above has already set 40, so this sends the value the step holds. Were it
  // treated as a change, the previous value would be overwritten.
  modify({{7, Element::allocate_int(40)}}, {id});
  EXPECT_EQ(s->step()->prevQSysprio(), previous);
  // Covers the whole table: none of these kinds sends an order, although the step is running on
  // m1.
  EXPECT_TRUE(daemon_->orderCommands().empty());
}

TEST_F(JobModifyTest, AClassWithNeitherItsStanzaNorADefaultKeepsItsPriority) {
  // The class stanzas come from the administration file; without one the
  // step keeps what it had.
  ASSERT_EQ(config(write("Vandl_config2", "HOSTS_FILE = " + dir_ + "/hosts\nHOSTNAME = node1\n").c_str(), 0), 0);
  ScheddStep* s = addStep(71, STATE_IDLE);
  // 12 is neither 30 nor 7, so a priority taken from either stanza of the fixture's file would
  // show.
  s->step()->setClassSysprio(12);
  modify({{4, Element::allocate_string(string("short"))}}, {s->id().c_str()});
  // The class itself still changes; only the priority is left as it was.
  EXPECT_EQ(std::string(js(s)->stepVars().jobClass().c_str()), "short");
  EXPECT_EQ(s->step()->classSysprio(), 12);
}

// The wall clock words the central manager sends: any subset of the three
// flags.
TEST_F(JobModifyTest, AWallClockExtensionFollowsItsFlags) {
  // The request carries 30 minutes, which is 1800 s. A flagged hard limit goes from 3600 to 5400
  // and a flagged soft limit from 1800 to 3600; a limit without its flag stays.
  const struct {
    int flags;
    long long hard, soft;
    bool order;
  } kCases[] = {
      {0, 3600, 1800, false},
      {kModifyHard, 5400, 1800, false},
      {kModifySoft, 3600, 3600, false},
      {kModifyHard | kModifySoft, 5400, 3600, false},
      {kModifyGangApi, 3600, 1800, true},
      {kModifyGangApi | kModifyHard, 5400, 1800, true},
      {kModifyGangApi | kModifySoft, 3600, 3600, true},
      {kModifyGangApi | kModifyHard | kModifySoft, 5400, 3600, true},
  };
  int number = 72;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    // A new step for each row, numbers 72 to 79, because an extension adds to the limits it finds
    // and would pile up on a shared step.
    ScheddStep* s = addModifiable(number++);
    daemon_->clearCaught();
    // The flags are combined with kind 3 in one word, so a row without flags sends the bare kind
    // and changes nothing.
    modify({{3 | c.flags, Element::allocate_int64(30)}}, {s->id().c_str()});
    VdLimit& cur = js(s)->stepVars().wallClockLimit();
    VdLimit& orig = js(s)->stepVars().wallClockOriginal();
    EXPECT_EQ(cur.hard(), c.hard);
    EXPECT_EQ(orig.hard(), c.hard);
    EXPECT_EQ(cur.soft(), c.soft);
    EXPECT_EQ(orig.soft(), c.soft);
    // Without the gang flag the change stays in this daemon. The continue also keeps the checks
    // below from indexing an empty list of orders.
    if (!c.order) {
      EXPECT_TRUE(daemon_->orders.empty());
      continue;
    }
    ASSERT_EQ(daemon_->orders.size(), 1u);
    EXPECT_EQ(daemon_->orders[0].machine, "m1");
    auto* t = dynamic_cast<ExtendWallClockLimitsOutboundTransaction*>(daemon_->orders[0].t);
    ASSERT_NE(t, nullptr);
    // The order carries seconds, converted from the minutes of the request. It is sent even when
    // neither limit is flagged, with hard and soft both 0.
    EXPECT_EQ(t->seconds(), 1800);
    EXPECT_EQ(t->hard(), (c.flags & kModifyHard) ? 1 : 0);
    EXPECT_EQ(t->soft(), (c.flags & kModifySoft) ? 1 : 0);
    EXPECT_EQ(t->routeFlag(), 0x24000023);
  }
}

TEST_F(JobModifyTest, ARequestThatCannotBeDecodedChangesNothing) {
  ScheddStep* s = addModifiable(90);
  Exchange x;
  x.serve<JobModifyInboundTransaction>(machine("node1"));
  x.request([&](VdStream& w) {
    // A plain string element stands where the decoder expects the modify parameters.
    Element* e = Element::allocate_string(string("execution_factor"));
    w.route(e);
    vd::freeElement(e);
  });
  EXPECT_EQ(x.status(), 0);
  EXPECT_TRUE(x.nothingMoreSent());
  // addModifiable() set this limit to 3600, so the same value means that the request left it
  // alone.
  EXPECT_EQ(js(s)->stepVars().wallClockLimit().hard(), 3600);
}

}  // namespace
