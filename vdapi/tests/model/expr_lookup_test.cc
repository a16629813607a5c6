// The names expressions read of machines and steps: each lookup over a
// fixture machine and step, undefined names, and whole requirement and
// START texts evaluated through the expression language.
#include <gtest/gtest.h>

#include <memory>

#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/parse/expr_eval.h"

namespace {

using vd::ExprValue;

// node7.example.com: an x86_64 Linux machine with two features, two pools,
// an ethernet adapter and an aggregate over two switch adapters, one of
// them connected on network 3.
void fill(VdMachine& m) {
  m.set_architecture("x86_64");
  m.set_opsys("Linux");
  m.set_disk(500000);
  m.set_real_memory(2048);
  m.set_total_real_memory(4096);
  m.set_large_page_count(16);
  m.set_load_average(-1.0);
  m.set_keyboard_idle(30);
  m.set_cpus(8);
  m.set_startd_vdversion("3.10.2");
  m.set_startd_state("Idle");
  m.features().insert("gpu");
  m.features().insert("fast");
  m.pools().insert(1);
  m.pools().insert(3);
  VdAdapter* eth = new VdAdapter();
  eth->adapterName() = "eth0";
  eth->networkType() = "ethernet";
  m.adapters().append(eth);
  VdAdapter* agg = new VdAdapter();
  agg->adapterName() = "ml0";
  for (int i = 0; i < 2; i++) {
    VdSwitchAdapter* sw = new VdSwitchAdapter();
    sw->adapterName() = i == 0 ? "sn0" : "sn1";
    sw->networkType() = "switch";
    sw->fabricNumber(0);
    sw->networkId(3);
    sw->connectionStates().insert(i == 0 ? 1 : 0);
    agg->members().append(sw);
  }
  m.adapters().append(agg);
}

std::string listText(const ExprValue& v) {
  std::string out;
  for (const ExprValue& m : v.members()) {
    out += m.kind() == ExprValue::kInt ? std::to_string(m.asInt()) : std::string(m.asString().c_str());
    out += " ";
  }
  return out;
}

TEST(ExprLookup, MachineNames) {
  VdMachine m("node7.example.com");
  fill(m);
  const struct {
    const char* name;
    ExprValue::Kind kind;
    const char* text;  // texts and lists
    long long number;
  } kCases[] = {
      {"Arch", ExprValue::kString, "x86_64", 0},
      {"opsys", ExprValue::kString, "Linux", 0},  // any case
      {"Machine", ExprValue::kString, "node7.example.com", 0},
      {"Disk", ExprValue::kInt, nullptr, 500000},
      {"Memory", ExprValue::kInt, nullptr, 2048},
      {"TotalMemory", ExprValue::kInt, nullptr, 4096},
      {"LargePageMemory", ExprValue::kInt, nullptr, 16},
      {"Cpus", ExprValue::kInt, nullptr, 8},
      {"KeyboardIdle", ExprValue::kInt, nullptr, 30},
      {"VD_Version", ExprValue::kString, "3.10.2", 0},
      {"State", ExprValue::kString, "Idle", 0},
      {"Connectivity", ExprValue::kInt, nullptr, 1},  // network 3, through sn0
      {"Feature", ExprValue::kList, "gpu fast ", 0},
      {"Pool", ExprValue::kList, "1 3 ", 0},
      {"Adapter", ExprValue::kList, "eth0 ethernet ml0 sn0 switch sn1 ", 0},
      {"machine.node7", ExprValue::kString, "node7.example.com", 0},
      {"machine.NODE7.example.com", ExprValue::kString, "node7.example.com", 0},
      {"machine.node8", ExprValue::kString, "node8", 0},
      {"machine.node7.other.org", ExprValue::kString, "node7.other.org", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExprValue v = m.exprLookup(c.name);
    ASSERT_EQ(v.kind(), c.kind);
    if (c.kind == ExprValue::kInt) {
      EXPECT_EQ(v.asInt(), c.number);
    } else if (c.kind == ExprValue::kString) {
      EXPECT_STREQ(v.asString().c_str(), c.text);
    } else {
      EXPECT_EQ(listText(v), c.text);
    }
  }
  ExprValue load = m.exprLookup("LoadAvg");
  ASSERT_EQ(load.kind(), ExprValue::kFloat);
  EXPECT_EQ(load.asFloat(), 0.0);  // negative shown as 0
  for (const char* undefined : {"Linux", "Class", "machines", "", "Arch.x", "Disks"}) {
    EXPECT_FALSE(m.exprLookup(undefined).isDefined()) << undefined;
  }
}

TEST(ExprLookup, StepNamesAndUndefined) {
  Job job;
  job.setName("sim");
  Credential* cred = new Credential();
  cred->setIdentity("alice", 1000, "staff", 100);
  job.setCredential(cred);
  JobStep* step = new JobStep();
  step->setId("node7.example.com.12.0");
  step->setName("first");
  step->setPrio(70);
  step->stepVars().jobClass() = "long";
  step->stepVars().group() = "physics";
  step->stepVars().setImageSize(2048);
  job.stepList().addStep(step);
  EXPECT_STREQ(step->exprLookup("class").asString().c_str(), "long");
  EXPECT_STREQ(step->exprLookup("Group").asString().c_str(), "physics");
  EXPECT_STREQ(step->exprLookup("Owner").asString().c_str(), "alice");
  EXPECT_STREQ(step->exprLookup("JobName").asString().c_str(), "sim");
  EXPECT_STREQ(step->exprLookup("StepName").asString().c_str(), "first");
  EXPECT_EQ(step->exprLookup("UserPrio").asInt(), 70);
  EXPECT_EQ(step->exprLookup("ImageSize").asInt(), 2048);
  // A step answers no machine name, so the machine's side is read.
  for (const char* machineName : {"Arch", "Disk", "Memory", "Machine", "Feature", "LoadAvg"}) {
    EXPECT_FALSE(step->exprLookup(machineName).isDefined()) << machineName;
  }
  // Without a job, the job's names are undefined.
  JobStep alone;
  EXPECT_FALSE(alone.exprLookup("Owner").isDefined());
  EXPECT_FALSE(alone.exprLookup("JobName").isDefined());
}

// Whole texts: the builder's requirement terms on the machine alone, a
// START expression over the step and then the machine.
TEST(ExprLookup, RequirementAndStartTexts) {
  VdMachine m("node7.example.com");
  fill(m);
  JobStep step;
  step.stepVars().jobClass() = "long";
  const struct {
    const char* text;
    bool withStep;
    int rc;
    int result;
  } kCases[] = {
      {"STEP_REQUIREMENTS = (Arch == \"x86_64\") && (OpSys == \"Linux\") && (Disk >= 1024)", false, 0, 1},
      {" (Memory >= 4096)", false, 0, 0},
      {"(TotalMemory >= 4096) && (LargePageMemory >= 16) && (Connectivity >= 1)", false, 0, 1},
      {"(Machine == {\"node1\" \"node7.example.com\"} )", false, 0, 1},
      {"(Feature == \"gpu\") && (Pool == 3)", false, 0, 1},
      {"(Feature == \"disk\")", false, 0, 0},
      {" (VD_Version >= \"3.9\")", false, 0, 1},
      {"(Adapter == \"sn1\")", false, 0, 1},
      {"Machine == machine.node7", false, 0, 1},
      {"Machine == machine.node8", false, 0, 0},
      {"Opsys == Linux", false, -1, -1},  // Linux is not a name
      {"(Class == \"long\") && (LoadAvg < 0.5)", true, 0, 1},
      {"(Class == \"long\")", false, -1, -1},  // the machine alone has no class
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<EXPR> e(scan(c.text));
    ASSERT_NE(e, nullptr);
    int r = -1;
    int rc = c.withStep ? evaluate_bool(e.get(), &r, &step, &m, 0) : evaluate_bool(e.get(), &r, &m, nullptr, 0);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(r, c.result);
  }
}

}  // namespace
