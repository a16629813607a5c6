// Small records of scheduling: a three-dimensional size (Size3D) and the
// central manager's report on why a step was or was not scheduled
// (StepScheduleResult).
#ifndef VDAPI_MODEL_SCHEDULE_RECORDS_H
#define VDAPI_MODEL_SCHEDULE_RECORDS_H

#include "vdapi/model/context.h"

class Size3D : public Context {
 public:
  Size3D() {}
  Size3D(int x, int y, int z) : x_(x), y_(y), z_(z) {}
  int sub_type() const override { return kTypeSize3D; }
  const char* type_name() const override { return "Size3D"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  int x() const { return x_; }
  int y() const { return y_; }
  int z() const { return z_; }
  // "XxYxZ".
  string to_string() const;

 private:
  int x_ = 0;
  int y_ = 0;
  int z_ = 0;
};

class StepScheduleResult : public Context {
 public:
  int sub_type() const override { return kTypeStepScheduleResult; }
  const char* type_name() const override { return "StepScheduleResult"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& stepId() { return step_id_; }
  // One line per reason, as the analysis listings print them.
  void addReason(const string& line);
  // The report: the reasons, each ended by a newline ("" for none).
  const string& getReport() const { return report_; }
  // Replaces the report with `text` as it stands.
  void setReport(const string& text) { report_ = text; }

 private:
  string step_id_;
  string report_;
};

#endif
