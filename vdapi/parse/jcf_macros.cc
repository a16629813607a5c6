/*
 * Replaces $(name) macros in the values of a job once its number is known. expandJobMacros() fills
 * one MacroValues with the job-wide values and the owner, then walks steps, nodes and tasks,
 * renewing the step's number and name before it expands that step's values. The job is changed in
 * place.
 */
#include "vdapi/parse/jcf_macros.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "vdapi/model/job.h"

namespace vd {

// One pass from left to right: "$(jobid).out" with jobid "42" gives "42.out". Inserted values are
// not scanned again, so a value that itself holds "$(" cannot cause a loop.
std::string expandMacros(const std::string& text, const MacroValues& v) {
  const std::pair<const char*, const std::string*> kMacros[] = {
      {"host", &v.host}, {"jobid", &v.jobid},      {"stepid", &v.stepid},      {"user", &v.user},
      {"home", &v.home}, {"job_name", &v.jobName}, {"step_name", &v.stepName},
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("$(", i);
    if (open == std::string::npos) break;
    size_t close = text.find(')', open + 2);
    // Without a closing parenthesis the rest is copied as written by the append after the loop.
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& m : kMacros) {
      if (strcasecmp(name.c_str(), m.first) == 0) value = m.second;
    }
    if (value != nullptr) {
      out += *value;
    } else {
      out.append(text, open, close - open + 1);
    }
    i = close + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}

namespace {

// The credential's home directory wins; without one, the password database is asked by user name,
// or by effective uid when no name is known. If no entry is found, home stays empty and $(home)
// expands to nothing.
void ownerOf(Job& job, MacroValues* v) {
  if (Credential* c = job.credential()) {
    v->user = c->userName().c_str();
    v->home = c->homeDir().c_str();
    if (!v->home.empty()) return;
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (!v->user.empty()) {
    getpwnam_r(v->user.c_str(), &pw, buf.data(), buf.size(), &found);
  } else {
    getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  }
  if (found == nullptr) return;
  if (v->user.empty()) v->user = found->pw_name;
  // The strings of pw lie in buf, so they must be copied into v before this function returns.
  v->home = found->pw_dir;
}

void expandIn(string& s, const MacroValues& v) {
  if (strstr(s.c_str(), "$(") == nullptr) return;
  s = expandMacros(s.c_str(), v).c_str();
}

}  // namespace

void expandJobMacros(Job& job, int number, const string& host) {
  MacroValues v;
  v.host = host.c_str();
  v.jobid = std::to_string(number);
  v.jobName = job.name().c_str();
  ownerOf(job, &v);
  for (int i = 0; i < job.executables().size(); ++i) expandIn(job.executables()[i], v);
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* step = job.firstStep(cursor); step; step = job.nextStep(cursor)) {
    v.stepid = std::to_string(step->number());
    v.stepName = step->name().c_str();
    StepVars& sv = step->stepVars();
    for (string* s : {&sv.inputFile(), &sv.outputFile(), &sv.errorFile(), &sv.initialDir(), &sv.ckptDir(),
                      &sv.ckptFile(), &sv.ckptExecuteDir()}) {
      expandIn(*s, v);
    }
    UiLink<Node>* nc = nullptr;
    while (Node* node = step->nodes().list().next(nc)) {
      UiLink<Task>* tc = nullptr;
      while (Task* task = node->tasks().list().next(tc)) {
        TaskVars& tv = task->taskVars();
        // The executable is expanded in a copy and handed back through the setter, while the
        // arguments are changed through the reference.
        string exe = tv.executable();
        expandIn(exe, v);
        tv.executable(exe);
        expandIn(tv.execArgs(), v);
      }
    }
  }
}

}  // namespace vd
