/*
 * Builds a job object graph by hand (job, one step, two credentials, cluster data), stores it
 * through the library's own JobQueue, and separately writes a shell script that files mail.
 */
#include "tests/support/ran_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "tests/support/test_users.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/store/job_queue.h"

namespace vd_test {

namespace {

Credential* credentialOf(const TestUser& u) {
  auto* c = new Credential();
  c->setIdentity(u.name.c_str(), u.uid, u.name.c_str(), u.gid);
  return c;
}

}  // namespace

void storeRanJob(const std::string& spool, const RanJob& job) {
  auto* j = new LmJob();
  j->setNumber(job.number);
  j->setScheddHost(job.host.c_str());
  j->setHoldingSchedd(job.holder.c_str());
  j->setQueueKey(job.number);
  auto* step = new JobStep();
  // Host "node1" with number 5 gives the step id "node1.5.0"; the last part matches the step
  // number 0 set next.
  step->setId((job.host + "." + std::to_string(job.number) + ".0").c_str());
  step->setNumber(0);
  step->setState(job.step_state);
  j->stepList().addStep(step);
  step->setJob(j);
  j->setCredential(credentialOf(testUser(1)));
  j->setSubmittingCredential(credentialOf(testUser(0)));
  auto* info = new ClusterInfo();
  info->submittingCluster() = job.submitted_in.c_str();
  info->submittingUser() = testUser(0).name.c_str();
  info->requestedClusters().insert(string(job.ran_in.c_str()));
  j->setClusterInfo(info);
  j->submitHost() = job.submit_host.c_str();
  if (!job.home_name.empty()) Job::addClusterFile(j->clusterOutputFiles(), job.home_name.c_str(), job.running_name.c_str());
  info->transferToken() = job.receipt_token.c_str();
  mkdir(spool.c_str(), 0755);
  {
    // The block ends the queue object's life before the job is deleted and before the caller can
    // start a daemon on the same file.
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    if (job.receipt_token.empty()) {
      EXPECT_EQ(q.store(*j, 1), 0);
    } else {
      JobQueue::Receipt receipt;
      receipt.token = job.receipt_token.c_str();
      receipt.jobId = j->id();
      receipt.sender = job.sender.c_str();
      receipt.time = static_cast<long long>(time(nullptr));
      EXPECT_EQ(q.store(*j, 1, receipt), 0);
    }
  }
  delete j;
}

void writeMailCapture(const std::string& script, const std::string& folder) {
  mkdir(folder.c_str(), 0777);
  // The umask can cut the mode given to mkdir; chmod sets 0777 whatever the umask is.
  chmod(folder.c_str(), 0777);
  // Arguments that begin with "-" are skipped as options, and "vdtest1@node1" is filed under
  // "vdtest1". The umask of 0 lets mailers running as different users append to the same file.
  // $(cat) drops trailing newlines, so printf adds exactly one line end and one blank line.
  std::ofstream(script) << "#!/bin/sh\nmail=$(cat)\nfor a in \"$@\"; do case $a in -*) continue ;; esac\n"
                        << "n=${a%%@*}; (umask 0; printf '%s\\n\\n' \"$mail\" >>'" << folder << "'/\"$n\"); done\n";
  chmod(script.c_str(), 0755);
}

}  // namespace vd_test
