// The Sky Loom system as the central manager reports it: one SkMachine
// with its base partitions (SkBP, each with its node cards), switches
// (SkSwitch, each with its port connections), wires and partitions.
// States and the other enumerated values are numbers with one name table
// each (vd::skName). A component belongs to a partition when the
// partition's name is not empty and its state is not 0.
#ifndef VDAPI_MODEL_SKY_LOOM_H
#define VDAPI_MODEL_SKY_LOOM_H

#include "common/context_list.h"
#include "common/vector.h"
#include "vdapi/model/context.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/return_data.h"

namespace vd {

// The enumerations of the Sky Loom records.
enum SkEnum : int {
  kSkComponentState,  // base partitions, switches, wires, node cards
  kSkPartitionState,
  kSkDimension,
  kSkPort,
  kSkQuarter,
  kSkConnection,
  kSkNodeMode,
};
// The text of `value` in enumeration `kind`; "UNKNOWN" outside the table.
// Static text.
const char* skName(int kind, int value);

// A Sky Loom record keyed by its id.
class SkRecord : public Context {
 public:
  string& id() { return id_; }
  Element* key() { return Element::allocate_string(id_); }
  int matches(Element* key) { return keyIsText(key, id_); }
  int enableRoute() { return 1; }
  // The compact form is the attributes themselves.
  int routeFastPath(VdStream& s) override { return routeContent(s); }
  int state() const { return state_; }
  void state(int s) { state_ = s; }
  // For base partitions, node cards, port connections and wires: the
  // partition the component belongs to and that partition's state.
  string& partitionName() { return partition_name_; }
  int partitionState() const { return partition_state_; }
  void partitionState(int s) { partition_state_ = s; }
  bool inPartition() const { return partition_name_.length() > 0 && partition_state_ != 0; }

 protected:
  string id_;
  int state_ = 0;
  string partition_name_;
  int partition_state_ = 0;
};

}  // namespace vd

class SkNodeCard : public vd::SkRecord {
 public:
  int sub_type() const override { return kTypeSkNodeCard; }
  const char* type_name() const override { return "SkNodeCard"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int quarter() const { return quarter_; }
  void quarter(int q) { quarter_ = q; }

 private:
  int quarter_ = 0;
};

class SkBP : public vd::SkRecord {
 public:
  int sub_type() const override { return kTypeSkBP; }
  const char* type_name() const override { return "SkBP"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int location(int axis) const { return axis >= 0 && axis < 3 ? location_[axis] : 0; }
  void location(int x, int y, int z) {
    location_[0] = x;
    location_[1] = y;
    location_[2] = z;
  }
  int subDividedBusy() const { return sub_divided_busy_; }
  void subDividedBusy(int v) { sub_divided_busy_ = v; }
  ContextList<SkNodeCard>& nodeCards() { return node_cards_; }

 private:
  static int& locationSlot(Context& c, int i) { return static_cast<SkBP&>(c).location_[i]; }
  int location_[3] = {0, 0, 0};
  int sub_divided_busy_ = 0;
  ContextList<SkNodeCard> node_cards_;
};

class SkPortConnection : public vd::SkRecord {
 public:
  int sub_type() const override { return kTypeSkPortConnection; }
  const char* type_name() const override { return "SkPortConnection"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int fromPort() const { return from_port_; }
  void fromPort(int p) { from_port_ = p; }
  int toPort() const { return to_port_; }
  void toPort(int p) { to_port_ = p; }

 private:
  int from_port_ = 0;
  int to_port_ = 0;
};

class SkSwitch : public vd::SkRecord {
 public:
  int sub_type() const override { return kTypeSkSwitch; }
  const char* type_name() const override { return "SkSwitch"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  string& basePartition() { return base_partition_; }
  int dimension() const { return dimension_; }
  void dimension(int d) { dimension_ = d; }
  ContextList<SkPortConnection>& connections() { return connections_; }

 private:
  string base_partition_;
  int dimension_ = 0;
  ContextList<SkPortConnection> connections_;
};

class SkWire : public vd::SkRecord {
 public:
  int sub_type() const override { return kTypeSkWire; }
  const char* type_name() const override { return "SkWire"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  string& fromComponent() { return from_component_; }
  int fromPort() const { return from_port_; }
  void fromPort(int p) { from_port_ = p; }
  string& toComponent() { return to_component_; }
  int toPort() const { return to_port_; }
  void toPort(int p) { to_port_ = p; }

 private:
  string from_component_;
  int from_port_ = 0;
  string to_component_;
  int to_port_ = 0;
};

class SkPartition : public vd::SkRecord {
 public:
  enum BootImage { kMloader, kTamlin, kLinux, kRamDisk, kBootImages };
  int sub_type() const override { return kTypeSkPartition; }
  const char* type_name() const override { return "SkPartition"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  string& description() { return description_; }
  string& owner() { return owner_; }
  int connection() const { return connection_; }
  void connection(int c) { connection_ = c; }
  int nodeMode() const { return node_mode_; }
  void nodeMode(int m) { node_mode_ = m; }
  // "MloaderImage", "TamlinImage", "LinuxImage", "RamDiskImage" by index.
  string& bootImage(int which) { return images_[which >= 0 && which < kBootImages ? which : 0]; }
  int smallPartition() const { return small_; }
  void smallPartition(int v) { small_ = v; }
  Vector<string>& basePartitions() { return bp_ids_; }
  Vector<string>& nodeCards() { return node_card_ids_; }
  ContextList<SkSwitch>& switches() { return switches_; }

 private:
  string description_;
  string owner_;
  int connection_ = 0;
  int node_mode_ = 0;
  string images_[kBootImages];
  int small_ = 0;
  Vector<string> bp_ids_{0, 5};
  Vector<string> node_card_ids_{0, 5};
  ContextList<SkSwitch> switches_;
};

class SkMachine : public vd::SkRecord {
 public:
  int sub_type() const override { return kTypeSkMachine; }
  const char* type_name() const override { return "SkMachine"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // The machine's name is its id.
  string& name() { return id_; }
  int jobsInQueue() const { return in_queue_; }
  void jobsInQueue(int n) { in_queue_ = n; }
  int jobsRunning() const { return running_; }
  void jobsRunning(int n) { running_ = n; }
  // Size in base partitions, and of one base partition in compute nodes,
  // per axis 0-2.
  int size(int axis) const { return axis >= 0 && axis < 3 ? size_[axis] : 0; }
  int bpSize(int axis) const { return axis >= 0 && axis < 3 ? bp_size_[axis] : 0; }
  void setSize(int x, int y, int z);
  void setBpSize(int x, int y, int z);
  ContextList<SkBP>& basePartitions() { return bps_; }
  ContextList<SkSwitch>& switches() { return switches_; }
  ContextList<SkWire>& wires() { return wires_; }
  ContextList<SkPartition>& partitions() { return partitions_; }

 private:
  static int& sizeSlot(Context& c, int i) { return static_cast<SkMachine&>(c).size_[i]; }
  static int& bpSizeSlot(Context& c, int i) { return static_cast<SkMachine&>(c).bp_size_[i]; }
  int in_queue_ = 0;
  int running_ = 0;
  int size_[3] = {0, 0, 0};
  int bp_size_[3] = {0, 0, 0};
  ContextList<SkBP> bps_;
  ContextList<SkSwitch> switches_;
  ContextList<SkWire> wires_;
  ContextList<SkPartition> partitions_;
};

// The answer to a Sky Loom query that travels back to another cluster: a
// ReturnData head followed by the Sky Loom machine, owned by the answer.
class QskReturnData : public ReturnData {
 public:
  explicit QskReturnData(ReturnCmdType type = 0) : ReturnData(type) {
    machines_.setOwnsElements(1);
    machines_.setLocateShared(1);
  }
  int sub_type() const override { return kTypeQskReturnData; }
  const char* type_name() const override { return "QskReturnData"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  ContextList<SkMachine>& machines() { return machines_; }

 private:
  ContextList<SkMachine> machines_;
};

#endif
