// The variables of a task: its executable and arguments, the task
// executable and its arguments, the names derived from both, and three
// words. The task executable's texts, which a plain task leaves empty, are
// a group held once written (vd::LazyGroup, docs/data-model-jobs.md).
#ifndef VDAPI_MODEL_TASK_VARS_H
#define VDAPI_MODEL_TASK_VARS_H

#include "vdapi/model/context.h"
#include "vdapi/model/lazy_group.h"

// The task executable, its arguments and the names derived from it.
struct TaskExecGroup {
  string executable;
  string args;
  string base;
  string path;
  bool isDefault() const { return executable.empty() && args.empty() && base.empty() && path.empty(); }
};

class TaskVars : public Context {
 public:
  TaskVars() {}
  // Copies the arguments and the three words, and sets both executables
  // through their setters, so the derived names are made afresh from the
  // paths rather than copied.
  TaskVars(TaskVars& other);

  int sub_type() const override { return kTypeTaskVars; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // A decode writes the task executable's group; one that holds only
  // defaults goes.
  int verify_content() override;

  const string& executable() const { return executable_; }
  // Sets the executable and derives its base name (the text after the last
  // '/') and directory (the text before it; "" without a '/').
  void executable(const string& path);
  const string& taskExecutable() const { return task_.read().executable; }
  // The same for the task executable; an empty path on a task without the
  // group makes none.
  void taskExecutable(const string& path);
  string& execArgs() { return exec_args_; }
  const string& taskExecArgs() const { return task_.read().args; }
  void setTaskExecArgs(const string& args);
  const string& execBase() const { return exec_base_; }
  const string& execPath() const { return exec_path_; }
  const string& taskExecBase() const { return task_.read().base; }
  const string& taskExecPath() const { return task_.read().path; }
  // The executable's size in bytes.
  long long execSize() const { return exec_size_; }
  void setExecSize(long long bytes) { exec_size_ = bytes; }
  // The index of the spooled copy of the executable.
  int executableIndex() const { return executable_index_; }
  void setExecutableIndex(int index) { executable_index_ = index; }

 private:
  string executable_;
  string exec_args_;
  string exec_base_;
  string exec_path_;
  vd::LazyGroup<TaskExecGroup> task_;
  long long exec_size_ = 0;
  int executable_index_ = 0;
  int reserved_ = 0;
};

#endif
