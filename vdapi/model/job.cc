#include "vdapi/model/job.h"

#include "vdapi/model/job_routes.h"
#include "vdapi/model/spec_job.h"
#include "vdapi/model/type_registry.h"
#include "vdapi/sync/lock_trace.h"

namespace {

Job* newJob() { return new Job(); }

}  // namespace

Job* (*Job::_allocFcn)() = newJob;

namespace {

const bool kJobInstalled = [] {
  vd::setContextFactory(kTypeJob, []() -> Context* { return Job::_allocFcn(); });
  vd::registerFieldNames(&Job::fieldTable());
  return true;
}();

}  // namespace

Job::Job() : step_list_(new StepList()) { step_list_->job(this); }

Job::~Job() {
  delete step_list_;
  delete cluster_info_;
}

const string& Job::id() {
  if (id_built_.load(std::memory_order_acquire)) return id_;
  static const char kFn[] = "const String& Job::id()";
  vd::ValueLockGuard hold(jobid_lock_, vd::LockMode::kWrite, kFn, "jobid lock");
  if (!id_built_.load(std::memory_order_relaxed)) {
    string built(schedd_host_);
    built += ".";
    built += string(number_);
    id_ = built;
    id_built_.store(true, std::memory_order_release);
  }
  return id_;
}

void Job::setClusterInfo(ClusterInfo* info) {
  if (cluster_info_ != info) delete cluster_info_;
  cluster_info_ = info;
}

string Job::schedulingCluster() const { return cluster_info_ ? cluster_info_->schedulingCluster() : string(); }
string Job::submittingCluster() const { return cluster_info_ ? cluster_info_->submittingCluster() : string(); }
string Job::submittingUser() const { return cluster_info_ ? cluster_info_->submittingUser() : string(); }
string Job::sendingCluster() const { return cluster_info_ ? cluster_info_->sendingCluster() : string(); }
string Job::requestedCluster() const { return cluster_info_ ? cluster_info_->requestedCluster() : string(); }

namespace {

// The step list is always held: a decode goes into it, and a peer cannot
// replace it by another object.
vd::Field stepListField() {
  return vd::makeField(
      VD_JobStepList, "VD_JobStepList", [](Context& c) -> Element* { return &static_cast<Job&>(c).stepList(); },
      [](Context&, Element*) { return 0; }, [](Context& c) -> Context* { return &static_cast<Job&>(c).stepList(); },
      vd::kEveryDest, vd::kSubContext, 0);
}

}  // namespace

const vd::FieldTable& Job::fieldTable() {
  using vd::narrowed;
  using vd::notFromProxyOrStarter;
  const unsigned kCommandFileDests =
      vd::destBit(vd::kDestQueryClient) | vd::destBit(vd::kDestQueueDaemon) | vd::destBit(vd::kDestJobQueueFile);
  static const vd::Field kFields[] = {
      narrowed(vd::intField<&Job::number_>(VD_JobNumber, "VD_JobNumber", vd::kEveryDest, vd::kKey),
               notFromProxyOrStarter),
      narrowed(vd::stringField<&Job::schedd_host_>(VD_JobScheddHost, "VD_JobScheddHost", vd::kEveryDest, vd::kKey),
               notFromProxyOrStarter),
      vd::stringField<&Job::name_>(VD_JobName, "VD_JobName"),
      vd::stringField<&Job::submit_host_>(VD_JobSubmitHost, "VD_JobSubmitHost"),
      vd::stringField<&Job::submit_dir_>(VD_JobSubmitDir, "VD_JobSubmitDir"),
      vd::intField<&Job::queue_key_>(VD_JobQueueKey, "VD_JobQueueKey", vd::kScheddRecordDests),
      narrowed(vd::intField<&Job::queue_time_>(VD_JobQueueTime, "VD_JobQueueTime"), notFromProxyOrStarter),
      narrowed(vd::intField<&Job::completion_time_>(VD_JobCompletionTime, "VD_JobCompletionTime"),
               notFromProxyOrStarter),
      vd::intField<&Job::kind_>(VD_JobKind, "VD_JobKind"),
      vd::intField<&Job::api_flag_>(VD_JobApiFlag, "VD_JobApiFlag"),
      vd::intField<&Job::api_port_>(VD_JobApiPort, "VD_JobApiPort"),
      vd::stringVectorField<&Job::executables_>(VD_JobExecutables, "VD_JobExecutables"),
      vd::stringField<&Job::command_file_>(VD_JobCommandFile, "VD_JobCommandFile", kCommandFileDests, vd::kPrivate,
                                           100),
      narrowed(vd::intField<&Job::is_remote_>(VD_JobIsRemote, "VD_JobIsRemote"), notFromProxyOrStarter),
      vd::intField<&Job::record_flags_>(VD_JobRecordFlags, "VD_JobRecordFlags",
                                        vd::destBit(vd::kDestJobQueueFile)),
      narrowed(vd::ownedContextField<&Job::cluster_info_>(VD_JobClusterInfo, "VD_JobClusterInfo"),
               notFromProxyOrStarter),
      stepListField(),
  };
  static const vd::FieldTable kTable{"Job", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
