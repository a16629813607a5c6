// VdSwitchTable: the user-space windows a dispatched step uses, one entry
// per (task instance, adapter usage in user-space mode with a window):
// protocol, task id, machine, adapter, the adapter's key (its lid where
// the builder knows the adapter, else -1), window and rCxt blocks. The
// queue daemon builds it at a job start (Step::buildSwitchTable); the
// starter loads the windows of its machine's adapters from it.
#ifndef VDAPI_MODEL_SWITCH_TABLE_H
#define VDAPI_MODEL_SWITCH_TABLE_H

#include "common/vector.h"
#include "vdapi/model/context.h"

class VdSwitchTable : public Context {
 public:
  struct protocol {
    string protocolName;
    int taskId = 0;
    string machine;
    string adapter;
    int adapterKey = -1;
    int window = -1;
    int rcxtBlocks = 0;
  };

  VdSwitchTable() {}
  int sub_type() const override { return kTypeSwitchTable; }
  const char* type_name() const override { return "VdSwitchTable"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // Refuses a decoded table whose columns differ in length.
  int verify_content() override;

  int size() const { return task_ids_.size(); }
  // No entry in any of the columns.
  bool empty() const {
    return protocols_.size() == 0 && task_ids_.size() == 0 && machines_.size() == 0 && adapters_.size() == 0 &&
           keys_.size() == 0 && windows_.size() == 0 && rcxt_.size() == 0;
  }
  protocol entry(int i);
  void append(const protocol& p);
  void clear() override;
  // The window ids of the entries for `machine` (nameless: every entry)
  // whose adapter key is `key`, appended to `out`; returns how many.
  int windowsOf(const char* machine, int key, Vector<int>& out);
  // One line per entry: "task T on MACHINE adapter A(key K) PROTOCOL window W rcxt R".
  string& text(string& out);

 private:
  Vector<string> protocols_{0, 5};
  Vector<int> task_ids_{0, 5};
  Vector<string> machines_{0, 5};
  Vector<string> adapters_{0, 5};
  Vector<int> keys_{0, 5};
  Vector<int> windows_{0, 5};
  Vector<int> rcxt_{0, 5};
};

#endif
