// LmDaemon: the queue daemon. One object holds the whole state of the
// daemon: the job, step and reservation trees, the job and reservation
// queue files (behind one door, queue_door.h), the step counters, the
// timers and the drain state. Every part of the daemon reaches it through
// LmDaemon::theLmDaemon.
//
// Start-up runs in the framework's NetProcess::main: initialize (the
// command table), config (configuration, log, security hooks, parameters,
// spool, queue files, recovery, banner), then startThreads (listeners,
// timers, the ResetCM notice). Shutdown is lm_shutdown.cc's. The file
// layout follows the families: trees (lm_trees.cc), state changes of the
// step queue (lm_state_change.cc), queue files and recovery
// (lm_queue_files.cc, lm_recovery.cc), spool names and the clean-up
// (spool_names.h, spool_cleanup.cc), signals and the end (lm_shutdown.cc).
#ifndef SCHEDD_LM_DAEMON_H
#define SCHEDD_LM_DAEMON_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/btree.h"
#include "common/ui_list.h"
#include "schedd/installation_exit.h"
#include "schedd/job_numbers.h"
#include "schedd/mail_delivery.h"
#include "schedd/queue_door.h"
#include "schedd/spool_flusher.h"
#include "schedd/schedd_timers.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/history/history_file.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/query_filter.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/sync/semaphore.h"

class Context;
class ClusterInfo;
class FileDesc;
class Job;
class MachineQueue;
class LmJob;
class Mailer;
class Machine;
class QueryParms;
namespace vd {
struct PeerIdentity;
}
class Reservation;
class ScheddJob;
class ScheddStep;
class SslSecurity;
class Step;
class VdHoldParms;
class VdMoveJobParms;
class RemoteCmdParms;
class VdMachine;
class VdStream;
class OutboundTransAction;
class UserProxyProcess;
class TrackerProcess;

// The files of one arrival received under their temporary names, waiting
// for the spool flusher to put them in place.
using SpoolReceipt = std::vector<SpoolFlusher::Move>;

// The step counters, by what they count (indices of LmDaemon::stepCounts).
enum StepCounter : int {
  kCountRunning = 0,
  kCountStarting,
  kCountPending,
  kCountIdle,
  kCountIdle15,
  kCountHeld,
  kCountRemoved,
  kCountRemovePending,
  kCountCompleted,
  kCountNotRun,
  kCountPreemptPending,
  kCountPreempted,
  kCountResumePending,
  kStepCounterCount  // 13
};

// The performance counters.
enum PerfCounter : int {
  kPerfSubmitted = 0,
  kPerfCompleted,
  kPerfRemoved,
  kPerfVacated,
  kPerfRejected,
  kPerfCounterCount  // 5
};

class LmDaemon : public VdNetProcess {
 public:
  // Which mail a step's change asks for (used by the state machine).
  enum MailId { MAIL_NOT_RESTARTABLE = 0, MAIL_ENDED = 1, MAIL_CANNOT_RUN = 2, MAIL_MAX_REJECTS = 3, MAIL_STARTED = 4 };

  // `kind` goes to the framework (1 for the program). Stores the object in
  // theLmDaemon and installs the daemon's machine and job factories.
  explicit LmDaemon(int kind);
  // Destroys the members; the queue files and history files are closed by
  // shutdown, not here.
  ~LmDaemon() override;

  static LmDaemon* theLmDaemon;

  // ---- framework operations ----
  void startThreads() override;
  void exit(int code) override;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override {}
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override { return 0; }
  const char* myName() override;
  // The table serves Query 31 and GetHistory 49 to hosts outside the
  // cluster, so their named addresses reach a hello here.
  bool admitsHostsOutsideTheCluster() override { return true; }
  const char* myDebugName() override { return "schedd_debug"; }
  void form_logfilename(string& name) override;
  unsigned long long* get_debugflags() override;
  int get_max_log_size() override;
  int get_trunc_on_open() override;
  void init_params() override;
  void init_spool() override;
  // Installs the peer authentication on its first call only: the framework
  // calls it again after config, when recovery's queues already run.
  void do_sec_setup() override;
  void cmRecovery(string cm, int seconds) override;
  const char* myDCEName() override;
  VdConfig* allocateConfig() override;
  int switchTableIndex() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  // The thirteen steps of the end (lm_shutdown.cc); `code` becomes the exit
  // code. Never returns.
  void shutdown(int code = 0) override;

  // ---- start-up ----
  // The -c directory of the command line; config refuses a COMM that
  // names another.
  void setCommandLineComm(const char* dir) { command_line_comm_ = dir; }
  // The status listener's port: SCHEDD_STATUS_PORT, 9606 by default.
  int statusPort();
  void init_wakeup_timers();
  void resetCM();
  int startStatusConnectionThread();
  // The SSL listener on the multicluster description's secure port
  // (ScheddSslService, connection kind 4); started only with an SSL
  // environment. 0, or -errno.
  int startSslConnectionThread();
  // The listener on the local stanza's inbound_schedd_port, on a gateway
  // whose inbound port is not the stream port; the same table. 0, or
  // -errno.
  int startInboundConnectionThread();
  // Another cluster's queue daemon reaches the table (its rows decide),
  // while multicluster processing is on, by the munge hello without SSL
  // and by its key on the SSL listener with SSL.
  bool servesRemoteCluster(const vd::PeerIdentity& peer) override;

  // ---- the cluster user mapper (user_mapper.cc) ----
  // Runs the CLUSTER_USER_MAPPER exit for `user` of `cluster`: the three
  // access tests, then the exit with the arguments user, cluster and "1"
  // (docs/multicluster.md). 0 with its answer's first line in `mapped`; -1
  // with the reason (3867-826, 830, 831, 832) in `message`. The calling
  // thread waits, at most twice STREAM_TIMEOUT; the caller holds no job
  // lock. Callers run it only when a mapper is configured.
  int userMapperProcess(string& user, string& cluster, string& mapped, string& message);
  // Installs the credential a job from another cluster runs under, after
  // userMapperProcess gave `result` (0 when it did not run): without a
  // mapper the submitting credential, only for a local user of the same
  // uid and gid that is not root; after a mapping the mapped user's, not
  // root. Null when the job may proceed; else a new text (3867-829, or the
  // mapper's `message`) the caller owns. The caller holds the job's lock.
  string* mapUserCredential(ScheddJob* job, int result, string mapped, string message);

  // ---- another cluster's step analysis (remote_vdqs.cc) ----
  // Runs BIN/vdq -s with the words of `steps` (each a step or job id,
  // else 3867-833 with 22 and vdq is not run) as the administrative user,
  // no shell, for the query of another cluster about `cluster` (this one).
  // Appends vdq's standard output, then its standard error, to `output`,
  // at most kAnalysisOutputLimit bytes, then a line when it was cut; a run
  // past twice STREAM_TIMEOUT is killed and what it printed kept, with a
  // line naming the bound. 0 when vdq ran to its end; 1 when it could not
  // be started (3867-835) or was killed at the bound; -1 when it cannot be
  // run (3867-834, errno's text); the argument list's error otherwise
  // (3867-833). The calling thread waits for the child.
  int vdqsProcess(string& steps, string& cluster, string& output);
  static constexpr size_t kAnalysisOutputLimit = 8u << 20;
  // The central manager InboundCmTransAction accepts: the Vandl_CM record
  // of LOG when there is one, else the first name of CENTRAL_MANAGER_LIST.
  void setStartupCentralManager();
  // The administrators (VANDL_ADMIN) as mail recipients, each name followed
  // by one blank; empty when none is set.
  static string adminRecipients();
  // Mails the administrators (VANDL_ADMIN) that the SSL environment could
  // not be set up and multicluster processing is off, with the log's tail.
  void sendSslFailureMail();
  // Logs that the job queue is lost (`why`) and mails the administrators;
  // the queue's lost hook, run once.
  static void mailLostJobQueue(const string& why);

  // ---- queue files (lm_queue_files.cc) ----
  // Null on success, else an error the caller deletes.
  // The job queue's hooks are set here: each block of job numbers is
  // also recorded in the number mark (numberMarkPath), and a queue found
  // lost is logged and mailed to the administrators once.
  VdError* createJobQueue();
  VdError* createReservationQueue();
  // After the queue is read at start-up: the next job number is raised
  // above the number mark and, for a new queue, above every job of this
  // daemon in the history file, so that a deleted spool never brings
  // numbers back (docs/store.md).
  void startNumbersAboveEarlierOnes();
  // <LOG>/Vandl_schedd.numbers ("" without LOG): the bound of the job
  // numbers handed out, kept where deleting the spool does not take it.
  static string numberMarkPath();
  // The next job number; -1 with errno when none can be recorded (ESTALE:
  // the job queue is lost).
  int createCluster();
  int createRid();
  QueueDoor& queueDoor() { return door_; }
  // Keeps the job history file from being emptied between a job's record
  // and the job's removal from the queue file: a crash there would leave
  // a job the next start terminates again, with no record left to show
  // that one was written. A share for a termination, write for GetHistory.
  Semaphore& historyHandoverLock() { return history_handover_lock_; }

  // ---- recovery (lm_recovery.cc) ----
  void readReservationQueue();
  void readJobQueue();
  static int jobFromSpool(Job* job);
  static int scanQueueReservation(Reservation* r);
  void doScanQueueJob(Job* job);
  // Marks a job read back with every step final: its end was cut short.
  void markEndedBeforeRestart(Job* job);
  void requeueAllSteps();
  // Removes the files of the spool that belong to no job of the start-up
  // list (spool_cleanup.cc). 0, -1 when the directory cannot be read.
  int removeJobFilesFromSpool();
  // Drops, before the clean-up, the jobs of the start-up list whose arrival
  // never finished: a job numbered here whose executables are not in the
  // spool (never acknowledged to its submitter), and a job forwarded here
  // to be sent on that has no receipt (its forward never finished).
  void dropUnfinishedArrivals();

  // How long a transfer receipt is kept after it was written.
  static constexpr int kReceiptDays = 30;
  // Deletes the transfer receipts written more than kReceiptDays before
  // `now`, whatever became of their jobs: at start-up and once a day (the
  // job queue timer). The number deleted, -1 (logged) on failure.
  int sweepReceipts(time_t now);
  // When the last sweep ran (seconds since the epoch; 0 before the first).
  long long lastReceiptSweep() const { return last_receipt_sweep_.load(); }

  // ---- trees (lm_trees.cc) ----
  ScheddStep* findStep(const string& id, const char* caller);
  ScheddStep* findStep(Step* step, const char* caller);
  // findStep for a request about a step: a record whose Step is already
  // gone counts as not found (its reference is given back).
  ScheddStep* findLiveStep(const string& id, const char* caller);
  ScheddStep* getStep(Step* step, const char* caller);
  ScheddJob* findJob(string& id);
  int insertJob(LmJob* job, int flag);
  ScheddStep* insertStep(Step* step, int flag);
  // Removes `job` from the trees and releases it. A job no record owns is
  // deleted; with `owned` (the caller holds the job's record) a job that
  // already left the trees is left to its record.
  void deleteJob(Job* job, bool owned = false);
  void setStepCounts(Step* step);
  void displayScheddJobTree(const char* caller);
  void displayScheddStepTree(const char* caller);
  // The SIGHUP dumps: written only with print_btree_info_schedd true, and
  // only when the tree has entries; see lm_trees.cc for the file's form.
  void print_Reservation(const char* path);
  void print_Step(const char* path);
  int jobCount();
  int stepCount();
  int reservationCount();
  // The reservation tree's parts; the caller holds
  // globalScheddReservationTreeLock (for write, but collectReservations
  // needs only a share). The tree holds one reference per reservation:
  // enterReservation takes it, dropReservation takes the reservation out
  // and gives it back. collectReservations lists every reservation in tree
  // order, each with a reference of the caller's (`label`).
  Reservation* locateReservation(const string& id);
  void enterReservation(Reservation* r, const char* label);
  void dropReservation(Reservation* r, const char* label);
  void collectReservations(std::vector<Reservation*>& out, const char* label);
  int reservationTreeSize() { return reservation_tree_.count(); }

  virtual ScheddStep* doFindStep(const string& id, const char* caller);
  virtual ScheddStep* doFindStep(Step* step, const char* caller);
  virtual ScheddStep* doGetStep(Step* step, const char* caller);
  virtual ScheddJob* doFindJob(string& id);
  virtual void doDeleteJob(Job* job);
  virtual ScheddJob* doGetJob(LmJob* job);

  // The byte-wise orders of the job and step trees.
  static int sj_compare(void* entry, void* key);
  static int ss_compare(void* entry, void* key);

  // ---- the step queue's state changes (lm_state_change.cc) ----
  // The caller holds the step's lock and a reference.
  void requeueStep(ScheddStep* step, int newState);
  void requeueStepFlags(ScheddStep* step, int flags);
  void enqueueStep(ScheddStep* step);
  void dequeueStep(ScheddStep* step);
  void syncNewStep(ScheddStep* step);

  // ---- the step state machine (step_state.cc) ----
  // Every entry point runs with the step's lock held for write by its
  // caller and a step reference; none takes the step lock itself.
  // Applies the status machine `machine` reported (already copied into
  // its Status in the step's machine list).
  void jobStatusCommand(VdMachine* machine, ScheddStep* step);
  // The same for the machine at `index` (start-up's not-yet-applied
  // statuses).
  virtual void jobStatusCommand(ScheddStep* step, int index);
  int updateJobStatus(ScheddStep* step, int status, int index);
  void handleIdle(ScheddStep* step, int status);
  void handlePending(ScheddStep* step, int status, int index);
  void handleStarting(ScheddStep* step, int status, int index);
  void handleRunning(ScheddStep* step, int status, int index);
  void handleCompletePending(ScheddStep* step, int status, int index);
  void handleRejectPending(ScheddStep* step, int status, int index);
  void handleRemovePending(ScheddStep* step, int status, int index);
  void handleVacatePending(ScheddStep* step, int status, int index);
  void handlePreempted(ScheddStep* step, int status, int index);
  void handlePreemptPending(ScheddStep* step, int status, int index);
  void handleResumePending(ScheddStep* step, int status, int index);
  void switchToStarting(ScheddStep* step, int status, int index);
  void tryToEnqueue(ScheddStep* step);
  void markStepRunning(ScheddStep* step);
  void switchToPreempted(ScheddStep* step);
  void handleCompletion(ScheddStep* step);
  void setStepMessages(ScheddStep* step, int index);
  // 1: Pending, or a NO_ALLOCATE step; -1: not started (reported).
  int markStepPending(ScheddStep* step, int machines);
  void completeStep(ScheddStep* step, int finalState);
  void storeCompleteStepStatus(Step* step, int finalState);
  // JobQueue::update through the door, with the size lines under
  // D_FULLDEBUG and a failure logged with errno. The store's result.
  int storeStep(Step* step, const char* fn);

  // ---- step actions (step_actions.cc) ----
  void rejectStep(ScheddStep* step, int index);
  void vacateStep(ScheddStep* step);
  void removeStep(ScheddStep* step);
  void resumeStep(ScheddStep* step);
  void holdStep(ScheddStep* step, int type);
  void holdJob(const string& jobId, int type);
  void sendHoldCmd(VdHoldParms* parms, int type);
  void completeNonRestartableJob(ScheddStep* step, int mail);

  // ---- forced updates and verification (step_forced.cc) ----
  // The purges inject a status on the calling thread; each takes the step
  // lock for write itself when the caller does not hold it (a machine
  // purge settles outside the step's own purge).
  void purgeReject(ScheddStep* step, int index);
  void purgeRemove(ScheddStep* step, int index);
  void purgeIdle(ScheddStep* step, int index);
  void purgeComplete(ScheddStep* step, int index);
  // The forced updates run on threads of their own and never wait for the
  // step lock on the caller's thread.
  void forceReject(ScheddStep* step, VdMachine* machine, const string& reason);
  void forceRemove(ScheddStep* step, int index);
  void forceRemoveByMachine(ScheddStep* step, VdMachine* machine);
  void forceIdle(ScheddStep* step, int index);
  void noVerification(ScheddStep* step, int index);
  void nodeReStartCommand(ScheddStep* step, int index);
  virtual void verifyJobStatus(ScheddStep* step);
  // Vacate orders (requeue mode 1) to every machine of `step`. Never
  // called under a machine's lock: it takes the step lock shared.
  static void queueVacateOrder(ScheddStep* step);
  static void forceRejectThread(int argc, char** argv);
  static void forceRemoveThread(void* step, void* machine);
  static void forceIdleThread(void* step, void* machine);
  static void nodeReStartThread(void* step, void* index);

  // ---- orders from the central manager (cm_orders.cc) ----
  void jobStartCommand(VdStream& stream);
  void jobFlagsCommand(VdStream& stream);
  void jobPrioCommand(VdStream& stream);
  void jobRemoveCommand(VdStream& stream);
  void doJobRemoveCommand(ScheddStep* step);
  void jobNotrunCommand(VdStream& stream);
  void jobPreemptCommand(VdStream& stream);
  void jobResumeCommand(VdStream& stream);
  // The report that a step named in an order is not held here: 8 with
  // dispatch time 0, to the negotiator.
  void tellCMMissingStep(const string& id);

  // ---- reports to the central manager (cm_reports.cc) ----
  void tellCM(ScheddStep* step, int state);
  void tellCM(ScheddStep* step, int state, int completionCode);
  void tellCM(ScheddStep* step, int state, const string& rejectingMachine);
  // Only for Running: 99 after Resume Pending, else 9. The previous state
  // is a StepState, so that this form is never taken for the completion
  // code's.
  void tellCM(ScheddStep* step, int state, StepState previousState);
  void doTellCM(OutboundTransAction* t, ScheddStep* step, int state);

  // ---- where the orders go: the machine's machine daemon queue and the
  // negotiator queue. Tests redirect them. ----
  // Queues `t` (the caller keeps its own reference) on `machine`'s machine
  // daemon queue; 1 queued, 0 not.
  virtual int queueStepOrder(OutboundTransAction* t, VdMachine* machine);
  // The hand-over of reports and ResetCM to the framework's negotiator
  // queue (the caller keeps its own reference).
  virtual int sendToNegotiator(OutboundTransAction* t);
  // Queues `t` for the API listener at `host`:`port`, or for the queue
  // daemon on `host`; 0 when the host has no machine record (none is
  // made). The caller keeps its own reference.
  virtual int queueListenerTransaction(OutboundTransAction* t, const string& host, int port);
  virtual int queueScheddTransaction(OutboundTransAction* t, const string& host);
  // ---- job arrival (job_arrival.cc) ----
  // The exchange of JobArrived on `stream`: the job, its files, the two
  // acknowledgements, the notice to the central manager. Also the forward
  // of a job to send (138), whose job goes on to its destination instead.
  // 1; 0 when the sender is to find the connection closed unanswered (its
  // offer is still being received on another connection).
  int jobArrivedFromSubmit(VdStream& stream);
  // Every step of `job` on user hold, stored, and the owner mailed (the
  // administrators too on the first call of the daemon's life).
  void putJobOnUserHold(Job* job);
  // Every step of `job` Not Run with `reason` added to its message; the
  // API listener is told; the steps are stored.
  void dontRun(Job* job, string& reason);
  // The next job number for the peer this thread serves, remembered for
  // its arrival; *host is the host text that goes with it. -1 with errno
  // when no number can be recorded (ENOSPC: the disk is full).
  int handOutJobNumber(string* host);
  JobNumbers& jobNumbers() { return job_numbers_; }
  // The submitter's forwarded credentials for `job`: positive stored with
  // the job, 0 nothing forwarded, negative failed. This platform forwards
  // none (0); tests override it.
  virtual int receiveArrivalCredentials(Job* job);

  // ---- the cluster-metric exit (cluster_metric.cc) ----
  // The exits one daemon runs at once; a job's thread waits for a slot.
  static constexpr int kMetricExitsAtOnce = 8;
  // CLUSTER_METRIC, read without the configuration lock.
  static string clusterMetricPath();
  // The bound of one exit run: twice STREAM_TIMEOUT, in seconds.
  static int metricTimeout();
  // Checks the request of an arrived job that asks for the exit (its
  // cluster record's metric flag) and starts the exit's thread: 0 started,
  // the thread owns the job's further way; 3 refused, the reason (3867-828,
  // -826 or -827) in `message`. On the arriving transaction's thread.
  int processClusterMetric(ScheddJob* job, string& message);
  // Takes a job reference for the thread and starts it: 0 started, 1 not
  // (the reference dropped again).
  int invokeClusterMetric(ScheddJob* job);
  // The thread's body (arg: the ScheddJob): waits for an exit slot, runs
  // metricProcess, drops the thread's reference.
  static void metricThread(void* job);
  // Runs the exit, applies and stores its answer, and sends the job on by
  // the chosen cluster's road; every failure ends the job with its text to
  // the waiting command (endMetricJob).
  void metricProcess(ScheddJob* job);
  // The answer into the cluster record (metric flag 0, the answer as the
  // only requested and the scheduling cluster, this cluster submitting and
  // sending), stored under the job's write lock. 0; -1 when the store
  // failed, the record then as it was.
  int applyMetricAnswer(ScheddJob* job, const string& answer);
  // The failure ending: `message` to the waiting command, the spool files
  // cleared, the job ended without a history record.
  virtual void endMetricJob(ScheddJob* job, const string& message);
  // At start-up: every job still waiting for the exit asks again. A
  // failure is also mailed to its submitting user, whose command has
  // probably gone.
  void resumeMetricJobs();
  // The failure text of a resumed job to its submitting user.
  void mailMetricFailure(Job* job, const string& message);
  // Seams of the exit for tests: the thread's start (Thread::start's
  // result), the exit's run, and the two roads a decided job leaves by:
  // sent from here when this daemon is an outbound host for its cluster,
  // else forwarded to `machine`, an outbound host of this cluster for it.
  // Each road 0 when the job was handed over (the road then owns its way).
  virtual int startMetricThread(ScheddJob* job);
  virtual vd_schedd::ExitRun runMetricExit(const string& path, const std::vector<std::string>& args);
  virtual int sendRemoteJobOut(ScheddJob* job, const char* program);
  virtual int forwardRemoteJobTo(ScheddJob* job, VdMachine* machine, const char* program);
  // ---- jobs between clusters (remote_jobs.cc) ----
  // The road of a stored job to send (docs/multicluster.md, "Jobs between
  // clusters"): sendRemoteJob when this daemon is an outbound host for its
  // destination, else a forward (138) to this cluster's outbound hosts for
  // it. 0 when a transfer owns the job's way; otherwise the text went to
  // the waiting command and is in `message`, and the caller removes the
  // job. On the caller's thread; takes the job's write lock itself.
  int sendJobOnItsRoad(ScheddJob* job, const char* program, string& message);
  // Sends the job to its destination's inbound queue daemons: this host
  // joins its outbound list, it is stored to send with its token, the
  // waiting command hears "assigned to local outbound Schedd", and a 137
  // is queued for the first candidate (a RemoteOnLocal run when that is
  // this machine). 0 handed over; 1 no cluster record or nothing queued,
  // -4 (or the lookup's code) without candidates, the text to the waiting
  // command and in `*failure` when given.
  int sendRemoteJob(ScheddJob* job, const char* program, string* failure = nullptr);
  // A 138 to `schedds` (the first is tried first), the job stored to send
  // first. 0 queued; 1 not.
  int forwardRemoteJob(ScheddJob* job, const std::vector<VdMachine*>& schedds, const char* program);
  // The job stored "to send" with a transfer token, under its write lock:
  // 0 (also when it was already); -1 when the store failed (unchanged).
  int holdToSend(ScheddJob* job);
  // The job's spooled executables 0 to E-1 on `stream`, one body each,
  // while every step's executable lock is shared. 0; -1 when a step or a
  // file is missing or a send failed.
  int sendExecutablesFromSpool(Job* job, VdStream& stream);
  // Takes a received job into this queue: each step's class and group
  // against the cluster's lists, a checkpointable step's executable, the
  // store as this queue's (with `receipt` in the same commit when given),
  // the confirmation to the waiting command, JobArrived to the central
  // manager. 0; -1 with the refusal in `message` (nothing stored). The
  // caller holds the job's write lock.
  int processRemoteJob(ScheddJob* job, string& message, const JobQueue::Receipt* receipt);
  // At start-up: every job still to send is sent again, to its target when
  // it is in doubt, else by its road from a fresh list; the final texts of
  // these transfers are also mailed.
  void resumeTransfers();
  // ---- moves between clusters at the job's home (remote_move.cc) ----
  // The move of 143 after its acknowledgement: the job looked up, every
  // step checked Idle and unmarked under the job's and the steps' write
  // locks, then all marked and the record rewritten in one store, then
  // handed to the road. Every failure goes to the waiting command (its
  // route record in `request`) and, unless the job was already moving,
  // asks the central manager to release it (hold type 3). The same
  // command's 143 again (its token is the move's) is only logged.
  void moveJob(VdMoveJobParms& request);
  // The move's endings, by the job's id and the move's token. Each first
  // checks that the job is found and moving under that token (every step
  // marked, move flag 1, not already taken over); otherwise it only logs
  // and returns 0. 1 when the ending was applied and stored.
  // moveTakenOver: the phase stored, the owner mailed, every step
  // cancelled by "vandl". moveFailed: every mark and the record undone,
  // stored, then the release asked for. `beforeRelease` runs between the
  // store and the release (the 144's answer).
  int moveTakenOver(const string& id, const string& token);
  int moveFailed(const string& id, const string& token, const std::function<void()>& beforeRelease = {});
  // The forward's final answer read from the outbound queue daemon: the
  // phase "forwarded" stored, after which start-up sends nothing and waits
  // for that daemon's 144. 1 stored; 0 for a job not marked under `token`.
  int moveForwarded(const string& id, const string& token);
  // The taken-over ending after its phase is stored: the owner's mail,
  // then every step cancelled by "vandl".
  void finishTakenOver(ScheddJob* job);
  // At the outbound queue daemon a move was forwarded to, the end of its
  // copy (`result` 0: the target holds the job, else given up): the
  // outcome stored in the copy (the job's write lock taken here), then
  // 144 to the move's home, sent until answered; the copy is removed once
  // the home answered. With `stored` the outcome is in the copy already
  // (start-up) and only the 144 goes.
  void endForwardedMove(ScheddJob* job, int result, bool stored = false);
  // The home answered that 144: the copy of job `id` goes, from the trees,
  // the store and the spool, if its outcome is stored (else nothing).
  void removeEndedMoveCopy(const string& id);
  // At start-up: a job marked at its home goes on its road again, one
  // taken over is cancelled (and its mail sent) again, one forwarded
  // waits for its outbound queue daemon's 144.
  void resumeMoves();
  // The 148: the owner mailed that the job is a duplicate in its cluster,
  // then every step marked not to run and cancelled by "vandl". A job not
  // found, or without a cluster record, is only logged.
  void removeDuplicateJob(const string& id);
  // Where a move's answers to its command go (tests record them):
  // sendCmdReturnData with return type 1 and code 143.
  virtual void answerMove(RemoteCmdParms* route, int kind, int status, const string& text);
  // The cancel note of `by` appended to the step's message (the dated
  // note for an interactive job, else the name alone), as the central
  // manager's remove order adds it. Under the step's write lock.
  void noteCancel(ScheddStep* step, const string& by);
  // ---- cluster file staging within this cluster (cluster_staging.cc) ----
  // Every cluster file pair of an arriving local job must be two absolute
  // paths without a line break. true, or false with the reason (naming the
  // pair) appended to `why`.
  bool clusterFileNamesUsable(Job* job, string& why);
  // The copy of a job's cluster input files to their running names, as the
  // job's owner through the user proxy: with `proxy` null a new proxy
  // ("-rw"), else the given running one. Sets the staging bit 0x2 first
  // (written back at once when the job is stored); after a copy whose
  // proxy rolled its copies back the bit goes again. 0, also for a job
  // without input files; non-zero with the reason appended to `error`.
  virtual int copyLocalClusterInputFiles(Job* job, UserProxyProcess* proxy, string& error);
  // Deletes the staged copies the job's staging flags record ("-d"), then
  // clears bits 0x2 and 0x4 whatever the result. 0 when nothing was to be
  // deleted or every copy went.
  int deleteClusterFiles(Job* job);
  // ---- cluster file staging between clusters (cluster_transfer_staging.cc) ----
  // The job's cluster input (output) files sent on `stream` as its owner
  // ("-r"); the output send sets bit 0x4. The received job's command file
  // re-parsed by a proxy started with `mode` ("-w" or "-rw"), handed back
  // with its reference in `*proxy`; that proxy then takes the input files
  // from the stream, bit 0x2 set (and written back) before any file moves
  // and kept after a failure. The output files written as the owner
  // ("-w"). Each 0 (also with nothing to do); the proxy's failure value or
  // -2 otherwise, with the reason appended to `message`; a broken stream
  // is then shut down (UserProxyProcess::transactionStreamFailed).
  virtual int sendClusterInputFiles(Job* job, VdStream& stream, string& message);
  virtual int sendClusterOutputFiles(Job* job, VdStream& stream, string& message);
  virtual int startUserProxy(Job* job, VdStream& stream, string& message, UserProxyProcess** proxy,
                             const string& mode);
  // The same for a job of this queue (RemoteOnLocal): no stream; the input
  // files are then copied locally by the proxy ("-rw").
  int startUserProxy(Job* job, VdStream* stream, string& message, UserProxyProcess** proxy, const string& mode);
  virtual int receiveClusterInputFiles(Job* job, UserProxyProcess* proxy, VdStream& stream, string& message);
  virtual int receiveClusterOutputFiles(Job* job, VdStream& stream, string& message);
  // The job's staging flags into the job queue when the job is stored (bit
  // 0x1). 0; -1 when the update failed.
  int writeBackStagingFlags(Job* job);
  // Sets bit 0x2 (input copies exist) and writes it back. false when the
  // write-back failed: the bit is cleared again and "Cannot update job %s
  // in JobQueue." appended to `error`.
  bool markInputCopies(LmJob* job, string& error);

  // ---- acknowledgement and ending integer ----
  int send_ack(VdStream& stream, int value);
  int sendEndingInteger(VdStream& stream);

  // ---- spool files (spool_files.cc) ----
  // Receive into temporary names listed in `receipt`; 1, or 0 with nothing
  // of this call left behind. The caller skipped to the first file's
  // record. With `consumed`, a failure still reads the failing body to its
  // end, and `consumed` is set to the number of bodies read whole (the
  // failed one included; the next needs a skip to its record), or -1 when
  // the stream is out of step; `inStep` likewise for the job command file.
  // Without them, a file that cannot be opened leaves its body unread.
  int receiveSubmitExecutables(VdStream& stream, Job* job, SpoolReceipt& receipt, int* consumed = nullptr);
  int receiveSubmitUsersJCF(VdStream& stream, Job* job, SpoolReceipt& receipt, bool* inStep = nullptr);
  FileDesc* initReceiveSubmitExecutable(int key, int n, string& temp, string& final);
  FileDesc* initReceiveSubmitUsersJCF(int key, string& temp, string& final);
  FileDesc* initReceiveExecutable(Step* step, string& temp, string& final);
  // Makes the receipt's files durable under their final names: 1; 0 after
  // removing every file of the receipt.
  int commitSpoolReceipt(SpoolReceipt& receipt);
  // Removes every file of the receipt, under either name.
  void dropSpoolReceipt(SpoolReceipt& receipt);
  void clearSpoolDirectory(Job* job);
  // Virtual: the state machine's tests record the calls.
  virtual void recordCkptFileName(Step* step);
  SpoolFlusher& spoolFlusher();

  // ---- history and the end of a job (history.cc) ----
  // Appends the history record (flag 1, job accounting on, a history
  // object), removes the job from the store and the trees; the store's
  // result.
  int terminateJob(Job* job, int flag, bool owned = false);
  // Rebuilds the history settings and objects from the configuration.
  void initHistoryFiles();
  void closeHistoryFiles();
  vd::HistorySettings& historySettings() { return history_; }
  std::shared_ptr<JobHistoryFile> jobHistory();
  std::shared_ptr<ReservationHistoryFile> reservationHistory();
  // Appends an ended reservation's record when reservation accounting is
  // on and the object exists. Every append goes through here or
  // terminateJob, which order it with the making of new objects.
  void appendReservationHistory(Context* reservation);
  // The master's switch of accounting bit `bit` (kAcctJob or
  // kAcctReservation); the bit keeps that value across SIGHUPs until the
  // next switch or a restart. Turned on, its history object is made when
  // the last reading left none.
  void switchAccounting(int bit, bool on);

  // ---- administrative and bulk requests (lm_admin.cc) ----
  // The drain state's changes: drain 1 when idle else 2, flush 3 or 4,
  // resume 0; each logs its line and wakes the machine-record timer, so
  // the collector hears the new state at once. The wake-up's result.
  int drainCommand();
  int flushCommand();
  int resumeCommand();
  // No step Running, Pending, Starting or Remove Pending.
  bool scheddIsIdle();
  // Gives up on machine `host`: every transaction queued to it is
  // cancelled and a vacate order queued for each step queued to it. A
  // name the daemon does not know is only logged (no record is made).
  void purgeCommand(const char* host);
  // Every job of the job tree under 0x23000019, each encoded in memory
  // under shares of its job and step locks and written after they are
  // released; the stream is left encoding, its record open. The number of
  // jobs written, -1 when a write failed (the answer is then cut short).
  int sendAllJobs(VdStream& stream);
  // The performance record as an element, then the end of record.
  // Non-zero when both were written.
  int performanceDataRequest(VdStream& stream);
  // QueryMClusterCmd 141: the count n in its own record, then n
  // multicluster descriptions (this cluster's first, then every other
  // cluster it knows) and the end of the record. n is 0 outside a
  // multicluster. The count is fixed before any description is written.
  static void queryMClusterCommand(VdStream& stream);
  // Deletes what the job queue holds under `key`; a key of 0 or below, and
  // the key of a job this daemon holds, are logged and left. The door's
  // result, or 1 when nothing was asked of it.
  int clearJobQueueKey(int key);
  bool holdsJobKey(int key);
  // The own machine record refreshed with the step figures and the drain
  // state, then SendVdMachine 19 to the collector.
  void updateVdMachine();
  void updateCentralManager();
  // The current central manager's negotiator queue (the one queueNegotiator
  // fills), with a reference for the caller, and its machine in *cm; null
  // without a central manager.
  MachineQueue* negotiatorQueue(VdMachine** cm);

  // ---- a whole interactive job for its API client (job_completion.cc) ----
  // Ends every step of interactive job `jobId` (submitted at `submitTime`,
  // 0 for any time): 0 when every step was handled, -1 for a job not held,
  // not interactive, already completing, of another submission time, or a
  // requester who is neither its owner nor an administrator. A null
  // requester is the daemon itself (the heartbeat).
  int completeJobCommand(string& jobId, long submitTime, const vd::PeerIdentity* requester);
  // One step of a completing job, under its lock.
  void completeOneStep(ScheddJob* record, ScheddStep* step);
  // The heartbeat's completion of a job whose API process stopped
  // answering. beginForcedCompletion counts one before its thread starts
  // (false, nothing counted, when no daemon runs or it is ending);
  // forceComplete runs it under a share of the configuration lock, as
  // CompleteJob does, so the shutdown waits for it and one that comes later
  // finds the daemon ending; endForcedCompletion counts it done. A start
  // that failed calls endForcedCompletion alone. Any thread.
  static bool beginForcedCompletion();
  static void forceComplete(string& jobId, long submitTime);
  static void endForcedCompletion();
  // 0 when a job `jobId` of exactly `submitTime` is held, else -1.
  int jobCheckCommand(string& jobId, long submitTime, const vd::PeerIdentity* requester);

  // ---- reservation requests (reservation_requests.cc) ----
  // MakeReservationCmd 123: numbers the request, names the proved peer as
  // its user and administrator flag and this daemon as its host, waits for
  // a step it names to be free, forwards it to the central manager and
  // answers the verdict (-8 without one, -9 without a number), then the
  // number and host. A request that cannot be decoded is not answered.
  void makeReservationCommand(VdStream& stream);

  // ---- job query answers (query_answers.cc) ----
  // The request's flags choose: 0x1 every job; 0x2/0x4 by job and step
  // identifier; 0x8/0x20/0x800 by owner, class and reservation; any other
  // request gets the ending integer alone. The selections fill `stepIds`
  // with the steps an answer carries; the answer ends with the ending
  // integer unless a write failed.
  void queryCommand(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds);
  void queryAllCmd(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds);
  void queryIdCmd(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds);
  void queryCmd(VdStream& stream, QueryParms& parms, vd::StepIdSet& stepIds);
  // Sends the chosen jobs (their references released) and the ending
  // integer.
  void answerJobs(VdStream& stream, std::vector<ScheddJob*>& jobs, QueryParms& parms, vd::StepIdSet& stepIds,
                  const char* fn);

  // ---- the interactive job's listener (api_notices.cc) ----
  // JexEvent 29 with the step's state, or (tellISS) APINotify 29 with a
  // no-allocate step, to the job's API host and port; nothing but a line
  // when the host has no machine record.
  virtual void tellAPI(ScheddStep* step);
  virtual void tellISS(ScheddStep* step);

  // ---- the end of a job (job_termination.cc) ----
  // Called once per job, when its last step became final: a thread of its
  // own, with a job reference, runs stepsHaveTerminated. -1 for a null
  // job, else the thread start's result (-99, queued, counts as started).
  virtual int startStepsTerminatedThread(ScheddJob* job);
  static void stepsTerminatedThread(void* job);
  // Under the job lock for write: the cluster output files, the spool,
  // then terminateJob with a history record.
  virtual void stepsHaveTerminated(ScheddJob* job);
  // The copy of a job's cluster output files back to their submitting
  // names, as the owner through the user proxy ("-rw"), then bit 0x4
  // (written back). A job whose flags hold 0x4 already was copied back
  // before a restart: nothing runs. 0 (also when it has none), or non-zero
  // with the text the user is mailed (cluster_staging.cc).
  virtual int copyLocalClusterOutputFiles(Job* job, string& text);
  // Queues the return of a job's cluster output files to the first of its
  // submitting cluster's queue daemons (CopyOutputFilesOutboundTx, which
  // ends the job). false when that cluster has none this daemon knows, or
  // none took the transaction: the caller then ends the job itself.
  virtual bool returnOutputFiles(ScheddJob* job);
  // The text as a mail to the job's submitting user on its submitting
  // host, the job identifier as the subject.
  void mailJobSubmitter(Job* job, string& text);
  // 1 unless the job ended before a restart and the history file already
  // holds its record.
  int historyStillWanted(ScheddJob* job);

  // ---- mail and trackers (user_mail.cc, step_tracker.cc) ----
  // What a step's change tells its user: the Globus line, the tracker
  // program, then the mail. Nothing for an interactive job's step. On the
  // step's thread, under its lock.
  virtual void notifyUser(ScheddStep* step, int mail, int state);
  // The mail decision by the step's notification setting, then the mail
  // built here and handed to the delivery thread.
  void sendMail(ScheddStep* step, int mail, int state);
  bool mailWanted(ScheddStep* step, int mail, int state);
  // The bodies of MailId 0, 1, 2 and 3.
  // `state`: the end being told (the step's own state changes after).
  void mailCompleteNonrestartable(ScheddStep* step, Mailer& m, int state);
  void mailJobCompletion(ScheddStep* step, Mailer& m, int state);
  void mailJobNotRunnable(ScheddStep* step, Mailer& m);
  void mailJobMaxRejects(ScheddStep* step, Mailer& m, int state);
  // The tracker program on a thread of its own, with a step reference.
  virtual void invokeTracker(ScheddStep* step, int state);
  static void trackerThread(void* record);
  // Runs the tracker as the job owner with [program, step id, argument,
  // state name, completion code], logs its standard error, and ends it
  // (SIGKILL) when it outlives twice the stream time-out.
  void trackerProcess(ScheddStep* step, int state);
  // The bound of one tracker run in milliseconds (scaled).
  virtual int trackerBoundMs();
  // The child object of one tracker run, as `owner`; the caller deletes it.
  virtual TrackerProcess* newTrackerProcess(const string& owner);
  // Appends "001;<time>;<step id>;<code>;0" to `path` as the job owner.
  void writeGlobusLogFile(const char* path, ScheddStep* step, int state);
  // The toolkit's job-state code of a step state.
  static int globusState(int state);
  // One mail of `message` (its one line) to `user` at `submitHost`; a null
  // cluster, or this cluster, is delivered here.
  void sendRemoteMail(string& user, string& submitHost, string& subject, string& message, string* cluster) override;
  // Mails the administrators that a mail for `cluster` did not get there:
  // `error`, then "Original message:" and the first 4095 characters of
  // `message` (remote_mail.cc). Any thread.
  void sendLocalMailAdmin(string& cluster, string& unused1, string& unused2, string& error,
                          string& message) override;
  bool sendsRemoteMail() const override { return true; }
  MailDelivery& mailDelivery() { return mail_delivery_; }
  // Every mail goes out here (the delivery thread takes it over); tests
  // record the mails instead.
  virtual void handOverMail(Mailer* mail) { mail_delivery_.deliver(mail); }

  // ---- the checkpoint requester (ckpt_requester.cc) ----
  // Tells the requester waiting for a checkpoint of `step` that the step
  // ended first (a start failure with the text), then forgets the requester
  // so it is told once. Nothing when nobody waits. The caller holds the
  // step lock.
  virtual void tellCkptAPI(ScheddStep* step);

  // ---- machine factory ----
  static Machine* allocateMachine(const string& name);

  // ---- counters ----
  // A snapshot of counter `which`, under count_lock.
  int stepCount(StepCounter which);
  int perfCount(PerfCounter which);
  void addPerf(PerfCounter which, int n);

  int exitCode() const { return exit_code_; }
  int shuttingDown() const { return shutting_down_.load(); }
  int drainState() const { return drain_state_.load(); }
  void setDrainState(int state) { drain_state_.store(state); }
  JobQueueTimer& jobQueueTimer() { return job_queue_timer_; }
  ContextTimer& contextTimer() { return context_timer_; }
  CkptCleanupTimer& ckptCleanupTimer() { return ckpt_cleanup_timer_; }
  const string& spoolDir() const { return spool_; }
  const string& jobQueuePath() const { return job_queue_path_; }
  InetListenInfo& statusListener() { return status_listener_; }
  VdMachine* ownMachine() const { return own_machine_; }
  // The limit of central-manager silence: CENTRAL_MANAGER_HEARTBEAT_INTERVAL.
  int cmTimeoutLimit();

  // Locks (see each use for what they guard).
  Semaphore globalScheddTreeLock{1, 0};             // job tree, step tree, job numbers
  Semaphore globalScheddReservationTreeLock{1, 0};  // reservation tree, reservation numbers
  Semaphore count_lock{1, 0};                       // step_counts_, perf_counts_
  Semaphore ckpt_cleanup_lock{1, 0};                // the spool's ckpt_file_list

 protected:
  // Stops new forced completions (theLmDaemon is cleared) and waits for
  // those in progress.
  void waitForcedCompletions();
  // The thirteen steps, run on a thread of their own (lm_shutdown.cc).
  void runShutdown();
  static void shutdownBody(void* arg);
  // What a signal handler does: marks the shutdown begun and runs it on a
  // thread of its own (after the mark, any further request _exits).
  void shutdownInBackground(int code);
  // Writes `write` to a new file beside `path` and renames it over `path`
  // (O_EXCL | O_NOFOLLOW, 0600): a planted link is replaced, never
  // followed.
  static void writeDumpFile(const char* path, const string& text);
  // The arrival's own checks before the job enters the trees; 1, or 0 with
  // the reason.
  int checkArrival(Job* job, string* why);
  // The same for a job forwarded here to send (138): this daemon an
  // outbound host for its one destination, its id, executables, token and
  // steps whole.
  int checkForwardedArrival(Job* job, string* why);
  // A job naming other clusters may leave: multicluster processing on and
  // one destination that is a remote cluster. False with the reason.
  bool remoteJobRoutable(ClusterInfo* info, string* why);
  // The end of the arrival of a job to send, once its files are durable:
  // the receipt of a forward, the answer, and the job on its road.
  int remoteArrived(LmJob* job, VdStream& stream, bool forwarded, const string& offered);
  void releaseArrivalStep(ScheddStep*& first);
  // putJobOnUserHold with the arrival's first step already locked by the
  // caller (`held`, may be null).
  void holdArrivingJob(Job* job, ScheddStep* held);

  BTree reservation_tree_;
  BT_Path reservation_path_{&reservation_tree_};
  BTree step_tree_;
  BT_Path step_path_{&step_tree_};
  BTree job_tree_;
  BT_Path job_path_{&job_tree_};
  InetListenInfo stream_listener_{9605};
  InetListenInfo status_listener_{9606};
  InetListenInfo ssl_listener_{0};
  InetListenInfo inbound_listener_{0};
  ContextTimer context_timer_;
  JobQueueTimer job_queue_timer_{75};
  CkptCleanupTimer ckpt_cleanup_timer_;
  int exit_code_ = 0;
  UiList<Job> startup_jobs_;
  string job_queue_path_;
  string reservation_queue_path_;
  std::atomic<int> drain_state_{0};  // read by JobStart, written by the drain check
  vd::HistorySettings history_;
  std::atomic<int> accounting_switched_{0};  // accounting bits the master switched
  std::mutex history_mu_;  // the two pointers below
  // Orders every append with the making of new objects on the same files
  // (the old object may still append while the new one opens).
  Semaphore history_append_lock_{1, 0};
  // A job's history record and its removal from the queue file happen
  // under a share; GetHistory holds it for write while it hands the job
  // history over (and may empty the file).
  Semaphore history_handover_lock_{1, 0};
  std::shared_ptr<JobHistoryFile> job_history_;
  std::shared_ptr<ReservationHistoryFile> reservation_history_;
  JobNumbers job_numbers_;
  std::mutex flusher_mu_;
  std::unique_ptr<SpoolFlusher> flusher_;
  QueueDoor door_;
  MailDelivery mail_delivery_;
  int step_counts_[kStepCounterCount] = {};  // under count_lock
  int perf_counts_[kPerfCounterCount] = {};  // under count_lock
  std::atomic<int> shutting_down_{0};
  std::atomic<long long> last_receipt_sweep_{0};
  int switch_table_counter_ = 0;  // under switch_table_lock_
  Semaphore switch_table_lock_{1, 0};

  string spool_;
  string command_line_comm_;
  VdMachine* own_machine_ = nullptr;
  bool sec_setup_done_ = false;
};

#endif
