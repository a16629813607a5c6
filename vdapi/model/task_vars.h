// The variables of a task: its executable and arguments, the task
// executable and its arguments, the names derived from both, and three
// words.
#ifndef VDAPI_MODEL_TASK_VARS_H
#define VDAPI_MODEL_TASK_VARS_H

#include "vdapi/model/context.h"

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

  const string& executable() const { return executable_; }
  // Sets the executable and derives its base name (the text after the last
  // '/') and directory (the text before it; "" without a '/').
  void executable(const string& path);
  const string& taskExecutable() const { return task_executable_; }
  // The same for the task executable.
  void taskExecutable(const string& path);
  string& execArgs() { return exec_args_; }
  string& taskExecArgs() { return task_exec_args_; }
  const string& execBase() const { return exec_base_; }
  const string& execPath() const { return exec_path_; }
  const string& taskExecBase() const { return task_exec_base_; }
  const string& taskExecPath() const { return task_exec_path_; }
  // The executable's size in bytes.
  long long execSize() const { return exec_size_; }
  void setExecSize(long long bytes) { exec_size_ = bytes; }
  // The index of the spooled copy of the executable.
  int executableIndex() const { return executable_index_; }
  void setExecutableIndex(int index) { executable_index_ = index; }

 private:
  string executable_;
  string exec_args_;
  string task_executable_;
  string task_exec_args_;
  string exec_base_;
  string exec_path_;
  string task_exec_base_;
  string task_exec_path_;
  long long exec_size_ = 0;
  int executable_index_ = 0;
  int reserved_ = 0;
};

#endif
