// UserProxyProcess: the queue daemon's side of one run of the user proxy
// vduserproxy (docs/user-proxy.md), the program that acts as a job's owner:
// it builds the command line, starts the program as root, hands it the
// owner's credential, keeps the two record streams on its pipes, reads its
// flags and acknowledgements, and ends it.
//
// One use, in order: construct, get_ref, spawnChild, giveChildIdentity,
// the operation's records, receiveAck, childTermination, rel_ref. The local
// staging operations (copyInputFiles, copyOutputFiles, deleteFiles) carry
// that whole sequence out; the relays between clusters write their own
// records between giveChildIdentity and childTermination.
//
// Every operation appends its failure texts to the error text the creator
// passed in, and returns 0 on success, -1 or -2 otherwise (see each).
//
// References: the creator takes one and releases it when its operation is
// over; spawnChild takes one for the reaper thread, which drains the
// child's standard error for the whole run and releases it once the child
// has ended. Whichever release comes last deletes the object.
//
// Threads: the operations run on the creator's thread, one at a time; a
// read from the child gives the thread control up and is bounded by the
// stream time-out (STREAM_TIMEOUT). The reaper shares only the drained
// text, under its own lock.
#ifndef SCHEDD_USER_PROXY_PROCESS_H
#define SCHEDD_USER_PROXY_PROCESS_H

#include <condition_variable>
#include <mutex>
#include <string>

#include "common/vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/proc/process.h"
#include "vdapi/sync/semaphore.h"

class Event;
class FileDesc;
class LmJob;
class VdMachine;
class VdStream;

class UserProxyProcess : public Process {
 public:
  // The program in BIN, the mode text given to it after "-i" as one
  // argument ("-r", "-w", "-rw", "-d", or a parse text), the job whose
  // owner it acts for (not owned), the text failures are appended to, and
  // for the second form the transaction stream files are relayed over.
  UserProxyProcess(const char* modeArguments, LmJob* job, string& errorText);
  UserProxyProcess(VdStream* stream, const char* modeArguments, LmJob* job, string& errorText);
  ~UserProxyProcess() override;

  // The reference count under its own lock, traced at D_REFCOUNT; rel_ref
  // destroys the object at 0 and stops the program below 0. Both return
  // the new count.
  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();

  // Starts the child and the reaper thread, and makes the record streams
  // on its standard input and output. 0; -2 with the reason appended when
  // the arguments cannot be made, the program cannot be started (a missing
  // or unusable program: 3867-884 with its errno), or the reaper cannot be
  // started (the child is killed then).
  int spawnChild();
  // Writes the job owner's credential and reads the start flag. 0 when the
  // child runs as the owner and is ready; -2 otherwise (3867-885, or what
  // childIsReady appended).
  int giveChildIdentity();
  // Reads the start flag: 1 for ready (the flag 1); 0 otherwise, with
  // 3867-887 and the child's reason for the flag 0, 3867-886 for an
  // unreadable flag or any other value.
  int childIsReady();
  // Reads the acknowledgement of `operation` ("copy" or "delete"): 0 for a
  // positive one; -1 for -1 (the child's reason is only in its log); -2
  // for 0 (3867-890 or 3867-894, then the child's reason or 3867-888), for
  // an unreadable one, or one below -1 (3867-889).
  int receiveAck(const char* operation);
  // Ends the run: SIGTERM to the child (also when it has finished), then
  // its standard error as reportChildStdErr gives it, without adding it to
  // the error text. A child that has not ended within the stream time-out
  // gets SIGKILL. The reaper releases its reference after the end.
  void childTermination();
  // Waits, within the stream time-out, until the reaper has read the
  // child's standard error to its end (the child has exited), then logs
  // each line drained at D_ALWAYS as "<label>: <line>" and, with `flag`
  // non-zero, appends the text to the error text. For a refused parse,
  // whose reasons the child writes there before it exits. The text is the
  // last 64 KiB the child wrote; each line is reported once. Returns the
  // bytes reported, -1 when the end was not met in time (what had come is
  // reported).
  int reportChildStdErr(const char* label, int flag);
  // The reaper thread's body; `object` is the UserProxyProcess.
  static void waitAndDeRef(void* object);

  // The local staging of a job's cluster files (each a whole run; see
  // docs/user-proxy.md for the names taken):
  // - copyInputFiles: the input files whose two names differ, from their
  //   submitting to their running names, with a new child ("-rw") when
  //   `start` is non-zero, else with the running re-parse child;
  // - copyOutputFiles: the output files whose two names differ, back from
  //   their running to their submitting names, with a new child;
  // - deleteFiles(): the running names of the staged copies the job's
  //   staging flags record; nothing to delete ends with 0 and no child.
  // A job without the list returns 0 at once. 0 on success, -2 otherwise.
  int copyInputFiles(int start);
  int copyOutputFiles();
  int deleteFiles();
  int copyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start);
  int doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start);
  int deleteFiles(Vector<string>& names);
  int doDeleteFiles(Vector<string>& names);

  // The relays between clusters (user_proxy_relays.cc), on the proxy made
  // with the transaction stream: the owner's files are read by the child
  // and sent on the stream ("-r"), or come from the stream and the child
  // writes them (the receiving re-parse child, or a new "-w" one for the
  // output files, `start` non-zero). The names: sendInputFiles the
  // submitting names for a job of this cluster, else the running ones;
  // sendOutputFiles and receiveInputFiles the running names;
  // receiveOutputFiles the submitting names. A job without the list
  // returns 0 at once, with no child. 0 on success; -1 when a file was
  // refused (by the peer, or a relay error that left every stream in
  // step) and both sides stay usable; -2 otherwise. A stream that broke
  // is marked failed and not used again: the transaction stream is then
  // shut down (transactionStreamFailed), so the conversation that owns it
  // takes the failure as a transport failure.
  int sendInputFiles();
  int sendOutputFiles();
  int receiveInputFiles();
  int receiveOutputFiles();
  int sendFiles(Vector<string>& names);
  int receiveFiles(Vector<string>& names, int start);
  int transmitFilesFromChild(Vector<string>& names);
  int transmitFilesToChild(Vector<string>& names, int start);
  // True when a relay marked `stream` failed (its socket is shut down), or
  // its peer has gone. Never waits.
  static bool transactionStreamFailed(const VdStream& stream);

  // The re-parse of a received job's command file by the running child
  // (user_proxy_reparse.cc): `path` is the spool copy; `keep` non-zero
  // leaves the child running for the input files. 0; -2 the identity step
  // failed; -1 the file was not sent; -3 the job was not read back.
  int mergeJobObjects(char* path, int keep);
  int sendUsersJCF(string& path);
  int getJobObject();

  // True when the child got file lists and no acknowledgement was read: it
  // may have moved files that its own rollback never reached (the run was
  // cut short). After an acknowledgement, the child's rollback has run.
  bool filesMayHaveMoved() const { return lists_sent_ && !ack_read_; }

  // For the operations that write their own records (the relays):
  const string& program() const { return program_; }
  const string& modeArguments() const { return mode_arguments_; }
  VdStream* toChild() const { return to_child_; }
  VdStream* fromChild() const { return from_child_; }
  VdStream* transactionStream() const { return forward_stream_; }
  LmJob* job() const { return job_; }
  string& errorText() { return *error_text_; }
  // The name of the queue daemon's machine in the texts ("" without one).
  const char* hostName() const;

  // In the child: back to an effective uid of 0, which the proxy needs to
  // take the owner's identity; and the line of a failed exec.
  int initialize() override;
  void exec_failure() override;

 protected:
  // The program must exist and be executable: Process::open would not
  // look, and the child's failure would show only as an unreadable flag.
  int prepare() override;

 private:
  // Writes `names` (then `more`, when given) into one record.
  bool writeLists(Vector<string>& names, Vector<string>* more);
  // Reads the child's message that follows a 0 in its record and appends
  // it (3867-888 when it cannot be read).
  void appendChildMessage();
  // Appends "(MUSTER) <operation>: <error text>" to the log at D_ALWAYS.
  void logFailure(const char* operation);
  // Appends the relay text 3867-<message> (set 56; the empty prefix, this
  // host, `file`).
  void appendFileText(int message, const char* file);
  // One body between the child and the transaction stream (to the stream
  // when `toSocket`); `rc` with a relay error folded in (3867-877 and the
  // error's text): -1 for a soft one, else -2 with the dropped streams
  // marked failed.
  int relayBody(const string& name, bool toSocket, int rc);
  // Shuts the transaction stream's socket down and remembers it.
  void markTransactionStreamFailed();

  string* error_text_;
  Semaphore ref_lock_{1, 0};
  int ref_count_ = 0;
  VdMachine* machine_;
  Event* completion_ = nullptr;
  string program_;
  string mode_arguments_;
  FileDesc** child_fds_;
  LmJob* job_;
  VdStream* forward_stream_;
  VdStream* to_child_ = nullptr;
  VdStream* from_child_ = nullptr;
  bool lists_sent_ = false;
  bool ack_read_ = false;
  // The relays' marks: a stream out of step with its peer is not used again.
  bool stream_failed_ = false;
  bool child_failed_ = false;

  // What the reaper drained from the child's standard error.
  std::mutex drain_lock_;
  std::condition_variable drained_;
  std::string drain_tail_;      // the last kDrainKept bytes not yet reported
  bool drain_ended_ = false;    // the pipe's end was met
  static constexpr size_t kDrainKept = 64 * 1024;
};

#endif
