// VdClass: a job class as the central manager answers a class query: the
// class stanza's settings and the current slot figures. The query
// interface reads it by the 3700 codes; its resource requirements by 3000
// and 3002.
#ifndef VDAPI_MODEL_VD_CLASS_H
#define VDAPI_MODEL_VD_CLASS_H

#include "common/vector.h"
#include "vdapi/model/context.h"

class VdClass : public Context {
 public:
  // A resource requirement of the class: a name and an amount.
  struct Requirement {
    string name;
    long long amount = 0;
  };
  // The limits, in their fixed order; each has a first and a second value.
  enum Limit { kCkpt, kWallClock, kJobCpu, kCpu, kData, kCore, kFile, kStack, kRss, kLimitCount };
  // The user lists, in their fixed order.
  enum UserList { kExcludeUsers, kIncludeUsers, kExcludeGroups, kIncludeGroups, kAdmins, kUserListCount };
  // Bits of constraints(): which figure a machine-wide limit holds down.
  enum Constraint { kFreeByMaxStarters = 1, kMaxByMaxStarters = 2, kFreeByMaxJobs = 4 };

  VdClass();
  ~VdClass() override;
  VdClass(const VdClass&) = delete;
  VdClass& operator=(const VdClass&) = delete;

  int sub_type() const override { return kTypeClass; }
  const char* type_name() const override { return "VdClass"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // For lists of classes: the name as a new string element, a match by
  // it, and every class routes.
  Element* key() { return Element::allocate_string(name_); }
  int matches(Element* key);
  int enableRoute() { return 1; }

  string& name() { return name_; }
  int priority() const { return priority_; }
  void setPriority(int v) { priority_ = v; }
  Vector<string>& userList(int which);
  int nqs() const { return nqs_; }
  void setNqs(int v) { nqs_ = v; }
  string& nqsSubmit() { return nqs_submit_; }
  Vector<string>& nqsQuery() { return nqs_query_; }
  int maxProcessors() const { return max_processors_; }
  void setMaxProcessors(int v) { max_processors_ = v; }
  // Negative: unlimited.
  int maxJobs() const { return max_jobs_; }
  void setMaxJobs(int v) { max_jobs_ = v; }
  // The requirements, by index; count() of them.
  int requirementCount() const { return resource_names_.size(); }
  void addRequirement(const string& name, long long amount);
  // The requirement at `i` (filled into *out); false past the last one.
  bool requirement(int i, Requirement* out);
  string& comment() { return comment_; }
  string& ckptDir() { return ckpt_dir_; }
  // first = 0 for the first value, 1 for the second; -1 when unset.
  long long limit(int which, int second) const;
  void setLimit(int which, int second, long long value);
  int nice() const { return nice_; }
  void setNice(int v) { nice_ = v; }
  int freeSlots() const { return free_slots_; }
  void setFreeSlots(int v) { free_slots_ = v; }
  int maxSlots() const { return max_slots_; }
  void setMaxSlots(int v) { max_slots_ = v; }
  int constraints() const { return constraints_; }
  void setConstraints(int bits) { constraints_ = bits; }
  int executionFactor() const { return execution_factor_; }
  void setExecutionFactor(int v) { execution_factor_ = v; }
  int maxTotalTasks() const { return max_total_tasks_; }
  void setMaxTotalTasks(int v) { max_total_tasks_ = v; }
  string& preemptClass() { return preempt_class_; }
  string& startClass() { return start_class_; }
  int maxProtoInstances() const { return max_proto_instances_; }
  void setMaxProtoInstances(int v) { max_proto_instances_ = v; }

  // The requirement at `i` as an object the class keeps until it goes
  // (the query interface hands it out borrowed); null past the last one.
  Requirement* requirementObject(int i);
  // The walk of the requirements for the query interface: the index of the
  // next one to hand out (first resets it). Single reader.
  int& requirementCursor() { return cursor_; }

 private:
  string name_;
  int priority_ = 0;
  Vector<string> exclude_users_{0, 5};
  Vector<string> include_users_{0, 5};
  Vector<string> exclude_groups_{0, 5};
  Vector<string> include_groups_{0, 5};
  Vector<string> admins_{0, 5};
  int nqs_ = 0;
  string nqs_submit_;
  Vector<string> nqs_query_{0, 5};
  int max_processors_ = -1;
  int max_jobs_ = -1;
  Vector<string> resource_names_{0, 5};
  SimpleVector<long long> resource_amounts_{0, 5};
  string comment_;
  string ckpt_dir_;
  SimpleVector<long long> limits_{0, 5};  // 2 × kLimitCount values, first then second
  int nice_ = 0;
  int free_slots_ = 0;
  int max_slots_ = 0;
  int constraints_ = 0;
  int execution_factor_ = 1;
  int max_total_tasks_ = -1;
  string preempt_class_;
  string start_class_;
  int max_proto_instances_ = -1;
  int cursor_ = 0;
  // The requirements handed out by the query interface, kept until the
  // class goes (borrowed by the caller).
  SimpleVector<Requirement*> handed_{0, 5};
};

#endif
