// The remote submission, RemoteJobCmd 137: an outbound queue daemon of this
// cluster hands a job to an inbound queue daemon of its destination. The
// sender (SubmitRemoteJobOutboundTransaction), its local variant for a
// destination whose inbound list names this machine
// (RemoteOnLocalOutboundTransaction), and the receiver
// (RemoteJobInboundTransaction). docs/multicluster.md, "Jobs between
// clusters".
//
// The records: S the job; R the first acknowledgement (1 accepted, 2 not
// valid, 3 its id is here under another token, 4 lost, 5 not an inbound
// queue daemon for the sender, 6 drained, 7 taken over before); S the
// executables by index and the job command file; R the second (1 mapped
// and re-parsed, 0 refused); S the cluster input files; R the final
// acknowledgement (1 stored with its receipt, 0 refused).
#ifndef SCHEDD_REMOTE_SUBMISSION_H
#define SCHEDD_REMOTE_SUBMISSION_H

#include "schedd/remote_transfer.h"

class UserProxyProcess;

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  SubmitRemoteJobOutboundTransaction(ScheddJob* job, const std::vector<VdMachine*>& schedds, const string& program);
  // One attempt: a transport failure leaves the status 0 (the base retries
  // it); every definite answer ends the transfer.
  void do_command() override;
  // The next inbound queue daemon; this machine's turn becomes a
  // RemoteOnLocal run, which tries no other.
  int reQueueTx() override;

 private:
  // Answered 7: the receiver sends no text then, and its confirmation of
  // an earlier attempt may have been lost with it; the waiting command
  // hears the confirmation from here.
  void confirmTakenOver();
};

// The receiver's steps for a job already in this daemon's spool and trees:
// the mapping, the user checks, the re-parse, the local copy of the input
// files and the acceptance into this queue. It runs once, on a thread of
// its own (runOnce), and every failure gives the job up (cleanupJob(-1)).
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  RemoteOnLocalOutboundTransaction(ScheddJob* job, const std::vector<VdMachine*>& schedds, const string& program);
  explicit RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& other);
  void do_command() override;
  // Starts the run on a thread of its own, which holds a reference: 0
  // started; -1 not (the transaction is released by its caller).
  int runOnce();

 private:
  static void runBody(void* transaction);
  // The text as an error, cleanupJob(-1).
  void fail(const string& text);
};

class RemoteJobInboundTransaction : public ScheddInbound<InboundTransAction, 137> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;

 private:
  // The answer `value` on the stream; its result becomes the status.
  bool answer(int value);
  // The text to the waiting command, from the receiving side (0).
  void tell(int kind, int status, const string& text);
  // A refusal after the job entered the trees: the answer, the text as an
  // error, logged; the job removed.
  void refuse(int value, const string& text);
  // A refusal (0) while the sender is still sending its file bodies: it
  // writes every body before it reads the answer, so the bodies from index
  // `from` up to the job command file are read and dropped before the
  // connection closes. A negative `from` (out of step) reads nothing.
  void refuseReadingOn(const string& text, int from);
  // A file that did not arrive: refused as refuseReadingOn does, unless the
  // sender left the stream. Then nothing is answered or told: the sender
  // holds the job in doubt and offers it again, and the command waits for
  // that offer's answer. The job is removed either way.
  void refuseUnlessSenderLeft(const string& text, int from);
  // Removes the job (spool and trees) and drops the reference.
  void remove();
  // Drops the proxy reference, when there is one.
  void dropProxy();

  string local_host_;
  string job_id_;
  string message_;
  string program_ = "vdsubmit";
  int return_command_ = -1;
  LmJob* job_ = nullptr;
  ClusterInfo* info_ = nullptr;
  ScheddJob* schedd_job_ = nullptr;
  UserProxyProcess* proxy_ = nullptr;
};

namespace vd_schedd {

// The receiver's record rules for a job offered by another queue daemon:
// every step Idle without dispatch data, named "<job id>.<n>" with
// distinct n. True, or false with the reason.
bool arrivingStepsValid(Job* job, string* why);
// The parse text of the re-parse: "-p <submit dir> <job number> <schedd
// host> <step count>" and " -w" (files from the stream) or " -rw" (a
// local copy) when the job names input files. False when the submit
// directory holds a blank or a line break (it could not travel).
bool reparseText(Job* job, const char* filesMode, string* text);

}  // namespace vd_schedd

#endif
