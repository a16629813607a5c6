// The transfer base in process: the retry rule over its candidates, the
// in-doubt rule, and the clean-up table of the local copy, on a real job
// queue and the daemon's trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/remote_return.h"
#include "schedd/remote_transfer.h"
#include "schedd/schedd_job.h"
#include "schedd/tests/schedd_test_support.h"
#include "vdapi/config/program_names.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/store/job_queue.h"

namespace {

// A transfer whose next candidate is recorded instead of queued.
class RecordedForward : public ForwardRemoteJobOutboundTransaction {
 public:
  using ForwardRemoteJobOutboundTransaction::ForwardRemoteJobOutboundTransaction;
  int reQueueTx() override {
    if (index_ + 1 >= static_cast<int>(schedds_.size())) return 0;
    index_ += 1;
    attempts_ = 0;
    requeued += 1;
    return 2;
  }
  int requeued = 0;
};

class RemoteTransferTest : public schedd_test::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  }
  // A stored job to send, in the trees, of queue daemon `host`.
  ScheddJob* jobToSend(int number, const char* host, bool moving) {
    LmJob* j = schedd_test::makeJob(number, {STATE_IDLE});
    j->setScheddHost(host);
    UiLink<JobStep>* c = nullptr;
    j->firstStep(c)->setId(string(host) + "." + string(number) + ".0");
    auto* info = new ClusterInfo();
    info->requestedClusters().insert(string("c2"));
    info->setMoving(moving ? 1 : 0);
    j->setClusterInfo(info);
    j->setTransferState(TRANSFER_TO_SEND);
    EXPECT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); }), 0);
    EXPECT_EQ(daemon_->insertJob(j, 0), 0);
    string id = j->id();
    return daemon_->findJob(id);
  }
  // The jobs the store holds.
  static int counted;
  static int countJob(Job* j) {
    ++counted;
    delete j;
    return 0;
  }
  int stored() {
    counted = 0;
    daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.scan(countJob); });
    return counted;
  }
  // The transfer state the store holds for job `id`; -1 when it holds none.
  static std::string wanted;
  static int seenState;
  static int stateOf(Job* j) {
    if (wanted == j->id().c_str()) {
      if (auto* lm = dynamic_cast<LmJob*>(j)) seenState = lm->transferState();
    }
    delete j;
    return 0;
  }
  int storedState(const std::string& id) {
    wanted = id;
    seenState = -1;
    daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.scan(stateOf); });
    return seenState;
  }
  // `n` candidates (the configuration knows node1 and node2).
  std::vector<VdMachine*> candidates(int n) {
    std::vector<VdMachine*> out;
    for (int i = 0; i < n; i++) out.push_back(schedd_test::machine(i % 2 ? "node1" : "node2"));
    for (VdMachine* m : out) EXPECT_NE(m, nullptr);
    return out;
  }
};

int RemoteTransferTest::counted = 0;
std::string RemoteTransferTest::wanted;
int RemoteTransferTest::seenState = -1;

// Five repeats on a candidate, then the next one from attempt 0; after the
// last candidate's sixth failure the transfer gives the job up.
TEST_F(RemoteTransferTest, SixAttemptsACandidateThenTheNextThenGivenUp) {
  ScheddJob* record = jobToSend(1, "node1", false);
  ASSERT_NE(record, nullptr);
  auto* t = new RecordedForward(record, candidates(2), "vdsubmit");
  t->get_ref("test");
  std::vector<int> answers;
  for (int i = 0; i < 12; i++) answers.push_back(t->reInit(i));
  EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(t->requeued, 1);
  EXPECT_EQ(t->index(), 1);
  EXPECT_NE(t->messageText().find("vdsubmit: 3867-837 The job node1.1 failed to connect to the remote Schedd."),
            std::string::npos)
      << t->messageText().c_str();
  // Given up: gone from the trees and the store.
  EXPECT_TRUE(daemon_->jobIds().empty());
  EXPECT_EQ(stored(), 0);
  t->rel_ref("test");
  record->rel_jobRef("test");
}

// A transfer in doubt (a target stored) is never moved on nor given up:
// each failure puts it back on its target's queue after a back-off.
TEST_F(RemoteTransferTest, InDoubtItIsOfferedToItsTargetAloneWithoutLimit) {
  ScheddJob* record = jobToSend(2, "node1", false);
  ASSERT_NE(record, nullptr);
  record->job()->setTransferTarget("node2");
  auto* t = new RecordedForward(record, candidates(2), "vdsubmit");
  t->get_ref("test");
  // Without a machine to come back to, it stays at the head.
  for (int i = 0; i < 8; i++) EXPECT_EQ(t->reInit(i), 1) << i;
  EXPECT_EQ(t->requeued, 0);
  EXPECT_EQ(t->index(), 0);
  EXPECT_EQ(daemon_->jobIds(), (std::vector<std::string>{"node1.2"}));
  EXPECT_EQ(stored(), 1);
  t->rel_ref("test");
  record->rel_jobRef("test");
}

// The clean-up table: a submitted job's local copy goes; a moved job stays
// at its home, whose move ends it, and at the outbound queue daemon it was
// forwarded to, with the move's outcome stored, until the home answered.
TEST_F(RemoteTransferTest, TheCleanUpRemovesTheLocalCopyUnlessTheJobIsMoved) {
  const struct {
    int rc;
    bool moving;
    const char* host;  // node1 is this daemon's own name in the tests
    bool stays;
    int state;  // the copy's transfer state afterwards
  } kRows[] = {
      {0, false, "node1", false, 0},
      {0, false, "node9", false, 0},
      {0, true, "node1", true, TRANSFER_TO_SEND},
      {0, true, "node9", true, TRANSFER_MOVE_TAKEN_OVER},
      {-1, false, "node1", false, 0},
      {-1, false, "node9", false, 0},
      {-1, true, "node1", true, TRANSFER_TO_SEND},
      {-1, true, "node9", true, TRANSFER_MOVE_GIVEN_UP},
  };
  OfficialHostname = "node1";
  int number = 10;
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::to_string(row.rc) + (row.moving ? " moved " : " submitted ") + row.host);
    ScheddJob* record = jobToSend(++number, row.host, row.moving);
    ASSERT_NE(record, nullptr);
    std::string id = record->job()->id().c_str();
    auto* t = new RecordedForward(record, candidates(1), "vdmovejob");
    t->get_ref("test");
    t->cleanupJob(row.rc);
    std::vector<std::string> ids = daemon_->jobIds();
    bool there = std::find(ids.begin(), ids.end(), id) != ids.end();
    EXPECT_EQ(there, row.stays);
    if (row.stays) {
      EXPECT_EQ(record->job()->transferState(), row.state);
      EXPECT_EQ(storedState(id), row.state);
    }
    t->rel_ref("test");
    record->rel_jobRef("test");
    daemon_->emptyTrees();
  }
}

// At the outbound queue daemon a move was forwarded to, the copy whose
// outcome is stored is never sent again, at start-up neither; it goes
// once the home answered the 144, which is sent until then without limit
// (the relay's 144, with no copy behind it, gives up after five retries).
TEST_F(RemoteTransferTest, AForwardedMovesCopyStaysUntilItsHomeAnswers) {
  OfficialHostname = "node1";
  ScheddJob* record = jobToSend(30, "node9", true);
  ASSERT_NE(record, nullptr);
  std::string id = record->job()->id().c_str();
  auto* t = new RecordedForward(record, candidates(1), "vdmovejob");
  t->get_ref("test");
  t->cleanupJob(-1);
  t->rel_ref("test");
  record->rel_jobRef("test");
  ASSERT_EQ(storedState(id), TRANSFER_MOVE_GIVEN_UP);
  // Start-up: nothing is sent on, the copy stays.
  daemon_->resumeTransfers();
  EXPECT_EQ(daemon_->jobIds(), (std::vector<std::string>{id}));
  // A job that is no such copy is left alone by the answer.
  ScheddJob* other = jobToSend(31, "node9", true);
  ASSERT_NE(other, nullptr);
  daemon_->removeEndedMoveCopy(other->job()->id());
  other->rel_jobRef("test");
  EXPECT_EQ(stored(), 2);
  daemon_->removeEndedMoveCopy(string(id.c_str()));
  EXPECT_EQ(daemon_->jobIds(), (std::vector<std::string>{"node9.31"}));
  EXPECT_EQ(stored(), 1);

  RemoveMovedJobOutboundTransaction kept("node9.30", -1, "t0k3n", [] {});
  RemoveMovedJobOutboundTransaction relayed("node9.30", 0, "t0k3n");
  std::vector<int> limited;
  for (int i = 1; i <= 40; i++) {
    EXPECT_EQ(kept.reInit(i), 1) << i;
    limited.push_back(relayed.reInit(i));
  }
  EXPECT_EQ(std::vector<int>(limited.begin(), limited.begin() + 6), (std::vector<int>{1, 1, 1, 1, 1, 0}));
}

}  // namespace
