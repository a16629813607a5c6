/*
 * Turns the gathered keyword values of one job step into its model objects: the step, its
 * variables, one node with its tasks, and the adapter requests. Simple keywords are written to the
 * step or its variables as they are met, while those about nodes, tasks, networks, resources and
 * the program wait in a Shape until they can be judged together. The job type has to come first
 * because many keywords are allowed or refused by the step's mode. A value that cannot be taken
 * ends the work with an error that points at its line, and a value that is merely adjusted or
 * ignored adds a note. Nodes are made only after the whole shape has passed its checks.
 */
#include "vdapi/parse/jcf_step_fields.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/jcf_messages.h"
#include "vdapi/parse/jcf_values.h"
#include "vdapi/parse/keytab.h"

namespace vd {

using namespace jcf;

namespace {

// Keyword values are compared through this without regard to case, so "Parallel" and "PARALLEL"
// both choose the parallel mode.
bool is(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// `path` taken from `dir`; a path that begins with a macro ($(home)/x) is
// left for the expansion to make whole.
std::string joinPath(const std::string& dir, const std::string& path) {
  // With dir "/u/a", "b" becomes "/u/a/b"; an absolute path, an empty path or an empty dir gives
  // the path back unchanged.
  if (path.empty() || path[0] == '/' || path.compare(0, 2, "$(") == 0 || dir.empty()) return path;
  // The test for a final slash keeps a dir of "/" from turning "b" into "//b".
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

// What the keywords say about nodes, tasks and networks, gathered before
// the nodes are made.
struct Shape {
  // In the counts below, -1 means no keyword spoke. checkShape() replaces it for the two node
  // limits, while the two task counts may still be -1 when makeNodes() reads them.
  int nodeMin = -1;
  int nodeMax = -1;
  int tasksPerNode = -1;
  int totalTasks = -1;
  // Zero means no task geometry; makeNodes() tests geometryIds > 0 before it looks at the other
  // task counts.
  int geometryGroups = 0;
  int geometryIds = 0;
  bool blocking = false;
  std::string requirements;
  std::string preferences;
  std::vector<std::pair<std::string, unsigned long long>> resources;
  struct Net {
    // Points at a string literal chosen in applyNetwork(), so it needs no owner and stays valid
    // for as long as the Shape does.
    const char* comm;
    NetworkValue value;
  };
  std::vector<Net> networks;
  std::string executable;
  std::string arguments;
};

// Serves one step and one call of fill(): the shape, the environment list and the count of Sky
// Loom requests start empty here and are not reset, so a second step needs a new filler. It holds
// references to the setting, the earlier names and the step's variables, which must all outlive
// it.
class StepFiller {
 public:
  StepFiller(const char* path, int kind, const JcfSetting& setting, Job* job, JobStep* step,
             const std::vector<std::string>& earlier, std::vector<std::string>* notes)
      : path_(path),
        kind_(kind),
        setting_(setting),
        job_(job),
        step_(step),
        vars_(step->stepVars()),
        earlier_(earlier),
        notes_(notes) {}

  VdError* fill(const StepValues& values);

 private:
  VdError* bad(const JcfEntry& e, const std::string& why) { return badValue(path_, e.line, e.keyword, e.value, why); }
  VdError* wrongPlace(const JcfEntry& e, const std::string& why) { return misplaced(path_, e.line, e.keyword, why); }
  VdError* apply(const JcfEntry& e, bool carried);
  VdError* applyLimit(const JcfEntry& e);
  VdError* applySkyLoom(const JcfEntry& e);
  VdError* applyMcm(const JcfEntry& e);
  VdError* applyExpression(const JcfEntry& e, bool preference);
  VdError* applyNetwork(const JcfEntry& e);
  VdError* checkShape(const StepValues& values);
  void makeNodes();
  // Only adds bits to the step's flags; setVarsFlag() can also clear a bit, which the yes/no
  // keywords need because a default may already be on.
  void setFlag(unsigned bit) { step_->setFlags(step_->flags() | bit); }
  void setVarsFlag(int bit, bool on) { vars_.setFlags(on ? (vars_.flags() | bit) : (vars_.flags() & ~bit)); }

  const char* path_;
  int kind_;
  const JcfSetting& setting_;
  Job* job_;
  JobStep* step_;
  StepVars& vars_;
  const std::vector<std::string>& earlier_;
  std::vector<std::string>* notes_;
  Shape shape_;
  std::vector<std::string> env_;
  int sk_size_ = 0;
  int sk_connection_ = SK_MESH;
  int sk_node_mode_ = 0;
  // Counts sk_size, sk_shape and sk_partition lines over separate calls of applySkyLoom(), so that
  // a second one is refused whatever their order.
  int sk_requests_ = 0;
};

// Writes the defaults, applies the keywords over them, checks the combination and then builds the
// nodes. On an error it returns at once and leaves the step, the job and the notes as far as they
// were filled; nothing is rolled back.
VdError* StepFiller::fill(const StepValues& values) {
  // The defaults must be written before any keyword is applied, or they would overwrite what the
  // job command file says.
  vars_.inputFile() = "/dev/null";
  vars_.outputFile() = "/dev/null";
  vars_.errorFile() = "/dev/null";
  vars_.initialDir() = setting_.submitDir.c_str();
  setVarsFlag(VARS_RESTART, true);
  // This mode stands when there is no job_type line or its value is empty; otherwise the job type
  // applied next replaces it.
  step_->setMode(kind_ == kJcfNqs ? MODE_NQS : MODE_SERIAL);
  // The job type first: what the other keywords may be depends on it.
  auto type = values.single.find(KW_JOB_TYPE);
  if (type != values.single.end()) {
    if (VdError* err = apply(type->second, values.carried.count(KW_JOB_TYPE) > 0)) return err;
  }
  // Rotation is on by default for a Sky Loom step. It is set after the mode is known and before
  // the remaining keywords, so that sk_rotate = false can still clear it.
  if (step_->mode() == MODE_SKY_LOOM) setVarsFlag(VARS_SK_ROTATE, true);
  auto dir = values.single.find(KW_INITIALDIR);
  if (dir != values.single.end()) {
    if (VdError* err = apply(dir->second, false)) return err;
  }
  // The rest in file order, so that networks and notes come as written.
  std::vector<const JcfEntry*> ordered;
  // The two keywords already applied are left out. The pointers lead into values.single, which is
  // const here and so does not move under them.
  for (const auto& kv : values.single) {
    if (kv.first != KW_JOB_TYPE && kv.first != KW_INITIALDIR) ordered.push_back(&kv.second);
  }
  // Later entries may rely on earlier ones having been applied, as mcm_affinity_options does on
  // rset. Entries with an equal line number keep the order in which the map gave them.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const JcfEntry* a, const JcfEntry* b) { return a->line < b->line; });
  for (const JcfEntry* e : ordered) {
    if (VdError* err = apply(*e, values.carried.count(e->code) > 0)) return err;
  }
  // Repeated entries come after all the single ones, whatever their line numbers, and are never
  // treated as carried.
  for (const JcfEntry& e : values.repeated) {
    if (VdError* err = apply(e, false)) return err;
  }
  if (VdError* err = checkShape(values)) return err;
  if (step_->mode() == MODE_SKY_LOOM) {
    // Size, connection and node mode are handed over in one call once every keyword is in, so
    // their lines may come in any order; those not given go in as 0, SK_MESH and 0.
    vars_.setSkRequest(sk_size_, sk_connection_, sk_node_mode_);
  }
  // The environment is collected in env_ across all its lines and copied to the step's variables
  // only now, when each of them has been accepted.
  for (const std::string& s : env_) vars_.environment().insert(string(s.c_str()));
  if (step_->mode() == MODE_PARALLEL) setFlag(JOB_PARALLEL);
  makeNodes();
  return nullptr;
}

// Handles one keyword and returns null when it is taken, skipped or only noted. The `carried` mark
// softens some cases: a checkpoint or restart setting that does not suit a Sky Loom step is
// dropped without an error, and the checkpoint notes are not given.
VdError* StepFiller::apply(const JcfEntry& e, bool carried) {
  const std::string& v = e.value;
  const char* val = v.c_str();
  std::string why;
  bool yes = false;
  long long n = 0;
  int mode = step_->mode();
  // Gives null in a parallel step and a ready error otherwise, so a case can return whatever
  // non-null result it gets before parsing the value.
  auto parallelOnly = [&]() {
    return mode == MODE_PARALLEL ? nullptr : wrongPlace(e, "only a parallel step takes it");
  };
  // This comes before the switch, so even an unknown keyword passes when its value is empty.
  // checkShape() likewise counts an empty value as absent.
  if (v.empty() && e.code != KW_QUEUE) return nullptr;  // an empty value leaves the keyword unset
  switch (e.code) {
    case KW_EXECUTABLE:
      shape_.executable = v;
      return nullptr;
    case KW_ARGUMENTS:
      shape_.arguments = v;
      return nullptr;
    case KW_INPUT:
      vars_.inputFile() = val;
      return nullptr;
    case KW_OUTPUT:
      vars_.outputFile() = val;
      return nullptr;
    case KW_ERROR:
      vars_.errorFile() = val;
      return nullptr;
    case KW_INITIALDIR:
      vars_.initialDir() = joinPath(setting_.submitDir, v).c_str();
      return nullptr;
    case KW_MACHINE_ORDER:
      if (is(v, "machprio")) {
        vars_.setMachineOrder(0);
      } else if (is(v, "cpus")) {
        vars_.setMachineOrder(1);
      } else {
        return bad(e, "it must be machprio or cpus");
      }
      return nullptr;
    case KW_NOTIFY_USER:
      vars_.notifyUser() = val;
      return nullptr;
    case KW_NOTIFICATION: {
      static const char* const kNames[] = {"always", "error", "start", "never", "complete"};
      for (int i = 0; i < 5; ++i) {
        if (is(v, kNames[i])) {
          // The position in kNames is the stored value (always is 0, complete is 4), so reordering
          // the names would change what is stored.
          vars_.setNotification(i);
          return nullptr;
        }
      }
      return bad(e, "it must be always, error, start, never or complete");
    }
    case KW_CHECKPOINT: {
      if (mode == MODE_SKY_LOOM) {
        if (carried) return nullptr;  // a Sky Loom step is never checkpointed
        if (is(v, "no")) return nullptr;
        return wrongPlace(e, "a Sky Loom step cannot be checkpointed");
      }
      int kind = -1;
      if (is(v, "no")) kind = CKPT_NO;
      if (is(v, "yes")) kind = CKPT_YES;
      if (is(v, "interval")) kind = CKPT_INTERVAL;
      // The two older-style words are stored as yes and interval, with a note that names the
      // replacement.
      if (is(v, "user_initiated")) {
        kind = CKPT_YES;
        if (!carried) notes_->push_back(jcf::noteCheckpoint(path_, e.line, v, "yes"));
      }
      if (is(v, "system_initiated")) {
        kind = CKPT_INTERVAL;
        if (!carried) notes_->push_back(jcf::noteCheckpoint(path_, e.line, v, "interval"));
      }
      if (kind < 0) return bad(e, "it must be no, yes or interval");
      vars_.setCheckpoint(kind);
      return nullptr;
    }
    case KW_ENVIRONMENT:
      if (!applyEnvironment(val, setting_.environ, &env_, why)) return bad(e, why);
      return nullptr;
    case KW_SHELL:
      vars_.shell() = val;
      return nullptr;
    case KW_STARTDATE: {
      time_t when = 0;
      if (!parseStartDate(val, setting_.now, &when, why)) return bad(e, why);
      vars_.setStartDate(when);
      return nullptr;
    }
    case KW_TRACKER: {
      std::vector<std::string> words = splitWords(val);
      // The first word is the program and the rest of the text its arguments, cut from the
      // original value so that spacing inside them survives: "/bin/t -a  b" gives "/bin/t" and "-a
      // b". The value is not empty here, so there is a first word to take.
      step_->setTracker(words[0].c_str());
      size_t at = v.find(words[0]) + words[0].size();
      std::string rest = v.substr(at);
      size_t b = rest.find_first_not_of(" \t");
      step_->setTrackerArgs(b == std::string::npos ? "" : rest.substr(b).c_str());
      return nullptr;
    }
    case KW_USER_PRIORITY:
      if (!parseInteger(val, 0, LLONG_MAX, &n, why)) return bad(e, why);
      // A priority above 100 is lowered rather than refused: 250 is stored as 100, with a note.
      // Parsing up to LLONG_MAX lets such a value get this far, and the lowering makes the casts
      // to int below fit.
      if (n > 100) {
        notes_->push_back(jcf::notePriority(path_, e.line, v));
        n = 100;
      }
      step_->setPrio(static_cast<int>(n));
      vars_.setUserPriority(static_cast<int>(n));
      return nullptr;
    case KW_CLASS:
    case KW_GROUP:
    case KW_ACCOUNT_NO:
      if (splitWords(val).size() != 1) return bad(e, "it must be one word");
      (e.code == KW_CLASS ? vars_.jobClass() : e.code == KW_GROUP ? vars_.group() : vars_.account()) = val;
      return nullptr;
    case KW_COMMENT:
      vars_.comment() = val;
      return nullptr;
    case KW_REQUIREMENTS:
    case KW_PREFERENCES:
      return applyExpression(e, e.code == KW_PREFERENCES);
    case KW_NQS_SUBMIT:
      if (splitWords(val).size() != 1) return bad(e, "it must be one queue");
      step_->nqsSubmitQueue() = val;
      return nullptr;
    case KW_NQS_QUERY:
      step_->nqsQueryQueues() = val;
      return nullptr;
    case KW_PARALLEL_PATH:
      notes_->push_back(jcf::noteNoEffect(path_, e.line, e.keyword));
      return nullptr;
    case KW_PREEMPTABLE:
      if (!parseYesNo(val, &yes, why)) return bad(e, why);
      step_->setPreemptable(yes ? 1 : 0);
      return nullptr;
    case KW_RESTART:
    case KW_RESTART_FROM_CKPT:
    case KW_RESTART_ON_SAME_NODES: {
      if (!parseYesNo(val, &yes, why)) return bad(e, why);
      // In a Sky Loom step "no" is accepted without storing anything, and "yes" is an error unless
      // it was carried. The other two restart keywords skip this test and apply in every mode.
      if (e.code == KW_RESTART_FROM_CKPT && mode == MODE_SKY_LOOM) {
        if (carried || !yes) return nullptr;
        return wrongPlace(e, "a Sky Loom step cannot restart from a checkpoint");
      }
      int bit = e.code == KW_RESTART             ? VARS_RESTART
                : e.code == KW_RESTART_FROM_CKPT ? VARS_RESTART_FROM_CKPT
                                                 : VARS_RESTART_ON_SAME_NODES;
      setVarsFlag(bit, yes);
      return nullptr;
    }
    case KW_IMAGE_SIZE: {
      long long bytes = 0;
      if (!parseBytes(val, 1024, &bytes, why)) return bad(e, why);
      // A negative result from parseBytes() is treated as unlimited, which has no meaning for an
      // image size.
      if (bytes < 0) return bad(e, "an image size cannot be unlimited");
      // Rounds up to whole units of 1024 bytes: 2048 gives 2 and 2049 gives 3, so a small image
      // other than zero never becomes 0.
      vars_.setImageSize((bytes + 1023) / 1024);
      return nullptr;
    }
    case KW_CPU_LIMIT:
    case KW_DATA_LIMIT:
    case KW_CORE_LIMIT:
    case KW_FILE_LIMIT:
    case KW_STACK_LIMIT:
    case KW_RSS_LIMIT:
    case KW_JOB_CPU_LIMIT:
    case KW_WALL_CLOCK_LIMIT:
    case KW_CKPT_TIME_LIMIT:
      return applyLimit(e);
    case KW_HOLD:
      if (is(v, "user")) {
        // The hold is recorded twice, as a kind in the variables and as flag bits on the step;
        // usersys sets both bits. A new hold word has to update both places.
        vars_.setHold(HOLD_USER);
        setFlag(USER_HOLD);
      } else if (is(v, "system")) {
        vars_.setHold(HOLD_SYSTEM);
        setFlag(SYSTEM_HOLD);
      } else if (is(v, "usersys")) {
        vars_.setHold(HOLD_USERSYS);
        setFlag(USER_HOLD | SYSTEM_HOLD);
      } else {
        return bad(e, "it must be user, system or usersys");
      }
      return nullptr;
    case KW_MIN_PROCESSORS:
    case KW_MAX_PROCESSORS:
      if (VdError* err = parallelOnly()) return err;
      // The bound of INT_MAX is what makes the cast below keep the value, and the lower bound of 1
      // keeps a given count apart from the -1 that means unset.
      if (!parseInteger(val, 1, INT_MAX, &n, why)) return bad(e, why);
      (e.code == KW_MIN_PROCESSORS ? shape_.nodeMin : shape_.nodeMax) = static_cast<int>(n);
      return nullptr;
    case KW_JOB_TYPE:
      if (is(v, "serial")) {
        step_->setMode(MODE_SERIAL);
      } else if (is(v, "parallel")) {
        step_->setMode(MODE_PARALLEL);
      } else if (is(v, "skyloom")) {
        step_->setMode(MODE_SKY_LOOM);
      } else if (is(v, "nqs")) {
        step_->setMode(MODE_NQS);
      } else if (is(v, "pvm3")) {
        return unsupported(path_, e.line, e.keyword, "PVM3");
      } else {
        return bad(e, "it must be serial, parallel, skyloom or nqs");
      }
      return nullptr;
    case KW_STEP_NAME:
      if (!checkStepName(val, why)) return bad(e, why);
      step_->setName(val);  // the caller checks it against the earlier steps
      return nullptr;
    case KW_DEPENDENCY: {
      std::vector<std::string> names;
      if (!checkDependency(val, &names, why)) return bad(e, why);
      for (const std::string& name : names) {
        // Only names in the list of earlier steps count, so a step cannot depend on itself or on a
        // later one. Unlike keyword values, step names are compared here with regard to case.
        if (std::find(earlier_.begin(), earlier_.end(), name) == earlier_.end()) {
          return bad(e, "no earlier step is named " + name);
        }
      }
      step_->setDependency(val);
      return nullptr;
    }
    case KW_NUMBER:
      return nullptr;  // the caller's
    case KW_NETWORK_TOVA:
    case KW_NETWORK_MPI:
    case KW_NETWORK_MPI_TOVA:
      if (VdError* err = parallelOnly()) return err;
      return applyNetwork(e);
    case KW_NETWORK_PVM:
      return unsupported(path_, e.line, e.keyword, "PVM3");
    case KW_NODE:
      if (VdError* err = parallelOnly()) return err;
      // Writes the same two limits as min_processors and max_processors, so when these lines stand
      // together the one applied later decides the limit it sets.
      if (!parseNodeRange(val, &shape_.nodeMin, &shape_.nodeMax, why)) return bad(e, why);
      return nullptr;
    case KW_NODE_USAGE:
      if (is(v, "shared")) {
        step_->setSharing(SHARED);
      } else if (is(v, "not_shared")) {
        step_->setSharing(NOT_SHARED);
      } else if (is(v, "slice_not_shared")) {
        step_->setSharing(SLICE_NOT_SHARED);
      } else {
        return bad(e, "it must be shared, not_shared or slice_not_shared");
      }
      return nullptr;
    case KW_TASKS_PER_NODE:
    case KW_TOTAL_TASKS:
      if (VdError* err = parallelOnly()) return err;
      if (!parseInteger(val, 1, INT_MAX, &n, why)) return bad(e, why);
      (e.code == KW_TASKS_PER_NODE ? shape_.tasksPerNode : shape_.totalTasks) = static_cast<int>(n);
      return nullptr;
    case KW_BLOCKING:
      if (VdError* err = parallelOnly()) return err;
      if (is(v, "unlimited")) {
        vars_.setBlocking(BLOCKING_UNLIMITED, 0);
      } else if (parseInteger(val, 1, INT_MAX, &n, why)) {
        vars_.setBlocking(BLOCKING_FACTOR, static_cast<int>(n));
      } else {
        return bad(e, "it must be unlimited or a whole number from 1");
      }
      // Tells checkShape() that the blocking now in the variables comes from this step's own line,
      // and makes makeNodes() put the task total in the node maximum.
      shape_.blocking = true;
      return nullptr;
    case KW_TASK_GEOMETRY:
      if (VdError* err = parallelOnly()) return err;
      if (!checkTaskGeometry(val, &shape_.geometryGroups, &shape_.geometryIds, why)) return bad(e, why);
      step_->setTaskGeometry(val);
      return nullptr;
    case KW_RESOURCES:
      if (!parseResources(val, &shape_.resources, why)) return bad(e, why);
      return nullptr;
    case KW_CKPT_DIR:
      vars_.ckptDir() = val;
      return nullptr;
    case KW_CKPT_FILE:
      vars_.ckptFile() = val;
      return nullptr;
    case KW_CKPT_EXECUTE_DIR:
      vars_.ckptExecuteDir() = val;
      vars_.setCkptExecDirSrc(CKPT_EXECDIR_FROM_JOB);
      return nullptr;
    case KW_LARGE_PAGE:
      if (is(v, "y") || is(v, "yes")) {
        step_->setLargePage(LARGE_PAGE_Y);
      } else if (is(v, "m") || is(v, "mandatory")) {
        step_->setLargePage(LARGE_PAGE_M);
      } else if (is(v, "n") || is(v, "no")) {
        step_->setLargePage(LARGE_PAGE_N);
      } else {
        return bad(e, "it must be Y, M or N");
      }
      return nullptr;
    case KW_BULKXFER:
      if (!parseYesNo(val, &yes, why)) return bad(e, why);
      if (yes) setFlag(BULKXFER);
      return nullptr;
    case KW_ENV_COPY:
      if (is(v, "all")) {
        vars_.setEnvCopy(0);
      } else if (is(v, "master")) {
        vars_.setEnvCopy(1);
      } else {
        return bad(e, "it must be all or master");
      }
      return nullptr;
    case KW_CLUSTER_INPUT_FILE:
    case KW_CLUSTER_OUTPUT_FILE: {
      size_t comma = v.find(',');
      std::string local = comma == std::string::npos ? v : v.substr(0, comma);
      std::string remote = comma == std::string::npos ? std::string() : v.substr(comma + 1);
      // A side that is not exactly one word becomes empty, so a missing comma, a missing path and
      // a path with a space in it all end in the same error below. "/a/in, /b/in" gives "/a/in"
      // and "/b/in".
      local = splitWords(local.c_str()).size() == 1 ? splitWords(local.c_str())[0] : std::string();
      remote = splitWords(remote.c_str()).size() == 1 ? splitWords(remote.c_str())[0] : std::string();
      if (local.empty() || remote.empty() || local[0] != '/' || remote[0] != '/') {
        return bad(e, "it must be two full paths: the submitting side's, a comma, the running side's");
      }
      Job::addClusterFile(e.code == KW_CLUSTER_INPUT_FILE ? job_->clusterInputFiles() : job_->clusterOutputFiles(),
                          local.c_str(), remote.c_str());
      return nullptr;
    }
    case KW_RSET:
      if (splitWords(val).size() != 1) return bad(e, "it must be one word");
      if (is(v, "rset_mcm_affinity")) {
        step_->setRsetType(RSET_MCM_AFFINITY);
        // Sets all three options to their defaults, so that a following mcm_affinity_options line
        // needs to name only those it changes.
        step_->setMcmOption(0, MCM_NONE);
        step_->setMcmOption(1, MCM_NONE);
        step_->setMcmOption(2, MCM_ACCUMULATE);
      } else if (is(v, "rset_consumable_cpus")) {
        step_->setRsetType(RSET_CONSUMABLE_CPUS);
      } else {
        step_->setRsetType(RSET_USER_DEFINED);
        step_->setRsetName(val);
      }
      return nullptr;
    case KW_MCM_AFFINITY_OPTIONS:
      return applyMcm(e);
    case KW_SK_SIZE:
    case KW_SK_SHAPE:
    case KW_SK_CONNECTION:
    case KW_SK_ROTATE:
    case KW_SK_NODE_MODE:
    case KW_SK_PARTITION:
      if (mode != MODE_SKY_LOOM) return wrongPlace(e, "only a Sky Loom step takes it");
      return applySkyLoom(e);
    default:
      return unknownKeyword(path_, e.line, e.keyword);
  }
}

// Parses a hard and soft limit and stores them by kind. The six process limits go through a table
// and also set a flag on the step that the user gave them; the job CPU, wall clock and checkpoint
// time limits have a field of their own and set no flag.
VdError* StepFiller::applyLimit(const JcfEntry& e) {
  bool time = e.code == KW_CPU_LIMIT || e.code == KW_JOB_CPU_LIMIT || e.code == KW_WALL_CLOCK_LIMIT ||
              e.code == KW_CKPT_TIME_LIMIT;
  long long hard = 0;
  long long soft = 0;
  std::string why;
  if (!parseLimitPair(e.value.c_str(), time, 1, &hard, &soft, why)) return bad(e, why);
  struct Process {
    int code;
    int index;
    unsigned flag;
  };
  static const Process kProcess[] = {
      {KW_CPU_LIMIT, LIMIT_CPU, CPU_LIMIT_USER},       {KW_DATA_LIMIT, LIMIT_DATA, DATA_LIMIT_USER},
      {KW_CORE_LIMIT, LIMIT_CORE, CORE_LIMIT_USER},    {KW_FILE_LIMIT, LIMIT_FILE, FILE_LIMIT_USER},
      {KW_STACK_LIMIT, LIMIT_STACK, STACK_LIMIT_USER}, {KW_RSS_LIMIT, LIMIT_RSS, RSS_LIMIT_USER},
  };
  for (const Process& p : kProcess) {
    if (p.code == e.code) {
      // parseLimitPair() gives the hard limit first but setValues() takes the soft one first; the
      // same order holds in the calls below.
      vars_.processLimit(p.index).setValues(soft, hard);
      setFlag(p.flag);
      return nullptr;
    }
  }
  if (e.code == KW_JOB_CPU_LIMIT) {
    vars_.jobCpuLimit().setKind(LIMIT_KIND_JOB_CPU);
    vars_.jobCpuLimit().setValues(soft, hard);
  } else if (e.code == KW_WALL_CLOCK_LIMIT) {
    vars_.wallClockLimit().setKind(LIMIT_KIND_WALL_CLOCK);
    vars_.wallClockLimit().setValues(soft, hard);
    // The wall clock limit is kept in two objects, which start out equal; a change to how it is
    // stored here must be made to both.
    vars_.wallClockOriginal().setKind(LIMIT_KIND_WALL_CLOCK);
    vars_.wallClockOriginal().setValues(soft, hard);
  } else {
    vars_.ckptTimeLimit().setKind(LIMIT_KIND_CKPT_TIME);
    vars_.ckptTimeLimit().setValues(soft, hard);
  }
  return nullptr;
}

// Reached only for a Sky Loom step, as apply() checks the mode first. The shape, rotation and
// partition go straight to the variables, while size, connection and node mode wait in members
// until fill() hands them over.
VdError* StepFiller::applySkyLoom(const JcfEntry& e) {
  const char* val = e.value.c_str();
  std::string why;
  long long n = 0;
  if (e.code == KW_SK_SIZE || e.code == KW_SK_SHAPE || e.code == KW_SK_PARTITION) {
    if (++sk_requests_ > 1) return wrongPlace(e, "a Sky Loom step asks for one of sk_size, sk_shape, sk_partition");
  }
  switch (e.code) {
    case KW_SK_SIZE:
      if (!parseInteger(val, 1, INT_MAX, &n, why)) return bad(e, why);
      sk_size_ = static_cast<int>(n);
      return nullptr;
    case KW_SK_SHAPE: {
      std::string s = e.value;
      std::vector<long long> dims;
      size_t start = 0;
      // Cuts the text at each x or X: "4x4x8" gives "4" from position 0, "4" from 2 and "8" from
      // 4, where no further x ends the loop. "4x4" gives two numbers and is refused by the count
      // below.
      for (;;) {
        size_t x = s.find_first_of("xX", start);
        std::string part = s.substr(start, x == std::string::npos ? std::string::npos : x - start);
        if (!parseInteger(part.c_str(), 1, INT_MAX, &n, why)) return bad(e, "a shape is XxYxZ with whole numbers");
        dims.push_back(n);
        if (x == std::string::npos) break;
        start = x + 1;
      }
      if (dims.size() != 3) return bad(e, "a shape is XxYxZ with whole numbers");
      // Stored only after all three numbers have been read and counted, so a bad shape leaves the
      // variables untouched.
      for (int i = 0; i < 3; ++i) vars_.skShape()[i] = static_cast<int>(dims[i]);
      return nullptr;
    }
    case KW_SK_CONNECTION:
      if (is(e.value, "torus")) {
        sk_connection_ = SK_TORUS;
      } else if (is(e.value, "mesh")) {
        sk_connection_ = SK_MESH;
      } else if (is(e.value, "prefer_torus")) {
        sk_connection_ = SK_PREFER_TORUS;
      } else {
        return bad(e, "it must be torus, mesh or prefer_torus");
      }
      return nullptr;
    case KW_SK_ROTATE:
      if (is(e.value, "true")) {
        setVarsFlag(VARS_SK_ROTATE, true);
      } else if (is(e.value, "false")) {
        setVarsFlag(VARS_SK_ROTATE, false);
      } else {
        return bad(e, "it must be true or false");
      }
      return nullptr;
    case KW_SK_NODE_MODE:
      if (is(e.value, "co")) {
        sk_node_mode_ = 1;
      } else if (is(e.value, "vn")) {
        sk_node_mode_ = 2;
      } else {
        return bad(e, "it must be CO or VN");
      }
      return nullptr;
    // Only sk_partition is left for this branch, since apply() sends no other code here; a new Sky
    // Loom keyword needs its own case above it.
    default:
      if (splitWords(val).size() != 1) return bad(e, "it must be one word");
      vars_.skPartition() = val;
      return nullptr;
  }
}

VdError* StepFiller::applyMcm(const JcfEntry& e) {
  // Reads the type that the rset case stored, so rset must have been applied before this entry.
  if (step_->rsetType() != RSET_MCM_AFFINITY) return wrongPlace(e, "it needs rset = rset_mcm_affinity");
  struct Word {
    const char* word;
    int option;  // 0 memory, 1 SNI, 2 allocation
    int value;
  };
  static const Word kWords[] = {
      {"mcm_mem_req", 0, MCM_REQUIRED},     {"mcm_mem_pref", 0, MCM_PREFERRED}, {"mcm_mem_none", 0, MCM_NONE},
      {"mcm_sni_req", 1, MCM_REQUIRED},     {"mcm_sni_pref", 1, MCM_PREFERRED}, {"mcm_sni_none", 1, MCM_NONE},
      {"mcm_distribute", 2, MCM_DISTRIBUTE}, {"mcm_accumulate", 2, MCM_ACCUMULATE},
  };
  // Holds the word already used for each option. With "mcm_mem_req mcm_mem_pref" the second word
  // finds option 0 taken and the error names both; repeating the same word is refused too.
  std::string taken[3];
  for (const std::string& w : splitWords(e.value.c_str())) {
    const Word* choice = nullptr;
    for (const Word& k : kWords) {
      if (is(w, k.word)) choice = &k;
    }
    if (choice == nullptr) return bad(e, "\"" + w + "\" is not an MCM affinity option");
    if (!taken[choice->option].empty()) return bad(e, w + " cannot be used with " + taken[choice->option]);
    taken[choice->option] = w;
    step_->setMcmOption(choice->option, choice->value);
  }
  return nullptr;
}

// Parses the expression only to check it. The parsed form is freed on return and the text is what
// is kept, for makeNodes() to put on the node.
VdError* StepFiller::applyExpression(const JcfEntry& e, bool preference) {
  std::string why;
  string error;
  std::unique_ptr<EXPR> expr(scanExpr(e.value.c_str(), error));
  if (!expr) return bad(e, error.c_str());
  if (expr->isAssignment()) return bad(e, "it must be an expression, not an assignment");
  if (preference) {
    // Looks at every name element of the parsed expression, not at the text, so the word is found
    // without regard to case and wherever it stands.
    for (const ELEM& el : expr->elems) {
      if (el.type == kElemName && strcasecmp(el.s_val.c_str(), "adapter") == 0) {
        return bad(e, "a preference cannot name Adapter");
      }
    }
  }
  (preference ? shape_.preferences : shape_.requirements) = e.value;
  return nullptr;
}

VdError* StepFiller::applyNetwork(const JcfEntry& e) {
  NetworkValue nv;
  std::string why;
  if (!parseNetwork(e.value.c_str(), &nv, why)) return bad(e, why);
  // The Job Builder keeps rCxt blocks when the mode is changed from US
  // afterwards, and writes them: take the line, without them.
  if (nv.rcxtBlocks > 0 && nv.subsystem != AdapterReq::US) {
    notes_->push_back(jcf::noteRcxtWithoutUs(path_, e.line, e.keyword));
    nv.rcxtBlocks = 0;
  }
  const char* comm = e.code == KW_NETWORK_MPI ? "MPI" : e.code == KW_NETWORK_TOVA ? "TOVA" : "MPI_TOVA";
  // Each network line is compared with those accepted before it, so MPI_TOVA is refused whether it
  // comes first or last, while MPI and TOVA may stand together.
  for (const Shape::Net& n : shape_.networks) {
    if (e.code == KW_NETWORK_MPI_TOVA || strcmp(n.comm, "MPI_TOVA") == 0) {
      return wrongPlace(e, "network.MPI_TOVA cannot stand beside network.MPI or network.TOVA");
    }
  }
  shape_.networks.push_back({comm, nv});
  return nullptr;
}

// Judges the combination of keywords, which no single line can show, and fills in the node limits
// nobody gave. It must run after all entries are applied and before makeNodes(), which uses the
// limits as they are.
VdError* StepFiller::checkShape(const StepValues& values) {
  auto at = [&](int code) -> const JcfEntry& { return values.single.at(code); };
  // Tested before at(), because at() throws for a code that has no entry.
  auto has = [&](int code) { return values.single.count(code) > 0 && !values.single.at(code).value.empty(); };
  if (has(KW_TASK_GEOMETRY)) {
    for (int other : {KW_NODE, KW_TASKS_PER_NODE, KW_TOTAL_TASKS, KW_BLOCKING, KW_MIN_PROCESSORS, KW_MAX_PROCESSORS}) {
      if (has(other)) return wrongPlace(at(other), "task_geometry already gives the nodes and tasks");
    }
    // Each group of the geometry stands for one node, so three groups give a minimum and a maximum
    // of 3.
    shape_.nodeMin = shape_.nodeMax = shape_.geometryGroups;
  }
  if (has(KW_TASKS_PER_NODE) && has(KW_TOTAL_TASKS)) {
    return wrongPlace(at(KW_TOTAL_TASKS), "tasks_per_node already gives the tasks");
  }
  if (has(KW_BLOCKING)) {
    if (!has(KW_TOTAL_TASKS)) return wrongPlace(at(KW_BLOCKING), "blocking needs total_tasks");
    if (has(KW_NODE)) return wrongPlace(at(KW_NODE), "blocking already spreads the tasks over the nodes");
  }
  // With neither limit given the step gets 1 to 1; with only a maximum of 4 it gets 1 to 4; with
  // only a minimum of 2 it gets 2 to 2.
  if (shape_.nodeMin < 0) shape_.nodeMin = shape_.nodeMax < 0 ? 1 : std::min(1, shape_.nodeMax);
  if (shape_.nodeMax < 0) shape_.nodeMax = shape_.nodeMin;
  if (shape_.nodeMin > shape_.nodeMax) {
    // Chooses the line to blame: node when it is present, since it can give both limits, then
    // max_processors, then min_processors.
    int code = has(KW_NODE) ? KW_NODE : has(KW_MAX_PROCESSORS) ? KW_MAX_PROCESSORS : KW_MIN_PROCESSORS;
    return wrongPlace(at(code), "the minimum of nodes is above the maximum");
  }
  if (shape_.totalTasks > 0 && !shape_.blocking && shape_.totalTasks < shape_.nodeMin) {
    return wrongPlace(at(KW_TOTAL_TASKS), "there are fewer tasks than nodes");
  }
  // The factor is compared only when it was given as a number: 8 with total_tasks = 4 is refused,
  // while unlimited has no factor to compare.
  if (shape_.blocking && vars_.blocking() == BLOCKING_FACTOR && vars_.blockingFactor() > shape_.totalTasks) {
    return wrongPlace(at(KW_BLOCKING), "the blocking factor is above total_tasks");
  }
  return nullptr;
}

// Builds the step's single node, with a master task in every mode and a second, parallel task in a
// parallel step, then one adapter request for each network line. Without an executable keyword the
// program is the job command file itself.
void StepFiller::makeNodes() {
  std::string exe =
      shape_.executable.empty() ? setting_.commandFile : joinPath(vars_.initialDir().c_str(), shape_.executable);
  Vector<string>& exes = job_->executables();
  int index = -1;
  // The list of executables belongs to the job and is shared by its steps, so a path already there
  // is reused and its index given to the tasks. A new path gets the size before the insert as its
  // index.
  for (int i = 0; i < exes.size(); ++i) {
    if (exes[i].compare(exe.c_str()) == 0) index = i;
  }
  if (index < 0) {
    index = exes.size();
    exes.insert(string(exe.c_str()));
  }
  // Both tasks are filled alike, so the master carries the same program, arguments and resource
  // requests as the parallel task.
  auto fillVars = [&](Task* t) {
    t->taskVars().executable(exe.c_str());
    t->taskVars().execArgs() = shape_.arguments.c_str();
    t->taskVars().setExecutableIndex(index);
    for (const auto& r : shape_.resources) t->addResourceReq(r.first.c_str(), r.second);
  };
  Node* node = new Node();
  node->minInstances(shape_.nodeMin);
  // A blocking step's node maximum holds the step's total of tasks: the
  // blocks decide the machines, and the listings and analysis read it there.
  node->maxInstances(shape_.blocking ? shape_.totalTasks : shape_.nodeMax);
  node->requirements() = shape_.requirements.c_str();
  node->preferences() = shape_.preferences.c_str();
  // tasks_per_node: the count is what each of the node's machines runs.
  if (step_->mode() == MODE_PARALLEL && shape_.geometryIds <= 0 && shape_.totalTasks <= 0 && shape_.tasksPerNode > 0)
    node->initiatorCount(shape_.tasksPerNode);
  Task* master = new Task();
  master->parallelType(Task::MASTER);
  master->numTasks(1);
  fillVars(master);
  node->addTask(master);
  if (step_->mode() == MODE_PARALLEL) {
    Task* tasks = new Task();
    tasks->parallelType(Task::PARALLEL);
    // The geometry's ids come first, then total_tasks, then tasks_per_node, else one. With node =
    // 2 and tasks_per_node = 4 the count is 4, the tasks of one machine; with total_tasks = 8 it
    // is 8, for the whole step.
    int count = 1;
    if (shape_.geometryIds > 0) {
      count = shape_.geometryIds;
    } else if (shape_.totalTasks > 0) {
      count = shape_.totalTasks;
    } else if (shape_.tasksPerNode > 0) {
      count = shape_.tasksPerNode;
    }
    tasks->numTasks(count);
    fillVars(tasks);
    node->addTask(tasks);
  }
  step_->nodes().append(node);
  for (const Shape::Net& n : shape_.networks) {
    AdapterReq* a = new AdapterReq();
    a->name() = n.value.type.c_str();
    a->comm() = n.comm;
    a->sharing(n.value.sharing);
    a->subsystem(n.value.subsystem);
    a->commLevel(n.value.level);
    a->instances(n.value.instances);
    a->rcxtBlocks(n.value.rcxtBlocks);
    step_->adapterReqs().append(a);
  }
}

}  // namespace

// Makes a fresh filler for each step, so nothing gathered for one step reaches the next except
// through the job's own lists. Null means success; after an error the step is only partly filled
// and should not be used.
VdError* fillStep(const char* path, const StepValues& values, int kind, const JcfSetting& setting, Job* job,
                  JobStep* step, const std::vector<std::string>& earlier, std::vector<std::string>* notes) {
  StepFiller filler(path, kind, setting, job, step, earlier, notes);
  return filler.fill(values);
}

}  // namespace vd
