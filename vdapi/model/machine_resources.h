// What a machine offers beyond its sizes: its consumable resources
// (VdResource), its run policy (VdRunpolicy) and the run classes of that
// policy (VdRunclass). They travel inside the VdMachine that holds them.
#ifndef VDAPI_MODEL_MACHINE_RESOURCES_H
#define VDAPI_MODEL_MACHINE_RESOURCES_H

#include "common/context_list.h"
#include "common/vector.h"
#include "vdapi/model/context.h"

// A consumable resource of a machine: a total and, per virtual-space
// index, the amount in use.
class VdResource : public Context {
 public:
  // Bits of display()'s answer: the resource is not in the schedule-by
  // list ("*"), its total came from the machine daemon ("+"), it was made
  // automatically ("<").
  enum DisplayFlag { kNotScheduledBy = 1, kFromStartd = 2, kGenerated = 4 };

  VdResource() {}
  VdResource(const string& name, unsigned long long total) : name_(name), total_(static_cast<long long>(total)) {}
  int sub_type() const override { return kTypeResource; }
  const char* type_name() const override { return "VdResource"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  Element* key() { return Element::allocate_string(name_); }
  int matches(Element* key);
  int enableRoute() { return 1; }

  string& name() { return name_; }
  unsigned long long total() const { return static_cast<unsigned long long>(total_); }
  void setTotal(unsigned long long v) { total_ = static_cast<long long>(v); }
  // The amount in use at the current index (0 when never set), and the
  // rest of the total (0 when more is in use than there is).
  unsigned long long inUse() const;
  void setInUse(unsigned long long v);
  unsigned long long available() const;
  int currentIndex() const { return index_; }
  // A negative index is taken as 0.
  void setCurrentIndex(int i) { index_ = i < 0 ? 0 : i; }
  int fromStartd() const { return from_startd_; }
  void setFromStartd(int on) { from_startd_ = on; }
  int generated() const { return generated_; }
  void setGenerated(int on) { generated_ = on; }

  // Writes "NAME<marks>(available,total)" into `text`, the marks "*", "+",
  // "<" as the DisplayFlag bits of the answer say; `scheduleBy` (may be
  // null: then nothing is missing from it) is compared without case.
  int display(string& text, SimpleVector<string>* scheduleBy);

 private:
  string name_;
  long long total_ = 0;
  SimpleVector<long long> in_use_{0, 5};
  int index_ = 0;
  int from_startd_ = 0;
  int generated_ = 0;
};

// A class a machine runs, with its slots.
class VdRunclass : public Context {
 public:
  // Bit of flags(): the class is draining (or drained) on this machine.
  static constexpr int kDraining = 0x2;

  int sub_type() const override { return kTypeRunclass; }
  const char* type_name() const override { return "VdRunclass"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  Element* key() { return Element::allocate_string(name_); }
  int matches(Element* key);
  int enableRoute() { return 1; }

  string& name() { return name_; }
  int slots() const { return slots_; }
  void setSlots(int v) { slots_ = v; }
  int inUse() const { return in_use_; }
  void setInUse(int v) { in_use_ = v; }
  int flags() const { return flags_; }
  void setFlags(int v) { flags_ = v; }
  Vector<string>& stepIds() { return steps_; }

 private:
  string name_;
  int slots_ = 0;
  int in_use_ = 0;
  int flags_ = 0;
  Vector<string> steps_{0, 5};
};

// How a machine runs jobs: its starter limit and the expressions that
// start, suspend, continue, vacate and kill them, and its run classes.
class VdRunpolicy : public Context {
 public:
  enum Expression { kStart, kSuspend, kContinue, kVacate, kKill, kExpressionCount };

  int sub_type() const override { return kTypeRunpolicy; }
  const char* type_name() const override { return "VdRunpolicy"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // -1: no limit.
  int maxStarters() const { return max_starters_; }
  void setMaxStarters(int v) { max_starters_ = v; }
  int prestarted() const { return prestarted_; }
  void setPrestarted(int v) { prestarted_ = v; }
  // The expression texts, by Expression ("" unset; any other index gives
  // the kill expression).
  string& expression(int which);
  string& machineMode() { return machine_mode_; }
  string& jobType() { return job_type_; }
  // The run classes; the policy owns them.
  ContextList<VdRunclass>& runClasses() { return run_classes_; }

 private:
  int max_starters_ = -1;
  int prestarted_ = 0;
  string start_;
  string suspend_;
  string continue_;
  string vacate_;
  string kill_;
  string machine_mode_;
  string job_type_;
  ContextList<VdRunclass> run_classes_;
};

#endif
