// Jobs for the store tests: a queue daemon job with steps, and a check
// that what came back from a queue is the job that went in.
#ifndef VDAPI_TESTS_STORE_STORE_TEST_SUPPORT_H
#define VDAPI_TESTS_STORE_STORE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <vector>

#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/store/job_queue.h"

namespace store_test {

// A job numbered `number` on "sched.example.org" with `steps` steps, each
// with a class and an environment (fields only the job queue file and a
// few peers see), and staging flags (seen only by the job queue file).
inline LmJob* makeJob(int number, int steps = 2) {
  LmJob* j = new LmJob();
  j->setNumber(number);
  j->setScheddHost("sched.example.org");
  j->setName(string("job") + string(number));
  j->commandFile() = "# @ queue\n";
  j->setStagingFlags(STAGING_INPUT_COPIED);
  for (int i = 0; i < steps; i++) {
    JobStep* s = new JobStep();
    s->setId(string("sched.example.org.") + string(number) + "." + string(i));
    s->setNumber(i);
    s->setState(STATE_IDLE);
    s->stepVars().jobClass() = "short";
    s->stepVars().environment().insert(string("HOME=/home/vdtest1"));
    j->stepList().addStep(s);
    s->setJob(j);
  }
  return j;
}

// Collects what a scan hands over (one scan at a time per program).
inline std::vector<Job*>& scanned() {
  static std::vector<Job*> jobs;
  return jobs;
}
inline int collect(Job* j) {
  scanned().push_back(j);
  return 0;
}
// Scans `q` and returns the jobs (the caller deletes them).
inline std::vector<Job*> scanAll(JobQueue& q) {
  scanned().clear();
  EXPECT_GE(q.scan(collect), 0);
  std::vector<Job*> out;
  out.swap(scanned());
  return out;
}
inline void freeAll(std::vector<Job*>& jobs) {
  for (Job* j : jobs) delete j;
  jobs.clear();
}

// The fields a round trip must keep.
inline void expectSameJob(Job& got, Job& want) {
  EXPECT_EQ(got.number(), want.number());
  EXPECT_STREQ(got.id().c_str(), want.id().c_str());
  EXPECT_STREQ(got.name().c_str(), want.name().c_str());
  EXPECT_STREQ(got.commandFile().c_str(), want.commandFile().c_str());
  EXPECT_EQ(got.queueKey(), want.queueKey());
  LmJob* lg = dynamic_cast<LmJob*>(&got);
  LmJob* lw = dynamic_cast<LmJob*>(&want);
  ASSERT_NE(lg, nullptr) << "decoded through Job::_allocFcn";
  if (lw != nullptr) {
    EXPECT_EQ(lg->stagingFlags(), lw->stagingFlags());
    EXPECT_EQ(lg->transferState(), lw->transferState());
    EXPECT_STREQ(lg->transferTarget().c_str(), lw->transferTarget().c_str());
  }
  EXPECT_STREQ(got.holdingSchedd().c_str(), want.holdingSchedd().c_str());
  ASSERT_EQ(got.clusterInfo() == nullptr, want.clusterInfo() == nullptr);
  if (want.clusterInfo() != nullptr) {
    EXPECT_STREQ(got.clusterInfo()->transferToken().c_str(), want.clusterInfo()->transferToken().c_str());
  }
  ASSERT_EQ(got.stepCount(), want.stepCount());
  UiLink<JobStep>* cg = nullptr;
  UiLink<JobStep>* cw = nullptr;
  JobStep* sg = got.firstStep(cg);
  JobStep* sw = want.firstStep(cw);
  for (; sg != nullptr && sw != nullptr; sg = got.nextStep(cg), sw = want.nextStep(cw)) {
    EXPECT_STREQ(sg->id().c_str(), sw->id().c_str());
    EXPECT_EQ(sg->number(), sw->number());
    EXPECT_EQ(sg->state(), sw->state());
    EXPECT_STREQ(sg->stepVars().jobClass().c_str(), sw->stepVars().jobClass().c_str());
    EXPECT_EQ(sg->job(), &got);
  }
}

}  // namespace store_test

#endif
