#include "vdapi/submit/job_arrival.h"

#include <rpc/xdr.h>

#include <cerrno>
#include <cstring>

#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/parse/jcf_macros.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/submit/sigpipe_block.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/transfer/net_file.h"

namespace vd {

namespace {

constexpr unsigned long long kErrorFlags = D_ALWAYS | D_NOHEADER;
// A write buffer that holds a whole file chunk (vd::kMaxChunk) with its
// length word and the record mark; the queue daemon reads fragments of
// any size.
constexpr u_int kFileSendBuffer = kMaxChunk + 64;
// The oldest queue daemon that takes the job command file after the
// executables.
constexpr int kCommandFileVersion = 100;

// The answers of JobArrived.
constexpr int kAckAccepted = 1;
constexpr int kAckCopyFailed = 2;

// Reads one acknowledgement: an int alone in its record. 1 / 0.
int readAck(VdStream& s, int* value) {
  s.decode();
  if (!xdr_int(s.xdrs(), value)) return 0;
  return s.skiprecord() ? 1 : 0;
}

// An answer lost after the queue daemon could have queued the job: the
// caller must not be told it was not submitted.
int outcomeUnknown(const char* lost, const char* where, const char* id, VdError** err) {
  *err = new VdError(1, kErrorFlags,
                     "The schedd on %s did not %s job %s, so whether the job is queued is not known: vdq %s lists it "
                     "if it is.\n",
                     where, lost, id, id);
  return kSubmitUnknown;
}

}  // namespace

void numberSteps(Job& job) {
  UiLink<JobStep>* cursor = nullptr;
  int n = 0;
  for (JobStep* step = job.firstStep(cursor); step; step = job.nextStep(cursor), ++n) {
    step->setNumber(n);
    string id = job.scheddHost();
    id += ".";
    id += string(job.number());
    id += ".";
    id += string(n);
    step->setId(id);
  }
}

int requestJobid(OutboundConnection& c, const char* where, string* host, int* number, VdError** err) {
  VdStream& s = c.stream();
  if (!c.beginTransaction(kCmdGetJobid, routeWord(kWriterLibraryClient, kDestQueueDaemon, kCmdGetJobid)) ||
      !s.endofrecord(1)) {
    *err = new VdError(1, kErrorFlags, "Cannot ask the schedd on %s for a job number.\n", where);
    return kSubmitNoSchedd;
  }
  s.decode();
  string answered;
  int n = -1;
  if (!s.route(answered) || !xdr_int(s.xdrs(), &n) || !s.skiprecord()) {
    *err = new VdError(1, kErrorFlags, "The schedd on %s did not answer the request for a job number.\n", where);
    return kSubmitNoSchedd;
  }
  if (n == kJobidDiskFull) {
    *err = new VdError(1, kErrorFlags,
                       "The disk of the schedd on %s is full: it cannot record job numbers and takes no jobs.\n", where);
    return kSubmitNoSchedd;
  }
  if (n == kJobidNotRecorded) {
    *err = new VdError(1, kErrorFlags, "The schedd on %s cannot write its job queue and takes no jobs.\n", where);
    return kSubmitNoSchedd;
  }
  if (n < 0 || answered.length() == 0 || answered == "Drained") {
    *err = new VdError(1, kErrorFlags, "The schedd on %s is drained and takes no jobs.\n", where);
    return kSubmitNoSchedd;
  }
  *host = answered;
  *number = n;
  return kSubmitted;
}

int sendArrivingJob(OutboundConnection& c, const char* where, Job& job, const SubmitFiles& files, VdError** err) {
  VdStream& s = c.stream();
  const char* id = job.id().c_str();
  Element* element = &job;
  // Until the last file has gone out the queue daemon cannot queue the
  // job: it drops a job whose files do not come. Only an API job, which has
  // none, is complete once its record went out.
  const bool api = job.apiFlag() == 1;
  if (!c.beginTransaction(kCmdJobArrived, routeWord(kWriterLibraryClient, kDestQueueDaemon, kCmdJobArrived)) ||
      !s.route(element) || !s.endofrecord(1)) {
    *err = new VdError(1, kErrorFlags, "Cannot send job %s to the schedd on %s; the job is not queued.\n", id, where);
    return kSubmitRefused;
  }
  int ack = 0;
  if (!readAck(s, &ack)) {
    if (api) return outcomeUnknown("acknowledge", where, id, err);
    *err = new VdError(1, kErrorFlags, "The schedd on %s did not acknowledge job %s; the job is not queued.\n", where,
                       id);
    return kSubmitRefused;
  }
  if (ack != kAckAccepted) {
    *err = new VdError(1, kErrorFlags, "The schedd on %s refused job %s.\n", where, id);
    return kSubmitRefused;
  }

  if (!api) {
    for (int i = 0; i < job.executableCount(); ++i) {
      const string& path = job.executables()[i];
      FileDesc* file = i < static_cast<int>(files.executables.size()) ? files.executables[i] : nullptr;
      NetFile net(path, file, &s);
      if (net.send() < 0) {
        int e = errno;
        *err = new VdError(1, kErrorFlags, "Cannot send the executable %s of job %s to the schedd on %s: %s.\n",
                           path.c_str(), id, where, strerror(e));
        return kSubmitRefused;
      }
    }
    if (versionAtLeast(s.peerVersion(), kCommandFileVersion)) {
      int flag = files.commandFile ? 1 : 0;
      s.encode();
      if (!xdr_int(s.xdrs(), &flag) || !s.endofrecord(1)) {
        *err = new VdError(1, kErrorFlags, "Cannot send the job command file of job %s to the schedd on %s.\n", id,
                           where);
        return kSubmitRefused;
      }
      if (flag) {
        NetFile net(files.commandFilePath, files.commandFile, &s);
        if (net.send() < 0) {
          int e = errno;
          *err = new VdError(1, kErrorFlags, "Cannot send the job command file %s of job %s to the schedd on %s: %s.\n",
                             files.commandFilePath.c_str(), id, where, strerror(e));
          return kSubmitRefused;
        }
      }
    }
  }

  if (!readAck(s, &ack)) return outcomeUnknown(api ? "acknowledge" : "confirm the files of", where, id, err);
  if (ack == kAckCopyFailed) {
    // The reason follows in a record of its own.
    string reason;
    s.decode();
    if (s.route(reason)) s.skiprecord();
    *err = new VdError(1, kErrorFlags, "The schedd on %s refused job %s: %s\n", where, id,
                       reason.length() ? reason.c_str() : "its cluster input files could not be copied.");
    return kSubmitRefused;
  }
  if (ack != kAckAccepted) {
    *err = new VdError(1, kErrorFlags, "The schedd on %s could not receive the files of job %s.\n", where, id);
    return kSubmitRefused;
  }
  // The forwarded credentials of the last step: this platform forwards
  // none (a credential carries no secret), so nothing more travels.
  return kSubmitted;
}

int submitToSchedd(const char* host, int port, Job& job, const SubmitFiles& files, VdError** err) {
  SigpipeBlock guard;
  string why;
  // The executable and the command file go in fragments of a whole file
  // chunk each: one write a chunk instead of one every 4 KB.
  std::unique_ptr<OutboundConnection> c =
      OutboundConnection::open(host, port, connectTimeout(), &why, OutboundConnection::Server::kDaemon,
                               NetRecordStream::kBufferSize, kFileSendBuffer);
  if (!c) {
    *err = new VdError(1, kErrorFlags, "Cannot connect to the schedd on %s: %s\n", host, why.c_str());
    return kSubmitNoSchedd;
  }
  string scheddHost;
  int number = -1;
  int rc = requestJobid(*c, host, &scheddHost, &number, err);
  if (rc != kSubmitted) return rc;
  job.setScheddHost(scheddHost);
  job.setNumber(number);
  if (job.clusterInfo()) job.clusterInfo()->jobidSchedd() = scheddHost;
  numberSteps(job);
  // The same expansion as the queue daemon's, so that what the caller shows
  // of its job (vdsubmit -P) is what is stored; the daemon's pass then
  // finds nothing left to do.
  expandJobMacros(job, number, scheddHost);
  dprintfx(D_FULLDEBUG, "vd_submit: job number %d from the schedd on %s.\n", number, host);
  rc = sendArrivingJob(*c, host, job, files, err);
  if (rc == kSubmitted) {
    // Courtesy to the daemon: the connection ends here.
    if (c->beginTransaction(kCmdEndConnection, 0)) c->stream().endofrecord(1);
  }
  return rc;
}

}  // namespace vd
