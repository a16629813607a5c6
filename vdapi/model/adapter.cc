/*
 * Answers questions about adapters (type, readiness, exclusive use, free windows), builds their
 * display text and describes their fields in tables. The switch adapter extends the plain one: it
 * handles its own type codes and display details first and then calls the base version. Window
 * spaces are given by number, and a negative number stands for current_space_ in the exclusive and
 * free-window methods.
 */
#include "vdapi/model/adapter.h"

#include <set>

#include "vdapi/model/field_types.h"

// Being an aggregate is not stored as a type; it follows from having at least one member.
bool VdAdapter::isType(int code) {
  if (code == vd::kAdapterAny) return true;
  if (code == vd::kAdapterAggregate) return members_.count() > 0;
  return false;
}

// One adapter can match several codes, for example the switch code and the rcxt code when it has
// rcxt blocks. Codes not handled here go to the base, so a switch adapter with members also counts
// as an aggregate.
bool VdSwitchAdapter::isType(int code) {
  switch (code) {
    case vd::kAdapterSwitch:
      return true;
    case vd::kAdapterSwitchNoFabric:
      return fabric_ < 0;
    case vd::kAdapterRcxt:
      return rcxt_blocks_ > 0;
    default:
      return VdAdapter::isType(code);
  }
}

// A single connection entry equal to 1 is enough; with no entries the answer is false. The cast
// drops const just for reading, and nothing is changed through it.
bool VdSwitchAdapter::usable() const {
  auto& states = const_cast<Vector<int>&>(connections_);
  for (int i = 0; i < states.size(); i++) {
    if (states[i] == 1) return true;
  }
  return false;
}

// Gives "name(type,interface,address,READY)", with the details put in before the closing bracket.
// An override of appendDisplayDetails must therefore begin its text with a comma.
string VdAdapter::displayText() {
  string text = adapter_name_;
  text += "(";
  text += network_type_;
  text += ",";
  text += interface_name_;
  text += ",";
  text += interface_address_;
  text += up() ? ",READY" : ",NOT_READY";
  appendDisplayDetails(text);
  text += ")";
  return text;
}

// Two entries "a" and "b" add ",a:b"; an empty list adds nothing, not even the comma.
void VdAdapter::appendDisplayDetails(string& text) {
  if (multilink_.size() == 0) return;
  text += ",";
  for (int i = 0; i < multilink_.size(); i++) {
    if (i > 0) text += ":";
    text += multilink_[i];
  }
}

// The switch values come before the multilink list. The -1 asks for the free windows of the
// current space.
void VdSwitchAdapter::appendDisplayDetails(string& text) {
  text.appendf(",%lld,%d,%d/%d", network_id_, lid_, freeWindows(-1, 1), windows(0));
  VdAdapter::appendDisplayDetails(text);
}

// Rebuilds the list without `space` and then adds it once if `on` is set, so marking twice leaves
// no duplicate. With 0, 2, 2 stored, setting space 2 gives 0, 2 and clearing it gives 0.
void VdSwitchAdapter::setExclusive(int space, int on) {
  if (space < 0) space = current_space_;
  Vector<int> kept(0, 5);
  for (int i = 0; i < exclusive_spaces_.size(); i++) {
    if (exclusive_spaces_[i] != space) kept.insert(exclusive_spaces_[i]);
  }
  if (on) kept.insert(space);
  exclusive_spaces_.clear();
  for (int i = 0; i < kept.size(); i++) exclusive_spaces_.insert(kept[i]);
}

// With `any`, tells whether at least one space in first..last is marked, otherwise whether the
// whole range is. For marks 1, 2, 2, 5 and the range 1 to 3 the set holds 1 and 2: `any` gives 1,
// but the full check compares 2 with 3 and gives 0. A reversed range gives 0.
int VdSwitchAdapter::exclusive(int first, int last, int any) {
  if (first < 0) first = current_space_;
  if (last < 0) last = current_space_;
  if (last < first) return 0;
  // Walk the marked spaces, not the range: a received current space may
  // be any number.
  std::set<int> marked;
  for (int i = 0; i < exclusive_spaces_.size(); i++) {
    if (exclusive_spaces_[i] >= first && exclusive_spaces_[i] <= last) marked.insert(exclusive_spaces_[i]);
  }
  if (any) return marked.empty() ? 0 : 1;
  // The set counts a repeated mark once, which this comparison relies on. The range length is
  // computed in long long because 0 to INT_MAX would overflow an int.
  return static_cast<long long>(marked.size()) == static_cast<long long>(last) - first + 1 ? 1 : 0;
}

int VdSwitchAdapter::freeWindows(int space, int withoutBad) {
  return window_ids_.freeCount(space < 0 ? current_space_ : space, withoutBad != 0);
}

// Zero means there is nothing to clean, so unloadWindows skips cleanWindow for that window.
int VdSwitchAdapter::checkWindow(int, const string&) { return 0; }

int VdSwitchAdapter::cleanWindow(int, const string&) { return 0; }

// Cleans a window when its check returns non-zero, and treats a negative result from the cleaning
// as failure. A failure doesn't stop the loop, so the remaining windows are still handled.
int VdSwitchAdapter::unloadWindows(SimpleVector<int>& windows, const string& stepId) {
  int result = 0;
  for (int i = 0; i < windows.size(); i++) {
    int w = windows[i];
    int rc = checkWindow(w, stepId);
    if (rc != 0) rc = cleanWindow(w, stepId);
    if (rc < 0) {
      // Given to no task until someone cleans it.
      window_ids_.markBad(w);
      // A later failure replaces an earlier one: if cleaning gives -1 for one window and -2 for a
      // later one, both are marked bad and -2 is returned.
      result = rc;
    }
  }
  return result;
}

// The tables are static locals, built on the first call, so the returned reference stays valid for
// the life of the process. number_ is the field flagged as key.
const vd::FieldTable& VdAdapter::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdAdapter::number_>(vd::kSpecAdNumber, "VD_AdapterNumber", vd::kEveryDest, vd::kKey),
      vd::stringField<&VdAdapter::adapter_name_>(vd::kSpecAdName, "VD_AdapterName"),
      vd::stringField<&VdAdapter::interface_name_>(vd::kSpecAdInterfaceName, "VD_AdapterInterfaceName"),
      vd::stringField<&VdAdapter::interface_address_>(vd::kSpecAdInterfaceAddress, "VD_AdapterInterfaceAddress"),
      vd::stringField<&VdAdapter::network_type_>(vd::kSpecAdNetworkType, "VD_AdapterNetworkType"),
      vd::stringVectorField<&VdAdapter::multilink_>(vd::kSpecAdMultilink, "VD_AdapterMultilink"),
      vd::contextField<&VdAdapter::members_>(vd::kSpecAdMembers, "VD_AdapterMembers"),
      vd::intField<&VdAdapter::state_>(vd::kSpecAdState, "VD_AdapterState"),
  };
  static const vd::FieldTable kTable{"VdAdapter", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const vd::FieldTable& VdSwitchAdapter::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdSwitchAdapter::lid_>(vd::kSpecSwLid, "VD_SwitchLid"),
      vd::intField<&VdSwitchAdapter::fabric_>(vd::kSpecSwFabric, "VD_SwitchFabric"),
      vd::intVectorField<&VdSwitchAdapter::connections_>(vd::kSpecSwConnections, "VD_SwitchConnections"),
      vd::intVectorField<&VdSwitchAdapter::exclusive_spaces_>(vd::kSpecSwExclusive, "VD_SwitchExclusive"),
      vd::contextField<&VdSwitchAdapter::window_ids_>(vd::kSpecSwWindows, "VD_SwitchWindows"),
      vd::intField<&VdSwitchAdapter::current_space_>(vd::kSpecSwCurrentSpace, "VD_SwitchCurrentSpace"),
      vd::intField<&VdSwitchAdapter::rcxt_blocks_>(vd::kSpecSwRcxtBlocks, "VD_SwitchRcxtBlocks"),
      vd::intField<&VdSwitchAdapter::free_rcxt_blocks_>(vd::kSpecSwFreeRcxtBlocks, "VD_SwitchFreeRcxtBlocks"),
      vd::int64Field<&VdSwitchAdapter::network_id_>(vd::kSpecSwNetworkId, "VD_SwitchNetworkId"),
  };
  // The last value links to VdAdapter's table, which is why the inherited fields are not listed
  // again here.
  static const vd::FieldTable kTable{"VdSwitchAdapter", kFields, vd::countOf(kFields), &VdAdapter::fieldTable()};
  return kTable;
}

const vd::FieldTable& AdapterUsage::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&AdapterUsage::number_>(vd::kSpecAuNumber, "VD_AdapterUsageNumber", vd::kEveryDest,
                                           vd::kKey),
      vd::stringField<&AdapterUsage::adapter_name_>(vd::kSpecAuAdapter, "VD_AdapterUsageAdapter"),
      vd::stringField<&AdapterUsage::protocol_>(vd::kSpecAuProtocol, "VD_AdapterUsageProtocol"),
      vd::intField<&AdapterUsage::mode_>(vd::kSpecAuMode, "VD_AdapterUsageMode"),
      vd::intField<&AdapterUsage::window_>(vd::kSpecAuWindow, "VD_AdapterUsageWindow"),
      vd::intField<&AdapterUsage::rcxt_blocks_>(vd::kSpecAuRcxtBlocks, "VD_AdapterUsageRcxtBlocks"),
      vd::int64Field<&AdapterUsage::memory_>(vd::kSpecAuMemory, "VD_AdapterUsageMemory"),
      vd::intField<&AdapterUsage::exclusive_>(vd::kSpecAuExclusive, "VD_AdapterUsageExclusive"),
  };
  // Stands alone, with no base table to link to.
  static const vd::FieldTable kTable{"AdapterUsage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
