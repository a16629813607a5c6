// The job table's duplicates, in process: a job id held by one queue
// daemon and offered by another is a duplicate of a job that came from
// another cluster. The entry stays unless it waits while the newcomer
// runs; the copy that goes is noted for its removal (148), and two
// queue daemons' copies never mix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "negotiator/job_table.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"

namespace {

// Job c1n1.5 as held by `holder`, one step in `state`, with a cluster
// record unless `local`.
Job* copyOf(const char* holder, int state, bool local = false) {
  auto* job = new Job();
  job->setNumber(5);
  job->setScheddHost("c1n1");
  job->setHoldingSchedd(holder);
  auto* s = new JobStep();
  s->setId("c1n1.5.0");
  s->setState(state);
  s->setDispatchTime(state == STATE_RUNNING ? 100 : 0);
  job->stepList().addStep(s);
  s->setJob(job);
  if (!local) {
    auto* info = new ClusterInfo();
    info->submittingCluster() = "c1";
    info->requestedCluster() = "c2";
    job->setClusterInfo(info);
  }
  return job;
}

std::string holderOf(cm::JobTable& t) {
  cm::StepEntry* e = t.find("c1n1.5.0");
  return e ? e->schedd : "none";
}

struct Removal {
  std::string schedd, job;
  bool operator==(const Removal& o) const { return schedd == o.schedd && job == o.job; }
};

std::vector<Removal> removals(cm::JobTable& t) {
  std::vector<Removal> out;
  for (const auto& r : t.takeDuplicateRemovals()) out.push_back({r.schedd, r.job_id});
  return out;
}

TEST(JobDuplicates, TheEntryStaysUnlessItWaitsWhileTheNewcomerRuns) {
  const struct {
    const char* what;
    int entry, newcomer;
    const char* kept;
    std::vector<Removal> removed;
  } kCases[] = {
      {"both waiting", STATE_IDLE, STATE_IDLE, "c2n2", {{"c2n3", "c1n1.5"}}},
      {"the entry runs", STATE_RUNNING, STATE_IDLE, "c2n2", {{"c2n3", "c1n1.5"}}},
      {"a running newcomer against a waiting entry", STATE_IDLE, STATE_RUNNING, "c2n3", {{"c2n2", "c1n1.5"}}},
      {"both running", STATE_RUNNING, STATE_RUNNING, "c2n2", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    cm::JobTable t;
    t.insert(copyOf("c2n2", c.entry), 1.0);
    bool refused = true;
    t.insert(copyOf("c2n3", c.newcomer), 2.0, false, &refused);
    EXPECT_FALSE(refused);
    EXPECT_EQ(holderOf(t), c.kept);
    EXPECT_EQ(removals(t), c.removed);
    // The holder's copy again, and a resynchronisation of the other's:
    // the entry does not change hands.
    t.insert(copyOf(c.kept, STATE_IDLE), 3.0);
    EXPECT_EQ(holderOf(t), c.kept);
    EXPECT_TRUE(removals(t).empty());
  }
}

TEST(JobDuplicates, ASecondHolderOfAJobWithoutARecordIsRefused) {
  cm::JobTable t;
  t.insert(copyOf("c2n2", STATE_IDLE, true), 1.0);
  bool refused = false;
  EXPECT_TRUE(t.insert(copyOf("c2n3", STATE_RUNNING, true), 2.0, false, &refused).empty());
  EXPECT_TRUE(refused);
  EXPECT_EQ(holderOf(t), "c2n2");
  EXPECT_TRUE(removals(t).empty());
}

TEST(JobDuplicates, AResynchronisationOfTheDuplicatesHolderLeavesTheKeptCopy) {
  cm::JobTable t;
  t.insert(copyOf("c2n2", STATE_IDLE), 1.0);
  std::vector<Job*> answer{copyOf("c2n3", STATE_IDLE)};
  t.replaceAll("c2n3", answer, 2.0);
  EXPECT_EQ(holderOf(t), "c2n2");
  EXPECT_EQ(removals(t), (std::vector<Removal>{{"c2n3", "c1n1.5"}}));
  // The duplicate's holder then holds nothing: its empty answer drops no
  // entry of another.
  std::vector<Job*> none;
  t.replaceAll("c2n3", none, 3.0);
  EXPECT_EQ(holderOf(t), "c2n2");
}

}  // namespace
