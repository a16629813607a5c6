// The type codes: no two classes share one, and every class of the
// machine family is made by its code's factory and routes as itself.
#include <gtest/gtest.h>

#include <map>

#include "vdapi/model/machine_types.h"
#include "vdapi/model/attrs_task.h"
#include "vdapi/model/types.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

// Every code of the data model, as docs/data-model.md lists it.
const struct {
  int code;
  // Only a label for the failure messages. It is not compared with type_name(), so descriptive
  // wording such as "int vector" does no harm.
  const char* name;
} kCodes[] = {
    {kTypeMachine, "VdMachine"}, {kTypeCancelParms, "VdCancelParms"}, {kTypeContext, "Context"},
    {kTypeCredential, "Credential"}, {kTypeFloat, "double element"}, {kTypeInt64, "int64 element"},
    {kTypeIntVector, "int vector"}, {kTypeStringVector, "string vector"}, {kTypeElementVector, "element vector"},
    {kTypeHoldParms, "VdHoldParms"}, {kTypeInteger, "integer element"}, {kTypeJob, "Job"}, {kTypeNode, "Node"},
    {kTypeNoSwitchAdapter, "no switch adapter"}, {kTypePrioParms, "VdPrioParms"}, {kTypeQueryParms, "QueryParms"},
    {kTypeStep, "Step"}, {kTypeStepPart, "machine-0 element"}, {kTypeString, "string element"},
    {kTypeTask, "Task"}, {kTypeAdapter, "adapter"}, {kTypeSwitchAdapter, "switch adapter"},
    {kTypeSwitchAdapterNoFabric, "switch adapter without fabric"}, {kTypeCkptParms, "CkptParms"},
    {kTypeCkptUpdateData, "CkptUpdateData"}, {kTypeModifyParms, "VdModifyParms"},
    {kTypeRcxtSwitchAdapter, "rCxt switch adapter"}, {kTypeAggregateAdapter, "aggregate adapter"},
    {kTypeReservation, "Reservation"}, {kTypeStepVars, "StepVars"}, {kTypeTaskVars, "TaskVars"},
    {kTypeTaskInstance, "TaskInstance"}, {kTypeAdapterReq, "AdapterReq"}, {kTypeStatus, "Status"},
    {kTypeDispatchUsage, "DispatchUsage"}, {kTypeRusage, "Rusage"}, {kTypeClusterInfo, "ClusterInfo"},
    {kTypeClusterFile, "ClusterFile"}, {kTypeLimit, "VdLimit"}, {kTypeResourceReq, "VdResourceReq"},
    {kTypeNodeMachineUsage, "NodeMachineUsage"}, {kTypeStepList, "StepList"},
    {kTypeRemoteCmdParms, "RemoteCmdParms"}, {kTypeReturnData, "ReturnData"},
    {kTypeQJobReturnData, "QJobReturnData"}, {kTypeQMclusterReturnData, "QMclusterReturnData"},
    {kTypeQclusterReturnData, "QclusterReturnData"}, {kTypeQmachineReturnData, "QmachineReturnData"},
    {kTypeQclassReturnData, "QclassReturnData"}, {kTypeQskReturnData, "QskReturnData"},
    {kTypeModifyReturnData, "ModifyReturnData"}, {kTypeCkptReturnData, "CkptReturnData"},
    {kTypeCluster, "VdCluster"}, {kTypeMCluster, "VdMCluster"}, {kTypeClass, "VdClass"},
    {vd::kTypeVdAdapter, "VdAdapter"}, {vd::kTypeVdSwitchAdapter, "VdSwitchAdapter"},
    {vd::kTypeAdapterUsage, "AdapterUsage"}, {kTypeSkMachine, "SkMachine"}, {kTypeSkBP, "SkBP"},
    {kTypeSkNodeCard, "SkNodeCard"}, {kTypeSkSwitch, "SkSwitch"}, {kTypeSkPortConnection, "SkPortConnection"},
    {kTypeSkWire, "SkWire"}, {kTypeSkPartition, "SkPartition"}, {kTypeSkReserved, "Sky Loom reserve"},
    {kTypeCtlParms, "CtlParms"}, {kTypeMakeReservationParms, "VdMakeReservationParms"},
    {kTypeContextList, "ContextList"}, {kTypeScheddPerfData, "ScheddPerfData"}, {kTypeZrmStat, "ZrmStat"},
    {kTypeMachineUsage, "MachineUsage"}, {kTypeCpuUsage, "CpuUsage"}, {kTypeResource, "VdResource"},
    {kTypeRunpolicy, "VdRunpolicy"}, {kTypeRunclass, "VdRunclass"}, {kTypeSwitchTable, "VdSwitchTable"},
    {kTypeWindowIds, "VdWindowIds"}, {kTypeStepScheduleResult, "StepScheduleResult"}, {kTypeSize3D, "Size3D"},
    {kTypeFavoruserParms, "VdFavoruserParms"}, {kTypeFavorjobParms, "VdFavorjobParms"},
    {kTypeFloatingResource, "FloatingResource"}, {kTypeClassResource, "class resource"},
    {kTypeBindParms, "VdBindParms"},
    {kTypeCpuManager, "CpuManager"}, {kTypeMcm, "VdMcm"}, {vd::kTypeEventUsage, "EventUsage"},
    {kTypeMoveReturnData, "MoveReturnData"},
};

TEST(Types, NoTwoClassesShareACode) {
  // Keeps the first name listed for each code, so that a clash can report both owners.
  std::map<int, const char*> seen;
  for (const auto& c : kCodes) {
    // emplace leaves an existing entry alone and returns it with fresh false. If rows A and B both
    // had code 40, B's turn would find at->second still A, and the message would read "40 is both
    // A and B". The same row listed twice fails too.
    auto [at, fresh] = seen.emplace(c.code, c.name);
    // EXPECT rather than ASSERT, so one run goes through the whole table and reports each clash.
    EXPECT_TRUE(fresh) << c.code << " is both " << at->second << " and " << c.name;
    // 28 is the hold request's code, never an element's; codes stay below
    // the registry's bound.
    EXPECT_LT(c.code, vd::kMaxTypeCode) << c.name;
  }
}

TEST(Types, MachineFamilyIsMadeByItsCodeAndRoutesAsItself) {
  // Comes first because the loop asks allocateContext for these classes by code alone, so their
  // factories have to be in place by then.
  vd::installMachineTypes();
  int n = 0;
  // The row count comes back through n. The loop takes its codes from this table and not from
  // kCodes, so a class added there is tested without a change here.
  const vd::MachineModelType* types = vd::machineModelTypes(&n);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(types[i].name);
    Context* made = vd::allocateContext(types[i].type);
    // ASSERT, because the next check dereferences made.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->sub_type(), types[i].type);
    // Encoder and Decoder both default to route word 0, so the two sides work under the same word.
    vd_test::Encoder enc;
    ASSERT_EQ(enc.s.route(made), 1);
    vd_test::Decoder d(enc.bytes());
    // Starts null, and route_decode is given no type, so the class of the object it makes has to
    // come from the bytes.
    Element* back = nullptr;
    ASSERT_EQ(Element::route_decode(d.s, back), 1);
    // Bytes left over would mean the class writes more than it reads back, which would misplace
    // whatever follows it in a longer stream.
    EXPECT_TRUE(d.atEnd());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sub_type(), types[i].type);
    EXPECT_STREQ(back->type_name(), made->type_name());
    // back is a second object built from the bytes, not made itself, so both are freed.
    vd::freeElement(back);
    vd::freeElement(made);
  }
}

}  // namespace
