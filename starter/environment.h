// Environment: the environments of the programs the starter runs for a
// step (prologs, epilogs, the user's program and its tasks). Four lists of
// name=value texts (prolog, exit codes, user variables, task base) and the
// step's own environment, merged in a fixed order with one entry per
// name: where a name occurs in more than one list the later list's entry
// replaces the earlier one, so a program's getenv and a shell read the
// same value. What a restarted starter needs goes into the step's status
// file (records 102 user variables, 103 prolog and exit-code variables).
#ifndef STARTER_ENVIRONMENT_H
#define STARTER_ENVIRONMENT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/simple_vector.h"
#include "common/vector.h"
#include "vdapi/base/vd_string.h"

class StatusFile;
class Step;

// A null-ended array of "NAME=value" for exec, owning its texts.
class EnvArray {
 public:
  void add(const string& entry);
  // The array; valid while this object lives and is not changed.
  char** data();
  int size() const { return static_cast<int>(text_.size()); }
  // The entry of `name`, null when there is none.
  const char* find(const char* name) const;

 private:
  std::vector<std::string> text_;
  std::vector<char*> ptrs_;
};

class Environment {
 public:
  static constexpr int kUserVarRecord = 102;
  static constexpr int kEnvRecord = 103;

  // The step's own environment (its variables'); not owned.
  void initEnv(Step* step);
  // `jobType` is the job manager's ("SERIAL", "PARALLEL").
  void initPrologEnv(Step* step, StatusFile* file, const char* jobType);
  void initTaskEnv(Step* step);
  // VANDL_PROCESSOR_LIST from `hosts`, at most 128 of them.
  void initResourceList(Step* step, const Vector<string>& hosts, StatusFile* file);

  EnvArray getPrologEnv();
  // For the user-environment epilog, which runs as the owner: the task
  // base, the user variables, the prolog list and the exit codes. A PWD
  // among the user variables makes the starter change its directory
  // there, with the owner's effective uid (`owner`); when that fails the
  // two lines are logged and PWD is left out.
  EnvArray getEpilogEnv(uid_t owner);
  // For the administrator epilog, which runs as the Vandrel account: the
  // task base, the prolog list and the exit codes; no variable of the
  // user's.
  EnvArray getAdminEpilogEnv();
  EnvArray getTaskEnv();

  void setPrologExitStatus(int status, StatusFile* file);
  void setUePrologExitStatus(int status, StatusFile* file);
  void setMasterExitStatus(int status, StatusFile* file);

  // The first user variable named `name`, else the job environment's;
  // null when neither has one. The result may be replaced in place.
  string* findUserVar(const string& name);
  // Replace-or-append of a user variable; the form with a file saves it
  // as record 102. A null text does nothing.
  void addUserVar(const string* text);
  void addUserVar(const string* text, StatusFile* file);

  void setCkptState();
  void setCkptFile(Step* step);
  void changeCkptFile(Step* step);
  void setPwdVar(const string& dir);
  void setCkptJobID(const string& id);
  void setVortiskEnv(const string& dir);

  // Refills the user variables and the prolog list from the status file.
  // 0, 1 on a failure other than "no record".
  int restore(StatusFile* file);
  // The seven restart variables, one line each, appended to `out`; 7.
  int setRestartEnv(Step* step, string& out);

  SimpleVector<string>& prologList() { return prolog_; }
  SimpleVector<string>& exitCodeList() { return exit_codes_; }
  SimpleVector<string>& userVars() { return user_vars_; }
  SimpleVector<string>& taskBase() { return task_base_; }

 private:
  void addProlog(const string& text, StatusFile* file, bool save);
  void addExitCode(const char* name, int status, StatusFile* file);
  void setUserVar(const string& text);

  SimpleVector<string> prolog_{0, 5};
  SimpleVector<string> exit_codes_{0, 5};
  SimpleVector<string> user_vars_{0, 5};
  SimpleVector<string> task_base_{0, 5};
  Vector<string>* job_env_ = nullptr;
};

#endif
