/*
 * Gives two small scheduling records their field tables and text forms: a size as three ints, and
 * a step's report that grows by one line per reason.
 */
#include "vdapi/model/schedule_records.h"

#include "vdapi/model/field_types.h"

const vd::FieldTable& Size3D::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&Size3D::x_>(87701, "VD_Size3DX"),
      vd::intField<&Size3D::y_>(87702, "VD_Size3DY"),
      vd::intField<&Size3D::z_>(87703, "VD_Size3DZ"),
  };
  static const vd::FieldTable kTable{"Size3D", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

string Size3D::to_string() const {
  string text;
  // 4, 4 and 8 give "4x4x8".
  text.appendf("%dx%dx%d", x_, y_, z_);
  return text;
}

// The newline goes after each reason, so "a" then "b" give "a\nb\n". If setReport stored a text
// without a final newline, the next reason continues its last line.
void StepScheduleResult::addReason(const string& line) {
  report_ += line;
  report_ += "\n";
}

const vd::FieldTable& StepScheduleResult::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&StepScheduleResult::step_id_>(87801, "VD_ScheduleStepId", vd::kEveryDest, vd::kKey),
      vd::stringField<&StepScheduleResult::report_>(87802, "VD_ScheduleReport"),
  };
  static const vd::FieldTable kTable{"StepScheduleResult", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
