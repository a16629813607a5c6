// The spool files of a queued job: receipt of its executables and job
// command file at arrival, their removal when the job leaves, and the list
// of checkpoint files for the clean-up program. Names: spool_names.h.
//
// A received file is written under its temporary name and reaches its final
// name only through the spool flusher, after its data is on disk; the
// removal takes every step's executable lock for write first, so a sender
// of an executable (who holds its step's lock shared) finds the file whole
// or gone.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/spool_names.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/transfer/net_file.h"

namespace {

bool exists(const string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

FileDesc* openSpoolFile(const string& path) { return FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700); }

}  // namespace

SpoolFlusher& LmDaemon::spoolFlusher() {
  std::lock_guard<std::mutex> g(flusher_mu_);
  if (!flusher_) flusher_ = std::make_unique<SpoolFlusher>(spool_.c_str());
  return *flusher_;
}

FileDesc* LmDaemon::initReceiveSubmitExecutable(int key, int n, string& temp, string& final) {
  final = spool::executableName(spool_, key, n);
  dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", final.c_str(), key);
  temp = spool::receiving(final);
  return openSpoolFile(temp);
}

int LmDaemon::receiveSubmitExecutables(VdStream& stream, Job* job, SpoolReceipt& receipt, int* consumed) {
  size_t first = receipt.size();
  int result = 0;
  if (consumed) *consumed = 0;
  for (int n = 0; n < job->executableCount(); ++n) {
    // Each file is one record.
    if (n > 0) stream.skiprecord();
    string temp, final;
    FileDesc* fd = initReceiveSubmitExecutable(job->queueKey(), n, temp, final);
    if (!fd) {
      if (consumed) *consumed = vd::dropBody(stream) ? n + 1 : -1;
      result = 0;
      break;
    }
    NetFile net(temp, fd, &stream);
    long long bytes = net.receiveUnsynced();
    delete fd;
    if (bytes < 0) {
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", temp.c_str(), errno);
      unlink(temp.c_str());
      if (consumed) *consumed = net.streamsUsable() ? n + 1 : -1;
      result = 0;
      break;
    }
    dprintfx(D_SCHEDD, "RECEIVE_EXECUTABLES: Received file %s, %lld bytes read.\n", final.c_str(), bytes);
    receipt.push_back(SpoolFlusher::Move{temp.c_str(), final.c_str()});
    if (consumed) *consumed = n + 1;
    result = 1;
  }
  if (result == 0) {
    // Nothing of this call stays behind.
    for (size_t i = first; i < receipt.size(); ++i) unlink(receipt[i].temp.c_str());
    receipt.resize(first);
  }
  return result;
}

FileDesc* LmDaemon::initReceiveSubmitUsersJCF(int key, string& temp, string& final) {
  final = spool::commandFileName(spool_, key);
  dprintfx(D_MUSTER, "(MUSTER) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", final.c_str(), key);
  temp = spool::receiving(final);
  return openSpoolFile(temp);
}

int LmDaemon::receiveSubmitUsersJCF(VdStream& stream, Job* job, SpoolReceipt& receipt, bool* inStep) {
  string temp, final;
  if (inStep) *inStep = true;
  FileDesc* fd = initReceiveSubmitUsersJCF(job->queueKey(), temp, final);
  if (!fd) {
    if (inStep) *inStep = vd::dropBody(stream);
    return 0;
  }
  NetFile net(temp, fd, &stream);
  long long bytes = net.receiveUnsynced();
  delete fd;
  if (bytes < 0) {
    dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
             "int LmDaemon::receiveSubmitUsersJCF(VdStream&, Job*)", temp.c_str(), errno);
    unlink(temp.c_str());
    if (inStep) *inStep = net.streamsUsable();
    return 0;
  }
  receipt.push_back(SpoolFlusher::Move{temp.c_str(), final.c_str()});
  return 1;
}

int LmDaemon::commitSpoolReceipt(SpoolReceipt& receipt) {
  int e = spoolFlusher().flush(receipt);
  if (e == 0) return 1;
  dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot make the received files durable: %s.\n", strerror(e));
  dropSpoolReceipt(receipt);
  return 0;
}

void LmDaemon::dropSpoolReceipt(SpoolReceipt& receipt) {
  for (const SpoolFlusher::Move& m : receipt) {
    unlink(m.temp.c_str());
    unlink(m.final_name.c_str());
  }
  receipt.clear();
}

FileDesc* LmDaemon::initReceiveExecutable(Step* step, string& temp, string& final) {
  if (!step) return openSpoolFile(temp);
  Job* job = step->job();
  int key = job ? job->queueKey() : 0;
  string e = spool::executableName(spool_, key, step->number());
  if (exists(e)) {
    // The executable is in place: what comes is the step's checkpoint.
    final = spool::checkpointName(spool_, key, step->number());
  } else {
    final = e;
  }
  temp = spool::receiving(final);
  return openSpoolFile(temp);
}

void LmDaemon::clearSpoolDirectory(Job* job) {
  static const char* const kFn = "void LmDaemon::clearSpoolDirectory(Job*)";
  if (!job) return;
  const int key = job->queueKey();
  string jobId = job->id();
  // Every step's executable lock, in step order, before any file goes: a
  // step's sender may read an executable of another position.
  std::vector<ScheddStep*> records;
  int steps = 0;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor), ++steps) {
    if (ScheddStep* r = findStep(s, kFn)) {
      vd::valueLock(r->executableLock, vd::LockMode::kWrite, kFn, "executable lock");
      records.push_back(r);
    }
  }
  for (int p = 0; p < steps; ++p) {
    string ckpt = spool::checkpointName(spool_, key, p);
    if (exists(ckpt)) {
      dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", jobId.c_str(), p, ckpt.c_str());
      unlink(ckpt.c_str());
    }
  }
  // A job may list more executables than it has steps.
  int executables = std::max(steps, job->executableCount());
  for (int n = 0; n < executables; ++n) {
    string exe = spool::executableName(spool_, key, n);
    if (exists(exe)) {
      dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", jobId.c_str(), n, exe.c_str());
      unlink(exe.c_str());
    }
  }
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    vd::valueUnlock((*it)->executableLock, kFn, "executable lock");
    (*it)->rel_stepRef(kFn);
  }
  string jcf = spool::commandFileName(spool_, key);
  if (exists(jcf)) {
    dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", jobId.c_str(), jcf.c_str());
    unlink(jcf.c_str());
  }
  deleteClusterFiles(job);
}

void LmDaemon::recordCkptFileName(Step* step) {
  static const char* const kFn = "void LmDaemon::recordCkptFileName(Step*)";
  if (!step) return;
  JobStep* js = dynamic_cast<JobStep*>(step);
  if (!js) return;
  StepVars& vars = js->stepVars();
  string interval = param("CKPT_CLEANUP_INTERVAL");
  if (vars.checkpoint() == CKPT_NO || interval.length() == 0 || atoi(interval.c_str()) <= 0) return;
  string& dir = vars.ckptDir();
  string& file = vars.ckptFile();
  // A line break in a name would add lines that the clean-up program,
  // running as the administrative user, works through.
  auto clean = [](const string& s) {
    return strlen(s.c_str()) == static_cast<size_t>(s.length()) && !strchr(s.c_str(), '\n');
  };
  if (!clean(dir) || !clean(file)) {
    dprintfx(D_ALWAYS, "%s: The checkpoint file name of step %s holds a line break; it is not recorded.\n", kFn,
             step->id().c_str());
    return;
  }
  string list = spool::ckptFileList(spool_);
  setEuid(SorvaneUid);
  {
    vd::ValueLockGuard g(ckpt_cleanup_lock, vd::LockMode::kWrite, kFn, "ckpt_cleanup_lock");
    FileDesc* fd = FileDesc::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!fd) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", step->id().c_str(), list.c_str(),
               O_WRONLY | O_CREAT | O_APPEND, e, strerror(e));
    } else {
      string line = dir.length() > 0 ? dir + "/" + file + "\n" : file + "\n";
      ssize_t n = fd->write(line.c_str(), static_cast<size_t>(line.length()));
      if (n == static_cast<ssize_t>(line.length())) {
        dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", step->id().c_str(), line.c_str(),
                 list.c_str());
      } else {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                 step->id().c_str(), line.c_str(), list.c_str(), e, strerror(e));
      }
      delete fd;
    }
  }
  unsetEuid();
}
