// A job's arrival from its submitter: the exchange of JobArrived on one
// stream, and the two operations its failure paths use (putJobOnUserHold,
// dontRun).
//
// The durable point: the first acknowledgement 1 follows the job's store
// record, synced; the second follows its files, synced and renamed into
// place by the spool flusher, and only goes to a submitter still there.
// Only then is the central manager told. Every answer other than 1 leaves
// nothing of the job queued.
#include <rpc/xdr.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "schedd/job_numbers.h"
#include "schedd/job_arrival_transactions.h"
#include "schedd/lm_daemon.h"
#include "schedd/remote_return.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/remote_submission.h"
#include "schedd/stop_points.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/auth/request_owner.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/types.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/parse/jcf_macros.h"
#include "vdapi/sync/lock_trace.h"

namespace {

const char* const kArrivalFn = "void LmDaemon::jobArrivedFromSubmit(VdStream&)";
const char* const kHoldFn = "void LmDaemon::putJobOnUserHold(Job*)";
const char* const kDontRunFn = "void LmDaemon::dontRun(Job*, String&)";

// The oldest submitter that sends the job command file flag.
constexpr int kCommandFileVersion = 100;
// The step flag that marks a step to be held when it is vacated.
constexpr unsigned kHoldOnVacate = 0x10u;

// Calls of putJobOnUserHold over the daemon's life: the first also mails
// the administrators.
std::atomic<int> delegated_dce_cred_failure{0};

}  // namespace

int LmDaemon::checkArrival(Job* job, string* why) {
  const vd::PeerIdentity* peer = vd::currentPeer();
  if (!peer || !peer->authenticated()) {
    *why = "its submitter is not proved";
    return 0;
  }
  ClusterInfo* info = job->clusterInfo();
  if (info && info->metricRequest() == 0 && !remoteJobRoutable(info, why)) return 0;
  if (job->scheddHost() != OfficialHostname) {
    *why = "it names another queue daemon host";
    return 0;
  }
  if (job->number() <= 0) {
    *why = "its number was not handed out";
    return 0;
  }
  if (job->stepCount() == 0) {
    *why = "it has no steps";
    return 0;
  }
  if (job->executableCount() == 0 && job->apiFlag() != 1) {
    *why = "it lists no executable";
    return 0;
  }
  if (!vd_schedd::arrivingStepsValid(job, why)) return 0;
  std::string reason;
  if (!job_numbers_.claim(job->number(), peer->uid, peer->host.c_str(), job->scheddHost().c_str(), &reason)) {
    *why = reason.c_str();
    return 0;
  }
  return 1;
}

bool LmDaemon::remoteJobRoutable(ClusterInfo* info, string* why) {
  vd::MClusterRef on(true);
  if (!on.get()) {
    *why = "it names other clusters, and multicluster processing is off here";
    return false;
  }
  Vector<string>& requested = info->requestedClusters();
  if (requested.size() != 1) {
    *why = "it does not name exactly one destination cluster";
    return false;
  }
  SimpleVector<string> hosts(0, 5);
  string error;
  if (isThisMyLocalCluster(requested[0]) || getRemoteInboundScheddList(requested[0], hosts, error) != 0) {
    *why = string::format("it names cluster %s, which is no remote cluster of this one", requested[0].c_str());
    return false;
  }
  return true;
}

int LmDaemon::checkForwardedArrival(Job* job, string* why) {
  ClusterInfo* info = job->clusterInfo();
  if (!info || info->metricRequest() != 0) {
    *why = "a forwarded job must name its one destination cluster";
    return 0;
  }
  if (!remoteJobRoutable(info, why)) return 0;
  if (!vd::amIOutboundMachine(OfficialHostname.c_str(), info->requestedClusters()[0])) {
    *why = string::format("this queue daemon is no outbound host for cluster %s", info->requestedClusters()[0].c_str());
    return 0;
  }
  if (job->scheddHost().length() == 0 || job->number() <= 0 || job->executableCount() == 0) {
    *why = "it has no id or lists no executable";
    return 0;
  }
  if (info->transferToken().length() == 0) {
    *why = "it carries no transfer token";
    return 0;
  }
  return vd_schedd::arrivingStepsValid(job, why) ? 1 : 0;
}

int LmDaemon::handOutJobNumber(string* host) {
  int n = createCluster();
  int failure = errno;
  *host = OfficialHostname;
  const vd::PeerIdentity* peer = vd::currentPeer();
  if (n > 0 && peer && peer->authenticated()) {
    int timeout = vd::streamTimeout();
    if (timeout <= 0) timeout = 60;
    job_numbers_.handOut(n, peer->uid, peer->host.c_str(), host->c_str(), std::chrono::seconds(2 * timeout));
  }
  if (n < 0) errno = failure;
  return n;
}

int LmDaemon::receiveArrivalCredentials(Job* job) {
  // No credential is forwarded on this platform.
  Credential* c = job->credential();
  return c ? c->receiveExportedCreds() : 0;
}

void LmDaemon::releaseArrivalStep(ScheddStep*& first) {
  if (!first) return;
  vd::valueUnlock(first->stepLock, kArrivalFn, "ScheddStep lock");
  string id = first->id();
  first->rel_stepRef(kArrivalFn);
  dprintfx(D_RESERVATION, "AR: %s: step %s is unlocked.\n", kArrivalFn, id.c_str());
  first = nullptr;
}

int LmDaemon::jobArrivedFromSubmit(VdStream& stream) {
  dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
  stream.decode();
  Element* element = nullptr;
  int decoded = Element::route_decode(stream, element);
  LmJob* job = (decoded && element && element->sub_type() == kTypeJob) ? dynamic_cast<LmJob*>(element) : nullptr;
  if (!job) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
    if (element) vd::freeElement(element);
    return 1;
  }

  using namespace vd_schedd::stop_point;
  ClusterInfo* info = job->clusterInfo();
  // A job to send forwarded by a queue daemon of this cluster (138): it
  // keeps its id and goes on to its destination from here.
  bool forwarded = (stream.routeWord() & 0xFFFFFF) == vd::kCmdForwardRemoteJob;
  bool remote = info && info->metricRequest() == 0;
  string offered = forwarded && info ? info->transferToken() : string("");
  if (forwarded) {
    int held = offered.length() == 0 ? 0
               : door_.withJobQueue(kArrivalFn, [&](JobQueue& q) { return q.hasReceipt(offered); });
    if (held == 1) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d was taken over before.\n", job->scheddHost().c_str(), job->number());
      send_ack(stream, 7);
      delete job;
      return 1;
    }
    string id = job->id();
    if (ScheddJob* there = findJob(id)) {
      there->rel_jobRef(kArrivalFn);
      // Its earlier offer is still being received here: the sender hears
      // nothing and offers it again later.
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s is still being received; the connection is closed.\n", id.c_str());
      delete job;
      return 0;
    }
  }
  if (deCryption(job) < 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n", job->scheddHost().c_str(),
             job->number(), job->credential() ? job->credential()->userName().c_str() : "");
    send_ack(stream, 0);
    delete job;
    return 1;
  }
  string why;
  if (!(forwarded ? checkForwardedArrival(job, &why) : checkArrival(job, &why))) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d refused: %s.\n", job->scheddHost().c_str(), job->number(),
             why.c_str());
    send_ack(stream, 0);
    delete job;
    return 1;
  }
  // Macros take their values now that the number is the job's own, before
  // anything stores, announces or shows the job. A job the submitter
  // already expanded comes through unchanged.
  vd::expandJobMacros(*job, job->number(), job->scheddHost());
  if (forwarded) {
    // Numbered elsewhere: a key of this queue names its spool files, so
    // they never meet those of a job this daemon numbered the same.
    int key = createCluster();
    if (key <= 0) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: No job queue key for job %s.\n", job->id().c_str());
      send_ack(stream, 0);
      delete job;
      return 1;
    }
    dprintfx(D_MUSTER, "(MUSTER)JOB_ARRIVED: Getting new job queue key %d for job to use for executable file names.\n",
             key);
    job->setQueueKey(key);
  } else {
    // The key names the job's spool files and its store record: the
    // number, which this daemon handed out once.
    job->setQueueKey(job->number());
    // Mail and events go to the host that proved itself, not to a name
    // inside the job.
    job->submitHost() = vd::currentPeer()->host;
  }
  if (remote) {
    // Held only to be sent on, under a token of its own hand-over.
    job->setTransferState(TRANSFER_TO_SEND);
    job->setTransferTarget("");
    if (ClusterInfo::makeTransferToken(info->transferToken()) != 0) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: No transfer token for job %s.\n", job->id().c_str());
      send_ack(stream, 0);
      delete job;
      return 1;
    }
  }
  if (info && !forwarded) {
    // Security: the job was submitted here, by its proved owner. The
    // answers and mails about it never go where the submitter's record
    // says.
    info->submittingCluster() = vd::localClusterName();
    info->sendingCluster() = info->submittingCluster();
    info->cmdCluster() = info->submittingCluster();
    info->outboundSchedds().clear();
    // The waiting command listens on the submitter's own host.
    if (info->cmdPort() > 0) info->cmdHost() = job->submitHost();
    if (job->credential()) info->submittingUser() = job->credential()->userName();
    // The record is the user's: only what this daemon proved travels, also
    // with a job the cluster-metric exit sends on once it chose.
    info->jobidSchedd() = OfficialHostname;
    info->sendingSchedd() = "";
    info->scheddHistory().clear();
    info->setMoving(0);
    job->setHoldingSchedd("");
    job->setSubmittingCredential(job->credential());
  }

  if (insertJob(job, 0) != 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
             job->scheddHost().c_str(), job->number());
    send_ack(stream, 0);
    delete job;
    return 1;
  }

  // Stored from here on: a change of its staging flags is written back at
  // once.
  job->setStagingFlags(job->stagingFlags() | STAGING_WRITE_BACK);
  bool full = vd::debugEnabled(D_FULLDEBUG);
  int data0 = 0, file0 = 0, data1 = 0, file1 = 0;
  int stored = door_.withJobQueue(kArrivalFn, [&](JobQueue& q) {
    if (full) {
      data0 = q.dataSize();
      file0 = q.fileSize();
    }
    int rc = q.store(*job, 1);
    if (full) {
      data1 = q.dataSize();
      file1 = q.fileSize();
    }
    return rc;
  });
  if (stored < 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job->id().c_str());
    send_ack(stream, 0);
    deleteJob(job);
    return 1;
  }
  if (full) {
    dprintfx(D_FULLDEBUG, "%s: Job %s[%s] stored in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n",
             kArrivalFn, job->name().c_str(), job->id().c_str(), data1 - data0, data1, file1 - file0, file1);
  }

  if (forwarded) vd_schedd::stopAt(kForwardStored);
  if (send_ack(stream, 1) < 1) {
    terminateJob(job, remote ? 0 : 1);
    return 1;
  }

  if (job->apiFlag() != 1) {
    const char* failure = nullptr;
    SpoolReceipt receipt;
    stream.decode();
    stream.skiprecord();
    if (!receiveSubmitExecutables(stream, job, receipt)) {
      failure = "JOB_ARRIVED: Cannot receive executables from request.\n";
    } else if (vd::versionAtLeast(stream.peerVersion(), kCommandFileVersion)) {
      stream.decode();
      stream.skiprecord();
      int flag = 0;
      if (!xdr_int(stream.xdrs(), &flag)) {
        failure = "JOB_ARRIVED: Cannot receive JCF flag from request.\n";
      } else if (flag != 0) {
        dprintfx(D_MUSTER, "(MUSTER)JOB_ARRIVED: Receiving users JCF.\n");
        stream.skiprecord();
        if (!receiveSubmitUsersJCF(stream, job, receipt)) failure = "JOB_ARRIVED: Cannot receive users JCF from request.\n";
      }
    }
    if (!failure) {
      // The request's last record is read: the next header starts a new one.
      stream.skiprecord();
      if (!commitSpoolReceipt(receipt)) failure = "JOB_ARRIVED: Cannot store the received files in the spool.\n";
    }
    if (failure) {
      dprintfx(D_ALWAYS, "%s", failure);
      dropSpoolReceipt(receipt);
      clearSpoolDirectory(job);
      terminateJob(job, remote ? 0 : 1);
      send_ack(stream, 0);
      return 1;
    }
  } else {
    int now = static_cast<int>(time(nullptr));
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) s->setStartTime(now);
  }

  if (remote) return remoteArrived(job, stream, forwarded, offered);

  UiLink<JobStep>* cursor = nullptr;
  JobStep* firstStep = job->firstStep(cursor);
  ScheddStep* first = firstStep ? findStep(firstStep, kArrivalFn) : nullptr;
  if (!first) {
    dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", kArrivalFn,
             firstStep ? firstStep->id().c_str() : "", job->id().c_str());
    clearSpoolDirectory(job);
    terminateJob(job, 1);
    send_ack(stream, 0);
    return 1;
  }
  vd::valueLock(first->stepLock, vd::LockMode::kWrite, kArrivalFn, "ScheddStep lock");
  dprintfx(D_RESERVATION, "AR: %s: step %s is locked.\n", kArrivalFn, first->id().c_str());

  // The names are checked before any file is touched: the job record is
  // the submitter's to write, whatever the parser demands.
  string copyError;
  if (!clusterFileNamesUsable(job, copyError) || copyLocalClusterInputFiles(job, nullptr, copyError) != 0) {
    dprintfx(D_ALWAYS, "(MUSTER)%s: %s", kArrivalFn, copyError.c_str());
    releaseArrivalStep(first);
    send_ack(stream, 2);
    dprintfx(D_MUSTER, "(MUSTER)%s: Routing error message to request.\n", kArrivalFn);
    int routed = stream.route(copyError);
    if (routed <= 0) dprintfx(D_ALWAYS, "(MUSTER)JOB_ARRIVED: Cannot route copyfile error message to request.\n");
    if (routed != 0) stream.endofrecord(1);
    clearSpoolDirectory(job);
    terminateJob(job, 1);
    return 1;
  }

  // A submitter that gave up waiting (its time-out passed while the files
  // were made durable) could never hear the answer: the job would stay
  // queued while its submitter reports a failure.
  if (vd::peerHasLeft(stream.get_fd())) {
    dprintfx(D_ALWAYS,
             "JOB_ARRIVED: The submitter of job %s left before its files were acknowledged; the job is removed.\n",
             job->id().c_str());
    releaseArrivalStep(first);
    clearSpoolDirectory(job);
    terminateJob(job, 1);
    send_ack(stream, 0);
    return 1;
  }
  // The job was stored before its files came: a queue lost meanwhile (the
  // spool deleted) holds it in a file no restart finds.
  if (door_.withJobQueue(kArrivalFn, [](JobQueue& q) { return q.stillInPlace() ? 0 : -1; }) != 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: The job queue of job %s is lost; the job is not queued.\n", job->id().c_str());
    releaseArrivalStep(first);
    clearSpoolDirectory(job);
    terminateJob(job, 1);
    send_ack(stream, 0);
    return 1;
  }
  if (send_ack(stream, 1) < 1) {
    releaseArrivalStep(first);
    clearSpoolDirectory(job);
    terminateJob(job, 1);
    return 1;
  }

  if ((stream.routeWord() & 0xFFFFFF) == vd::kCmdJobArrived) {
    int creds = receiveArrivalCredentials(job);
    if (creds > 0) {
      if (door_.withJobQueue(kArrivalFn, [&](JobQueue& q) { return q.update(*job); }) < 0) {
        releaseArrivalStep(first);
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                 job->id().c_str());
        clearSpoolDirectory(job);
        terminateJob(job, 1);
        return 1;
      }
    } else if (creds < 0) {
      if (job->apiFlag() == 1) {
        releaseArrivalStep(first);
        string text;
        dprintfToBuf(text, D_NOHEADER, "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                     job->id().c_str(), job->name().c_str());
        dontRun(job, text);
        return 1;
      }
      holdArrivingJob(job, first);
    }
  }
  // The submitting credential is the owner's until users are mapped
  // between clusters.

  string id = job->id();
  ScheddJob* record = findJob(id);
  if (!record) {
    string text;
    dprintfToBuf(text, D_NOHEADER,
                 "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                 id.c_str(), job->name().c_str());
    releaseArrivalStep(first);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    if (job->apiFlag() == 1) {
      dontRun(job, text);
    } else {
      clearSpoolDirectory(job);
      terminateJob(job, 1);
    }
    return 1;
  }
  if (info && info->metricRequest() != 0) {
    // The installation chooses the cluster: the central manager never
    // hears of the job here.
    releaseArrivalStep(first);
    dprintfx(D_MUSTER, "(MUSTER) JOB_ARRIVED: Job has made a metric request, calling processClusterMetric.\n");
    string text;
    if (processClusterMetric(record, text) != 0) {
      sendSubmitReturnData(job, 1, 1, info->moving() ? vd::kCmdMoveJob : vd::kCmdJobArrived, -1, text);
      dprintfx(D_ALWAYS, "(MUSTER) %s: %s.\n", kArrivalFn, text.c_str());
      // Stored already: it leaves the job queue too, or a restart would
      // find it.
      clearSpoolDirectory(job);
      terminateJob(job, 0);
    }
    record->rel_jobRef(kArrivalFn);
    return 1;
  }
  JobArrivedOutboundTransaction* tx = new JobArrivedOutboundTransaction(vd::kCmdJobArrivedCM, record);
  if (!queueNegotiator(tx)) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: No central manager is known; job %s reaches it at its resynchronisation.\n",
             id.c_str());
    delete tx;
  }
  addPerf(kPerfSubmitted, job->stepCount());
  record->rel_jobRef(kArrivalFn);
  releaseArrivalStep(first);
  return 1;
}

int LmDaemon::remoteArrived(LmJob* job, VdStream& stream, bool forwarded, const string& offered) {
  ClusterInfo* info = job->clusterInfo();
  const char* program = info->moving() == 1 ? "vdmovejob" : "vdsubmit";
  const char* gone = nullptr;
  if (vd::peerHasLeft(stream.get_fd())) {
    gone = "its sender left before its files were acknowledged";
  } else if (door_.withJobQueue(kArrivalFn, [](JobQueue& q) { return q.stillInPlace() ? 0 : -1; }) != 0) {
    gone = "the job queue is lost";
  } else if (forwarded) {
    // The commit that makes the forwarded job this daemon's.
    JobQueue::Receipt receipt;
    receipt.token = offered;
    receipt.jobId = job->id();
    receipt.sender = vd::currentPeer() ? vd::currentPeer()->host : string("");
    receipt.time = static_cast<long long>(time(nullptr));
    if (door_.withJobQueue(kArrivalFn, [&](JobQueue& q) { return q.storeReceipt(receipt); }) != 0) {
      gone = "its receipt cannot be stored";
    }
  }
  if (gone) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s is removed: %s.\n", job->id().c_str(), gone);
    clearSpoolDirectory(job);
    terminateJob(job, 0);
    send_ack(stream, 0);
    return 1;
  }
  if (forwarded) vd_schedd::stopAt(vd_schedd::stop_point::kForwardReceiptStored);
  if (send_ack(stream, 1) < 1 && !forwarded) {
    // A forwarded job is this daemon's once its receipt is stored: the
    // sender's next offer gets 7.
    clearSpoolDirectory(job);
    terminateJob(job, 0);
    return 1;
  }
  if (!forwarded && receiveArrivalCredentials(job) < 0) {
    string text;
    dprintfToBuf(text, D_NOHEADER, "Unable to forward credentials for Job %s.\n", job->id().c_str());
    dprintfx(D_ALWAYS, "%s", text.c_str());
    sendSubmitReturnData(job, 1, 1, vd::kCmdJobArrived, -1, text);
    clearSpoolDirectory(job);
    terminateJob(job, 0);
    return 1;
  }
  string id = job->id();
  ScheddJob* record = findJob(id);
  if (!record) {
    string text;
    dprintfToBuf(text, D_NOHEADER,
                 "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                 id.c_str(), job->name().c_str());
    dprintfx(D_ALWAYS, "%s", text.c_str());
    sendSubmitReturnData(job, 1, 1, vd::kCmdJobArrived, -1, text);
    clearSpoolDirectory(job);
    terminateJob(job, 0);
    return 1;
  }
  dprintfx(D_MUSTER | D_SCHEDD, "(MUSTER)JOB_ARRIVED: Processing remote job %s.\n", id.c_str());
  string message;
  if (sendJobOnItsRoad(record, program, message) != 0) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kArrivalFn, message.c_str());
    if (forwarded && info->moving() == 1 && info->moveHome().length() > 0) {
      // A forwarded move that cannot go on: its home takes the failure
      // ending, and the copy stays until the home knows.
      endForwardedMove(record, -1);
    } else {
      clearSpoolDirectory(job);
      terminateJob(job, 0, true);
    }
  }
  record->rel_jobRef(kArrivalFn);
  return 1;
}

void LmDaemon::putJobOnUserHold(Job* job) { holdArrivingJob(job, nullptr); }

void LmDaemon::holdArrivingJob(Job* job, ScheddStep* held) {
  dprintfx(D_ALWAYS, "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
           kHoldFn, job->id().c_str(), job->name().c_str());
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    // Through the step queue, so the held counter counts the step.
    ScheddStep* r = findStep(s, kHoldFn);
    bool lock = r && r != held;
    if (lock) vd::valueLock(r->stepLock, vd::LockMode::kWrite, kHoldFn, "ScheddStep lock");
    if (r) dequeueStep(r);
    s->stepVars().setHold(HOLD_USER);
    s->setFlags(s->flags() | kHoldOnVacate);
    if (r) enqueueStep(r);
    if (lock) vd::valueUnlock(r->stepLock, kHoldFn, "ScheddStep lock");
    if (r) r->rel_stepRef(kHoldFn);
    door_.withJobQueue(kHoldFn, [&](JobQueue& q) { return q.update(*s); });
  }
  if (door_.withJobQueue(kHoldFn, [&](JobQueue& q) { return q.update(*job); }) < 0) {
    dprintfx(D_ALWAYS, "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n",
             kHoldFn, job->id().c_str(), job->name().c_str());
  }
  string recipients;
  if (delegated_dce_cred_failure.fetch_add(1) == 0) recipients = LmDaemon::adminRecipients();
  if (job->credential()) recipients = recipients + job->credential()->userName();
  LocalMailer mail;
  if (mail.initialize(recipients, "", "") == 0) return;
  string line;
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
               "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
               dprintf_command(), job->id().c_str(), job->name().c_str());
  mail.append_line("%s", line.c_str());
  mail.send();
}

void LmDaemon::dontRun(Job* job, string& reason) {
  dprintfx(D_ALWAYS, "%s: %s\n", kDontRunFn, reason.c_str());
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    s->message() += reason;
    s->setStartTime(0);
    dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
    ScheddStep* r = findStep(s, kDontRunFn);
    if (!r) {
      // In no counter: the step changes in the job alone.
      dprintfx(D_ALWAYS, "%s: step %s has no record; it is marked Not Run in the job only.\n", kDontRunFn,
               s->id().c_str());
      s->setState(STATE_NOT_RUN);
      s->setCompletionCode(1002);
    } else {
      {
        vd::ValueLockGuard g(r->stepLock, vd::LockMode::kWrite, kDontRunFn, "ScheddStep lock");
        // Through the step queue, so the counters follow the step.
        requeueStep(r, STATE_NOT_RUN);
        s->setCompletionCode(1002);
        r->setFlag(SSTEP_NOT_TO_RUN);
      }
      tellAPI(r);
      r->rel_stepRef(kDontRunFn);
    }
    // The job stays in the store with its steps Not Run: a restart must not
    // hand them to the central manager.
    door_.withJobQueue(kDontRunFn, [&](JobQueue& q) { return q.update(*s); });
  }
}
