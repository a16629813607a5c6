// UserProxyProcess: the relays of a job's cluster files between clusters,
// the child on one side and the transaction stream on the other. Per file
// the two queue daemons exchange the sender's ready-to-send integer and the
// receiver's ready-to-receive integer, each a record of its own, then the
// body as PipedNetFile carries it (docs/user-proxy.md, "Relays between
// clusters").
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "schedd/user_proxy_process.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/transfer/piped_net_file.h"

namespace {

// Used for the texts that go into the caller's error text; the log lines below pass D_ALWAYS
// instead.
constexpr unsigned long long kText = D_NOHEADER | D_NLS;

// The names of `files` in list order: the submitting (local) or the
// running (remote) one.
void namesOf(UiList<ClusterFile>& files, bool local, Vector<string>& names) {
  // The null cursor starts the walk at the head. The ready flags carry no file name, so a flag is
  // matched to its file by position alone, and this order must not change.
  UiLink<ClusterFile>* cursor = nullptr;
  while (ClusterFile* f = files.next(cursor)) names.insert(local ? f->localPath() : f->remotePath());
}

// The flag must start a record of its own, as the stream moves to the next record before decoding.
// On false the callers count the file as not ready or give up the stream.
bool readFlag(VdStream* s, int* flag) {
  s->decode();
  return s->moveToNextRecord() && xdr_int(s->xdrs(), flag);
}

// The 1 asks for the record to be sent at once. Left in the buffer, the flag would keep the other
// side waiting while this side waits for its answer.
bool writeFlag(VdStream* s, int flag) {
  s->encode();
  return xdr_int(s->xdrs(), &flag) && s->endofrecord(1);
}

// Results get worse as they fall, so the lower one is the one to keep: lower(-1, 0) stays -1, and
// lower(-1, -2) becomes -2.
int lower(int a, int b) { return a < b ? a : b; }

}  // namespace

// One probe of the socket answers for both cases, because a socket shut down by
// markTransactionStreamFailed reads as ended, like one whose peer is gone.
bool UserProxyProcess::transactionStreamFailed(const VdStream& stream) { return vd::peerHasLeft(stream.get_fd()); }

// Setting stream_failed_ also stops the transmit methods from reading a further acknowledgement
// from the child.
void UserProxyProcess::markTransactionStreamFailed() {
  stream_failed_ = true;
  // Out of step with its peer: nothing more may go on it. Shut down, not
  // closed: the descriptor stays its owner's, and the conversation that
  // owns it sees it failed (transactionStreamFailed).
  int fd = forward_stream_ ? forward_stream_->get_fd() : -1;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The number after the set 56 is the message less 825, for example 877 gives 52 and 893 gives 68.
// A message without a case appends nothing, so a new one needs its case here.
void UserProxyProcess::appendFileText(int message, const char* file) {
  string text;
  switch (message) {
    case 877:
      dprintfToBuf(
          text, kText, 56, 52,
          "%s3867-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n", "",
          hostName(), file);
      break;
    // Serves both directions: the receiver's answer when sending, the sender's flag when
    // receiving.
    case 880:
      dprintfToBuf(text, kText, 56, 55,
                   "%s3867-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                   "", hostName(), file);
      break;
    case 881:
      dprintfToBuf(text, kText, 56, 56,
                   "%s3867-881 The Schedd on %s cannot read the ready to receive flag from the vduserproxy child "
                   "process for file %s.\n",
                   "", hostName(), file);
      break;
    case 882:
      dprintfToBuf(
          text, kText, 56, 57,
          "%s3867-882 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n", "",
          hostName(), file);
      break;
    case 883:
      dprintfToBuf(text, kText, 56, 58,
                   "%s3867-883 The Schedd on %s cannot forward the file %s from the transaction stream to the "
                   "vduserproxy process.\n",
                   "", hostName(), file);
      break;
    case 891:
      dprintfToBuf(text, kText, 56, 66,
                   "%s3867-891 The Schedd on %s cannot read the ready to send flag from the vduserproxy child process "
                   "for file %s.\n",
                   "", hostName(), file);
      break;
    // Same wording as 882; the number tells the direction. 892 is for sending files, 882 for
    // receiving them.
    case 892:
      dprintfToBuf(
          text, kText, 56, 67,
          "%s3867-892 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n", "",
          hostName(), file);
      break;
    case 893:
      dprintfToBuf(
          text, kText, 56, 68,
          "%s3867-893 The Schedd on %s cannot read files over the pipe from the vduserproxy process for file %s.\n", "",
          hostName(), file);
      break;
  }
  *error_text_ += text;
}

// Both callers pass an rc of 0, so the outcome is 0 for a relayed body, -1 for a soft error and -2
// for any other. The error arrives as a pointer that this method must delete, after its text and
// softness have been taken from it.
int UserProxyProcess::relayBody(const string& name, bool toSocket, int rc) {
  PipedNetFile body(name, nullptr, forward_stream_, from_child_, to_child_);
  try {
    if (toSocket) {
      body.forwardFileToSocket();
    } else {
      body.forwardFileToPipe();
    }
    return rc;
  } catch (VdError* e) {
    appendFileText(877, name.c_str());
    e->explain(*error_text_);
    bool soft = e->isSoft();
    delete e;
    // A soft error left every stream in step: the file is refused, the
    // conversation goes on.
    if (soft) return lower(rc, -1);
    // Tested separately because one error may have dropped streams on both sides. Either pipe
    // being lost marks the child as a whole, since its acknowledgement could no longer be relied
    // on.
    if (body.droppedStream(forward_stream_)) markTransactionStreamFailed();
    if (body.droppedStream(from_child_) || body.droppedStream(to_child_)) child_failed_ = true;
    return -2;
  }
}

int UserProxyProcess::sendInputFiles() {
  if (!job_ || job_->clusterInputFiles().count() == 0) return 0;
  ClusterInfo* info = job_->clusterInfo();
  // A job sent on from another cluster has its running names already.
  bool local = !info || isThisMyLocalCluster(info->submittingCluster());
  Vector<string> names(0, 5);
  namesOf(job_->clusterInputFiles(), local, names);
  return sendFiles(names);
}

int UserProxyProcess::sendOutputFiles() {
  if (!job_ || job_->clusterOutputFiles().count() == 0) return 0;
  Vector<string> names(0, 5);
  namesOf(job_->clusterOutputFiles(), false, names);
  return sendFiles(names);
}

int UserProxyProcess::receiveInputFiles() {
  if (!job_ || job_->clusterInputFiles().count() == 0) return 0;
  Vector<string> names(0, 5);
  namesOf(job_->clusterInputFiles(), false, names);
  // The 0 means that no child is started: the one left running by mergeJobObjects takes the files,
  // so that call must have come first with keep non-zero.
  return receiveFiles(names, 0);
}

int UserProxyProcess::receiveOutputFiles() {
  if (!job_ || job_->clusterOutputFiles().count() == 0) return 0;
  Vector<string> names(0, 5);
  namesOf(job_->clusterOutputFiles(), true, names);
  return receiveFiles(names, 1);
}

// childTermination runs whatever the transfer returned, but not after a failed spawnChild, which
// leaves no child to end. A -1, a refused file, is not logged as a failure here.
int UserProxyProcess::sendFiles(Vector<string>& names) {
  static const char* const kFn = "int UserProxyProcess::sendFiles(Vector<string>&)";
  int rc = spawnChild();
  if (rc == 0) {
    rc = transmitFilesFromChild(names);
    childTermination();
  }
  if (rc == -2) logFailure(kFn);
  return rc;
}

// The child is ended here even when this method did not start it, so the re-parse child cannot be
// used after its input files.
int UserProxyProcess::receiveFiles(Vector<string>& names, int start) {
  static const char* const kFn = "int UserProxyProcess::receiveFiles(Vector<string>&, int)";
  int rc = start ? spawnChild() : 0;
  if (rc == 0) {
    rc = transmitFilesToChild(names, start);
    childTermination();
  }
  if (rc == -2) logFailure(kFn);
  return rc;
}

// For each file the child's flag goes to the peer, the peer's answer goes back to the child, and
// then the body follows. One acknowledgement covers the whole list. If the peer refuses the second
// of three files, the third is not tried, and the result is -1 unless the acknowledgement makes it
// -2.
int UserProxyProcess::transmitFilesFromChild(Vector<string>& names) {
  static const char* const kFn = "int UserProxyProcess::transmitFilesFromChild(Vector<string>&)";
  int rc = giveChildIdentity();
  if (rc != 0) return rc;
  if (!forward_stream_) {
    *error_text_ += "The files cannot be relayed without a transaction stream.\n";
    return -2;
  }
  if (!writeLists(names, nullptr)) return -2;
  for (int i = 0; i < names.size() && rc == 0; ++i) {
    const char* name = names[i].c_str();
    int ready = 0;
    if (!readFlag(from_child_, &ready)) {
      appendFileText(891, name);
      child_failed_ = true;
      // With 0 the code below still tells the peer that the file is not coming, although the child
      // can no longer be read.
      ready = 0;
    }
    if (ready != 1) {
      ready = 0;
      rc = -2;
      dprintfx(D_ALWAYS, "(MUSTER) %s: Child vduserproxy process is NOT READY to send file %s.\n", kFn, name);
    }
    // The peer hears a not-ready file too: it stops waiting for the body.
    if (!writeFlag(forward_stream_, ready)) {
      appendFileText(892, name);
      markTransactionStreamFailed();
      rc = -2;
    }
    if (rc == -2) break;
    int peerReady = 0;
    if (!readFlag(forward_stream_, &peerReady) || !forward_stream_->moveToNextRecord()) {
      appendFileText(880, name);
      markTransactionStreamFailed();
      rc = -2;
      break;
    }
    // The child waits for the receiver's answer before it reads the file:
    // a file the receiver cannot take is never read.
    if (!writeFlag(to_child_, peerReady == 1 ? 1 : 0)) {
      appendFileText(893, name);
      child_failed_ = true;
      rc = -2;
      break;
    }
    if (peerReady != 1) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Receiver is NOT READY to transmit file %s.\n", kFn, name);
      // A refusal leaves both streams in step, so this is -1 and the child's acknowledgement is
      // still read after the loop.
      rc = -1;
      break;
    }
    from_child_->decode();
    if (!from_child_->moveToNextRecord()) {
      appendFileText(893, name);
      child_failed_ = true;
      rc = -2;
      break;
    }
    dprintfx(D_ALWAYS,
             "Step 3: Receiving file %s from child vduserproxy process, and transmitting on transaction stream.\n",
             name);
    rc = relayBody(names[i], true, rc);
  }
  // Skipped once either side has failed. If the peer's answer never came, for instance, the child
  // is still waiting for it and would send no acknowledgement, so the read would only run into the
  // time-out.
  if (!child_failed_ && !stream_failed_) rc = lower(rc, receiveAck("copy"));
  return rc;
}

// Unlike the sending side, this reads an acknowledgement after each file and one more after the
// loop, so three files relayed without error mean four reads. With start 0 the child already has
// the owner's identity and goes straight to the lists.
int UserProxyProcess::transmitFilesToChild(Vector<string>& names, int start) {
  static const char* const kFn = "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)";
  int rc = 0;
  if (start) {
    rc = giveChildIdentity();
    if (rc != 0) return rc;
  }
  if (!forward_stream_) {
    *error_text_ += "The files cannot be relayed without a transaction stream.\n";
    return -2;
  }
  if (!writeLists(names, nullptr)) return -2;
  for (int i = 0; i < names.size() && rc == 0; ++i) {
    const char* name = names[i].c_str();
    int senderReady = 0;
    if (!readFlag(forward_stream_, &senderReady)) {
      appendFileText(880, name);
      markTransactionStreamFailed();
      rc = -2;
      break;
    }
    bool senderFailed = senderReady != 1;
    if (senderFailed) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Sender is NOT READY to transmit file %s.\n", kFn, name);
      rc = -1;
    }
    int ready = 0;
    // Read even when the sender has failed: left in the pipe, this flag would be taken for the
    // acknowledgement that follows.
    if (!readFlag(from_child_, &ready)) {
      appendFileText(881, name);
      child_failed_ = true;
      ready = 0;
    }
    // Overrides the -1 of a failed sender, as the child's own refusal is the worse result. Such a
    // child waits for no body, so it gets no failure marker below.
    if (ready < 1) rc = -2;
    if (senderFailed) {
      // The child made its temporary and waits for a body: the failure
      // marker makes it drop the temporary and acknowledge the file.
      // Nothing goes to the sender, which stopped at its 0.
      if (!child_failed_ && ready >= 1) {
        vd::BodyWriter writer(*to_child_);
        to_child_->encode();
        if (!writer.size(vd::kSizeUnknown) || !writer.fail(ECANCELED)) child_failed_ = true;
      }
      if (!child_failed_) rc = lower(rc, receiveAck("copy"));
      break;
    }
    // Sent for a refusal too, so that the sender does not start a body nobody will take.
    if (!writeFlag(forward_stream_, ready)) {
      appendFileText(882, name);
      markTransactionStreamFailed();
      rc = -2;
    }
    if (rc < 0) {
      if (child_failed_) return rc;
      // This is the acknowledgement of the refused file; the closing one is read after the loop.
      if (!stream_failed_) rc = lower(rc, receiveAck("copy"));
      break;
    }
    from_child_->decode();
    forward_stream_->decode();
    // The stream is moved only if the child's pipe moved, so the two results show which side to
    // mark as failed.
    bool childMoved = from_child_->moveToNextRecord();
    bool streamMoved = childMoved && forward_stream_->moveToNextRecord();
    if (!streamMoved) {
      appendFileText(883, name);
      if (!childMoved) {
        child_failed_ = true;
      } else {
        markTransactionStreamFailed();
      }
      rc = -2;
      break;
    }
    dprintfx(D_ALWAYS,
             "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child vduserproxy process.\n",
             kFn, name);
    rc = relayBody(names[i], false, rc);
    // A soft relay error gives -1 and still reaches this read, because the child acknowledges the
    // file it dropped. Skipping it would leave that record to be taken for the closing one.
    if (!child_failed_ && !stream_failed_) rc = lower(rc, receiveAck("copy"));
  }
  // The closing acknowledgement, also read after a break that left both sides usable, such as a
  // sender that was not ready.
  if (!child_failed_ && !stream_failed_) rc = lower(rc, receiveAck("copy"));
  return rc;
}
