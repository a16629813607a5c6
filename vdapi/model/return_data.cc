/*
 * Lists which members of the common answer head, and of four kinds of answer built on it, are
 * fields, each with its code and name. A subclass table holds only that class's own members and
 * points to ReturnData's table as its parent, so a change to the head's table reaches all four.
 * Each table is a function-local static, built on the first call and shared by the objects of its
 * class from then on.
 */
#include "vdapi/model/return_data.h"

#include <ctime>

#include "vdapi/base/text.h"
#include "vdapi/model/field_types.h"

// Stamps the record with its time of creation, brought down from 64 bits to the int that the table
// lists as 70508.
ReturnData::ReturnData(ReturnCmdType type) : type_(type), timestamp_(i64toi32(static_cast<long long>(time(nullptr)))) {}

const vd::FieldTable& ReturnData::fieldTable() {
  // nonce_ has to stay among these fields: a command waiting for an answer from another cluster
  // accepts none without its token.
  static const vd::Field kFields[] = {
      vd::intField<&ReturnData::rc_>(70501, "VD_ReturnRc"),
      vd::stringField<&ReturnData::dest_host_>(70502, "VD_ReturnDestHostName"),
      vd::stringField<&ReturnData::cluster_name_>(70503, "VD_ReturnClusterName"),
      vd::intField<&ReturnData::socket_port_>(70504, "VD_ReturnSocketPort"),
      vd::intField<&ReturnData::cmd_>(70505, "VD_ReturnCmd"),
      vd::intField<&ReturnData::type_>(70506, "VD_ReturnType"),
      vd::intField<&ReturnData::flags_>(70507, "VD_ReturnFlags"),
      vd::intField<&ReturnData::timestamp_>(70508, "VD_ReturnTimestamp"),
      vd::stringField<&ReturnData::messages_>(70509, "VD_ReturnMessages"),
      vd::stringField<&ReturnData::nonce_>(70510, "VD_ReturnNonce"),
  };
  static const vd::FieldTable kTable{"ReturnData", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const vd::FieldTable& QclassReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringVectorField<&QclassReturnData::names_>(70601, "VD_QclassNames"),
      vd::intVectorField<&QclassReturnData::max_slots_>(70602, "VD_QclassMaxSlots"),
      vd::intVectorField<&QclassReturnData::free_slots_>(70603, "VD_QclassFreeSlots"),
      vd::intVectorField<&QclassReturnData::constraints_>(70604, "VD_QclassConstraints"),
      vd::stringVectorField<&QclassReturnData::texts_>(70605, "VD_QclassTexts"),
      vd::contextField<&QclassReturnData::classes_>(70606, "VD_QclassClasses"),
  };
  // Calling the function, rather than naming a global table, makes sure the parent is built before
  // its address is taken. The codes here start at 70601, clear of the head's 70501 to 70510, as
  // both tables describe one record.
  static const vd::FieldTable kTable{"QclassReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}

const vd::FieldTable& ModifyReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringVectorField<&ModifyReturnData::error_strings_>(70611, "VD_ModifyErrorStrings"),
      vd::intVectorField<&ModifyReturnData::error_codes_>(70612, "VD_ModifyErrorCodes"),
  };
  static const vd::FieldTable kTable{"ModifyReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}

const vd::FieldTable& CkptReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::ownedContextField<&CkptReturnData::record_>(70651, "VD_CkptReturnRecord"),
  };
  static const vd::FieldTable kTable{"CkptReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}

const vd::FieldTable& MoveReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&MoveReturnData::job_id_>(70681, "VD_MoveReturnJobId"),
      vd::stringField<&MoveReturnData::job_host_>(70682, "VD_MoveReturnJobHost"),
  };
  static const vd::FieldTable kTable{"MoveReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}
