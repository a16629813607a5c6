/*
 * Builds the environment arrays for the programs run for a step and keeps the lists behind them.
 * The init, add and set methods fill the prolog, exit-code, user and task-base lists; some entries
 * also go to the status file, from which restore refills the user and prolog lists. The get
 * methods merge the lists that suit their program through a Merger into a new EnvArray, so the
 * lists have to be filled first. The order of the addAll calls decides which list wins. The step's
 * own environment is only pointed to, so the step must outlive its use here.
 */
#include "starter/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <strings.h>

#include "starter/starter.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/build_info.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/status_file.h"

namespace {

// An entry without an equals sign counts as a name as a whole, so it still gets a slot of its own
// in the merge.
std::string nameOf(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq ? std::string(entry, static_cast<size_t>(eq - entry)) : std::string(entry);
}

// Merges lists into `out` in order: a later entry of a name replaces the
// earlier one where it stood.
class Merger {
 public:
  explicit Merger(EnvArray& out) : out_(out) {}
  // at_ maps a name to its index in entries_. Adding A=1, B=2 and A=3 gives A=3, B=2: the last
  // value in the first position.
  void add(const string& entry) {
    std::string name = nameOf(entry.c_str());
    auto it = at_.find(name);
    if (it == at_.end()) {
      at_[name] = entries_.size();
      entries_.push_back(entry);
    } else {
      entries_[it->second] = entry;
    }
  }
  template <class List>
  void addAll(List& list) {
    for (int i = 0; i < list.size(); ++i) add(list[i]);
  }
  // The output stays empty until this runs, because an entry may be replaced up to the last add.
  // Calling it twice would append everything twice.
  void finish() {
    for (const string& e : entries_) out_.add(e);
  }

 private:
  EnvArray& out_;
  std::map<std::string, size_t> at_;
  std::vector<string> entries_;
};

const char* baseName() { return Starter::theStarter ? Starter::theStarter->baseName() : starterName; }

JobStep* jobStep(Step* step) { return dynamic_cast<JobStep*>(step); }

}  // namespace

void EnvArray::add(const string& entry) {
  text_.emplace_back(entry.c_str());
  // Growing text_ can move the strings, so pointers gathered by an earlier data() no longer hold;
  // data() builds them afresh.
  ptrs_.clear();
}

char** EnvArray::data() {
  ptrs_.clear();
  for (std::string& t : text_) ptrs_.push_back(t.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

const char* EnvArray::find(const char* name) const {
  size_t n = strlen(name);
  for (const std::string& t : text_) {
    // The character after the name must be the equals sign, so a search for PATH does not stop at
    // PATHX=1. The size test comes first and keeps t[n] inside the text.
    if (t.size() > n && t.compare(0, n, name) == 0 && t[n] == '=') return t.c_str();
  }
  return nullptr;
}

void Environment::initEnv(Step* step) {
  JobStep* s = jobStep(step);
  // Points into the step's variables without copying them. For a step that is not a JobStep it is
  // null, which the readers of job_env_ test for.
  job_env_ = s ? &s->stepVars().environment() : nullptr;
}

void Environment::addProlog(const string& text, StatusFile* file, bool save) {
  prolog_.insert(text);
  if (save && file) file->save(kEnvRecord, text);
}

// Entries passed with true come from the step, its job or the job type and are saved for a
// restarted starter. Release, configuration and process values such as COMM, the port and the pid
// are passed with false and stay in memory only.
void Environment::initPrologEnv(Step* step, StatusFile* file, const char* jobType) {
  JobStep* s = jobStep(step);
  Job* job = step ? step->job() : nullptr;
  addProlog(string("VANDLBATCH=yes"), file, false);
  addProlog(string("VANDL_ACTIVE=") + string(vd::kRelease), file, false);
  addProlog(string("VANDL_COMM_DIR=") + param("COMM"), file, false);
  // A step that is not a JobStep, or a null one, gets just the three general entries above.
  if (!s) return;
  StepVars& v = s->stepVars();
  addProlog(string("VANDL_STEP_ID=") + s->id(), file, true);
  addProlog(string("VANDL_JOB_NAME=") + (job ? job->name() : string()), file, true);
  addProlog(string("VANDL_STEP_NAME=") + s->name(), file, true);
  string owner = job && job->credential() ? job->credential()->userName() : string();
  addProlog(string("VANDL_STEP_OWNER=") + owner, file, true);
  if (Task* master = s->masterTask()) {
    addProlog(string("VANDL_STEP_COMMAND=") + master->taskVars().executable(), file, true);
    addProlog(string("VANDL_STEP_ARGS=") + master->taskVars().execArgs(), file, true);
  }
  addProlog(string("VANDL_STEP_IN=") + v.inputFile(), file, true);
  addProlog(string("VANDL_STEP_OUT=") + v.outputFile(), file, true);
  addProlog(string("VANDL_STEP_ERR=") + v.errorFile(), file, true);
  addProlog(string("VANDL_STEP_INITDIR=") + v.initialDir(), file, true);
  addProlog(string("VANDL_STEP_CLASS=") + v.jobClass(), file, true);
  addProlog(string("VANDL_STEP_ACCT=") + v.account(), file, true);
  addProlog(string("VANDL_STEP_GROUP=") + v.group(), file, true);
  addProlog(string("VANDL_STEP_TYPE=") + string(jobType ? jobType : ""), file, true);
  addProlog(string("VANDL_STARTD_PORT=") + param("STARTD_STREAM_PORT"), file, false);
  int nice = 0;
  if (VdConfig* c = VdConfig::get_stanza(v.jobClass(), 2)) {
    nice = c->intValue("nice", 0);
    // Gives back the stanza's reference once the value has been read; without a stanza nice stays
    // 0.
    c->rel_ref(0);
  }
  addProlog(string("VANDL_STEP_NICE=") + string(nice), file, false);
  addProlog(string("VANDL_PID=") + string(static_cast<int>(getpid())), file, false);
  // GANG_SCHEDULER: only under a gang scheduler, which no configuration
  // here may choose.
  if (s->needsMemoryAffinity()) {
    dprintfx(D_STARTER, "adding MEMORY_AFFINITY=MCM to prolog env list\n");
    addProlog(string("MEMORY_AFFINITY=MCM"), file, false);
  }
}

void Environment::initTaskEnv(Step*) {
  task_base_.clear();
  // This list is merged first, so the entries are defaults: a USER from a later list replaces the
  // empty one in the same position, while PATH stands unless another list brings its own.
  task_base_.insert(string("USER="));
  task_base_.insert(string("HOME="));
  task_base_.insert(string("PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11"));
  task_base_.insert(string("SHELL="));
}

void Environment::initResourceList(Step*, const Vector<string>& hosts, StatusFile* file) {
  Vector<string>& list = const_cast<Vector<string>&>(hosts);
  // Above 128 hosts the variable is left out altogether, not cut short. With hosts a and b the
  // text ends in "a b ", as a space follows each name.
  if (list.size() > 128) return;
  string text("VANDL_PROCESSOR_LIST=");
  for (int i = 0; i < list.size(); ++i) {
    text += list[i];
    text += " ";
  }
  addProlog(text, file, true);
}

EnvArray Environment::getPrologEnv() {
  EnvArray out;
  Merger m(out);
  m.addAll(prolog_);
  m.finish();
  return out;
}

// Besides building the array, this can change the working directory of the whole starter process,
// and that change outlasts the call. The prolog list and exit codes come after the user variables,
// so a user cannot override them.
EnvArray Environment::getEpilogEnv(uid_t owner) {
  EnvArray out;
  Merger m(out);
  m.addAll(task_base_);
  for (int i = 0; i < user_vars_.size(); ++i) {
    const string& var = user_vars_[i];
    // The comparison ignores case, so a variable spelled pwd= is also taken as a directory to
    // enter.
    if (strncasecmp(var.c_str(), "PWD=", 4) == 0) {
      const char* dir = var.c_str() + 4;
      int rc;
      int err;
      uid_t euid;
      {
        // Entered as the owner: a directory the owner may not enter is
        // not entered by the starter either.
        vd::EuidSwitch as(owner);
        euid = geteuid();
        rc = as.ok() ? chdir(dir) : -1;
        // Saved before the switch ends, since restoring the old uid could overwrite errno; euid is
        // taken inside the block for the same log line.
        err = errno;
      }
      if (rc != 0) {
        dprintfx(D_ALWAYS | D_NLS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                 baseName(), "user's working directory", dir, OfficialHostname.c_str(), static_cast<int>(euid), err,
                 strerror(err));
        dprintfx(D_ALWAYS | D_NOHEADER, "The PWD environment variable is omitted from the environment when running the epilog.\n");
        continue;
      }
    }
    m.add(var);
  }
  m.addAll(prolog_);
  m.addAll(exit_codes_);
  m.finish();
  return out;
}

// As the user list is not merged, no PWD is looked at and the starter's directory stays as it is.
EnvArray Environment::getAdminEpilogEnv() {
  EnvArray out;
  Merger m(out);
  m.addAll(task_base_);
  m.addAll(prolog_);
  m.addAll(exit_codes_);
  m.finish();
  return out;
}

// Later lists win: a user variable replaces the step's own entry, and a VANDL_ name set by the
// user gives way to the prolog list. Exit codes from exit_codes_ are not added.
EnvArray Environment::getTaskEnv() {
  EnvArray out;
  Merger m(out);
  m.addAll(task_base_);
  if (job_env_) m.addAll(*job_env_);
  m.addAll(user_vars_);
  m.addAll(prolog_);
  m.finish();
  return out;
}

void Environment::addExitCode(const char* name, int status, StatusFile* file) {
  string text = string(name) + "=" + string(status);
  exit_codes_.insert(text);
  // Exit codes share the record of the prolog variables, so after a restart restore puts them into
  // prolog_. A status set later still wins in the epilogs, because exit_codes_ is merged after
  // prolog_.
  if (file) file->save(kEnvRecord, text);
}

void Environment::setPrologExitStatus(int status, StatusFile* file) {
  addExitCode("VANDL_PROLOG_EXIT_CODE", status, file);
}
void Environment::setUePrologExitStatus(int status, StatusFile* file) {
  addExitCode("VANDL_USER_PROLOG_EXIT_CODE", status, file);
}
void Environment::setMasterExitStatus(int status, StatusFile* file) {
  addExitCode("VANDL_JOB_STEP_EXIT_CODE", status, file);
}

// Searches in the order of precedence that getTaskEnv gives these two lists. The result points
// into a list, so it should not be kept across an insert.
string* Environment::findUserVar(const string& name) {
  string prefix = name + "=";
  size_t n = prefix.length();
  for (int i = 0; i < user_vars_.size(); ++i) {
    if (strncmp(user_vars_[i].c_str(), prefix.c_str(), n) == 0) return &user_vars_[i];
  }
  if (job_env_) {
    for (int i = 0; i < job_env_->size(); ++i) {
      if (strncmp((*job_env_)[i].c_str(), prefix.c_str(), n) == 0) return &(*job_env_)[i];
    }
  }
  return nullptr;
}

void Environment::setUserVar(const string& text) {
  string name(nameOf(text.c_str()).c_str());
  string prefix = name + "=";
  for (int i = 0; i < user_vars_.size(); ++i) {
    // The equals sign belongs to the prefix, so PWD=/a replaces PWD=/b but leaves PWDX=1 alone.
    if (strncmp(user_vars_[i].c_str(), prefix.c_str(), prefix.length()) == 0) {
      user_vars_[i] = text;
      return;
    }
  }
  user_vars_.insert(text);
}

void Environment::addUserVar(const string* text) {
  if (text) setUserVar(*text);
}

void Environment::addUserVar(const string* text, StatusFile* file) {
  if (!text) return;
  setUserVar(*text);
  if (file) file->save(kUserVarRecord, *text);
}

void Environment::setCkptState() {
  string text("CHECKPOINT=yes");
  // An entry found in the job environment is overwritten there, which changes the step's own list.
  // Only when neither list has the name is a user variable added.
  if (string* found = findUserVar(string("CHECKPOINT"))) {
    *found = text;
  } else {
    user_vars_.insert(text);
  }
}

void Environment::setCkptFile(Step* step) {
  JobStep* s = jobStep(step);
  if (!s) return;
  StepVars& v = s->stepVars();
  // With directory /ck and file s.0 the value is /ck/s.0; with an empty directory the file name
  // stands alone, without a leading slash.
  string path = v.ckptDir().length() > 0 ? v.ckptDir() + "/" + v.ckptFile() : v.ckptFile();
  setUserVar(string("VANDL_CKPT_FILE=") + path);
}

void Environment::changeCkptFile(Step* step) {
  JobStep* s = jobStep(step);
  if (!s) return;
  setUserVar(string("MP_CKPTFILE=") + s->stepVars().ckptFile());
  setUserVar(string("MP_CKPTDIR=") + s->stepVars().ckptDir());
}

void Environment::setPwdVar(const string& dir) { setUserVar(string("PWD=") + dir); }
void Environment::setCkptJobID(const string& id) { setUserVar(string("VKCR_JOBID=") + id); }
void Environment::setVortiskEnv(const string& dir) { setUserVar(string("VANDL_CKPT_EXECUTE_DIR=") + dir); }

int Environment::restore(StatusFile* file) {
  if (!file) return 1;
  int r = file->restore(kUserVarRecord, user_vars_);
  // A missing record is normal, for instance when nothing was saved yet, and does not stop the
  // restore. If the second record fails, the user variables have already been restored.
  if (r != 0 && r != StatusFile::kNoRecord) {
    dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", r);
    return 1;
  }
  r = file->restore(kEnvRecord, prolog_);
  if (r != 0 && r != StatusFile::kNoRecord) {
    dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", r);
    return 1;
  }
  return 0;
}

int Environment::setRestartEnv(Step* step, string& out) {
  JobStep* s = jobStep(step);
  Job* job = step ? step->job() : nullptr;
  string cls = s ? s->stepVars().jobClass() : string();
  string acct = s ? s->stepVars().account() : string();
  string group = s ? s->stepVars().group() : string();
  // A null step or job gives an empty value but still its line, so the number of lines is fixed.
  // The returned 7 has to change together with the lines appended here.
  out += string("VANDL_STEP_ID=") + (step ? step->id() : string()) + "\n";
  out += string("VANDL_JOB_NAME=") + (job ? job->name() : string()) + "\n";
  out += string("VANDL_STEP_CLASS=") + cls + "\n";
  out += string("VANDL_STEP_ACCT=") + acct + "\n";
  out += string("VANDL_STEP_GROUP=") + group + "\n";
  out += string("VANDL_STARTD_PORT=") + param("STARTD_STREAM_PORT") + "\n";
  out += string("VANDL_PID=") + string(static_cast<int>(getpid())) + "\n";
  return 7;
}
