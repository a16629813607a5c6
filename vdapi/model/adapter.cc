#include "vdapi/model/adapter.h"

#include "vdapi/model/field_types.h"

bool VdAdapter::isType(int code) {
  if (code == vd::kAdapterAny) return true;
  if (code == vd::kAdapterAggregate) return members_.count() > 0;
  return false;
}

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

bool VdSwitchAdapter::usable() {
  for (int i = 0; i < connections_.size(); i++) {
    if (connections_[i] == 1) return true;
  }
  return false;
}

const vd::FieldTable& VdAdapter::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdAdapter::number_>(vd::kSpecAdNumber, "VD_AdapterNumber", vd::kEveryDest, vd::kKey),
      vd::stringField<&VdAdapter::adapter_name_>(vd::kSpecAdName, "VD_AdapterName"),
      vd::stringField<&VdAdapter::interface_name_>(vd::kSpecAdInterfaceName, "VD_AdapterInterfaceName"),
      vd::stringField<&VdAdapter::interface_address_>(vd::kSpecAdInterfaceAddress, "VD_AdapterInterfaceAddress"),
      vd::stringField<&VdAdapter::network_type_>(vd::kSpecAdNetworkType, "VD_AdapterNetworkType"),
      vd::stringVectorField<&VdAdapter::multilink_>(vd::kSpecAdMultilink, "VD_AdapterMultilink"),
      vd::contextField<&VdAdapter::members_>(vd::kSpecAdMembers, "VD_AdapterMembers"),
  };
  static const vd::FieldTable kTable{"VdAdapter", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const vd::FieldTable& VdSwitchAdapter::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdSwitchAdapter::lid_>(vd::kSpecSwLid, "VD_SwitchLid"),
      vd::intField<&VdSwitchAdapter::fabric_>(vd::kSpecSwFabric, "VD_SwitchFabric"),
      vd::intVectorField<&VdSwitchAdapter::connections_>(vd::kSpecSwConnections, "VD_SwitchConnections"),
      vd::intField<&VdSwitchAdapter::exclusive_>(vd::kSpecSwExclusive, "VD_SwitchExclusive"),
      vd::intField<&VdSwitchAdapter::windows_>(vd::kSpecSwWindows, "VD_SwitchWindows"),
      vd::intField<&VdSwitchAdapter::free_windows_>(vd::kSpecSwFreeWindows, "VD_SwitchFreeWindows"),
      vd::intField<&VdSwitchAdapter::rcxt_blocks_>(vd::kSpecSwRcxtBlocks, "VD_SwitchRcxtBlocks"),
      vd::intField<&VdSwitchAdapter::free_rcxt_blocks_>(vd::kSpecSwFreeRcxtBlocks, "VD_SwitchFreeRcxtBlocks"),
      vd::int64Field<&VdSwitchAdapter::network_id_>(vd::kSpecSwNetworkId, "VD_SwitchNetworkId"),
  };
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
  static const vd::FieldTable kTable{"AdapterUsage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
