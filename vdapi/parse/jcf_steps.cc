#include "vdapi/parse/jcf_steps.h"

#include <strings.h>

#include <memory>

#include "vdapi/model/job.h"
#include "vdapi/parse/jcf_messages.h"
#include "vdapi/parse/jcf_step_fields.h"
#include "vdapi/parse/jcf_values.h"
#include "vdapi/parse/keytab.h"

namespace vd {

using namespace jcf;

bool carriesOver(int code) {
  switch (code) {
    case KW_NOTIFICATION:
    case KW_CHECKPOINT:
    case KW_RESTART:
    case KW_RESTART_FROM_CKPT:
    case KW_RESTART_ON_SAME_NODES:
    case KW_JOB_TYPE:
      return true;
    default:
      return false;
  }
}

namespace {

bool repeatable(int code) { return code == KW_CLUSTER_INPUT_FILE || code == KW_CLUSTER_OUTPUT_FILE; }

// cluster_list: "any", or blank-separated cluster names.
VdError* applyClusterList(const char* path, const JcfEntry& e, Job* job) {
  std::vector<std::string> words = splitWords(e.value.c_str());
  if (words.empty()) return nullptr;
  for (const std::string& w : words) {
    if (strcasecmp(w.c_str(), "any") == 0 && words.size() > 1) {
      return badValue(path, e.line, e.keyword, e.value, "any stands alone");
    }
  }
  ClusterInfo* info = new ClusterInfo();
  bool any = words.size() == 1 && strcasecmp(words[0].c_str(), "any") == 0;
  // "any" is the exit's choice among all clusters: no candidates.
  if (!any) {
    for (const std::string& w : words) info->requestedClusters().insert(string(w.c_str()));
  }
  if (words.size() == 1 && !any) info->requestedCluster() = words[0].c_str();
  info->setMetricRequest(any || words.size() > 1 ? 1 : 0);
  job->setClusterInfo(info);
  return nullptr;
}

class Assembler {
 public:
  Assembler(const char* path, int kind, const JcfSetting& setting, Job* job, std::vector<std::string>* notes)
      : path_(path), kind_(kind), setting_(setting), job_(job), notes_(notes) {}

  VdError* run(const std::vector<JcfEntry>& entries);

 private:
  VdError* closeStep(const JcfEntry& queue);
  void commandFileFirst();

  const char* path_;
  int kind_;
  const JcfSetting& setting_;
  Job* job_;
  std::vector<std::string>* notes_;
  StepValues current_;
  std::vector<std::string> names_;
  bool any_queue_ = false;
};

VdError* Assembler::run(const std::vector<JcfEntry>& entries) {
  size_t last_queue = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].code == KW_QUEUE) last_queue = i;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const JcfEntry& e = entries[i];
    if (e.code == KW_QUEUE) {
      if (VdError* err = closeStep(e)) return err;
      continue;
    }
    // After the last queue a keyword belongs to no step, known or not.
    if (kind_ != kJcfNqs && last_queue < entries.size() && i > last_queue) {
      notes_->push_back(jcf::noteAfterLastQueue(path_, e.line, e.keyword));
      continue;
    }
    if (e.code < 0 || e.code > KW_LAST_JOB_KEYWORD) return unknownKeyword(path_, e.line, e.keyword);
    if (e.code == KW_JOB_NAME || e.code == KW_CLUSTER_LIST) {
      if (any_queue_) {
        notes_->push_back(jcf::noteJobWide(path_, e.line, e.keyword));
        continue;
      }
      if (e.code == KW_JOB_NAME) {
        job_->setName(e.value.c_str());
      } else if (VdError* err = applyClusterList(path_, e, job_)) {
        return err;
      }
      continue;
    }
    if (repeatable(e.code)) {
      current_.repeated.push_back(e);
    } else {
      current_.single[e.code] = e;
      current_.carried.erase(e.code);
    }
  }
  if (kind_ == kJcfNqs) {
    // An NQS script is one step: its options, then an implied queue.
    JcfEntry queue;
    queue.line = entries.empty() ? 1 : entries.back().line;
    queue.code = KW_QUEUE;
    if (VdError* err = closeStep(queue)) return err;
  }
  if (!any_queue_) return noQueue(path_);
  commandFileFirst();
  job_->stepList().indexStepList();
  job_->stepList().setOrderFromDependencies();
  return nullptr;
}

// The job command file, when a step runs it, is executable 0.
void Assembler::commandFileFirst() {
  Vector<string>& exes = job_->executables();
  int at = -1;
  for (int i = 0; i < exes.size(); ++i) {
    if (exes[i].compare(setting_.commandFile.c_str()) == 0) at = i;
  }
  if (at <= 0) return;
  string file = exes[at];
  for (int i = at; i > 0; --i) exes[i] = exes[i - 1];
  exes[0] = file;
  UiLink<JobStep>* sc = nullptr;
  for (JobStep* step = job_->firstStep(sc); step; step = job_->nextStep(sc)) {
    UiLink<Node>* nc = nullptr;
    while (Node* node = step->nodes().list().next(nc)) {
      UiLink<Task>* tc = nullptr;
      while (Task* task = node->tasks().list().next(tc)) {
        int old = task->taskVars().executableIndex();
        task->taskVars().setExecutableIndex(old == at ? 0 : old < at ? old + 1 : old);
      }
    }
  }
}

VdError* Assembler::closeStep(const JcfEntry& queue) {
  any_queue_ = true;
  long long copies = 1;
  auto num = current_.single.find(KW_NUMBER);
  if (num != current_.single.end() && !num->second.value.empty()) {
    std::string why;
    if (!parseInteger(num->second.value.c_str(), 0, kMaxJobSteps, &copies, why)) {
      const JcfEntry& e = num->second;
      return badValue(path_, e.line, e.keyword, e.value, why);
    }
    if (copies == 0) copies = 1;
  }
  if (job_->stepCount() + copies > kMaxJobSteps) return tooManySteps(path_, queue.line, kMaxJobSteps);
  for (long long k = 0; k < copies; ++k) {
    std::unique_ptr<JobStep> step(new JobStep());
    if (VdError* err = fillStep(path_, current_, kind_, setting_, job_, step.get(), names_, notes_)) return err;
    std::string name = step->name().c_str();
    if (name.empty()) {
      name = std::to_string(job_->stepCount());
    } else if (k > 0) {
      name += '.';
      name += std::to_string(k);
    }
    // A default or numbered name may still meet a name given earlier.
    for (const std::string& n : names_) {
      if (n != name) continue;
      auto given = current_.single.find(KW_STEP_NAME);
      const JcfEntry& at =
          k == 0 && given != current_.single.end() && !given->second.value.empty() ? given->second : queue;
      return misplaced(path_, at.line, at.code == KW_QUEUE ? std::string("queue") : at.keyword,
                       "an earlier step already has the name " + name);
    }
    step->setName(name.c_str());
    names_.push_back(name);
    step->setNumber(job_->stepCount());
    job_->stepList().addStep(step.release());
  }
  // The next step starts from what carries over.
  StepValues next;
  for (const auto& kv : current_.single) {
    if (carriesOver(kv.first)) {
      next.single[kv.first] = kv.second;
      next.carried.insert(kv.first);
    }
  }
  current_ = next;
  return nullptr;
}

}  // namespace

VdError* assembleJob(const char* path, const std::vector<JcfEntry>& entries, int kind, const JcfSetting& setting,
                     Job* job, std::vector<std::string>* notes) {
  Assembler a(path, kind, setting, job, notes);
  return a.run(entries);
}

}  // namespace vd
