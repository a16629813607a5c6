/*
 * Keeps a task's two executable paths in step with the base names and directories derived from
 * them. Decoding and copying both go through the same setters, so the derived names follow the
 * paths whichever way these arrive. The task executable's texts live in a group that is created
 * only when there is something to write.
 */
#include "vdapi/model/task_vars.h"

#include "vdapi/model/field_types.h"

namespace {

// "/bin/ls" has its last slash at 4, giving base "ls" and directory "/bin". "/ls" gives directory
// "", the same as a path with no slash, so the directory alone does not tell the two apart.
void splitPath(const string& path, string& base, string& dir) {
  int slash = path.rfind('/');
  if (slash < 0) {
    base = path;
    dir = "";
    return;
  }
  base = path.substr(slash + 1);
  dir = path.substr(0, slash);
}

}  // namespace

TaskVars::TaskVars(TaskVars& other)
    : exec_args_(other.exec_args_),
      exec_size_(other.exec_size_),
      executable_index_(other.executable_index_),
      reserved_(other.reserved_) {
  // The initialiser list leaves out the paths and derived names; these calls fill them, and a
  // source with no task executable does not make a group here.
  executable(other.executable_);
  taskExecutable(other.taskExecutable());
  setTaskExecArgs(other.taskExecArgs());
}

int TaskVars::verify_content() {
  task_.shrink();
  return 1;
}

void TaskVars::executable(const string& path) {
  executable_ = path;
  splitPath(executable_, exec_base_, exec_path_);
}

void TaskVars::taskExecutable(const string& path) {
  // With the group already held, an empty path goes on and clears the executable, base and
  // directory, while the arguments in the group stay.
  if (path.empty() && !task_.held()) return;
  TaskExecGroup& g = task_.write();
  g.executable = path;
  splitPath(g.executable, g.base, g.path);
}

void TaskVars::setTaskExecArgs(const string& args) { task_.set(&TaskExecGroup::args, args); }

// The derived names are not sent: the two paths are stored through their
// setters, which make the names on the receiving side.
const vd::FieldTable& TaskVars::fieldTable() {
  static const vd::Field kFields[] = {
      vd::makeField(
          70801, "VD_TaskExecutable",
          [](Context& c) { return Element::allocate_string(static_cast<TaskVars&>(c).executable_); },
          [](Context& c, Element* v) {
            // A missing value or one that is not a string is refused with 0, and the path and its
            // derived names stay as they were.
            if (v == nullptr || v->type() != kTypeString) return 0;
            string path;
            static_cast<TaskVars&>(c).executable(v->to_string(path));
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
      vd::stringField<&TaskVars::exec_args_>(70802, "VD_TaskExecArgs"),
      vd::makeField(
          70803, "VD_TaskTaskExecutable",
          [](Context& c) { return Element::allocate_string(static_cast<TaskVars&>(c).taskExecutable()); },
          [](Context& c, Element* v) {
            if (v == nullptr || v->type() != kTypeString) return 0;
            string path;
            static_cast<TaskVars&>(c).taskExecutable(v->to_string(path));
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
      vd::stringField<vd::InGroup<&TaskVars::task_, &TaskExecGroup::args>{}>(70804, "VD_TaskTaskExecArgs"),
      vd::int64Field<&TaskVars::exec_size_>(70805, "VD_TaskExecSize"),
      vd::intField<&TaskVars::executable_index_>(70806, "VD_TaskExecutableIndex"),
      vd::intField<&TaskVars::reserved_>(70807, "VD_TaskReserved"),
  };
  static const vd::FieldTable kTable{"TaskVars", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
