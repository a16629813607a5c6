/*
 * Chains the queue daemon's own job fields to those of Job, and works out from a job's steps
 * whether it wants notification beyond errors.
 */
#include "vdapi/model/job_lm.h"

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/step.h"

// Both arrays are function-local statics: they are built on the first call and live to the end of
// the program, as the returned reference needs.
const vd::FieldTable& LmJobStructure::fieldTable() {
  static const vd::Field kFields[] = {
      vd::int64Field<&LmJobStructure::staging_flags_>(VD_JobStagingFlags, "VD_JobStagingFlags", vd::kEveryDest,
                                                      vd::kStoreOnly),
      vd::intField<&LmJobStructure::transfer_state_>(VD_JobTransferState, "VD_JobTransferState", vd::kEveryDest,
                                                     vd::kStoreOnly),
      vd::stringField<&LmJobStructure::transfer_target_>(VD_JobTransferTarget, "VD_JobTransferTarget",
                                                         vd::kEveryDest, vd::kStoreOnly),
      vd::intField<&LmJobStructure::move_phase_>(VD_JobMovePhase, "VD_JobMovePhase", vd::kEveryDest, vd::kStoreOnly),
      vd::ownedContextField<&LmJobStructure::move_snapshot_>(VD_JobMoveSnapshot, "VD_JobMoveSnapshot",
                                                             vd::kEveryDest, vd::kStoreOnly),
      vd::intField<&LmJobStructure::move_snapshot_flags_>(VD_JobMoveSnapshotFlags, "VD_JobMoveSnapshotFlags",
                                                          vd::kEveryDest, vd::kStoreOnly),
  };
  // Job's table goes in as the parent, so the inherited fields stay part of an LmJobStructure.
  static const vd::FieldTable kTable{"LmJobStructure", kFields, vd::countOf(kFields), &Job::fieldTable()};
  return kTable;
}

// The first step that qualifies decides, and later ones are not looked at. Steps set to error,
// never and error give 0; changing one of them to another setting gives 1.
int LmJob::jobNotification() {
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* step = stepList().first(cursor); step != nullptr; step = stepList().next(cursor)) {
    int setting = step->stepVars().notification();
    if (setting != NOTIFY_ERROR && setting != NOTIFY_NEVER) return 1;
  }
  return 0;
}
