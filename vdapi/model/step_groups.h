// The groups of a step and of its variables that a plain queued step never
// sets, each held through a vd::LazyGroup (lazy_group.h) by Step or
// StepVars. Their defaults are the values an object without the group
// reads, encodes and stores; isDefault() tells a group that may be given
// back.
#ifndef VDAPI_MODEL_STEP_GROUPS_H
#define VDAPI_MODEL_STEP_GROUPS_H

#include "common/vector.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/rusage.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/model/switch_table.h"

// A step's checkpoint marks: the flag, the requester waiting for the
// outcome, the times (Step::CkptTime) and the order in progress.
struct StepCkptGroup {
  int checkpointing = 0;
  string requester_host;
  int requester_port = -1;
  int times[5] = {0, 0, 0, 0, 0};
  int pending_type = 0;
  int order_type = 0;
  int running = 0;
  bool isDefault() const;
};

// The texts of a step that a plain step leaves empty: the job command
// file's dependency, tracker program and arguments, task geometry and RSet
// name, and the checkpoint file a restart starts from.
struct StepTextsGroup {
  string dependency;
  string tracker;
  string tracker_arg;
  string task_geometry;
  string rset_name;
  string restart_file;
  bool isDefault() const;
};

// An NQS step's words (mode 3).
struct StepNqsGroup {
  int flag = 0;
  string submit_queue;
  string query_queues;
  string text;
  bool isDefault() const;
};

// The Sky Loom allocation the central manager gave the step.
struct StepSkyLoomGroup {
  int job_state = 0;
  int size = 0;
  int shape_x = 0;
  int shape_y = 0;
  int shape_z = 0;
  int connection = SK_MESH;
  string partition;
  int partition_state = 0;
  bool isDefault() const;
};

// The preemption of a dispatched step.
struct StepPreemptGroup {
  string preempting_id;
  Vector<string> wait_list{0, 5};
  string reason;
  int count = 0;
  bool isDefault() const;
};

// The usage totals of a step that ran.
struct StepUsageGroup {
  Rusage step;
  Rusage starter;
  bool isDefault() const { return step.empty() && starter.empty(); }
};

// The switch table of a dispatch.
struct StepSwitchGroup {
  VdSwitchTable table;
  bool isDefault() const { return table.empty(); }
};

// The limits of the step's variables: the six process limits and the
// job CPU, wall clock (current and original) and checkpoint time limits,
// each unlimited and named by default.
struct StepVarsLimitGroup {
  StepVarsLimitGroup();
  ProcessLimit process[LIMIT_COUNT];
  VdLimit job_cpu{LIMIT_KIND_JOB_CPU};
  VdLimit wall_clock{LIMIT_KIND_WALL_CLOCK};
  VdLimit wall_clock_original{LIMIT_KIND_WALL_CLOCK};
  VdLimit ckpt_time{LIMIT_KIND_CKPT_TIME};
  bool isDefault() const;
};

// The checkpoint files of the step's variables.
struct StepVarsCkptGroup {
  string dir;
  string file;
  string execute_dir;
  // The control and error files of the transparent checkpoint product.
  Vector<string> ctl_files{0, 5};
  bool isDefault() const { return dir.empty() && file.empty() && execute_dir.empty() && ctl_files.size() == 0; }
};

// The Sky Loom request of the step's variables.
struct StepVarsSkyLoomGroup {
  int size = 0;
  int shape[3] = {0, 0, 0};
  int connection = SK_MESH;
  string partition;
  int node_mode = 0;
  bool isDefault() const {
    return size == 0 && shape[0] == 0 && shape[1] == 0 && shape[2] == 0 && connection == SK_MESH &&
           partition.empty() && node_mode == 0;
  }
};

#endif
