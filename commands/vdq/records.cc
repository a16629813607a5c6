/*
 * Turns the library's Job objects into the plain VDQ_* records that the listings read.
 * Create_VDQ_JOB walks the steps, and for the whole detail each step record is filled downwards
 * through nodes, tasks and task instances to adapters and CPUs. Texts are copied, but the source_
 * fields and the links back to the parent record are plain pointers, so the library objects must
 * outlive any use of the former. The flag words and the window count are derived from fields
 * already filled, which makes the order of the steps matter. The two accounting totals at the end
 * skip the records and read the library's Step directly.
 */
#include "commands/vdq/records.h"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "vdapi/base/formats.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/node_machine_usage.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/base/text.h"
#include "vdapi/model/schedule_records.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_fit.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/vd_machine.h"

// Non-zero lets the debug messages out, here and in the owner lookup.
int Cmd_Debug = 0;

namespace {

// Copies by length, not up to the first null byte.
std::string text(const string& s) { return std::string(s.c_str(), s.length()); }

// Walks a library list from its head.
template <class T, class F>
void each(UiList<T>& list, F f) {
  UiLink<T>* cursor = nullptr;
  for (T* item = list.next(cursor); item != nullptr; item = list.next(cursor)) f(item);
}

// An adapter and its usage; either may be missing (the adapters a usage
// names do not travel with a query answer, only the usages do).
std::unique_ptr<VDQ_ADAPTER> Create_VDQ_ADAPTER(VdAdapter* adapter, AdapterUsage* usage) {
  if (adapter == nullptr && usage == nullptr) return nullptr;
  auto a = std::make_unique<VDQ_ADAPTER>();
  a->source_adapter = adapter;
  a->source_usage = usage;
  // The name comes from the usage alone, so an adapter without a usage is listed as "?" even
  // though its interface name is known.
  a->adapter_name = usage ? text(usage->adapterName()) : "?";
  auto* sw = dynamic_cast<VdSwitchAdapter*>(adapter);
  // A switch adapter is asked itself; for anything else, a missing adapter included, the usage
  // decides. With neither a switch adapter nor a usage the result is "Shared".
  bool exclusive = sw != nullptr ? sw->exclusive(0, 0, 1) > 0 : usage != nullptr && usage->exclusive() != 0;
  a->sharing = exclusive ? "Not Shared" : "Shared";
  if (adapter != nullptr) {
    a->interface_address = text(adapter->interfaceAddress());
    a->interface_name = text(adapter->interfaceName());
    a->network_type = text(adapter->networkType());
  }
  // An adapter known not to be a switch is "IP" whatever its usage says. When the adapter is
  // missing, the usage alone tells "US" from "IP". A switch adapter without a usage leaves the
  // mode as the record was created.
  if (adapter != nullptr && !adapter->isType(vd::kAdapterSwitch)) {
    a->mode = "IP";
  } else if (usage != nullptr) {
    a->mode = usage->mode() == AdapterUsage::US ? "US" : "IP";
  }
  // -1 stands for no window. Zero is a real window number, and Update_VDQ_STEP counts it, so the
  // default must stay negative.
  a->window = usage ? usage->window() : -1;
  a->protocol = usage ? text(usage->protocol()) : "";
  a->memory = usage ? usage->memory() : 0;
  return a;
}

std::unique_ptr<VDQ_TASK_CPU> Create_VDQ_TASK_CPU(CpuUsage* cpu) {
  if (cpu == nullptr) return nullptr;
  auto c = std::make_unique<VDQ_TASK_CPU>();
  string out;
  c->cpu_text = text(cpu->to_string(out));
  return c;
}

// The adapters of `adapters` with the usage at the same place of `usages`,
// as far as the longer of the two lists goes.
void adaptersSideBySide(UiList<VdAdapter>& adapters, UiList<AdapterUsage>& usages, VdqList<VDQ_ADAPTER>& out) {
  UiLink<VdAdapter>* a = nullptr;
  UiLink<AdapterUsage>* u = nullptr;
  // The longer list sets the number of rounds: with no adapters and two usages, two records come
  // out, both built from a usage only. Taking the shorter list would lose them.
  int left = std::max(adapters.count(), usages.count());
  for (int i = 0; i < left; ++i) {
    // The count is checked before each list is advanced, so a list that has run out gives null and
    // its cursor is not moved again.
    VdAdapter* adapter = i < adapters.count() ? adapters.next(a) : nullptr;
    AdapterUsage* usage = i < usages.count() ? usages.next(u) : nullptr;
    if (auto rec = Create_VDQ_ADAPTER(adapter, usage)) out.push_back(std::move(rec));
  }
}

// `node` adds the adapters and CPUs of its usage of the machine, `step`
// the machine's status there.
std::unique_ptr<VDQ_MACH> Create_VDQ_MACH(const std::string& name, Step* step, Node* node) {
  // With both pointers null the record carries just the name; step and instance machine lists are
  // built that way. Only the machines of a node get status, adapters and CPUs.
  auto m = std::make_unique<VDQ_MACH>();
  m->name = name;
  if (step != nullptr) {
    if (Status* st = step->machineList().statusOf(name.c_str())) m->state = st->stateName();
  }
  if (node != nullptr) {
    if (NodeMachineUsage* use = node->machineUsage(name.c_str())) {
      adaptersSideBySide(use->adapters(), use->adapterUsages().list(), m->adapters);
      if (auto cpu = Create_VDQ_TASK_CPU(&use->cpuUsage())) m->cpus.push_back(std::move(cpu));
    }
  }
  return m;
}

std::unique_ptr<VDQ_TASK_INST> Create_VDQ_TASK_INST(TaskInstance* inst, VDQ_TASK* task) {
  if (inst == nullptr) return nullptr;
  auto r = std::make_unique<VDQ_TASK_INST>();
  r->task_id = inst->taskId();
  r->state = inst->stateName() ? inst->stateName() : "";
  if (!inst->machineName().empty()) r->machine = Create_VDQ_MACH(text(inst->machineName()), nullptr, nullptr);
  adaptersSideBySide(inst->adapters(), inst->adapterUsages().list(), r->adapters);
  // Only the CPU set goes into the copy, so the text is made from the CPUs and from nothing else
  // the instance's usage may hold.
  CpuUsage copy;
  copy.cpus() = inst->cpuUsage().cpus();
  r->cpus.push_back(Create_VDQ_TASK_CPU(&copy));
  r->task = task;
  return r;
}

// These two amounts are megabytes and are shown through consumableMemoryText; the comparison
// ignores case, so "consumablememory" matches as well.
bool isMemoryName(const string& name) {
  return strcasecmp(name.c_str(), "ConsumableMemory") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
}

std::unique_ptr<VDQ_TASK> Create_VDQ_TASK(Task* task, VDQ_NODE* node) {
  if (task == nullptr) return nullptr;
  auto t = std::make_unique<VDQ_TASK>();
  t->task_name = text(task->name());
  t->task_type = task->parallelType();
  TaskVars& vars = task->taskVars();
  t->executable = text(vars.executable());
  t->exec_args = text(vars.execArgs());
  t->exec_size = vars.execSize();
  std::vector<std::string> items;
  each(task->resourceReqs().list(), [&](VdResourceReq* req) {
    std::string value = isMemoryName(req->name()) ? consumableMemoryText(static_cast<long long>(req->amount()))
                                                  : std::to_string(req->amount());
    std::string item = text(req->name()) + "(" + value + ")";
    // Whole items are compared, so the same name with another amount is kept: "ConsumableCpus(2)"
    // twice gives one item, but "ConsumableCpus(2)" and "ConsumableCpus(4)" give two.
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
  });
  t->resources = VectorStringToChar3(items);
  each(task->instances().list(), [&](TaskInstance* inst) {
    // The instance keeps a plain pointer to the task record. It stays good when the task is moved
    // into the node's list, because moving the unique_ptr leaves the record itself where it is.
    if (auto r = Create_VDQ_TASK_INST(inst, t.get())) t->instances.push_back(std::move(r));
  });
  t->node = node;
  t->source_task = task;
  return t;
}

// Gathers a node's resource requirements as "name(amount)" items. An item
// equal to one already gathered is skipped; a mere substring is not, so
// "Cpus(2)" stays beside "ConsumableCpus(2)".
class Harvester : public ResourceReqFunctor {
 public:
  int operator()(VdResourceReq* req) override {
    std::string item = text(req->name()) + "(" + std::to_string(req->amount()) + ")";
    if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
    return 1;
  }
  std::string gathered() const { return VectorStringToChar3(items_); }

 private:
  std::vector<std::string> items_;
};

std::unique_ptr<VDQ_NODE> Create_VDQ_NODE(Node* node, VDQ_STEP* stepRec, Step* step) {
  if (node == nullptr) return nullptr;
  auto n = std::make_unique<VDQ_NODE>();
  n->node_name = text(node->name());
  n->min_instances = node->minInstances();
  n->max_instances = node->maxInstances();
  n->requirements = text(node->requirements());
  n->preferences = text(node->preferences());
  each(node->machineUsages().list(), [&](NodeMachineUsage* use) {
    // Passing both step and node makes this the full form of the machine record, with its status
    // and what this node uses there.
    n->machines.push_back(Create_VDQ_MACH(text(use->machineName()), step, node));
  });
  each(node->tasks().list(), [&](Task* task) {
    if (auto t = Create_VDQ_TASK(task, n.get())) n->tasks.push_back(std::move(t));
  });
  n->step = stepRec;
  n->source_node = node;
  // The functor collects while traverse runs, so the text may be taken only afterwards.
  Harvester harvest;
  node->traverse(harvest);
  n->resources = harvest.gathered();
  n->initiators = vd::nodeMachineNeed(*node);
  return n;
}

std::unique_ptr<VDQ_LIMITS> Create_VDQ_LIMITS(StepVars& v) {
  auto l = std::make_unique<VDQ_LIMITS>();
  // Fills one hard and soft pair. The soft value is not stored as it comes but adjusted against
  // its hard limit, so both must be read from the same limit object.
  auto pair = [](auto& limit, long long& hard, long long& soft) {
    hard = limit.hard();
    soft = AdjustSoftLimit64(limit.hard(), limit.soft());
  };
  pair(v.processLimit(LIMIT_CPU), l->cpu_hard, l->cpu_soft);
  pair(v.processLimit(LIMIT_DATA), l->data_hard, l->data_soft);
  pair(v.processLimit(LIMIT_CORE), l->core_hard, l->core_soft);
  pair(v.processLimit(LIMIT_FILE), l->file_hard, l->file_soft);
  pair(v.processLimit(LIMIT_RSS), l->rss_hard, l->rss_soft);
  pair(v.processLimit(LIMIT_STACK), l->stack_hard, l->stack_soft);
  pair(v.jobCpuLimit(), l->step_cpu_hard, l->step_cpu_soft);
  // The second wall clock pair, the one the queue daemon keeps beside the
  // current one.
  pair(v.wallClockOriginal(), l->wall_clock_hard, l->wall_clock_soft);
  // These fields are 32 bits wide. The hard limit is narrowed first, and the soft one is then
  // adjusted against the narrowed value, so that the two are compared on the same scale.
  l->ckpt_hard = i64toi32(v.ckptTimeLimit().hard());
  l->ckpt_soft = AdjustSoftLimit32(l->ckpt_hard, i64toi32(v.ckptTimeLimit().soft()));
  return l;
}

// A step without machines has no usage record at all, so readers must expect null; the two rusage
// values are then absent too. Otherwise the first machine of the step stands for the running host
// and its speed.
std::unique_ptr<VDQ_USAGE> Create_VDQ_USAGE(Step* step) {
  StepMachineList::Link* cursor = nullptr;
  VdMachine* first = step->getFirstMachine(cursor);
  if (first == nullptr) return nullptr;
  auto u = std::make_unique<VDQ_USAGE>();
  u->running_host = text(first->name());
  u->machine_speed = first->machineSpeed();
  u->starter_rusage = step->starterRusage().usage();
  u->step_rusage = step->stepRusage().usage();
  return u;
}

// Builds both flag words from the library's flag word and from fields of the record. step_type,
// checkpoint, restart, node_usage and preempt_wait_count must be set before the call. Example: a
// non-interactive job's step of type 1 with CKPT_NO, restart set, node usage 0 and no other marks
// gets 0x8000 + 0x800 + 0x80 + 0x400000 + 0x20000 = 0x428880.
void setFlags(VDQ_STEP* s, Step* step) {
  unsigned f = step->flags();
  int flags = 0;
  if (f & ORDERED) flags |= 0x10000000;
  // A step without a job gets neither bit; every kind other than interactive gets 0x8000.
  if (step->job() != nullptr) flags |= step->job()->kind() == JOB_INTERACTIVE ? 0x10000 : 0x8000;
  static const int kModeBits[] = {0x400, 0x800, 0x1000, 0x2000, 0x4000};
  // The range check guards the table: a type outside 0 to 4 sets no bit instead of reading past
  // the end.
  if (s->step_type >= 0 && s->step_type <= 4) flags |= kModeBits[s->step_type];
  if (f & USER_HOLD) flags |= 0x4;
  // A move-job hold counts as a system hold as well, so it sets 0x8 here and its own bit on the
  // next line.
  if (f & (SYSTEM_HOLD | MOVE_JOB_HOLD)) flags |= 0x8;
  if (f & MOVE_JOB_HOLD) flags |= 0x8000000;
  if (s->checkpoint == CKPT_NO) flags |= 0x80;
  if (s->checkpoint == CKPT_YES) flags |= 0x100;
  if (s->checkpoint == CKPT_INTERVAL) flags |= 0x200;
  // The step being checkpointed is its own mark; 0x800000 of the flag word
  // is a legacy bit.
  if (step->checkpointing()) flags |= 0x800000;
  // Exactly one of the two bits is set for every step.
  flags |= s->restart ? 0x400000 : 0x200000;
  // The last value is out of sequence because 0x200000 and 0x400000 are taken by the restart pair
  // above.
  static const int kUsageBits[] = {0x20000, 0x40000, 0x80000, 0x100000, 0x4000000};
  if (s->node_usage >= 0 && s->node_usage <= 4) flags |= kUsageBits[s->node_usage];
  s->flags = flags;

  int neg = 0;
  if (f & SCHEDD_DOWN) neg |= 0x1;
  if (f & MAX_QUEUED_STEP) neg |= 0x2;
  if (f & DEPENDENT_STEP) neg |= 0x4;
  if (f & CLASS_MAXJOBS) neg |= 0x8;
  if (f & MAX_STEPS_SCHEDULED) neg |= 0x10;
  if (f & USER_MAXJOBS) neg |= 0x20;
  if (f & GROUP_MAXJOBS) neg |= 0x40;
  if (f & STEP_REJECTED) neg |= 0x80;
  // This bit has no counterpart in the library's flag word; it comes from the length of the
  // preempt wait list.
  if (s->preempt_wait_count > 0) neg |= 0x100;
  s->negotiator_flags = neg;
}

// Fills the common fields first, then either the few more that kRows needs or everything. A field
// added for the rows, or read by setFlags, has to be filled on both paths. The record is handed
// back through a unique_ptr, while `job` is only pointed to.
std::unique_ptr<VDQ_STEP> Create_VDQ_STEP(JobStep* step, VDQ_JOB* job, RecordDetail detail) {
  if (step == nullptr) return nullptr;
  auto s = std::make_unique<VDQ_STEP>();
  s->job_number = job->job_number;
  s->step_number = step->number();
  std::string id = step->job() ? text(step->job()->id()) : std::string();
  // The host is the job id up to its last dot, so "node1.site.12" gives "node1.site". An id
  // without a dot is taken whole.
  size_t dot = id.rfind('.');
  s->host = dot == std::string::npos ? id : id.substr(0, dot);
  s->step_name = text(step->name());
  s->step_type = step->mode();
  s->dispatch_time = step->dispatchTime();
  s->completion_date = step->completionDate();
  s->completion_code = step->completionCode();
  s->state = step->state();
  s->user_priority = step->prio();
  s->system_priority = step->sysprio();
  s->class_sysprio = step->classSysprio();
  s->group_sysprio = step->groupSysprio();
  s->user_sysprio = step->userSysprio();
  s->q_sysprio = step->qSysprio();
  s->previous_q_sysprio = step->prevQSysprio();

  StepMachineList::Link* cursor = nullptr;
  for (VdMachine* m = step->getFirstMachine(cursor); m != nullptr; m = step->getNextMachine(cursor)) {
    s->machines.push_back(Create_VDQ_MACH(text(m->name()), nullptr, nullptr));
  }
  // The short form leaves here, without nodes, limits or file names.
  // step_consumable_resource_requirements therefore gives an empty text for such a record, and its
  // window count is 0.
  if (detail == RecordDetail::kRows) {
    // What the rows and the flag rules read.
    s->node_usage = step->sharing();
    s->usage = Create_VDQ_USAGE(step);
    s->preempt_wait_count = step->preemptWaitList().size();
    StepVars& v = step->stepVars();
    s->checkpoint = v.checkpoint();
    s->job_class = text(v.jobClass());
    s->restart = (v.flags() & VARS_RESTART) ? 1 : 0;
    // Comes after checkpoint, restart and the wait count, which it reads from the record.
    setFlags(s.get(), step);
    s->job = job;
    s->source_step = step;
    s->preempt_reason = text(step->preemptReason());
    return s;
  }
  s->dependency = text(step->dependency());
  s->task_geometry = text(step->taskGeometry());
  s->execution_factor = step->execFactor();
  s->node_usage = step->sharing();
  s->usage = Create_VDQ_USAGE(step);
  s->bulk_transfer = (step->flags() & BULKXFER) ? 1 : 0;
  each(step->adapterReqs().list(), [&](AdapterReq* req) {
    auto r = std::make_unique<VDQ_ADAPTER_REQ>();
    r->name = text(req->name());
    r->comm = text(req->comm());
    r->subsystem = req->subsystem();
    r->sharing = req->sharing();
    r->comm_level = req->commLevel();
    r->req_instances = req->instances();
    r->rcxt_blocks = req->rcxtBlocks();
    s->adapter_reqs.push_back(std::move(r));
  });
  s->ckpt_start_time = step->ckptTime(Step::kCkptStart);
  s->good_ckpt_time = step->ckptTime(Step::kCkptGood);
  s->ckpt_elapse_time = step->ckptTime(Step::kCkptElapse);
  s->fail_ckpt_time = step->ckptTime(Step::kCkptFailed);
  s->ckpt_accum_time = step->ckptTime(Step::kCkptAccumulated);
  // The mode alone is not enough: at least one of the four NQS values must be set, otherwise
  // has_nqs and both queue texts keep their defaults.
  if (step->mode() == MODE_NQS && (step->nqsFlag() != 0 || !step->nqsSubmitQueue().empty() ||
                                   !step->nqsQueryQueues().empty() || !step->nqsText().empty())) {
    s->has_nqs = true;
    s->nqs_submit_queue = text(step->nqsSubmitQueue());
    s->nqs_query_queues = text(step->nqsQueryQueues());
  }
  s->reservation_id = text(step->reservationId());
  s->requested_reservation_id = text(step->requestedReservationId());
  s->preemptable = step->preemptable();
  s->preempt_wait_count = step->preemptWaitList().size();
  for (int i = 0; i < step->preemptWaitList().size(); ++i) s->preempt_wait_list.push_back(text(step->preemptWaitList()[i]));
  if (StepScheduleResult* r = step->scheduleResult()) s->schedule_result = text(r->getReport());
  s->large_page = step->largePage();
  // Only a user-defined set has a name of its own; for the others the name of the type is shown.
  s->rset = step->rsetType() == RSET_USER_DEFINED ? text(step->rsetName()) : vd::rsetTypeName(step->rsetType());
  s->mcm_affinity = std::string(vd::mcmOptionName(2, step->mcmOption(2))) + " " +
                    vd::mcmOptionName(0, step->mcmOption(0)) + " " + vd::mcmOptionName(1, step->mcmOption(1));

  StepVars& v = step->stepVars();
  s->account = text(v.account());
  // Two values have words of their own, and any other shows the factor: blocking 0 gives
  // "UNSPECIFIED", 1 gives "UNLIMITED", and 2 with a factor of 4 gives "4".
  s->blocking = v.blocking() == 0 ? "UNSPECIFIED" : v.blocking() == 1 ? "UNLIMITED" : std::to_string(v.blockingFactor());
  s->limits = Create_VDQ_LIMITS(v);
  s->checkpoint = v.checkpoint();
  s->job_class = text(v.jobClass());
  s->comment = text(v.comment());
  std::vector<std::string> env;
  for (int i = 0; i < v.environment().size(); ++i) env.push_back(text(v.environment()[i]));
  s->environment = VectorStringToChar3(env);
  s->error_file = text(v.errorFile());
  // A negative size is recorded as 0.
  s->image_size = v.imageSize() < 0 ? 0 : v.imageSize();
  s->initial_dir = text(v.initialDir());
  s->shell = text(v.shell());
  s->group = text(v.group());
  s->input_file = text(v.inputFile());
  s->output_file = text(v.outputFile());
  s->notification = v.notification();
  s->notify_user = text(v.notifyUser());
  s->restart = (v.flags() & VARS_RESTART) ? 1 : 0;
  s->restart_from_ckpt = (v.flags() & VARS_RESTART_FROM_CKPT) ? 1 : 0;
  s->restart_same_nodes = (v.flags() & VARS_RESTART_ON_SAME_NODES) ? 1 : 0;
  s->hold_until = static_cast<long>(v.startDate());
  s->ckpt_dir = text(v.ckptDir());
  // One trailing slash is dropped, so "/ckpt/" becomes "/ckpt". The size check keeps the root
  // directory "/" from turning into an empty text.
  if (s->ckpt_dir.size() > 1 && s->ckpt_dir.back() == '/') s->ckpt_dir.pop_back();
  s->ckpt_file = text(v.ckptFile());
  s->ckpt_execute_dir = text(v.ckptExecuteDir());

  each(step->nodes().list(), [&](Node* node) {
    // Nodes point back to this step record; the pointer survives the return because only the
    // unique_ptr moves.
    if (auto n = Create_VDQ_NODE(node, s.get(), step)) s->nodes.push_back(std::move(n));
  });
  // Runs late on purpose of order: checkpoint and restart are filled from the step variables
  // above.
  setFlags(s.get(), step);
  s->job = job;
  s->source_step = step;
  s->preempt_reason = text(step->preemptReason());
  return s;
}

}  // namespace

std::string consumableMemoryText(long long megabytes) {
  constexpr long long kMb = 1024 * 1024;
  // Clamps before multiplying, as the product would otherwise overflow. The largest amount that
  // passes unchanged is 8796093022207 megabytes.
  if (megabytes > LLONG_MAX / kMb) megabytes = LLONG_MAX / kMb;
  // The formatter is given bytes, so 2048 megabytes go in as 2147483648. A negative amount is
  // passed on unscaled.
  return text(AbbreviatedByteFormat3(megabytes < 0 ? megabytes : megabytes * kMb));
}

// Puts single spaces between the items and none at the ends; an empty list gives an empty text.
std::string VectorStringToChar3(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out;
}

// Counts from zero and overwrites the field, so it can be run again after the record changes. It
// needs the nodes, tasks and instances in place. Each instance adapter with a window of 0 or more
// counts once: windows 0, 3 and -1 make 2.
void Update_VDQ_STEP(VDQ_STEP* step) {
  if (step == nullptr) return;
  int windows = 0;
  for (auto& node : step->nodes) {
    for (auto& task : node->tasks) {
      for (auto& inst : task->instances) {
        for (auto& a : inst->adapters) {
          if (a && a->window >= 0) ++windows;
        }
      }
    }
  }
  step->user_space_windows = windows;
}

std::string step_consumable_resource_requirements(const VDQ_STEP* step) {
  if (step == nullptr || step->nodes.empty()) return "";
  // Only the first node is looked at, and from it only one task; the requirements of further nodes
  // do not appear.
  const VDQ_NODE& node = *step->nodes[0];
  std::string out = node.resources + " ";
  const VDQ_TASK* chosen = nullptr;
  for (const auto& task : node.tasks) {
    // In a step of type 1, tasks of type 1 are passed over, and the first other task is taken. In
    // steps of other types the first task is taken whatever its type.
    if (step->step_type == 1 && task->task_type == 1) continue;
    chosen = task.get();
    break;
  }
  // Node and task texts are joined by one space, as in "ConsumableCpus(2) ConsumableMemory(1.000
  // gb)" when the formatter writes the amount so. Without a chosen task the text still ends in
  // that space.
  if (chosen != nullptr) out += chosen->resources;
  return out;
}

// The caller owns the result and gives it back through Free_VDQ_JOB. A null job gives null.
VDQ_JOB* Create_VDQ_JOB(Job* job, RecordDetail detail) {
  if (job == nullptr) return nullptr;
  auto* j = new VDQ_JOB();
  j->source_job = job;
  j->job_number = job->number();
  j->job_name = text(job->name());
  j->schedd_host = text(job->scheddHost());
  j->submit_host = text(job->submitHost());
  j->job_queue_key = job->queueKey();
  j->queue_date = job->queueTime();
  j->completion_date = job->completionDate();
  // The cluster names are filled only for a job with cluster information and only in the whole
  // form; in rows they stay empty.
  if (job->clusterInfo() != nullptr && detail == RecordDetail::kWhole) {
    j->scheduling_cluster = text(job->schedulingCluster());
    j->submitting_cluster = text(job->submittingCluster());
    j->sending_cluster = text(job->sendingCluster());
    j->requested_cluster = text(job->requestedCluster());
    j->submitting_user = text(job->submittingUser());
  }
  // Without a credential the owner, group and both ids keep the defaults of the record.
  if (Credential* c = job->credential()) {
    j->owner = text(c->userName());
    j->uid = static_cast<int>(c->uid());
    j->unix_group = text(c->groupName());
    j->gid = static_cast<int>(c->gid());
  }
  UiLink<JobStep>* cursor = nullptr;
  int index = 0;
  for (JobStep* step = job->firstStep(cursor); step != nullptr; step = job->nextStep(cursor), ++index) {
    std::unique_ptr<VDQ_STEP> rec = Create_VDQ_STEP(step, j, detail);
    if (rec == nullptr) {
      if (Cmd_Debug) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Warning: Cannot process step number %d of Job %s\n", index,
                 j->job_name.c_str());
      }
      continue;
    }
    // Has to wait until the step record is complete, since it counts what lies below it.
    Update_VDQ_STEP(rec.get());
    j->steps.push_back(std::move(rec));
  }
  // The first step of type 1, 2 or 3 decides for the whole job, and steps of other types are
  // passed over. Types 0, 2, 1 in that order give job type 4, not 2. If no step matches, the
  // default stays.
  for (auto& s : j->steps) {
    if (s->step_type == 1) {
      j->job_type = 2;
      break;
    }
    if (s->step_type == 2) {
      j->job_type = 4;
      break;
    }
    if (s->step_type == 3) {
      j->job_type = 8;
      break;
    }
  }
  return j;
}

// Frees the records only; the library's objects are held by plain pointers and are not touched.
// Null is allowed, so the result of Create_VDQ_JOB can be passed on unchecked.
void Free_VDQ_JOB(VDQ_JOB* job) { delete job; }

// Sums, over the tasks of all nodes, the amount one instance asks for times the number of
// instances. A task asking for 2 with 4 instances and one asking for 1 with 3 give 8 + 3 = 11.
long long accountingTotalConsumableUsed(Step* step, const char* name) {
  if (step == nullptr) return 0;
  long long total = 0;
  each(step->nodes().list(), [&](Node* node) {
    each(node->tasks().list(), [&](Task* task) {
      VdResourceReq* req = task->findResourceReq(name);
      // Leaves only the inner function, so the walk goes on with the next task.
      if (req == nullptr) return;
      // The cast comes before the multiplication, so the product is formed in 64 bits.
      total += static_cast<long long>(req->amount()) * task->instances().count();
    });
  });
  return total;
}

long long accountingTotalAdapterMemoryUsed(Step* step) {
  if (step == nullptr) return 0;
  long long total = 0;
  each(step->nodes().list(), [&](Node* node) {
    each(node->tasks().list(), [&](Task* task) {
      each(task->instances().list(), [&](TaskInstance* inst) {
        UiLink<VdAdapter>* a = nullptr;
        UiLink<AdapterUsage>* u = nullptr;
        UiList<AdapterUsage>& usages = inst->adapterUsages().list();
        // The usages drive the loop, and the adapters are consulted only for their type. For an
        // instance without adapters every usage counts by its memory.
        for (AdapterUsage* usage = usages.next(u); usage != nullptr; usage = usages.next(u)) {
          VdAdapter* adapter = inst->adapters().next(a);
          total += adapter != nullptr && adapter->isType(vd::kAdapterRcxt) ? usage->rcxtBlocks() : usage->memory();
        }
      });
    });
  });
  return total;
}
