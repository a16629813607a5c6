/*
 * Supplies the text forms and the field table of a network requirement. Each name function indexes
 * a small array by the enum value, so the strings must stand in the order of the header's
 * enumerators; format builds its line with two of these functions. The table keys the record by
 * number_, which is inherited.
 */
#include "vdapi/model/adapter_req.h"

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_task.h"

namespace {

// A code outside 0 to count - 1 gives UNKNOWN instead of reading past the array, provided count
// equals the length of names.
const char* nameOf(const char* const* names, int count, int code) {
  return code >= 0 && code < count ? names[code] : "UNKNOWN";
}

}  // namespace

const char* AdapterReq::sharingName(int s) {
  static const char* const kNames[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
  return nameOf(kNames, 3, s);
}

const char* AdapterReq::subsystemName(int s) {
  static const char* const kNames[] = {"IP", "US"};
  return nameOf(kNames, 2, s);
}

const char* AdapterReq::commLevelName(int l) {
  static const char* const kNames[] = {"LOW", "AVERAGE", "HIGH"};
  return nameOf(kNames, 3, l);
}

// The communication level is left out of the text. With name sn, comm MPI and the other members at
// their defaults this adds "(sn,MPI,SHARED,IP,instances=1,rcxtblocks=0)".
string& AdapterReq::format(string& out) const {
  out += string::format("(%s,%s,%s,%s,instances=%d,rcxtblocks=%d)", name_.c_str(), comm_.c_str(),
                        sharingName(sharing_), subsystemName(subsystem_), instances_, rcxt_blocks_);
  return out;
}

const vd::FieldTable& AdapterReq::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&AdapterReq::number_>(vd::kSpecAreqNumber, "VD_AdapterReqNumber", vd::kEveryDest,
                                         vd::kKey),
      vd::stringField<&AdapterReq::name_>(vd::kSpecAreqName, "VD_AdapterReqName"),
      vd::stringField<&AdapterReq::comm_>(vd::kSpecAreqComm, "VD_AdapterReqComm"),
      vd::intField<&AdapterReq::sharing_>(vd::kSpecAreqSharing, "VD_AdapterReqSharing"),
      vd::intField<&AdapterReq::subsystem_>(vd::kSpecAreqSubsystem, "VD_AdapterReqSubsystem"),
      vd::intField<&AdapterReq::comm_level_>(vd::kSpecAreqCommLevel, "VD_AdapterReqCommLevel"),
      vd::intField<&AdapterReq::instances_>(vd::kSpecAreqInstances, "VD_AdapterReqInstances"),
      vd::intField<&AdapterReq::rcxt_blocks_>(vd::kSpecAreqRcxtBlocks, "VD_AdapterReqRcxtBlocks"),
  };
  static const vd::FieldTable kTable{"AdapterReq", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
