/*
 * Stores the switch table as seven parallel vectors, where one index across all of them makes up
 * an entry. append() and clear() change every column together, and size() trusts the task id
 * column alone, so the loops here rely on equal lengths. verify_content() checks that for tables
 * that were decoded.
 */
#include "vdapi/model/switch_table.h"

#include <cstdio>

#include "vdapi/base/text.h"
#include "vdapi/model/field_types.h"

// An index out of range gives a default entry, recognisable by window -1 and key -1.
VdSwitchTable::protocol VdSwitchTable::entry(int i) {
  protocol p;
  if (i < 0 || i >= size()) return p;
  p.protocolName = protocols_[i];
  p.taskId = task_ids_[i];
  p.machine = machines_[i];
  p.adapter = adapters_[i];
  p.adapterKey = keys_[i];
  p.window = windows_[i];
  p.rcxtBlocks = rcxt_[i];
  return p;
}

void VdSwitchTable::append(const protocol& p) {
  protocols_.insert(p.protocolName);
  task_ids_.insert(p.taskId);
  machines_.insert(p.machine);
  adapters_.insert(p.adapter);
  keys_.insert(p.adapterKey);
  windows_.insert(p.window);
  rcxt_.insert(p.rcxtBlocks);
}

void VdSwitchTable::clear() {
  protocols_.clear();
  task_ids_.clear();
  machines_.clear();
  adapters_.clear();
  keys_.clear();
  windows_.clear();
  rcxt_.clear();
}

// `out` is not cleared first, so the count returned covers only this call's additions. Machine
// names match in any case; key -1 selects entries whose adapter key was not known.
int VdSwitchTable::windowsOf(const char* machine, int key, Vector<int>& out) {
  int n = 0;
  for (int i = 0; i < size(); i++) {
    if (machine != nullptr && stricmp(machines_[i].c_str(), machine) != 0) continue;
    if (keys_[i] != key) continue;
    out.insert(windows_[i]);
    n++;
  }
  return n;
}

string& VdSwitchTable::text(string& out) {
  out = "";
  for (int i = 0; i < size(); i++) {
    // The buffer takes only fixed words and integers; names are appended to `out` directly, so
    // long ones are not cut.
    char line[96];
    snprintf(line, sizeof line, "task %d on ", task_ids_[i]);
    out += line;
    out += machines_[i];
    out += " adapter ";
    out += adapters_[i];
    snprintf(line, sizeof line, "(key %d) ", keys_[i]);
    out += line;
    out += protocols_[i];
    snprintf(line, sizeof line, " window %d rcxt %d\n", windows_[i], rcxt_[i]);
    out += line;
  }
  return out;
}

int VdSwitchTable::verify_content() {
  int n = task_ids_.size();
  return protocols_.size() == n && machines_.size() == n && adapters_.size() == n && keys_.size() == n &&
         windows_.size() == n && rcxt_.size() == n;
}

// Each column is a field of its own, so nothing here forces equal lengths.
const vd::FieldTable& VdSwitchTable::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringVectorField<&VdSwitchTable::protocols_>(88011, "VD_SwitchTableProtocols"),
      vd::intVectorField<&VdSwitchTable::task_ids_>(88012, "VD_SwitchTableTasks"),
      vd::stringVectorField<&VdSwitchTable::machines_>(88013, "VD_SwitchTableMachines"),
      vd::stringVectorField<&VdSwitchTable::adapters_>(88014, "VD_SwitchTableAdapters"),
      vd::intVectorField<&VdSwitchTable::keys_>(88015, "VD_SwitchTableKeys"),
      vd::intVectorField<&VdSwitchTable::windows_>(88016, "VD_SwitchTableWindows"),
      vd::intVectorField<&VdSwitchTable::rcxt_>(88017, "VD_SwitchTableRcxt"),
  };
  static const vd::FieldTable kTable{"VdSwitchTable", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
