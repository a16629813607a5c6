// Job: a job of the data model, type 30: its number and the queue daemon
// that numbered it, its name, owner-side data (submit host and directory,
// executables, the command file text), times, the API listener, the
// multicluster record, and its steps (StepList). Decoders make jobs
// through Job::_allocFcn, which each daemon replaces at start-up (the queue
// daemon with LmJob::createLmJob).
//
// What travels where is the field table's (job_routes.h,
// docs/data-model-jobs.md). Not thread-safe except id(): the holder of a
// job guards it.
#ifndef VDAPI_MODEL_JOB_H
#define VDAPI_MODEL_JOB_H

#include <atomic>

#include "common/vector.h"
#include "common/ui_list.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/context.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/step_list.h"
#include "vdapi/sync/semaphore.h"

namespace vd {

// Installs the factories of Job (30, through Job::_allocFcn), Step (50,
// through Step::_allocFcn), StepVars and StepList where none is installed
// yet, names their attributes, and installs the node, task and credential
// classes a job holds. Idempotent and thread-safe; it runs on its own when
// the program starts, so a daemon's later replacements stay.
void installJobTypes();

}  // namespace vd

class Job : public Context {
 public:
  Job();
  // Deletes the step list (and its steps) and the cluster record.
  ~Job() override;

  int sub_type() const override { return kTypeJob; }
  const char* type_name() const override { return "Job"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The job's compact form, in which the user proxy writes a re-parsed job
  // and the queue daemon reads it under 0x8200008C: the attributes and the
  // end tag without the type code (the reader knows it reads a job). The
  // word's masks apply, so a receiving queue daemon keeps its own ids,
  // credential, cluster record, states and dispatch data. 1 on success.
  int routeFastPath(VdStream& s) override { return routeContent(s); }

  // For lists of jobs: the key is the id text (built from the number and
  // host as they are, so a key asked early never fixes id()); every job
  // routes.
  Element* key();
  int matches(Element* key);
  int enableRoute() { return 1; }

  // What decoders make for type 30: by default a new Job. Replace it
  // before any thread decodes.
  static Job* (*_allocFcn)();

  // The job id, the queue daemon's host, "." and the number. Built once,
  // under the "jobid lock" with its traces; a caller that finds it built
  // takes no lock, and never sees a partly built text. Any thread.
  // REQUIRES: number and host are set before the first call.
  const string& id();

  int number() const { return number_; }
  void setNumber(int n) { number_ = n; }
  const string& scheddHost() const { return schedd_host_; }
  void setScheddHost(const string& host) { schedd_host_ = host; }
  // The queue daemon that holds the job to run when it is not the one its
  // id names (a job received from another cluster); empty otherwise. The
  // id never changes with it.
  const string& holdingSchedd() const { return holding_schedd_; }
  void setHoldingSchedd(const string& host) { holding_schedd_ = host; }
  // The queue daemon to ask about the job: the holder, else the id's host.
  const string& holderHost() const { return holding_schedd_.empty() ? schedd_host_ : holding_schedd_; }
  const string& name() const { return name_; }
  void setName(const string& name) { name_ = name; }
  string& submitHost() { return submit_host_; }
  string& submitDir() { return submit_dir_; }
  // The job queue key; the queue daemon assigns it, a peer cannot set it.
  int queueKey() const { return queue_key_; }
  void setQueueKey(int key) { queue_key_ = key; }
  int queueTime() const { return queue_time_; }
  void setQueueTime(int t) { queue_time_ = t; }
  int completionDate() const { return completion_time_; }
  void setCompletionDate(int t) { completion_time_ = t; }
  int kind() const { return kind_; }  // JobKind
  // The API submit path sets both the kind and the API flag.
  void setKind(int kind) { kind_ = kind; }
  int apiFlag() const { return api_flag_; }
  int apiPort() const { return api_port_; }
  void setApi(int flag, int port) {
    api_flag_ = flag;
    api_port_ = port;
  }
  // One entry per distinct executable file.
  Vector<string>& executables() { return executables_; }
  int executableCount() const { return executables_.size(); }
  string& commandFile() { return command_file_; }
  // 1 when the job came from another cluster.
  int isRemote() const { return is_remote_; }
  void setRemote(int flag) { is_remote_ = flag; }
  int recordFlags() const { return record_flags_; }
  void setRecordFlags(int flags) { record_flags_ = flags; }

  // Owned; never null.
  StepList& stepList() { return *step_list_; }
  int stepCount() const { return step_list_->count(); }
  JobStep* firstStep(UiLink<JobStep>*& cursor) { return step_list_->first(cursor); }
  JobStep* nextStep(UiLink<JobStep>*& cursor) { return step_list_->next(cursor); }
  // The job's environment entry `index`, as a dump prints it: the
  // environment of the step at that position, null when the step has none
  // or there is no such step.
  Vector<string>* environmentEntry(int index);
  // The same with the job's own cursor, for the C query interface (first
  // and next step of an answer; one reader at a time). Null at the end.
  JobStep* queryFirstStep() { return step_list_->first(query_cursor_); }
  JobStep* queryNextStep() { return step_list_->next(query_cursor_); }

  // The multicluster record; null for a local job. Owned.
  ClusterInfo* clusterInfo() const { return cluster_info_; }
  // Takes `info` over (null clears); the one held before is deleted.
  void setClusterInfo(ClusterInfo* info);
  // The texts of the multicluster record, "" for a local job.
  string schedulingCluster() const;
  string submittingCluster() const;
  string submittingUser() const;
  string sendingCluster() const;
  string requestedCluster() const;

  // The files that move with a job between clusters, {submitting path,
  // running path} each; owned (deleted with the job).
  UiList<ClusterFile>& clusterInputFiles() { return cluster_input_files_; }
  UiList<ClusterFile>& clusterOutputFiles() { return cluster_output_files_; }
  // Appends a new {local, remote} pair to `files`.
  static void addClusterFile(UiList<ClusterFile>& files, const string& local, const string& remote);
  // Makes the paths of the cluster files of a job received from another
  // cluster whole: a relative submitting path is taken from the job's
  // submit directory; an empty running path is the submitting one, a
  // relative one is taken from the first step's initial directory (the
  // submit directory when it has none). Absolute paths stay. Returns 0.
  int resolveRemoteClusterFiles();

  // The owner's credential, shared by reference count; null until set.
  // For a job from another cluster: the identity it runs as here.
  Credential* credential() const { return credential_; }
  // Takes a reference on `cred` (null clears) and gives back the one on
  // the credential held before.
  void setCredential(Credential* cred);
  // The credential the job brought from the cluster it was submitted in
  // (its user is the name the user mapper is given); null for a job of
  // this cluster. Travels only between queue daemons and into the job
  // queue record. Reference counted like credential().
  Credential* submittingCredential() const { return submitting_credential_; }
  void setSubmittingCredential(Credential* cred);

 protected:
  int number_ = 0;
  string schedd_host_;
  string holding_schedd_;
  string name_;
  string submit_host_;
  string submit_dir_;
  int queue_key_ = 0;
  int queue_time_ = 0;
  int completion_time_ = 0;
  int kind_ = 0;
  int api_flag_ = 0;
  int api_port_ = 0;
  Vector<string> executables_{0, 5};
  string command_file_;
  int is_remote_ = 0;
  int record_flags_ = 0;
  StepList* step_list_;
  ClusterInfo* cluster_info_ = nullptr;
  Credential* credential_ = nullptr;
  Credential* submitting_credential_ = nullptr;
  UiList<ClusterFile> cluster_input_files_;
  UiList<ClusterFile> cluster_output_files_;

 private:
  UiLink<JobStep>* query_cursor_ = nullptr;
  Semaphore jobid_lock_{1, 0};
  std::atomic<bool> id_built_{false};
  string id_;
};

#endif
