// The parse mode: the owner's job command file from the daemon, parsed and
// checked as the owner under this cluster's configuration, and the job
// sent back under the user proxy's route word.
#include <fcntl.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "schedd/userproxy/proxy_temporaries.h"
#include "schedd/userproxy/vd_user_proxy.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/parse/vdparse.h"
#include "vdapi/submit/job_arrival.h"
#include "vdapi/transfer/piped_net_file.h"

namespace {

constexpr unsigned long long kFailure = D_MUSTER | D_FULLDEBUG;

// The job command file's folder: the owner's temporary directory.
std::string temporaryFolder() {
  const char* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A parser's or verifier's reasons reach standard error whatever the
// debug list: the daemon reports that pipe for a refused parse.
void reportReasons(VdError* err) {
  if (!err) return;
  string text;
  err->explain(text);
  dprintfx(D_ALWAYS, "%s", text.c_str());
  delete err;
}

}  // namespace

int VdUserProxy::receiveUsersJCF(const char* path) {
  const char* program = program_name_.c_str();
  dprintfx(D_MUSTER, "%s: Creating/opening temp file %s.\n", program, path);
  FileDesc file(::open(path, O_RDWR | O_CLOEXEC));
  if (file.fd() < 0) return 1;
  dprintfx(D_MUSTER, "%s: Writing ready to receive flag %d to Schedd.\n", program, 1);
  if (!writeFlag(1)) {
    dprintfx(kFailure, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", program, path);
    return 1;
  }
  dprintfx(D_MUSTER, "%s: Calling receiveFile.\n", program);
  int result = 0;
  in_->decode();
  in_->moveToNextRecord();
  PipedNetFile body(string(path), &file, nullptr, in_, out_);
  try {
    body.receiveFile();
  } catch (VdError* e) {
    dprintfx(kFailure, "%s: Error receiving file %s. errno = %d\n", program, path, errno);
    dprintfx(kFailure, "%s", e->text());
    if (body.droppedStream(in_)) status_word_ = 0;
    delete e;
    result = 1;
  }
  return result;
}

int VdUserProxy::parseUsersJCF(string& message) {
  (void)message;
  const char* program = program_name_.c_str();
  status_word_ = 1;
  std::string path;
  // Made here, exclusively, in the owner's temporary directory; the slot
  // keeps its name for the exit hook and the SIGTERM handler.
  int fd = proxy::createTemporary(proxy::kCommandFileTemp, temporaryFolder(), "vdjcf", 0700, &path);
  int value = 0;
  int jobFlag = 1;
  Job* job = nullptr;
  int received = 1;
  if (fd >= 0) {
    ::close(fd);
    received = receiveUsersJCF(path.c_str());
  } else {
    dprintfx(D_MUSTER, "%s: Creating/opening temp file %s.\n", program, path.c_str());
  }
  if (received != 0) {
    dprintfx(D_MUSTER, "(MUSTER) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
    value = -2;
    jobFlag = 2;
  } else {
    dprintfx(D_MUSTER,
             "(MUSTER) parseUsersJCF: Calling vdparseM with submit_cwd %s, jobid %d, schedd_host %s, "
             "remote_submission %d\n",
             submit_dir_, job_number_, schedd_host_, 1);
    VdError* err = nullptr;
    std::shared_ptr<vd::Configuration> config = VdNetProcess::theConfig();
    int rc = vdparseM(path.c_str(), &job, nullptr, nullptr, 210, nullptr, job_number_, schedd_host_, config.get(), &err,
                      0, submit_dir_, 1);
    if (rc != 0) {
      dprintfx(kFailure, "(MUSTER) parseUsersJCF: Error occurred during the parsing of the job.\n");
      reportReasons(err);
      value = rc;
      jobFlag = 2;
    } else if (vdparseV(job, config.get(), &err, 0) != 0) {
      dprintfx(kFailure, "(MUSTER) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
      reportReasons(err);
      value = -1;
      jobFlag = 2;
    } else if (job->stepCount() != step_count_) {
      dprintfx(kFailure,
               "(MUSTER) parseUsersJCF: The step count %d of the new job object does not match the original step "
               "count %d\n",
               job->stepCount(), step_count_);
      value = -1;
      jobFlag = 3;
    }
  }
  dprintfx(D_MUSTER, "%s: Removing temporary JCF file %s\n", program, path.c_str());
  if (fd >= 0 && unlink(path.c_str()) != 0) {
    int err = errno;
    dprintfx(kFailure, "%s: Unlink of temporary JCF file %s failed.  Error is %d (%s)\n", program, path.c_str(), err,
             strerror(err));
  }
  dprintfx(D_MUSTER, "%s: Writing ready to send job flag %d to Schedd.\n", program, jobFlag);
  if (!writeFlag(jobFlag)) {
    dprintfx(kFailure, "%s: Unable to send ready to receive flag to Schedd for job object.\n", program);
    value = -3;
  } else if (jobFlag == 1) {
    string id = job->id();
    dprintfx(D_MUSTER, "(MUSTER) Routing job object for job %s back to schedd\n", id.c_str());
    out_->encode();
    out_->setRouteWord(vd::kRouteProxyJob);
    // Updated by key at the daemon: its steps, which its trees point at,
    // stay the same objects, found by the ids the submitter gave them.
    vd::numberSteps(*job);
    out_->setListUpdateMode(1);
    if (job->routeFastPath(*out_)) {
      dprintfx(D_MUSTER, "(MUSTER) Done routing job object for job %s back to schedd\n", id.c_str());
      if (!out_->endofrecord(1)) {
        status_word_ = 0;
        output_lost_ = true;
      }
    } else {
      status_word_ = 0;
      output_lost_ = true;
    }
  }
  if (job) vd::freeElement(job);
  proxy::removeTemporary(proxy::kCommandFileTemp);
  return value;
}
