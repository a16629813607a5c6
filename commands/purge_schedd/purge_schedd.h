// PurgeSchedd: vdpurgeschedd, the tool that takes over the steps of a queue
// daemon that has failed and that the central manager has fenced off. It
// asks the central manager for the machines and for the failed daemon's
// jobs, orders each machine daemon that runs one of the steps to purge it,
// declares each step Removed once every machine has confirmed or been
// given up on, has each machine daemon remove the step's files, reports the
// step to the central manager, mails its owner and prints the steps it
// purged.
//
// It is a small daemon on the framework (kind 3), since the machine daemons
// answer its purge orders with JobStatus 63 on a port it listens on; it
// presents itself to its peers as a queue daemon. Start-up runs on the main
// thread (initialize, config, do_sec_setup, startThreads); the purge runs
// on "purgeJobsThread" and a time-out on "purgeJobsTimeoutThread", which
// forces what is still outstanding after 600000 ms (divided by
// TIMER_SCALE). The process ends through shutdown() with the exit status:
//   0 purged, reported and confirmed (or nothing to purge);
//   1 no -h; the framework's administrator test refused the caller;
//   2 the target is not found, not fenced or still reporting;
//   3 a query was not answered in full;
//   4 the listener or a thread did not start;
//   5 purged and reported, with a machine whose purge is not confirmed;
//   16 VANDL_ADMIN empty, or the caller not named in it.
// SIGHUP, SIGINT, SIGQUIT and SIGTERM end it by their default action.
#ifndef COMMANDS_PURGE_SCHEDD_PURGE_SCHEDD_H
#define COMMANDS_PURGE_SCHEDD_PURGE_SCHEDD_H

#include <mutex>
#include <vector>

#include "commands/purge_schedd/purge_trees.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"

class Job;
class Printer;
class VdMachine;

namespace purge {

// The exit statuses (see the header comment).
enum ExitStatus : int {
  kPurged = 0,
  kUsage = 1,
  kRefused = 2,
  kQueryFailed = 3,
  kNotStarted = 4,
  kNotConfirmed = 5,
  kNoAdministrator = 16,
};

}  // namespace purge

class PurgeSchedd : public VdNetProcess {
 public:
  // The one tool object; set by the constructor.
  static PurgeSchedd* thePurgeSchedd;

  // Installs the machine factory (PurgeMachine).
  PurgeSchedd();
  ~PurgeSchedd() override;

  // The printers main made, each holding a reference of the tool's:
  // standard error is the default until the report, standard output
  // takes the usage, the version line and the report.
  void setPrinters(Printer* out, Printer* err);

  // The framework's start-up steps.
  int initialize(int argc, char** argv) override;
  int config() override;
  void do_sec_setup() override;
  void startThreads() override;
  void usage() override;
  const char* netprocessService() override;
  const char* myName() override { return "vdpurgeschedd"; }
  const char* myDCEName() override;

  // The end: the listener stopped, the trees emptied, both outputs
  // flushed, then _exit(exit status). No static destructor runs: queue
  // threads may still be in their last retries. Never returns.
  void shutdown(int code) override;
  // Before any thread: the outputs flushed and _exit(code).
  void exit(int code) override;

  // The signals the framework would swallow end the tool by their default
  // action (vdctl then reports the signal).
  void handleSighup() override;
  void handleSigint() override;
  void handleSigquit() override;
  void handleSigterm() override;

  PurgeTrees& trees() { return trees_; }
  // The target queue daemon's full name.
  const string& targetSchedd() const { return target_; }
  // Whether `machine` (one of the machine index's, as a step's machine
  // list holds them) is the target's. Any thread.
  bool isTarget(VdMachine* machine) const;
  // The port the machine daemons send their 63 to.
  int listenPort() const { return listen_info_.port(); }
  int exitStatus() const { return exit_code_; }

  // ---- The purge (purge_jobs.cc) ----
  // The whole purge, on "purgeJobsThread"; ends the process.
  void purgeJobs();
  // Rebuilds, from the machines' run classes, the jobs of the target that
  // the central manager no longer knows, into `jobs`.
  void reconstructJobs(std::vector<Element*>& machines, std::vector<Job*>& jobs);

  // ---- One step's removal (purge_removal.cc) ----
  // Each REQUIRES the step's write lock; removeStep keeps it throughout.
  // The purge orders for each machine of the step (the target's own
  // machine is removed at once), then removeStep.
  void queueStepPurge(PurgeStep* step);
  // Once every machine of the step is removed (13), and only once per
  // step: the completion time, the mail, a file order to each machine,
  // the state Removed, and, after the last file order has ended, the
  // step's report to the central manager. Returns at once otherwise.
  void removeStep(PurgeStep* step);
  // The machine is removed (13), then removeStep.
  void handleRemovePending(PurgeStep* step, VdMachine* machine);
  // A machine daemon reported the step ended there: its start time is
  // kept, its purge confirmed, and the machine removed. Nothing when the
  // machine was removed or completed already.
  void jobStatusCommand(VdMachine* machine, PurgeStep* step);

  // The machine of the step is given up on (its daemon does not know the
  // step, or the order used up its retries): on a thread of its own, which
  // holds a step reference. Any thread; no lock needed.
  void forceRemove(PurgeStep* step, VdMachine* machine);
  // Every step still in the tree is forced, each on a thread of its own.
  // Run by the time-out; held back until the purge orders are queued.
  void forceAllSteps();

  // ---- What the transactions report (purge_removal.cc) ----
  // A 16 was answered 0: the machine daemon does not know the step; its
  // purge is confirmed and the machine forced.
  void purgeNotKnown(const string& stepId, VdMachine* machine);
  // A 16 used up its retries: messages 26 and 27, the machine forced,
  // its purge left unconfirmed.
  void purgeGaveUp(const string& stepId, VdMachine* machine, int attempts);
  // One of the step's file orders has ended (or could not be queued).
  void fileOrderEnded(PurgeStep* step);
  // The central manager has read one step's report.
  void stepReported();

 private:
  static void purgeJobsThread(void* self);
  static void timeoutThread(void* self);
  static void forceRemoveThread(void* step, void* machine);
  static void forceAllStepsThread(void* step);
  // The step's report (8) to the central manager.
  void queueReport(PurgeStep* step);
  // Prints the report of `steps` (released on the way) on the default
  // printer; *status becomes 5 when a machine's purge is not confirmed.
  void printReport(std::vector<PurgeStep*>& steps, int* status);
  [[noreturn]] void finish(int code);

  Printer* stdout_printer_ = nullptr;
  Printer* stderr_printer_ = nullptr;
  string program_ = "vdpurgeschedd";  // argv[0] behind its last "/"
  PurgeTrees trees_;
  int exit_code_ = purge::kPurged;
  InetListenInfo listen_info_{-1};
  string target_;
  // The target's machine of the index, found once by the purge thread
  // before any order (names compared through the hosts file cost a scan
  // each); null when it has none.
  VdMachine* target_machine_ = nullptr;
  Semaphore* steps_reported_ = nullptr;  // made by purgeJobs once n is known

  // The time-out may fire before the purge orders are queued (a slow
  // central manager, or a small TIMER_SCALE): forcing then would remove
  // steps that were never ordered. It is recorded and applied once they
  // are.
  std::mutex timeout_lock_;     // a leaf lock
  bool orders_queued_ = false;  // under timeout_lock_
  bool timed_out_ = false;      // under timeout_lock_
};

#endif
