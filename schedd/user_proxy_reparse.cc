// UserProxyProcess: the re-parse of a received job's command file by the
// child, as the job's owner under this cluster's configuration. The child
// reads the spool copy, parses and checks it, and sends the job it built;
// that job replaces the received one's contents, except what the
// executables' spool copies fix: every task takes its step's master task
// values as they came (docs/user-proxy.md).
#include <fcntl.h>

#include <memory>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/user_proxy_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/node.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/piped_net_file.h"

namespace {

const char kMergeFn[] = "int UserProxyProcess::mergeJobObjects(char*, int)";
const char kSendFn[] = "int UserProxyProcess::sendUsersJCF(string&)";
const char kGetFn[] = "int UserProxyProcess::getJobObject()";

}  // namespace

int UserProxyProcess::mergeJobObjects(char* path, int keep) {
  dprintfx(D_MUSTER, "(MUSTER) %s: calling giveChildIdentity, users_jcf = %s\n", kMergeFn, path);
  int rc = giveChildIdentity();
  dprintfx(D_MUSTER, "(MUSTER) %s: giveChildIdentity returned rc = %d\n", kMergeFn, rc);
  if (rc != 0) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 51, "%s3867-876 The Schedd on %s cannot start the vduserproxy process.\n",
                 "", hostName());
    *error_text_ += text;
    rc = -2;
  } else {
    dprintfx(D_MUSTER, "(MUSTER) %s: calling sendUsersJCF\n", kMergeFn);
    string file(path);
    rc = sendUsersJCF(file);
    if (rc == 0) {
      dprintfx(D_MUSTER, "(MUSTER) %s: calling getJobObject\n", kMergeFn);
      if (getJobObject() != 0) rc = -3;
    }
  }
  if (keep == 0 || rc != 0) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Calling childTermination.\n", kMergeFn);
    childTermination();
  }
  return rc;
}

int UserProxyProcess::sendUsersJCF(string& path) {
  string startText;
  dprintfToBuf(startText, D_NOHEADER | D_NLS, 56, 51, "%s3867-876 The Schedd on %s cannot start the vduserproxy process.\n",
               "", hostName());
  std::unique_ptr<FileDesc> file(FileDesc::open(path.c_str(), O_RDONLY));
  if (!file) {
    *error_text_ += startText;
    dprintfx(D_ALWAYS | D_MUSTER, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", kSendFn,
             hostName(), path.c_str());
    return -1;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Reading ready to receive file flag from vduserproxy process.\n", kSendFn);
  from_child_->decode();
  from_child_->moveToNextRecord();
  int ready = 0;
  bool read = xdr_int(from_child_->xdrs(), &ready) != 0;
  dprintfx(D_MUSTER, "(MUSTER) %s: Received ready = %d\n", kSendFn, ready);
  if (!read || ready == 0) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error occured reading the ready flag from vduserproxy. Received ready = %d\n",
             kSendFn, ready);
    *error_text_ += startText;
    return -1;
  }
  dprintfx(D_MUSTER, "%s: Calling sendFile.\n", kSendFn);
  from_child_->moveToNextRecord();
  PipedNetFile body(path, file.get(), nullptr, from_child_, to_child_);
  to_child_->encode();
  try {
    body.sendFile();
  } catch (VdError* e) {
    dprintfx(D_ALWAYS, "%s: Caught error from sendFile.\n", kSendFn);
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 52,
                 "%s3867-877 The Schedd on %s encountered the following error while attempting to transmit the file "
                 "%s:\n", "", hostName(), path.c_str());
    string why;
    e->explain(why);
    text += why;
    delete e;
    *error_text_ += text;
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s.\n", kSendFn, text.c_str());
    return -1;
  }
  return 0;
}

int UserProxyProcess::getJobObject() {
  string parseText;
  dprintfToBuf(parseText, D_NOHEADER | D_NLS, 56, 53,
               "%s3867-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
               hostName());
  LmDaemon* d = LmDaemon::theLmDaemon;
  dprintfx(D_MUSTER, "(MUSTER) %s: Reading ready to receive job object flag from vduserproxy process.\n", kGetFn);
  from_child_->decode();
  from_child_->moveToNextRecord();
  int ready = 0;
  if (!xdr_int(from_child_->xdrs(), &ready)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error occurred reading ready flag from vduserproxy process.\n", kGetFn);
    *error_text_ += parseText;
    return -1;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Received ready = %d\n", kGetFn, ready);
  if (ready == 2) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: vduserproxy process returned ready flag %d indicating an error occurred during "
             "parse.\n", kGetFn, ready);
    // The child's reasons: it writes them to standard error and exits.
    reportChildStdErr(kGetFn, 1);
    return -1;
  }
  if (ready == 3) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: vduserproxy process returned ready flag %d indicating the step counts do not "
             "match between reparsed job object and submitting cluster's job object.\n", kGetFn, ready);
    *error_text_ += parseText;
    return -1;
  }
  if (ready != 1 || !d || !job_) {
    // Never re-parsed: the job must not run as it came.
    dprintfx(D_ALWAYS, "(MUSTER) %s: vduserproxy process returned ready flag %d.\n", kGetFn, ready);
    *error_text_ += parseText;
    return -1;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Walking each step in the job and clearing the environment variable vector and saving "
           "the master tasks TaskVars.\n", kGetFn);
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job_->firstStep(cursor); s; s = job_->nextStep(cursor)) {
    s->stepVars().environment().clear();
    ScheddStep* r = d->findStep(s, kGetFn);
    if (!r) continue;
    Task* master = s->masterTask();
    if (master) r->saveTaskVars(std::make_unique<TaskVars>(master->taskVars()));
    r->rel_stepRef(kGetFn);
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Reading job object over stdout.\n", kGetFn);
  from_child_->setRouteWord(vd::kRouteProxyJob);
  from_child_->decode();
  from_child_->moveToNextRecord();
  // Into the steps the trees hold: the proxy sends its lists to be
  // updated by key, so each step is found by its id and changed in place.
  int steps = job_->stepCount();
  // Where it was submitted and its name are the submitter's: the proxy
  // parsed a spool copy on another host.
  string submitHost = job_->submitHost(), name = job_->name();
  int decoded = job_->routeFastPath(*from_child_);
  job_->submitHost() = submitHost;
  job_->setName(name);
  int result = 0;
  // A step the trees do not hold would never run, nor be stored.
  if (decoded && job_->stepCount() != steps) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: The re-parsed job %s has steps the received one lacks.\n", kGetFn,
             job_->id().c_str());
    decoded = 0;
  }
  if (!decoded) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: The re-parsed job %s cannot be read.\n", kGetFn, job_->id().c_str());
    *error_text_ += parseText;
    result = -1;
  } else {
    dprintfx(D_MUSTER, "(MUSTER) %s: Done reading job object for job %s\n", kGetFn, job_->id().c_str());
    dprintfx(D_MUSTER, "(MUSTER) %s: Walking each step in the updated job and restoring the TaskVars.\n", kGetFn);
  }
  cursor = nullptr;
  for (JobStep* s = job_->firstStep(cursor); s; s = job_->nextStep(cursor)) {
    ScheddStep* r = d->findStep(s, kGetFn);
    if (!r) continue;
    TaskVars* saved = r->savedTaskVars();
    if (result == 0 && !saved) {
      *error_text_ += parseText;
      result = -1;
    }
    if (result == 0) {
      UiLink<Node>* nc = nullptr;
      while (Node* n = s->nodes().list().next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks().list().next(tc)) {
          TaskVars& v = t->taskVars();
          v.executable(saved->executable());
          v.execArgs() = saved->execArgs();
          v.taskExecutable(saved->taskExecutable());
          v.setTaskExecArgs(saved->taskExecArgs());
          v.setExecSize(saved->execSize());
          v.setExecutableIndex(saved->executableIndex());
        }
      }
    }
    // Once the walk is done nothing needs the copy.
    r->dropSavedTaskVars();
    r->rel_stepRef(kGetFn);
  }
  return result;
}
