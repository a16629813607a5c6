// The return of a job's cluster output files to the cluster it was
// submitted in (CopyOutputFilesCmd 58, docs/queue-daemon.md, "Output
// return"). When the steps of a job from another cluster have ended, the
// queue daemon that ran it sends the job's record and its output files to
// a queue daemon of the submitting cluster, mails the submitting user how
// it went, and ends the job. Both sides read and write the files through a
// user proxy as their own owner of the job.
#ifndef SCHEDD_OUTPUT_RETURN_H
#define SCHEDD_OUTPUT_RETURN_H

#include <vector>

#include "schedd/simple_requests.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class LmJob;
class ScheddJob;
class VdMachine;

// The sender, on the multicluster queue of one queue daemon of the
// submitting cluster after another. One attempt writes the job, reads the
// first acknowledgement, relays the output files and reads the final one.
// A transport failure before the files (or an unread final
// acknowledgement) leaves the status at 0 and the job for the next
// attempt; every other ending mails the submitting user (9, 10 or 11 of
// set 54) and ends the job with cleanupJob.
//
// Holds a job reference from construction to destruction. The job lock is
// taken only while the job is routed and while it is ended, never across
// the user proxy or the peer's bodies: the job is final and nothing else
// changes it meanwhile. Runs on the queue's thread.
class CopyOutputFilesOutboundTx : public OutboundTransAction {
 public:
  // `schedds`: the submitting cluster's queue daemons, in order (not
  // owned; machine objects live for the daemon's life).
  CopyOutputFilesOutboundTx(ScheddJob* job, const std::vector<VdMachine*>& schedds);
  ~CopyOutputFilesOutboundTx() override;

  void do_command() override;
  // 1 while the current queue daemon has had fewer than six attempts; 2
  // once queued on the next one; 0 after the last (mail 9, the job ended).
  int reInit(int attempt) override;
  // Queues the transaction on the first queue daemon from the current one
  // on that takes it. 1 when queued, 0 when none did.
  int queueToCurrent();
  // Ends the job here: its spool and staged copies (the output's running
  // copies only when they were sent, staging bit 0x4), then its removal
  // with one history record (historyStillWanted's once-rule).
  void cleanupJob();

 private:
  // Mails `text` to the submitting user through the submitting cluster.
  void mailUser(const string& text);
  // The receiver refused the job: logged, mail 10 and the refusal, the end.
  void refused();
  string mailText(int number);

  int attempts_ = 0;
  int limit_ = 5;
  int index_ = 0;
  std::vector<VdMachine*> schedds_;
  ScheddJob* schedd_job_;
  LmJob* job_;
  string message_text_;
  string job_id_;
  string remote_host_;
  string submitting_cluster_;
  string own_cluster_;
  bool ended_ = false;
};

// The receiver, in the submitting cluster. Refuses with the first
// acknowledgement 2 (logged, nothing written) a record that is no job or
// has no cluster record, every job while multicluster processing is off,
// and a job that was not submitted in this cluster, that was not sent to
// the peer's proved cluster, or whose submitting user is root, unknown
// here, or recorded with other ids than this cluster's. Otherwise it
// writes the output files as that user, the ids looked up here (never the
// peer's), and answers the final acknowledgement 1; a failed file
// exchange gets no final acknowledgement (after -2 the user is mailed the
// reason and the connection closed). The job is never queued here. Runs
// on the connection's thread.
class CopyOutputFilesInboundTx : public ScheddInbound<InboundTransAction, 58> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

#endif
