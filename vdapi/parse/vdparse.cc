/*
 * Parses a job command file again for a given job number and queue daemon, and checks a parsed
 * job's steps against the configuration. The parse goes through parseJobFileWith and finishes by
 * expanding macros; the check is a separate call on a parsed job and may fill in a step's
 * checkpoint directory. One lookup helper serves both the check and the plain query for a class's
 * directory.
 */
#include "vdapi/parse/vdparse.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "vdapi/config/configuration.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/parse/jcf_macros.h"
#include "vdapi/parse/jcf_messages.h"
#include "vdapi/parse/jcf_steps.h"
#include "vdapi/parse/job_file.h"

extern char** environ;

int vdparseM(const char* file, Job** job, const char*, const char*, int, const char*, int number, const char* host,
             vd::Configuration*, VdError** err, int, const char* dir, int) {
  vd::JcfSetting setting;
  setting.submitDir = dir && *dir ? dir : "/";
  setting.environ = ::environ;
  setting.now = time(nullptr);
  std::vector<std::string> notes;
  int rc = vd::parseJobFileWith(file, setting, job, err, &notes);
  // The notes are logged before the result is tested, so those of a failed parse appear too.
  for (const std::string& n : notes) dprintfx(D_ALWAYS | D_NOHEADER, "%s", n.c_str());
  if (rc != 0) return -1;
  (*job)->setNumber(number);
  (*job)->setScheddHost(host ? host : "");
  (*job)->submitDir() = setting.submitDir.c_str();
  // Macros are expanded last, because parsing leaves them in place and the expansion takes the
  // job's number and host.
  vd::expandJobMacros(**job, number, (*job)->scheddHost());
  return 0;
}

namespace {

// Whether `name` is a stanza of `type`; true when the configuration has
// no stanzas of that type at all.
bool configured(vd::Configuration* config, int type, const string& name) {
  StanzaTree* tree = config->tree(type);
  if (tree == nullptr || tree->count() == 0) return true;
  VdConfig* s = tree->find(name);
  if (s == nullptr) return false;
  // Only the stanza's existence matters here, so the reference from find is given back at once.
  s->rel_ref(0);
  return true;
}

string stanzaValue(vd::Configuration* config, int type, const string& name, const char* key) {
  StanzaTree* tree = config->tree(type);
  if (tree == nullptr) return string();
  string value;
  // The default stanza is tried both when the named one is missing and when it lacks the key.
  for (const char* n : {name.c_str(), "default"}) {
    VdConfig* s = tree->find(n);
    if (s == nullptr) continue;
    bool found = s->lookup(key, &value);
    s->rel_ref(0);
    if (found) return value;
  }
  return string();
}

}  // namespace

int vdparseV(Job* job, vd::Configuration* config, VdError** err, int) {
  std::shared_ptr<vd::Configuration> held;
  if (config == nullptr) {
    // held keeps the current configuration alive for the whole walk, since config is only a raw
    // pointer to it.
    held = vd::currentConfig();
    config = held.get();
  }
  if (job == nullptr) return -1;
  if (config == nullptr) return 0;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* step = job->firstStep(cursor); step; step = job->nextStep(cursor)) {
    StepVars& v = step->stepVars();
    const char* what = nullptr;
    const string* name = nullptr;
    // The first step that fails ends the walk, and a class is reported before a group of the same
    // step.
    if (!v.jobClass().empty() && !configured(config, vd::kClassStanza, v.jobClass())) {
      what = "class";
      name = &v.jobClass();
    } else if (!v.group().empty() && !configured(config, vd::kGroupStanza, v.group())) {
      what = "group";
      name = &v.group();
    }
    if (what != nullptr) {
      if (err) {
        *err = new VdError(1, 0x83, 26, 218, "%1$s: 3861-718 The %2$s %3$s of the job step %4$s is not configured.\n",
                           vd::jcf::kProgram, what, name->c_str(), step->name().c_str());
      }
      return -1;
    }
    // A directory the step already has is kept; when neither the class nor the default stanza sets
    // one, it stays empty.
    if (v.checkpoint() != CKPT_NO && v.ckptDir().empty() && !v.jobClass().empty()) {
      v.ckptDir() = stanzaValue(config, vd::kClassStanza, v.jobClass(), "ckpt_dir");
    }
  }
  return 0;
}

char* parse_get_class_ckpt_dir(const char* name) {
  std::shared_ptr<vd::Configuration> config = vd::currentConfig();
  if (!config || name == nullptr) return nullptr;
  string dir = stanzaValue(config.get(), vd::kClassStanza, name, "ckpt_dir");
  return dir.empty() ? nullptr : strdup(dir.c_str());
}
