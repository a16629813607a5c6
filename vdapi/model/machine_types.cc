/*
 * Maps the wire type code of each class in this family to a function that creates an empty object
 * and one that gives the field table. machineModelTypes hands out the rows for reading, while
 * installMachineTypes walks them once to fill the type registry. The rows hold functions instead
 * of tables, so a field table is built only when its row is asked for it.
 */
#include "vdapi/model/machine_types.h"

#include <mutex>

#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/field.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/schedd_perf_data.h"
#include "vdapi/model/schedule_records.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/switch_table.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/model/window_ids.h"
#include "vdapi/model/zrm_stat.h"

namespace {

// The new object belongs to whoever called the factory. T needs a constructor that can be called
// without arguments, as QmachineReturnData has through its default type of 0.
template <class T>
Context* make() {
  return new T();
}

// kTypes stores the address of this function, so filling kTypes calls no fieldTable().
template <class T>
const vd::FieldTable* tableOf() {
  return &T::fieldTable();
}

// Machines come from the hook in Machine::_allocFcn, called with an empty name, and not from
// make(): what the hook builds is what a decoder gets. With no hook set the answer is null.
Context* makeMachine() { return Machine::_allocFcn ? Machine::_allocFcn(string()) : nullptr; }

// One row per type code. The favoruser and favorjob parms are separate classes with separate codes
// but share the table of VdFavorParms, so that table is handed to registerFieldNames twice. A new
// class of this family needs a row here to be decoded by its code and to have its attributes
// named.
const vd::MachineModelType kTypes[] = {
    {kTypeMachine, "VdMachine", makeMachine, tableOf<VdMachine>},
    {kTypeReservation, "Reservation", make<Reservation>, tableOf<Reservation>},
    {kTypeClusterFile, "ClusterFile", make<ClusterFile>, tableOf<ClusterFile>},
    {kTypeClass, "VdClass", make<VdClass>, tableOf<VdClass>},
    {kTypeScheddPerfData, "ScheddPerfData", make<ScheddPerfData>, tableOf<ScheddPerfData>},
    {kTypeFloatingResource, "FloatingResource", make<FloatingResource>, tableOf<FloatingResource>},
    {kTypeCancelParms, "VdCancelParms", make<VdCancelParms>, tableOf<VdCancelParms>},
    {kTypeHoldParms, "VdHoldParms", make<VdHoldParms>, tableOf<VdHoldParms>},
    {kTypePrioParms, "VdPrioParms", make<VdPrioParms>, tableOf<VdPrioParms>},
    {kTypeFavoruserParms, "VdFavoruserParms", make<VdFavoruserParms>, tableOf<VdFavorParms>},
    {kTypeFavorjobParms, "VdFavorjobParms", make<VdFavorjobParms>, tableOf<VdFavorParms>},
    {kTypeModifyParms, "VdModifyParms", make<VdModifyParms>, tableOf<VdModifyParms>},
    {kTypeCtlParms, "CtlParms", make<CtlParms>, tableOf<CtlParms>},
    {kTypeMakeReservationParms, "VdMakeReservationParms", make<VdMakeReservationParms>,
     tableOf<VdMakeReservationParms>},
    {kTypeQmachineReturnData, "QmachineReturnData", make<QmachineReturnData>, tableOf<QmachineReturnData>},
    {kTypeResource, "VdResource", make<VdResource>, tableOf<VdResource>},
    {kTypeRunclass, "VdRunclass", make<VdRunclass>, tableOf<VdRunclass>},
    {kTypeRunpolicy, "VdRunpolicy", make<VdRunpolicy>, tableOf<VdRunpolicy>},
    {kTypeZrmStat, "ZrmStat", make<ZrmStat>, tableOf<ZrmStat>},
    {kTypeSize3D, "Size3D", make<Size3D>, tableOf<Size3D>},
    {kTypeStepScheduleResult, "StepScheduleResult", make<StepScheduleResult>, tableOf<StepScheduleResult>},
    {kTypeBindParms, "VdBindParms", make<VdBindParms>, tableOf<VdBindParms>},
    {kTypeMoveJobParms, "VdMoveJobParms", make<VdMoveJobParms>, tableOf<VdMoveJobParms>},
    {kTypeCkptUpdateData, "CkptUpdateData", make<CkptUpdateData>, tableOf<CkptUpdateData>},
    {kTypeCluster, "VdCluster", make<VdCluster>, tableOf<VdCluster>},
    {kTypeQclusterReturnData, "QclusterReturnData", make<QclusterReturnData>, tableOf<QclusterReturnData>},
    {kTypeMCluster, "VdMCluster", make<VdMCluster>, tableOf<VdMCluster>},
    {kTypeQMclusterReturnData, "QMclusterReturnData", make<QMclusterReturnData>, tableOf<QMclusterReturnData>},
    {kTypeCkptReturnData, "CkptReturnData", make<CkptReturnData>, tableOf<CkptReturnData>},
    {kTypeModifyReturnData, "ModifyReturnData", make<ModifyReturnData>, tableOf<ModifyReturnData>},
    {kTypeQskReturnData, "QskReturnData", make<QskReturnData>, tableOf<QskReturnData>},
    {kTypeSwitchTable, "VdSwitchTable", make<VdSwitchTable>, tableOf<VdSwitchTable>},
    {kTypeWindowIds, "VdWindowIds", make<VdWindowIds>, tableOf<VdWindowIds>},
    {kTypeCpuManager, "CpuManager", make<CpuManager>, tableOf<CpuManager>},
    {kTypeMcm, "VdMcm", make<VdMcm>, tableOf<VdMcm>},
    {kTypeSkMachine, "SkMachine", make<SkMachine>, tableOf<SkMachine>},
    {kTypeSkBP, "SkBP", make<SkBP>, tableOf<SkBP>},
    {kTypeSkNodeCard, "SkNodeCard", make<SkNodeCard>, tableOf<SkNodeCard>},
    {kTypeSkSwitch, "SkSwitch", make<SkSwitch>, tableOf<SkSwitch>},
    {kTypeSkPortConnection, "SkPortConnection", make<SkPortConnection>, tableOf<SkPortConnection>},
    {kTypeSkWire, "SkWire", make<SkWire>, tableOf<SkWire>},
    {kTypeSkPartition, "SkPartition", make<SkPartition>, tableOf<SkPartition>},
};

}  // namespace

// The count comes from the array itself, so a new row needs no change here. `count` is written
// without a test and must not be null.
const vd::MachineModelType* vd::machineModelTypes(int* count) {
  *count = static_cast<int>(sizeof kTypes / sizeof kTypes[0]);
  return kTypes;
}

void vd::installMachineTypes() {
  static std::once_flag once;
  // Callers that arrive while the first is still at work wait for it, so none returns to a
  // half-filled registry. Later calls skip the loop.
  std::call_once(once, [] {
    for (const MachineModelType& t : kTypes) {
      // Only an empty slot is filled, so a program that wants its own factory may set it before or
      // after this runs.
      if (contextFactory(t.type) == nullptr) setContextFactory(t.type, t.factory);
      // Done also for a row whose factory was skipped: the names come from the class's table,
      // whoever creates the object.
      registerFieldNames(t.table());
    }
  });
}
