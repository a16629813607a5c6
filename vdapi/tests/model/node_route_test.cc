#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/context_list.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task_types.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;

const char* const kMachines[] = {"m0.cluster", "m1.cluster", "m2.cluster"};

// A three-machine parallel step's nodes: node 0 runs the master and a
// parallel task on m0 and m1, node 1 a parallel task on m1 and m2, node 2
// one on m2 alone.
ContextList<Node>* parallelNodes() {
  ContextList<Node>* nodes = new ContextList<Node>();
  const struct {
    const char* name;
    std::vector<int> machines;
    bool master;
  } kShape[] = {{"n0", {0, 1}, true}, {"n1", {1, 2}, false}, {"n2", {2}, false}};
  int number = 0;
  for (const auto& shape : kShape) {
    Node* n = new Node();
    n->setNumber(number++);
    n->name() = shape.name;
    n->requirements() = "(Arch == \"x86_64\")";
    for (int m : shape.machines) {
      NodeMachineUsage* u = n->addMachine(kMachines[m], nullptr);
      u->cpuUsage().add(m);
    }
    if (shape.master) {
      Task* master = new Task();
      master->name() = string(shape.name) + ".master";
      master->parallelType(Task::MASTER);
      n->addTask(master);
    }
    Task* t = new Task();
    t->name() = string(shape.name) + ".parallel";
    t->parallelType(Task::PARALLEL);
    t->numTasks(2);
    TaskInstance* ti = new TaskInstance();
    ti->taskId(7);
    ti->machine(kMachines[shape.machines[0]], nullptr);
    t->instances().append(ti);
    n->addTask(t);
    nodes->append(n);
  }
  return nodes;
}

// The job start's filter, as the transaction to machine `index` applies it.
struct JobStartScope : vd::RouteScope {
  explicit JobStartScope(int index) : index_(index) {}
  int peerVersion() const override { return vd::kVersionUnknown; }
  int enableRoute(Element* child) override {
    switch (child->sub_type()) {
      case kTypeNode:
        return static_cast<Node*>(child)->usesMachine(kMachines[index_]);
      case kTypeTask:
        return !static_cast<Task*>(child)->isMaster() || index_ == 0;
      case kTypeStep:
        return static_cast<Step*>(child)->id() == "h.1.0";
      default:
        return 1;
    }
  }
  int index_;
};

ContextList<Node>* transfer(ContextList<Node>& nodes, int sent, int read, vd::RouteScope* scope) {
  Bytes b;
  {
    vd::RouteScope::Enter in(scope);
    b = vd_test::encodeElement(&nodes, sent);
  }
  Decoder d(b, read);
  ContextList<Node>* list = new ContextList<Node>();
  Element* into = list;
  if (Element::route_decode(d.s, into) && d.atEnd()) return list;
  delete list;
  return nullptr;
}

// Each machine of the job start gets the nodes that list it, and the
// master task only goes to machine 0.
TEST(NodeRoute, JobStartSendsEachMachineItsNodesAndTasks) {
  vd::installTaskTypes();
  ContextList<Node>* nodes = parallelNodes();
  const struct {
    int index;
    std::set<std::string> tasks;  // "node/task" that arrive
  } kCases[] = {
      {0, {"n0/n0.master", "n0/n0.parallel"}},
      {1, {"n0/n0.parallel", "n1/n1.parallel"}},
      {2, {"n1/n1.parallel", "n2/n2.parallel"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    JobStartScope scope(c.index);
    ContextList<Node>* got = transfer(*nodes, 0x24000003, 0x24000003, &scope);
    ASSERT_NE(got, nullptr);
    std::set<std::string> arrived;
    UiLink<Node>* nc = nullptr;
    while (Node* n = got->list().next(nc)) {
      EXPECT_TRUE(n->usesMachine(kMachines[c.index]));
      EXPECT_EQ(n->requirements(), "(Arch == \"x86_64\")");
      UiLink<Task>* tc = nullptr;
      while (Task* t = n->tasks().list().next(tc)) {
        arrived.insert(std::string(n->name().c_str()) + "/" + t->name().c_str());
      }
    }
    EXPECT_EQ(arrived, c.tasks);
    vd::freeElement(got);
  }
  vd::freeElement(nodes);
}

// The same through a real step, as the job start encodes it: the step
// carries its nodes, each machine gets its part.
TEST(NodeRoute, ParallelStepUnderJobStart) {
  vd::installTaskTypes();
  const struct {
    int index;
    std::set<std::string> nodes;
    int tasks;
  } kCases[] = {{0, {"n0"}, 2}, {1, {"n0", "n1"}, 2}, {2, {"n1", "n2"}, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    Step step;
    step.setId("h.1.0");
    ContextList<Node>* nodes = parallelNodes();
    while (Node* n = nodes->list().delete_first()) step.nodes().append(n);
    vd::freeElement(nodes);
    JobStartScope scope(c.index);
    Bytes b;
    {
      vd::RouteScope::Enter in(&scope);
      b = vd_test::encodeElement(&step, 0x24000003);
    }
    Decoder d(b, 0x24000003);
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(d.s, e), 1);
    Step* got = dynamic_cast<Step*>(e);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id(), "h.1.0");
    std::set<std::string> names;
    int tasks = 0;
    UiLink<Node>* nc = nullptr;
    while (Node* n = got->nodes().list().next(nc)) {
      names.insert(n->name().c_str());
      tasks += n->tasks().count();
    }
    EXPECT_EQ(names, c.nodes);
    EXPECT_EQ(tasks, c.tasks);
    vd::freeElement(e);
  }
}

// What a queue daemon takes of a step tree depends on who wrote it: the
// central manager's job start brings the dispatch data only, the user
// proxy's re-parse the parsed data only; a starter cannot set dispatch data.
TEST(NodeRoute, QueueDaemonTakesEachPartFromItsWriter) {
  vd::installTaskTypes();
  ContextList<Node>* nodes = parallelNodes();
  const struct {
    int word;
    bool parsed;
    bool dispatch;
  } kCases[] = {
      {0, true, true},
      {0x32000003, false, true},
      {static_cast<int>(0x8200008Cu), true, false},
      {0x52000058, true, false},
      {0x22000092, true, true},
      {0x2100001F, true, true},
      {0x23000007, true, true},
      {0x26000000, true, true},
      {0x27000000, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    // The peer writes everything (as under word 0); the receiver reads
    // under the word of its transaction.
    ContextList<Node>* got = transfer(*nodes, 0, c.word, nullptr);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->count(), 3);
    UiLink<Node>* nc = nullptr;
    Node* n0 = got->list().next(nc);
    EXPECT_EQ(n0->name() == "n0", c.parsed);
    EXPECT_EQ(n0->taskCount() == 3, c.parsed);
    EXPECT_EQ(n0->machineUsages().count(), c.dispatch ? 2 : 0);
    ASSERT_EQ(n0->tasks().count(), 2);
    UiLink<Task>* tc = nullptr;
    Task* master = n0->tasks().list().next(tc);
    Task* parallel = n0->tasks().list().next(tc);
    EXPECT_EQ(master->isMaster(), c.parsed);
    EXPECT_EQ(parallel->numTasks(), c.parsed ? 2 : 1);
    EXPECT_EQ(parallel->instances().count(), c.dispatch ? 1 : 0);
    if (c.dispatch) {
      UiLink<NodeMachineUsage>* uc = nullptr;
      NodeMachineUsage* u = n0->machineUsages().list().next(uc);
      EXPECT_EQ(u->machineName(), "m0.cluster");
      EXPECT_EQ(u->machine(), nullptr);
      EXPECT_EQ(u->cpuUsage().count(), 1);
      UiLink<TaskInstance>* ic = nullptr;
      EXPECT_EQ(parallel->instances().list().next(ic)->machineName(), "m0.cluster");
    }
    vd::freeElement(got);
  }
  vd::freeElement(nodes);
}

struct CountRequirements : ResourceReqFunctor {
  int operator()(VdResourceReq* r) override {
    seen++;
    return !r->isNamed("stop");
  }
  int seen = 0;
};

TEST(NodeRoute, MachinesAndRequirements) {
  Node n;
  NodeMachineUsage* a = n.addMachine("m0", nullptr);
  EXPECT_EQ(n.addMachine("m0", nullptr), a);
  EXPECT_TRUE(n.usesMachine("m0"));
  EXPECT_FALSE(n.usesMachine("M0"));  // exact text
  EXPECT_FALSE(n.usesMachine(nullptr));
  n.resourceReqs().append(new VdResourceReq("ConsumableCpus", 2));
  n.resourceReqs().append(new VdResourceReq("stop", 1));
  n.resourceReqs().append(new VdResourceReq("never", 1));
  CountRequirements f;
  EXPECT_EQ(n.traverse(f), 0);
  EXPECT_EQ(f.seen, 2);
}

}  // namespace
