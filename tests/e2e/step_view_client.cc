// step_view_client <cm|schedd> <step id>: one step as a daemon holds it,
// read through the library's job query (VdQueryJobs) from the central
// manager or from this machine's queue daemon, printed one "key value"
// line per field, including the fields no listing shows (the consumable
// requirements, the Sky Loom request). For the tests that read back what
// a modification made of the step, or what a move left of it (its word,
// its state, the job's cluster record). Exit 0 when the step came, 1 when it
// did not, 2 for a usage error.
#include <cstdio>
#include <cstring>

#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/query.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"

namespace {

// The first amount of `name` among the step's tasks; -1 when none has it.
long long consumable(JobStep& s, const char* name) {
  UiLink<Node>* nc = nullptr;
  while (Node* n = s.nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc))
      if (VdResourceReq* r = t->findResourceReq(name)) return static_cast<long long>(r->amount());
  }
  return -1;
}

void print(JobStep& s) {
  const StepVars& v = s.vars();
  // The class and the account have no reading accessor; they are plain
  // strings, so the writing one makes nothing.
  printf("class %s\n", s.stepVars().jobClass().c_str());
  printf("account %s\n", s.stepVars().account().c_str());
  printf("execution_factor %d\n", s.execFactor());
  printf("preemptable %d\n", s.preemptable());
  printf("q_sysprio %d\n", s.qSysprio());
  printf("sysprio_fixed %d\n", (s.flags() & SYSPRIO_FIXED) != 0 ? 1 : 0);
  printf("consumable_cpus %lld\n", consumable(s, "ConsumableCpus"));
  printf("consumable_memory %lld\n", consumable(s, "ConsumableMemory"));
  printf("wall_clock_hard %lld\n", v.wallClockLimit().hard());
  printf("wall_clock_soft %lld\n", v.wallClockLimit().soft());
  printf("sk_size %d\n", v.skSize());
  printf("sk_shape %dx%dx%d\n", v.skShape()[0], v.skShape()[1], v.skShape()[2]);
  printf("sk_connection %d\n", v.skConnection());
  printf("sk_partition %s\n", v.skPartition().c_str());
  printf("sk_rotate %d\n", (v.flags() & VARS_SK_ROTATE) != 0 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "cm") != 0 && strcmp(argv[1], "schedd") != 0)) {
    fprintf(stderr, "usage: step_view_client <cm|schedd> <step id>\n");
    return 2;
  }
  char* ids[] = {argv[2], nullptr};
  VdQueryJobs q;
  if (q.setRequest(QUERY_STEPID, ids, 0, 0) != 0) return 2;
  int count = 0, status = 0;
  Element* e = q.getObjs(strcmp(argv[1], "cm") == 0 ? vd::kApiNegotiator : vd::kApiSchedd, nullptr, &count, &status);
  for (; e != nullptr; e = q.nextObj()) {
    Job* j = dynamic_cast<Job*>(e);
    if (j == nullptr) continue;
    UiLink<JobStep>* at = nullptr;
    for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at)) {
      if (strcmp(s->id().c_str(), argv[2]) != 0) continue;
      print(*s);
      printf("flags 0x%x\n", static_cast<unsigned>(s->flags()));
      printf("state %d\n", s->state());
      ClusterInfo* info = j->clusterInfo();
      printf("cluster_record %d\n", info != nullptr ? 1 : 0);
      printf("move_flag %d\n", info != nullptr ? info->moving() : 0);
      if (info != nullptr) {
        printf("submitting_cluster %s\n", info->submittingCluster().c_str());
        printf("submitting_user %s\n", info->submittingUser().c_str());
      }
      q.freeObjs();
      return 0;
    }
  }
  fprintf(stderr, "step_view_client: no step %s (status %d)\n", argv[2], status);
  q.freeObjs();
  return 1;
}
