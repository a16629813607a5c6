/*
 * Decides whether a group still holds nothing but its defaults, by comparing its members with the
 * initial values the header gives them. A member or initial value changed there must be changed
 * here too, or a group holding a set value could pass for default and be given back.
 */
#include "vdapi/model/step_groups.h"

#include "vdapi/model/lazy_group.h"

bool StepCkptGroup::isDefault() const {
  for (int t : times) {
    if (t != 0) return false;
  }
  return checkpointing == 0 && requester_host.empty() && requester_port == -1 && pending_type == 0 &&
         order_type == 0 && running == 0;
}

bool StepTextsGroup::isDefault() const {
  return dependency.empty() && tracker.empty() && tracker_arg.empty() && task_geometry.empty() && rset_name.empty() &&
         restart_file.empty();
}

bool StepNqsGroup::isDefault() const {
  return flag == 0 && submit_queue.empty() && query_queues.empty() && text.empty();
}

bool StepSkyLoomGroup::isDefault() const {
  return job_state == 0 && size == 0 && shape_x == 0 && shape_y == 0 && shape_z == 0 && connection == SK_MESH &&
         partition.empty() && partition_state == 0;
}

bool StepPreemptGroup::isDefault() const {
  return preempting_id.empty() && wait_list.size() == 0 && reason.empty() && count == 0;
}

StepVarsLimitGroup::StepVarsLimitGroup() {
  // ProcessLimit::set finds its resource by name, so a limit left unnamed would fail there as
  // unknown.
  for (int i = 0; i < LIMIT_COUNT; i++) process[i].setName(vd::processLimitName(i));
}

bool StepVarsLimitGroup::isDefault() const {
  for (int i = 0; i < LIMIT_COUNT; i++) {
    const ProcessLimit& l = process[i];
    // The name counts as well: a renamed limit keeps the group even when both values are
    // unlimited.
    if (l.soft() != kUnlimited || l.hard() != kUnlimited || !(l.name() == vd::processLimitName(i))) return false;
  }
  const StepVarsLimitGroup& d = vd::LazyGroup<StepVarsLimitGroup>::defaults();
  return job_cpu.sameAs(d.job_cpu) && wall_clock.sameAs(d.wall_clock) &&
         wall_clock_original.sameAs(d.wall_clock_original) && ckpt_time.sameAs(d.ckpt_time);
}
