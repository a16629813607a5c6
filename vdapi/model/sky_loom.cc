/*
 * Describes a machine and its parts to the encoders through one static field table per record
 * class, built on the first call. The records nest: QskReturnData holds machines, a machine holds
 * base partitions, switches, wires and partitions, and some of these hold node cards, port
 * connections or switches in turn. An answer is therefore described from the outside in, table by
 * table. skName stands apart and maps a numeric code to its text.
 */
#include "vdapi/model/sky_loom.h"

#include "vdapi/model/field_types.h"
#include "vdapi/model/job_routes.h"

// `kind` picks the table and `value` the entry: skName(3, 6) is "PORT_S0" and skName(5, 1) is
// "TORUS", while skName(7, 0) and skName(2, 3) are out of range and give "UNKNOWN". That text is
// also a regular entry (connection 2, node mode 0), so it does not prove a bad number. The strings
// are static and must not be freed.
const char* vd::skName(int kind, int value) {
  static const char* const kComponent[] = {"UP", "DOWN", "MISSING", "ERROR", "NOT_AVAILABLE"};
  static const char* const kPartition[] = {"NAV", "FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR"};
  static const char* const kDimension[] = {"X", "Y", "Z"};
  static const char* const kPort[] = {"PLUS_X", "MINUS_X", "PLUS_Y", "MINUS_Y", "PLUS_Z", "MINUS_Z",
                                      "PORT_S0", "PORT_S1", "PORT_S2", "PORT_S3", "PORT_S4", "PORT_S5"};
  static const char* const kQuarter[] = {"Q1", "Q2", "Q3", "Q4"};
  static const char* const kConnection[] = {"MESH", "TORUS", "UNKNOWN", "PREFER_TORUS"};
  static const char* const kNodeMode[] = {"UNKNOWN", "CO", "VN"};
  struct Table {
    const char* const* names;
    int count;
  };
  // The order here fixes the meaning of `kind`. Each count must match its array: one too large
  // would read past the end, one too small would hide the last names.
  static const Table kTables[] = {
      {kComponent, 5}, {kPartition, 7}, {kDimension, 3}, {kPort, 12}, {kQuarter, 4}, {kConnection, 4}, {kNodeMode, 3},
  };
  if (kind < 0 || kind >= static_cast<int>(sizeof kTables / sizeof kTables[0])) return "UNKNOWN";
  const Table& t = kTables[kind];
  return value >= 0 && value < t.count ? t.names[value] : "UNKNOWN";
}

void SkMachine::setSize(int x, int y, int z) {
  size_[0] = x;
  size_[1] = y;
  size_[2] = z;
}

void SkMachine::setBpSize(int x, int y, int z) {
  bp_size_[0] = x;
  bp_size_[1] = y;
  bp_size_[2] = z;
}

// The card carries its partition's name and state side by side instead of a nested record, as
// SkBP, SkPortConnection and SkWire do too. When the partition changes, both members have to be
// set.
const vd::FieldTable& SkNodeCard::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&SkNodeCard::id_>(89201, "VD_SkNodeCardId", vd::kEveryDest, vd::kKey),
      vd::intField<&SkNodeCard::state_>(89202, "VD_SkNodeCardState"),
      vd::intField<&SkNodeCard::quarter_>(89203, "VD_SkNodeCardQuarter"),
      vd::stringField<&SkNodeCard::partition_name_>(89204, "VD_SkNodeCardPartition"),
      vd::intField<&SkNodeCard::partition_state_>(89205, "VD_SkNodeCardPartitionState"),
  };
  // The table refers to kFields after the function has returned, so both must be static. The null
  // base means that no inherited fields are added.
  static const vd::FieldTable kTable{"SkNodeCard", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// The location's three ints share the number 89103, so they are selected together; the node cards
// go as nested records.
const vd::FieldTable& SkBP::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&SkBP::id_>(89101, "VD_SkBPId", vd::kEveryDest, vd::kKey),
      vd::intField<&SkBP::state_>(89102, "VD_SkBPState"),
      vd::intGroupField<locationSlot, 3>(89103, "VD_SkBPLocation"),
      vd::stringField<&SkBP::partition_name_>(89104, "VD_SkBPPartition"),
      vd::intField<&SkBP::partition_state_>(89105, "VD_SkBPPartitionState"),
      vd::intField<&SkBP::sub_divided_busy_>(89106, "VD_SkBPSubDividedBusy"),
      vd::contextField<&SkBP::node_cards_>(89107, "VD_SkBPNodeCards"),
  };
  static const vd::FieldTable kTable{"SkBP", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const vd::FieldTable& SkPortConnection::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&SkPortConnection::id_>(89401, "VD_SkPortId", vd::kEveryDest, vd::kKey),
      vd::intField<&SkPortConnection::from_port_>(89402, "VD_SkPortFrom"),
      vd::intField<&SkPortConnection::to_port_>(89403, "VD_SkPortTo"),
      vd::stringField<&SkPortConnection::partition_name_>(89404, "VD_SkPortPartition"),
      vd::intField<&SkPortConnection::partition_state_>(89405, "VD_SkPortPartitionState"),
  };
  static const vd::FieldTable kTable{"SkPortConnection", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const vd::FieldTable& SkSwitch::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&SkSwitch::id_>(89301, "VD_SkSwitchId", vd::kEveryDest, vd::kKey),
      vd::intField<&SkSwitch::state_>(89302, "VD_SkSwitchState"),
      vd::stringField<&SkSwitch::base_partition_>(89303, "VD_SkSwitchBasePartition"),
      vd::intField<&SkSwitch::dimension_>(89304, "VD_SkSwitchDimension"),
      vd::contextField<&SkSwitch::connections_>(89305, "VD_SkSwitchConnections"),
  };
  static const vd::FieldTable kTable{"SkSwitch", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// Each end is a component text plus a port number, not a nested record, so a wire can be read
// without the parts it joins.
const vd::FieldTable& SkWire::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&SkWire::id_>(89501, "VD_SkWireId", vd::kEveryDest, vd::kKey),
      vd::intField<&SkWire::state_>(89502, "VD_SkWireState"),
      vd::stringField<&SkWire::from_component_>(89503, "VD_SkWireFromComponent"),
      vd::intField<&SkWire::from_port_>(89504, "VD_SkWireFromPort"),
      vd::stringField<&SkWire::to_component_>(89505, "VD_SkWireToComponent"),
      vd::intField<&SkWire::to_port_>(89506, "VD_SkWireToPort"),
      vd::stringField<&SkWire::partition_name_>(89507, "VD_SkWirePartition"),
      vd::intField<&SkWire::partition_state_>(89508, "VD_SkWirePartitionState"),
  };
  static const vd::FieldTable kTable{"SkWire", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// Base partitions and node cards go as lists of ids, the switches as nested records. The boot
// images have their own accessor pair, which holds their number fixed.
const vd::FieldTable& SkPartition::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&SkPartition::id_>(89601, "VD_SkPartitionId", vd::kEveryDest, vd::kKey),
      vd::intField<&SkPartition::state_>(89602, "VD_SkPartitionState"),
      vd::stringField<&SkPartition::description_>(89603, "VD_SkPartitionDescription"),
      vd::stringField<&SkPartition::owner_>(89604, "VD_SkPartitionOwner"),
      vd::intField<&SkPartition::connection_>(89605, "VD_SkPartitionConnection"),
      vd::intField<&SkPartition::node_mode_>(89606, "VD_SkPartitionNodeMode"),
      vd::makeField(
          89607, "VD_SkPartitionBootImages",
          [](Context& c) -> Element* {
            // The images go out in array order without labels; the setter assigns them by
            // position.
            StringVectorElement* e = new StringVectorElement();
            for (const string& image : static_cast<SkPartition&>(c).images_) e->append(image);
            return e;
          },
          [](Context& c, Element* v) {
            if (v == nullptr || v->type() != kTypeStringVector) return 0;
            // Read into a local vector first: images_ is touched only once the count is known to
            // be kBootImages. A shorter or longer list returns 0 and leaves the old images whole.
            Vector<string> got(0, 5);
            if (!v->to_vector(got) || got.size() != kBootImages) return 0;
            for (int i = 0; i < kBootImages; i++) static_cast<SkPartition&>(c).images_[i] = got[i];
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
      vd::intField<&SkPartition::small_>(89608, "VD_SkPartitionSmall"),
      vd::stringVectorField<&SkPartition::bp_ids_>(89609, "VD_SkPartitionBasePartitions"),
      vd::stringVectorField<&SkPartition::node_card_ids_>(89610, "VD_SkPartitionNodeCards"),
      vd::contextField<&SkPartition::switches_>(89611, "VD_SkPartitionSwitches"),
  };
  static const vd::FieldTable kTable{"SkPartition", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// Each of the two sizes is a group of three ints under one number, so a requested list selects a
// size as a whole, not a single dimension.
const vd::FieldTable& SkMachine::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&SkMachine::id_>(89001, "VD_SkMachineName", vd::kEveryDest, vd::kKey),
      vd::intField<&SkMachine::in_queue_>(89002, "VD_SkMachineInQueue"),
      vd::intField<&SkMachine::running_>(89003, "VD_SkMachineRunning"),
      vd::intGroupField<sizeSlot, 3>(89004, "VD_SkMachineSize"),
      vd::intGroupField<bpSizeSlot, 3>(89005, "VD_SkMachineBPSize"),
      vd::contextField<&SkMachine::bps_>(89006, "VD_SkMachineBasePartitions"),
      vd::contextField<&SkMachine::switches_>(89007, "VD_SkMachineSwitches"),
      vd::contextField<&SkMachine::wires_>(89008, "VD_SkMachineWires"),
      vd::contextField<&SkMachine::partitions_>(89009, "VD_SkMachinePartitions"),
  };
  static const vd::FieldTable kTable{"SkMachine", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// The only table here with a base: passingFields lists ReturnData's fields first, then the
// machines. With a null base, as in the other tables, the head of the answer would not be among
// the fields.
const vd::FieldTable& QskReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::contextField<&QskReturnData::machines_>(70671, "VD_QskMachines"),
  };
  static const vd::FieldTable kTable{"QskReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}
