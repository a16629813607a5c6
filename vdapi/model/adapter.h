// Adapters of a machine: VdAdapter (a network interface; an aggregate one
// has member adapters) and VdSwitchAdapter (a switch adapter with windows,
// connections and, on some fabrics, rCxt blocks). What an adapter is, is
// asked with one type test, isType(code):
//   66 any adapter, 67 a switch adapter, 70 a switch adapter outside the
//   fabric numbering, 94 a switch adapter whose memory is counted in rCxt
//   blocks, 95 an aggregate adapter (with members).
// A machine without a switch adapter answers 37 where a switch adapter's
// type is asked for (kNoSwitchAdapter).
#ifndef VDAPI_MODEL_ADAPTER_H
#define VDAPI_MODEL_ADAPTER_H

#include "common/context_list.h"
#include "common/vector.h"
#include "vdapi/model/attrs_task.h"
#include "vdapi/model/task_item.h"
#include "vdapi/model/window_ids.h"

namespace vd {
enum AdapterTypeTest : int {
  kAdapterAny = 66,
  kAdapterSwitch = 67,
  kAdapterSwitchNoFabric = 70,
  kAdapterRcxt = 94,
  kAdapterAggregate = 95,
  kNoSwitchAdapter = 37,
};
}  // namespace vd

class VdAdapter : public vd::KeyedContext {
 public:
  int sub_type() const override { return vd::kTypeVdAdapter; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The type test above: true when this adapter is of kind `code`.
  virtual bool isType(int code);

  // Up or down as the machine daemon last saw it. For a switch adapter
  // its connection states say it (usable()), for any other its state.
  // Every reader of "up" (the listings' READY, the matcher, the step
  // analysis) asks here.
  virtual bool up() const { return state_ == kUp; }
  enum State : int { kDown = 0, kUp = 1 };
  int state() const { return state_; }
  void setState(int s) { state_ = s == kUp ? kUp : kDown; }

  // The text the listings show, one word without blanks: the name, then
  // in parentheses the network type, interface name, interface address
  // and READY or NOT_READY, what a switch adapter adds (network id, LID,
  // free/total windows) and a multilink adapter's members joined by ":":
  // "lo(switch,node2,127.1.2.2,READY,3,0,0/0)".
  string displayText();

  string& adapterName() { return adapter_name_; }
  string& interfaceName() { return interface_name_; }
  string& interfaceAddress() { return interface_address_; }
  string& networkType() { return network_type_; }
  Vector<string>& multilinkList() { return multilink_; }
  // The members of an aggregate adapter; the list owns them.
  ContextList<VdAdapter>& members() { return members_; }

 private:
  string adapter_name_;
  string interface_name_;
  string interface_address_;
  string network_type_;
  Vector<string> multilink_{0, 5};
  ContextList<VdAdapter> members_;
  int state_ = kDown;

 protected:
  // What a kind adds behind the state in displayText (",3,0,0/0").
  virtual void appendDisplayDetails(string& text);
};

class VdSwitchAdapter : public VdAdapter {
 public:
  int sub_type() const override { return vd::kTypeVdSwitchAdapter; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  bool isType(int code) override;

  int lid() const { return lid_; }
  void lid(int l) { lid_ = l; }
  // -1: outside the fabric numbering (type test 70).
  int fabricNumber() const { return fabric_; }
  void fabricNumber(int f) { fabric_ = f; }
  // One state per connection; 1 is connected.
  Vector<int>& connectionStates() { return connections_; }
  // Usable when at least one connection is up. The machine daemon reports
  // one connection, up exactly when the interface is (up()).
  bool usable() const;
  bool up() const override { return usable(); }
  // Exclusive use, windows and free windows are kept per virtual space:
  // 0 the current run, higher indices what runs once preemptions are
  // done; a space of -1 stands for the current space (currentSpace()).
  int currentSpace() const { return current_space_; }
  void currentSpace(int space) { current_space_ = space < 0 ? 0 : space; }
  // Marks (on 1) or clears (0) exclusive use in `space`.
  void setExclusive(int space, int on);
  // 1 when the adapter is in exclusive use in some space of first..last
  // (`any` 1) or in every one of them (`any` 0); the listings ask
  // (0, 0, 1), the use now.
  int exclusive(int first, int last, int any);
  // The adapter's windows; withoutBad 1 leaves out the bad windows (the
  // listings ask 0: all of them).
  int windows(int withoutBad) { return window_ids_.count(withoutBad != 0); }
  // Windows not in use in `space`; withoutBad 1 leaves out the bad ones
  // (the listings ask (-1, 1): what a task could get now).
  int freeWindows(int space, int withoutBad);
  VdWindowIds& windowIds() { return window_ids_; }
  // The window hooks of a step's clean-up, for an adapter driver to
  // override. checkWindow answers non-zero when `window` still holds what
  // step `stepId` loaded into it (negative when it cannot tell);
  // cleanWindow clears it, negative on failure. Without a driver no
  // window holds anything: both answer 0.
  virtual int checkWindow(int window, const string& stepId);
  virtual int cleanWindow(int window, const string& stepId);
  // Checks each of `windows` for `stepId` and cleans those whose check
  // did not answer 0. A window whose clean-up failed is marked bad; the
  // result is negative once any failed, else 0.
  int unloadWindows(SimpleVector<int>& windows, const string& stepId);
  // Total rCxt blocks; 0 when the adapter does not count them.
  int rcxtBlocks() const { return rcxt_blocks_; }
  void rcxtBlocks(int n) { rcxt_blocks_ = n; }
  int freeRcxtBlocks() const { return free_rcxt_blocks_; }
  void freeRcxtBlocks(int n) { free_rcxt_blocks_ = n; }
  long long networkId() const { return network_id_; }
  void networkId(long long id) { network_id_ = id; }

 protected:
  void appendDisplayDetails(string& text) override;

 private:
  int lid_ = 0;
  int fabric_ = -1;
  Vector<int> connections_{0, 5};
  Vector<int> exclusive_spaces_{0, 5};
  int current_space_ = 0;
  VdWindowIds window_ids_;
  int rcxt_blocks_ = 0;
  int free_rcxt_blocks_ = 0;
  long long network_id_ = 0;
};

// What one task or machine uses of one adapter: the adapter's name, the
// protocol, IP or user-space mode, the window (-1 none), rCxt blocks, the
// adapter memory in bytes, and whether the use is exclusive.
class AdapterUsage : public vd::KeyedContext {
 public:
  enum Mode : int { IP = 0, US = 1 };
  int sub_type() const override { return vd::kTypeAdapterUsage; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& adapterName() { return adapter_name_; }
  string& protocol() { return protocol_; }
  int mode() const { return mode_; }
  void mode(int m) { mode_ = m; }
  int window() const { return window_; }
  void window(int w) { window_ = w; }
  int rcxtBlocks() const { return rcxt_blocks_; }
  void rcxtBlocks(int n) { rcxt_blocks_ = n; }
  long long memory() const { return memory_; }
  void memory(long long bytes) { memory_ = bytes; }
  int exclusive() const { return exclusive_; }
  void exclusive(int e) { exclusive_ = e; }

 private:
  string adapter_name_;
  string protocol_;
  int mode_ = IP;
  int window_ = -1;
  int rcxt_blocks_ = 0;
  long long memory_ = 0;
  int exclusive_ = 0;
};

#endif
