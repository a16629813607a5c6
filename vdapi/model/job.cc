/*
 * Defines how a Job is made, identified, sent and destroyed. Type installation pairs type codes
 * with factories and registers the attribute names, once per program, started by a static
 * initializer or by whoever calls first. The field table then drives transfer: each entry's get
 * yields an element to send, while a received value goes in through its set or is decoded into the
 * object its into returns. The job owns its step list, cluster record and file lists, but holds
 * credentials only by reference, so those go through setters that keep the counts balanced.
 */
#include "vdapi/model/job.h"

#include <mutex>

#include "vdapi/model/job_lm.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/step.h"
#include "vdapi/model/job_routes.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/task_types.h"
#include "vdapi/model/type_registry.h"
#include "vdapi/sync/lock_trace.h"

namespace {

Job* newJob() { return new Job(); }

}  // namespace

// A constant initializer, so the pointer is already set when dynamic initializers such as the one
// below run.
Job* (*Job::_allocFcn)() = newJob;

namespace {

// The value itself is not used; initializing it is what runs the installation at program start.
const bool kJobInstalled = [] {
  vd::installJobTypes();
  return true;
}();

// Runs inside std::call_once, so nothing called from here may call installJobTypes again: the flag
// is still held by the running call. The Job and Step factories read _allocFcn each time they are
// called, so replacing that pointer later takes effect without installing anything again.
void installOnce() {
  const struct {
    int type;
    vd::ContextFactory factory;
  } kTypes[] = {
      {kTypeJob, []() -> Context* { return Job::_allocFcn(); }},
      {kTypeStep, []() -> Context* { return Step::_allocFcn(); }},
      {kTypeStepList, []() -> Context* { return new StepList(); }},
      {kTypeStepVars, []() -> Context* { return new StepVars(); }},
      {kTypeQJobReturnData, []() -> Context* { return new QJobReturnData(); }},
  };
  for (const auto& t : kTypes) {
    // A factory that was set earlier wins; only types still without one get the default.
    if (vd::contextFactory(t.type) == nullptr) vd::setContextFactory(t.type, t.factory);
  }
  const vd::FieldTable* kTables[] = {&Job::fieldTable(),     &LmJobStructure::fieldTable(), &StepList::fieldTable(),
                                     &Step::fieldTable(),    &JobStep::fieldTable(),        &StepVars::fieldTable(),
                                     &QJobReturnData::fieldTable()};
  for (const vd::FieldTable* t : kTables) vd::registerFieldNames(t);  // each names its own fields
  vd::installTaskTypes();
  vd::installMachineTypes();
}

// Each entry is unlinked before it is deleted, and an empty list ends the loop at once.
void clearFiles(UiList<ClusterFile>& files) {
  while (ClusterFile* f = files.delete_first()) delete f;
}

}  // namespace

// Callers that arrive while the first one is installing wait for it, so the factories are in place
// whenever this returns.
void vd::installJobTypes() {
  static std::once_flag once;
  std::call_once(once, installOnce);
}

// The list is made here and told its job at once; stepList() and the step iterators dereference it
// without a null check.
Job::Job() : step_list_(new StepList()) { step_list_->job(this); }

// The files and the two owned objects are deleted outright, while the credentials only lose this
// job's reference, since other jobs may hold them too.
Job::~Job() {
  clearFiles(cluster_input_files_);
  clearFiles(cluster_output_files_);
  delete step_list_;
  delete cluster_info_;
  setCredential(nullptr);
  setSubmittingCredential(nullptr);
}

namespace {

// Takes a reference on `cred` (null clears) into `slot`, gives back the
// one held before.
void holdCredential(Credential*& slot, Credential* cred, const char* label) {
  // Setting the credential already held leaves its count alone. Otherwise, with A held and B
  // given, B gains a reference, the slot switches to B, and only then is A released, so the slot
  // never names a credential whose reference was given back.
  if (cred == slot) return;
  if (cred != nullptr) cred->get_ref(label);
  Credential* old = slot;
  slot = cred;
  if (old != nullptr) old->rel_ref(label);
}

}  // namespace

void Job::setCredential(Credential* cred) { holdCredential(credential_, cred, "Job::setCredential"); }

void Job::setSubmittingCredential(Credential* cred) {
  holdCredential(submitting_credential_, cred, "Job::setSubmittingCredential");
}

// Makes a new element on each call, which the caller must free, as matches() does.
Element* Job::key() {
  string text = schedd_host_;
  text += ".";
  text += number_;
  return Element::allocate_string(text);
}

// The text is copied out before the temporary element is freed, so the comparison does not depend
// on it.
int Job::matches(Element* key) {
  Element* mine = this->key();
  string text;
  mine->to_string(text);
  vd::freeElement(mine);
  return vd::keyIsText(key, text);
}

const string& Job::id() {
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // finished id_.
  if (id_built_.load(std::memory_order_acquire)) return id_;
  static const char kFn[] = "const String& Job::id()";
  vd::ValueLockGuard hold(jobid_lock_, vd::LockMode::kWrite, kFn, "jobid lock");
  // Checked again under the lock, because another thread may have built the text while this one
  // waited. Building it twice would write to id_ while callers already hold references to it. With
  // host "nodeA" and number 12 the text is "nodeA.12", and later setter calls do not change it.
  if (!id_built_.load(std::memory_order_relaxed)) {
    string built(schedd_host_);
    built += ".";
    built += string(number_);
    id_ = built;
    id_built_.store(true, std::memory_order_release);
  }
  return id_;
}

// Positions count from 0: index 2 moves on twice from the first step. A negative index skips the
// loop and is turned down by the check after it. The result points into the step's own variables,
// so it lasts no longer than they do.
Vector<string>* Job::environmentEntry(int index) {
  UiLink<JobStep>* cursor = nullptr;
  JobStep* step = step_list_->first(cursor);
  for (int i = 0; step != nullptr && i < index; ++i) step = step_list_->next(cursor);
  if (step == nullptr || index < 0 || step->stepVars().environment().size() == 0) return nullptr;
  return &step->stepVars().environment();
}

void Job::addClusterFile(UiList<ClusterFile>& files, const string& local, const string& remote) {
  files.insert_last(new ClusterFile(local, remote));
}

void Job::setClusterInfo(ClusterInfo* info) {
  // Passing the record already held must not delete it, or the job would keep a dangling pointer.
  if (cluster_info_ != info) delete cluster_info_;
  cluster_info_ = info;
}

// Returned by value because without a record there is no stored text to refer to; the four getters
// below follow the same pattern.
string Job::schedulingCluster() const { return cluster_info_ ? cluster_info_->schedulingCluster() : string(); }
string Job::submittingCluster() const { return cluster_info_ ? cluster_info_->submittingCluster() : string(); }
string Job::submittingUser() const { return cluster_info_ ? cluster_info_->submittingUser() : string(); }
string Job::sendingCluster() const { return cluster_info_ ? cluster_info_->sendingCluster() : string(); }
string Job::requestedCluster() const { return cluster_info_ ? cluster_info_->requestedCluster() : string(); }

namespace {

// The step list is always held: a decode goes into it, and a peer cannot
// replace it by another object.
vd::Field stepListField() {
  // The set function refuses whatever it is given, so the list made in the constructor, with its
  // link to this job, stays for the job's whole life.
  return vd::makeField(
      VD_JobStepList, "VD_JobStepList", [](Context& c) -> Element* { return &static_cast<Job&>(c).stepList(); },
      [](Context&, Element*) { return 0; }, [](Context& c) -> Context* { return &static_cast<Job&>(c).stepList(); },
      vd::kEveryDest, vd::kSubContext, 0);
}

// A list of cluster files as one element vector of ClusterFile copies; a
// received vector replaces the list only when every item is a ClusterFile.
template <UiList<ClusterFile> Job::*M>
vd::Field clusterFilesField(VD_Specification spec, const char* name) {
  return vd::makeField(
      spec, name,
      [](Context& c) -> Element* {
        // Fresh copies go in, so the element shares no ClusterFile with the job's list; an empty
        // list gives an empty vector, not null.
        ElementVectorElement* e = new ElementVectorElement();
        UiLink<ClusterFile>* cursor = nullptr;
        while (ClusterFile* f = (static_cast<Job&>(c).*M).next(cursor)) {
          e->append(new ClusterFile(f->localPath(), f->remotePath()));
        }
        return e;
      },
      [](Context& c, Element* v) {
        ElementVectorElement* ev = dynamic_cast<ElementVectorElement*>(v);
        if (ev == nullptr) return 0;
        // All items are checked before anything is cleared. If the third of three items has
        // another type, the result is 0 and the old list is untouched. An empty vector passes and
        // empties the list.
        for (int i = 0; i < ev->count(); i++) {
          if (dynamic_cast<ClusterFile*>(ev->item(i)) == nullptr) return 0;
        }
        UiList<ClusterFile>& files = static_cast<Job&>(c).*M;
        clearFiles(files);
        for (int i = 0; i < ev->count(); i++) {
          // The first loop has proved the type, so a static cast is enough. The paths are copied
          // into new entries, and the vector keeps its own items.
          ClusterFile* f = static_cast<ClusterFile*>(ev->item(i));
          Job::addClusterFile(files, f->localPath(), f->remotePath());
        }
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

// A credential slot's field: it decodes into the one held, unless other
// jobs hold it too; a new one is taken with a reference of the job's.
template <Credential* (Job::*Get)() const, void (Job::*Set)(Credential*)>
vd::Field credentialSlotField(VD_Specification spec, const char* name, unsigned dests) {
  return vd::makeField(
      spec, name, [](Context& c) -> Element* { return (static_cast<Job&>(c).*Get)(); },
      [](Context& c, Element* v) {
        // A null element or one of another class gives null here and leaves the slot as it was.
        Credential* cred = dynamic_cast<Credential*>(v);
        if (cred == nullptr) return 0;
        (static_cast<Job&>(c).*Set)(cred);
        return 1;
      },
      [](Context& c) -> Context* {
        Credential* held = (static_cast<Job&>(c).*Get)();
        // Decoding into a shared credential would change it for the other jobs as well, so null is
        // returned then, just as when none is held.
        return held != nullptr && !held->shared() ? held : nullptr;
      },
      dests, vd::kSubContext, 0);
}

vd::Field credentialField() {
  return credentialSlotField<&Job::credential, &Job::setCredential>(VD_JobCredential, "VD_JobCredential",
                                                                    vd::kEveryDest);
}

// Security: the submitting credential travels only between queue daemons
// (a job moving between clusters) and into the queue daemon's own record;
// no other writer sets it.
bool queueDaemonWriter(int word) {
  // Only words addressed to a queue daemon are tested for their writer. A word for the job queue
  // file passes whoever writes it; other destinations are left to the field's destination mask.
  return vd::destKind(word) != vd::kDestQueueDaemon || vd::writerKind(word) == vd::kWriterQueueDaemon;
}

vd::Field submittingCredentialField() {
  return vd::narrowed(credentialSlotField<&Job::submittingCredential, &Job::setSubmittingCredential>(
                          VD_JobSubmittingCredential, "VD_JobSubmittingCredential",
                          vd::destBit(vd::kDestQueueDaemon) | vd::destBit(vd::kDestJobQueueFile)),
                      queueDaemonWriter);
}

}  // namespace

namespace {

// The queue key goes to the queue daemon's own records and, so that a
// listing can show it, in its answer to a query client; to no other peer.
bool queueKeyWord(int word) { return vd::destKind(word) != vd::kDestQueryClient || word == vd::kRouteQueryAnswer; }

}  // namespace

const vd::FieldTable& Job::fieldTable() {
  using vd::narrowed;
  using vd::notFromProxyOrStarter;
  const unsigned kCommandFileDests =
      vd::destBit(vd::kDestQueryClient) | vd::destBit(vd::kDestQueueDaemon) | vd::destBit(vd::kDestJobQueueFile);
  // Built on the first call, so static initializers elsewhere can use the table whatever their
  // order. A destination mask and a narrowing predicate work together: the queue key's mask admits
  // the query client, and queueKeyWord then accepts only kRouteQueryAnswer among the words for it.
  // The two kKey fields are the parts that key() and id() join.
  static const vd::Field kFields[] = {
      narrowed(vd::intField<&Job::number_>(VD_JobNumber, "VD_JobNumber", vd::kEveryDest, vd::kKey),
               notFromProxyOrStarter),
      narrowed(vd::stringField<&Job::schedd_host_>(VD_JobScheddHost, "VD_JobScheddHost", vd::kEveryDest, vd::kKey),
               notFromProxyOrStarter),
      narrowed(vd::stringField<&Job::holding_schedd_>(VD_JobHoldingSchedd, "VD_JobHoldingSchedd"),
               notFromProxyOrStarter),
      vd::stringField<&Job::name_>(VD_JobName, "VD_JobName"),
      vd::stringField<&Job::submit_host_>(VD_JobSubmitHost, "VD_JobSubmitHost"),
      vd::stringField<&Job::submit_dir_>(VD_JobSubmitDir, "VD_JobSubmitDir"),
      narrowed(vd::intField<&Job::queue_key_>(VD_JobQueueKey, "VD_JobQueueKey",
                                              vd::kScheddRecordDests | vd::destBit(vd::kDestQueryClient)),
               queueKeyWord),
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
      clusterFilesField<&Job::cluster_input_files_>(VD_JobClusterInputFiles, "VD_JobClusterInputFiles"),
      clusterFilesField<&Job::cluster_output_files_>(VD_JobClusterOutputFiles, "VD_JobClusterOutputFiles"),
      narrowed(credentialField(), notFromProxyOrStarter),
      submittingCredentialField(),
      stepListField(),
  };
  // Must follow kFields, from which it is built; being static, it can be returned by reference.
  static const vd::FieldTable kTable{"Job", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
