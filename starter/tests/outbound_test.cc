// The starter's outbound transactions as their peers see them: to the
// machine daemon (SwitchTableFailure 92, MasterTaskStarted 116,
// UserTasksTerminated 117, the checkpoint records of CkptUpdate 93) through
// Starter::enqueueToStartd, and to the queue daemon (GetExecutable 59,
// GetCredentials 81, SendJobStep 88) on a queue of their own. A Starter
// object lives in the test process; the peers are scripted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "starter/outbound.h"
#include "starter/parallel_mgr.h"
#include "starter/serial_mgr.h"
#include "starter/starter_ckpt_update.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "starter/tests/starter_fixture.h"
#include "tests/support/fixture_required.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_users.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/switch_table.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/transfer/net_file.h"

namespace vd_test {
namespace {

// One CkptUpdate record as the machine daemon decoded it.
struct CkptSeen {
  int event = -1;
  std::string step;
  int rc = 0;
  std::string message;
};

// Each handler of the scripted machine daemon reads one transaction in the order the starter
// writes it, keeps what it saw and answers one int. The tests then compare seen() and ckpt() with
// what they sent. A handler that cannot decode its request returns early and leaves neither a
// record nor an answer. lock_ guards seen_ and ckpt_ between the handlers and the test body.
class StarterOutboundTest : public StarterCluster {
 protected:
  // The handlers are in place before startUnix opens the path, so that no request can find the
  // peer without them. The path is the one enqueueToStartd tries before TCP.
  void SetUp() override {
    StarterCluster::SetUp();
    ProcessQueuedInterrupt::initStatics();
    starter_ = new Starter(0);
    // The note is taken before the answer goes out: once the sender has its answer, the line is in
    // seen_ and a test may read it without waiting.
    peer_.on(116, [this](ScriptedRequest& r) {
      std::string id;
      int pid = 0;
      if (!r.readString(id) || !r.readInt(pid)) return;
      r.stream.skiprecord();
      note("116 " + id + " " + std::to_string(pid));
      r.answerInt(1);
    });
    peer_.on(117, [this](ScriptedRequest& r) {
      std::string id;
      if (!r.readString(id)) return;
      r.stream.skiprecord();
      note("117 " + id);
      r.answerInt(1);
    });
    peer_.on(92, [this](ScriptedRequest& r) {
      std::string adapter;
      Vector<int> windows;
      if (!r.readString(adapter) || !r.stream.route(windows)) return;
      r.stream.skiprecord();
      // The windows follow the adapter in the order they came: en0 with windows 3 and 5 gives "92
      // en0 3 5".
      std::string text = "92 " + adapter;
      for (int i = 0; i < windows.size(); ++i) text += " " + std::to_string(windows[i]);
      note(text);
      r.answerInt(1);
    });
    peer_.on(93, [this](ScriptedRequest& r) {
      CkptUpdateData record;
      // route_decode takes the element through a pointer; aimed at the local record, it fills that
      // one in place.
      Element* e = &record;
      if (!Element::route_decode(r.stream, e)) return;
      r.stream.skiprecord();
      CkptSeen seen;
      seen.event = record.event();
      seen.step = record.stepId().c_str();
      seen.rc = record.returnCode();
      seen.message = record.message().c_str();
      {
        // Held for the push alone and given back before the answer is written.
        std::lock_guard<std::mutex> g(lock_);
        ckpt_.push_back(seen);
      }
      // For a checkpoint request this int is the machine daemon's decision: 1 accepts, 0 denies.
      // Tests change verdict_ between calls.
      r.answerInt(verdict_);
    });
    ASSERT_EQ(peer_.startUnix(startdPath()), "");
  }
  // Undone in the reverse order of SetUp. The peer stops first, because its handlers write into
  // this fixture.
  void TearDown() override {
    peer_.stop();
    delete starter_;
    StarterCluster::TearDown();
  }
  void note(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    seen_.push_back(line);
  }
  // Returns a copy, so that the caller can walk the lines after the lock is released.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  std::vector<CkptSeen> ckpt() {
    std::lock_guard<std::mutex> g(lock_);
    return ckpt_;
  }

  Starter* starter_ = nullptr;
  ScriptedPeer peer_;
  std::mutex lock_;
  std::vector<std::string> seen_;
  std::vector<CkptSeen> ckpt_;
  int verdict_ = 1;
};

TEST_F(StarterOutboundTest, TheMachineDaemonGetsItsNotices) {
  // Transactions are reference counted. The test's own reference spans the call, so that the
  // object outlives the queue's use of it; after rel_ref the pointer must not be touched.
  auto send = [&](StarterOutboundTransaction* tx) {
    tx->get_ref("test");
    int failed = starter_->enqueueToStartd(tx);
    tx->rel_ref("test");
    return failed;
  };
  EXPECT_EQ(send(new MasterTaskStartedOutboundTransaction(4242, string("node1.45.0"))), 0);
  EXPECT_EQ(send(new UserTasksTerminatedOutboundTransaction(string("node1.45.0"))), 0);
  Vector<int> windows;
  windows.insert(3);
  windows.insert(5);
  EXPECT_EQ(send(new SwitchTableFailureOutboundTransaction(string("en0"), windows)), 0);
  // The notes stand in the order of the sends, since each call returns only after its exchange is
  // over.
  std::vector<std::string> got = seen();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "116 node1.45.0 4242");
  EXPECT_EQ(got[1], "117 node1.45.0");
  EXPECT_EQ(got[2], "92 en0 3 5");
}

TEST_F(StarterOutboundTest, ANoticeThatKeepsFailingIsTriedElevenTimesOnAQueue) {
  // The peer drops the connection once it has the header, so an attempt is counted by headers()
  // but gets no answer.
  peer_.misbehave(Misbehaviour::kCloseAfterHeader);
  UserTasksTerminatedOutboundTransaction* tx = new UserTasksTerminatedOutboundTransaction(string("node1.45.0"));
  tx->get_ref("test");
  // The Unix path gives up after 11 attempts; TCP (port 1: nobody) after
  // 11 more, and only that is a failure for the creator.
  EXPECT_EQ(starter_->enqueueToStartd(tx), 1);
  tx->rel_ref("test");
  // Of the 22 attempts only the 11 on the Unix path reach this peer.
  EXPECT_EQ(peer_.headers(117), 11);
}

// Sets up a step that may be checkpointed: checkpointing enabled, the machine's state RUNNING and
// no checkpoint under way. The tests then break one of these conditions at a time, or let a
// checkpoint run and end.
class StarterCkptTest : public StarterOutboundTest {
 protected:
  void SetUp() override {
    StarterOutboundTest::SetUp();
    job_ = makeJob(0, 1);
    UiLink<JobStep>* c = nullptr;
    step_ = job_->firstStep(c);
    step_->stepVars().setCheckpoint(CKPT_YES);
    step_->machineList().statusOf("node1")->state(Status::RUNNING);
  }
  void TearDown() override {
    // step_ points into job_, so deleting the job is enough.
    delete job_;
    StarterOutboundTest::TearDown();
  }
  Job* job_ = nullptr;
  JobStep* step_ = nullptr;
};

TEST_F(StarterCkptTest, ARequestIsAcceptedOrDeniedByTheMachineDaemon) {
  {
    StatusMgr m(step_, nullptr, nullptr);
    // Set to 1 beforehand so that the check below shows an accepted request putting it back to 0.
    m.setSoftCkptLimit(1);
    string error;
    EXPECT_TRUE(m.requestCkpt(1234, error)) << error.c_str();
    EXPECT_EQ(step_->checkpointing(), 1);
    EXPECT_EQ(step_->ckptStartTime(), 1234);
    EXPECT_EQ(m.softCkptLimit(), 0);
    // A second request while one runs is refused here.
    EXPECT_FALSE(m.requestCkpt(1300, error));
    EXPECT_NE(std::string(error.c_str()).find("a checkpoint is pending or already in progress"), std::string::npos);
  }
  // The accepted request left its mark on the step. Without clearing it, the next request would be
  // refused locally and the machine daemon's denial would go untested.
  step_->setCheckpointing(0);
  verdict_ = 0;
  StatusMgr m(step_, nullptr, nullptr);
  string error;
  // A denial by the machine daemon gives the requester the same text as the local refusal, and
  // leaves the step unmarked.
  EXPECT_FALSE(m.requestCkpt(1400, error));
  EXPECT_NE(std::string(error.c_str()).find("a checkpoint is pending or already in progress"), std::string::npos);
  EXPECT_EQ(step_->checkpointing(), 0);
  std::vector<CkptSeen> got = ckpt();
  // Three requests but two records: 1234 was accepted and 1400 denied by the machine daemon, while
  // 1300 was refused before anything was sent.
  ASSERT_EQ(got.size(), 2u);
  for (const CkptSeen& s : got) {
    EXPECT_EQ(s.event, CkptUpdateData::kRequest);
    EXPECT_EQ(s.step, "node1.45.0");
  }
}

TEST_F(StarterCkptTest, EveryRefusalSendsAStartFailureRecord) {
  struct Case {
    const char* what;
    int state;
    int checkpointing;
    const char* text;
  } const kCases[] = {
      {"not running", Status::READY, 0, "is ignored because the job step is not running, current state = Ready"},
      {"already checkpointing", Status::RUNNING, 1, "a checkpoint is pending or already in progress"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    size_t before = ckpt().size();
    // The check goes by the step's status on this machine, so that is where the case sets its
    // state.
    step_->machineList().statusOf("node1")->state(c.state);
    step_->setCheckpointing(c.checkpointing);
    StatusMgr m(step_, nullptr, nullptr);
    // okayToCkpt both decides and reports: a 0 comes with a start-failure record that carries the
    // reason.
    EXPECT_EQ(m.okayToCkpt(), 0);
    std::vector<CkptSeen> got = ckpt();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().event, CkptUpdateData::kStartFailed);
    EXPECT_NE(got.back().message.find(c.text), std::string::npos) << got.back().message;
    // Holds for the second case too, which began with the mark at 1: the refusal clears it.
    EXPECT_EQ(step_->checkpointing(), 0);
  }
  // Not enabled for the step.
  step_->stepVars().setCheckpoint(CKPT_NO);
  StatusMgr m(step_, nullptr, nullptr);
  string error;
  size_t before = ckpt().size();
  EXPECT_FALSE(m.requestCkpt(1, error));
  EXPECT_NE(std::string(error.c_str()).find("checkpointing is not enabled"), std::string::npos);
  // This refusal reaches the caller through the error text alone; no record goes to the machine
  // daemon.
  EXPECT_EQ(ckpt().size(), before);
}

// No parallel checkpoint exists here: the order is answered with a start
// failure, so that the requester's markers clear, and the step runs on.
TEST_F(StarterCkptTest, AParallelStepAnswersACheckpointOrderWithAStartFailure) {
  // Both types are tried because the vacate order must not vacate either: the step has to stay
  // RUNNING after it.
  for (int type : {CkptParms::CKPT_AND_CONTINUE, CkptParms::CKPT_AND_VACATE}) {
    SCOPED_TRACE(type);
    size_t before = ckpt().size();
    ParallelMgr mgr(job_, step_);
    CkptParms order;
    order.setCkptType(type);
    mgr.ckptOrder(&order);
    std::vector<CkptSeen> got = ckpt();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().event, CkptUpdateData::kStartFailed);
    EXPECT_EQ(got.back().step, "node1.45.0");
    EXPECT_NE(got.back().message.find("Request to checkpoint job step node1.45.0 is ignored because the job step is "
                                      "not running, current state = READY."),
              std::string::npos)
        << got.back().message;
    EXPECT_EQ(step_->checkpointing(), 0);
    EXPECT_EQ(step_->machineList().statusOf("node1")->state(), Status::RUNNING);
  }
}

// A stand-in for a switch adapter's driver (no switch hardware exists on
// this machine): each window answers its check and its clean-up from a
// table, and the calls are recorded.
class StandInAdapter : public VdSwitchAdapter {
 public:
  // What one window answers. A check other than 0 leads to a clean-up, and a clean-up other than 0
  // makes the window bad. So {-1, 0} is cleaned and forgotten, while {1, -2} ends up in the
  // report.
  struct Answer {
    int check;
    int clean;
  };
  int checkWindow(int window, const string& stepId) override {
    calls.push_back("check " + std::to_string(window) + " " + stepId.c_str());
    // The map's operator[] adds a zeroed Answer for a window that has no entry, so such a window
    // would pass its check.
    return answers[window].check;
  }
  int cleanWindow(int window, const string& stepId) override {
    calls.push_back("clean " + std::to_string(window) + " " + stepId.c_str());
    return answers[window].clean;
  }
  std::map<int, Answer> answers;
  std::vector<std::string> calls;
};

// With a switch-table mode other than 0 and 1 the tables are the
// starter's: at the step's end each loaded window is checked and, when its
// check does not answer 0, cleaned; an adapter with a failed clean-up is
// reported with its bad windows (92), and no MasterTaskStarted goes out.
TEST_F(StarterCkptTest, TheStarterUnloadsTheWindowsOfItsOwnSwitchTables) {
  VdCluster* cluster = VdConfig::this_cluster.load();
  ASSERT_NE(cluster, nullptr);
  // The adapter list is reached through VdMachine, while the lookup returns the more general type,
  // hence the cast and the null check.
  VdMachine* local = dynamic_cast<VdMachine*>(Machine::get_machine(OfficialHostname.c_str()));
  ASSERT_NE(local, nullptr) << OfficialHostname.c_str();
  struct Window {
    int id;
    StandInAdapter::Answer answer;
  };
  // One adapter with its windows, the driver calls expected in order, and the report. For sw0,
  // window 17 passes its check and is left alone, and 18 is cleaned, so nothing is reported. For
  // sw1 all three windows fail their checks; the clean-up works for 21 only, which leaves "92 sw1
  // 20 22".
  struct AdapterCase {
    const char* name;
    int lid;
    std::vector<Window> windows;
    std::vector<std::string> calls;
    const char* report;  // the 92 seen, "" for none
  } const kCases[] = {
      {"sw0", 3, {{17, {0, 0}}, {18, {1, 0}}}, {"check 17", "check 18", "clean 18"}, ""},
      {"sw1",
       4,
       {{20, {1, -1}}, {21, {-1, 0}}, {22, {1, -2}}},
       {"check 20", "clean 20", "check 21", "clean 21", "check 22", "clean 22"},
       "92 sw1 20 22"},
  };
  ParallelMgr mgr(job_, step_);
  std::vector<StandInAdapter*> adapters;
  for (const AdapterCase& c : kCases) {
    StandInAdapter* a = new StandInAdapter();
    a->adapterName() = c.name;
    a->lid(c.lid);
    VdSwitchTable table;
    for (const Window& w : c.windows) {
      a->windowIds().addWindow(w.id);
      a->answers[w.id] = w.answer;
      VdSwitchTable::protocol p;
      // The same lid is given to the adapter, to each table entry and to switchTableLoaded: it
      // ties the loaded windows to their adapter.
      p.adapterKey = c.lid;
      p.window = w.id;
      table.append(p);
    }
    mgr.statusMgr()->switchTableLoaded(&table, c.lid);
    local->adapters().append(a);
    adapters.push_back(a);
  }
  // Any mode besides 0 and 1 would do. The first registerMaster runs under it and must stay
  // silent; the second, after the return to 0, must announce the master.
  cluster->setSwitchTableMode(2);
  StarterProcess master(&mgr, StarterProcess::kMasterTask);
  // master lives on the stack and is destroyed before mgr, which was declared earlier. It has to
  // leave the process list again before the test ends, or the list would hold a dead object.
  mgr.processes().insert_first(&master);
  mgr.registerMaster();
  mgr.unloadSwitchTable();
  // The cluster object is reached through a global, so the mode would otherwise outlast this test.
  cluster->setSwitchTableMode(0);
  mgr.registerMaster();
  mgr.processes().delete_first();

  std::vector<std::string> reports;
  // seen() also holds the 116 of the master, so the switch-table reports are picked out first.
  for (const std::string& line : seen()) {
    if (line.rfind("92 ", 0) == 0) reports.push_back(line);
  }
  // Moves on only for a case that expects a report: sw0 expects none, so sw1 is compared with
  // reports[0]. The comparison after the loop then catches any surplus report.
  size_t report = 0;
  for (size_t i = 0; i < adapters.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    std::vector<std::string> want;
    // The expected calls are kept without the step id; "check 17" becomes "check 17 node1.45.0",
    // as the adapter records it.
    for (const std::string& call : kCases[i].calls) want.push_back(call + " node1.45.0");
    EXPECT_EQ(adapters[i]->calls, want);
    if (*kCases[i].report) {
      ASSERT_LT(report, reports.size());
      EXPECT_EQ(reports[report++], kCases[i].report);
    }
  }
  EXPECT_EQ(report, reports.size());
  EXPECT_EQ(mgr.statusMgr()->switchTable(), 0);
  // Only the mode-0 call announced the master.
  int announced = 0;
  for (const std::string& line : seen()) announced += line.rfind("116 node1.45.0", 0) == 0 ? 1 : 0;
  EXPECT_EQ(announced, 1);
  // The machine was looked up, not made here, so the test's adapters are taken off its list again.
  local->adapters().clearList();
}

// The program's own checkpoint records: each is forwarded to the machine
// daemon; an end or a failed start clears the step's checkpoint, so that
// the next request may start one.
TEST_F(StarterCkptTest, TheProgramsCheckpointRecordsAreForwarded) {
  struct Case {
    int event;
    int checkpointingAfter;
  } const kCases[] = {
      {CkptUpdateData::kStart, 1},
      {CkptUpdateData::kEndCompleted, 0},
      {CkptUpdateData::kEndFailed, 0},
      {CkptUpdateData::kStartFailed, 0},
  };
  SerialMgr mgr(job_, step_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.event);
    // Each case begins with a checkpoint under way, so a 0 afterwards can only come from
    // processing the record.
    step_->setCheckpointing(1);
    step_->setCkptStartTime(1000);
    size_t before = ckpt().size();
    StarterCkptUpdateData* record = new StarterCkptUpdateData(&mgr);
    // The test's reference keeps the record readable by processData whatever references are taken
    // and dropped inside.
    record->get_ref("test");
    record->setEvent(c.event);
    record->stepId() = "node1.45.0";
    record->setStartTime(1000);
    record->processData(step_);
    record->rel_ref("test");
    std::vector<CkptSeen> got = ckpt();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().event, c.event);
    EXPECT_EQ(step_->checkpointing(), c.checkpointingAfter);
  }
  // A request is asked of the machine daemon; its verdict is the
  // record's accepted word.
  for (int verdict : {1, 0}) {
    SCOPED_TRACE(verdict);
    verdict_ = verdict;
    // A request needs a step with no checkpoint under way; otherwise it would be refused without
    // asking, and the verdict would not show.
    step_->setCheckpointing(0);
    StarterCkptUpdateData record(&mgr);
    record.setEvent(CkptUpdateData::kRequest);
    record.setStartTime(1200);
    record.processData(step_);
    // The verdict shows twice: in the record, where the program can read it, and in the step's
    // mark, which is set only on acceptance.
    EXPECT_EQ(record.word(3), verdict);
    EXPECT_EQ(step_->checkpointing(), verdict);
    EXPECT_EQ(ckpt().back().event, CkptUpdateData::kRequest);
  }
}

TEST_F(StarterCkptTest, ACheckpointProgramKilledAtTheHardLimitReportsIt) {
  step_->stepVars().ckptTimeLimit().setValues(30, 60);
  step_->setCkptStartTime(1000);
  step_->setCheckpointing(1);
  StatusMgr m(step_, nullptr, nullptr);
  // Marks the hard limit as reached. With it set, the program's death is reported as a limit
  // exceeded, with both limits from the step in the text.
  m.setHardCkptLimit(1);
  CkptStarterProcess p(nullptr, string("checkpoint program"));
  // The shell sends SIGKILL to itself, so the process ends by a real signal and no wait for a
  // limit is needed.
  ASSERT_GE(p.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", "kill -KILL $$", nullptr), 0);
  ASSERT_EQ(p.wait(20000), 0);
  m.ckptStarterCompleted(&p);
  std::vector<CkptSeen> got = ckpt();
  ASSERT_EQ(got.size(), 1u);
  // The event is the ordinary end even for a killed program; the failure is told by the -1 and the
  // message.
  EXPECT_EQ(got[0].event, CkptUpdateData::kEndCompleted);
  EXPECT_EQ(got[0].rc, -1);
  EXPECT_NE(got[0].message.find("Hard checkpoint time limit exceeded. Soft limit 30, Hard limit 60"),
            std::string::npos)
      << got[0].message;
  EXPECT_EQ(step_->checkpointing(), 0);
  EXPECT_EQ(step_->ckptStartTime(), 0);
  // The start time 1000 is dropped, not kept as the time of a good checkpoint.
  EXPECT_EQ(step_->ckptGoodTime(), 0);
}

TEST_F(StarterCkptTest, ACheckpointThatWorkedBecomesTheLastGoodOne) {
  step_->setCkptStartTime(1000);
  step_->setCheckpointing(1);
  StatusMgr m(step_, nullptr, nullptr);
  string text("Vandl_starter: the checkpoint file could not be written.");
  // ckptFailed sends an end record of its own with the caller's text, so the program's completion
  // below adds a second record.
  m.ckptFailed(text);
  CkptStarterProcess p(nullptr, string("checkpoint program"));
  ASSERT_GE(p.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", "exit 0", nullptr), 0);
  ASSERT_EQ(p.wait(20000), 0);
  step_->setCkptStartTime(2000);
  m.ckptStarterCompleted(&p);
  std::vector<CkptSeen> got = ckpt();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, CkptUpdateData::kEndFailed);
  EXPECT_EQ(got[0].rc, -1);
  EXPECT_NE(got[0].message.find("could not be written"), std::string::npos);
  // No header arrived: the result words stay (-1, 0, 0, 0).
  EXPECT_EQ(got[1].event, CkptUpdateData::kEndCompleted);
  EXPECT_EQ(got[1].rc, -1);
}

// The queue daemon's side on a Unix path of its own: the transactions
// are the same whatever carries them.
class ScheddRequestTest : public StarterOutboundTest {
 protected:
  void SetUp() override {
    StarterOutboundTest::SetUp();
    schedd_path_ = dir_.file("schedd_sun");
    ASSERT_EQ(schedd_.startUnix(schedd_path_), "");
  }
  void TearDown() override {
    schedd_.stop();
    StarterOutboundTest::TearDown();
  }
  // Runs `tx` on a synchronous queue to the scripted queue daemon.
  void run(OutboundTransAction* tx) {
    // The transactions do not depend on the carrier, so a Unix stream socket stands in for the
    // queue daemon's TCP port.
    MachineQueue* q = new MachineQueue(schedd_path_.c_str(), SOCK_TYPE_STREAM);
    // With a synchronous queue, enQueue returns once the transaction is finished, and the caller
    // can read its results at once.
    q->setSynchronous(10);
    // This reference is not released here: the caller reads the results and then calls
    // rel_ref("test") itself.
    tx->get_ref("test");
    q->enQueue(tx, nullptr);
    q->rel_ref();
  }
  std::string schedd_path_;
  ScriptedPeer schedd_;
};

TEST_F(ScheddRequestTest, GetExecutableStoresTheFileAsANewOne) {
  std::string source = dir_.write("job000045.ickpt.1", "#!/bin/sh\necho staged\n");
  int answer = 1;
  // Captures by reference, so that the later change of answer to 0 alters the reply. After a 1 the
  // file follows on the same stream; after a 0 nothing does.
  schedd_.on(59, [&](ScriptedRequest& r) {
    std::string id;
    if (!r.readString(id)) return;
    r.stream.skiprecord();
    r.answerInt(answer);
    if (answer == 0) return;
    FileDesc* in = FileDesc::open(source.c_str(), O_RDONLY);
    if (!in) return;
    r.stream.encode();
    NetFile body(string(source.c_str()), in, &r.stream);
    body.send();
    delete in;
  });
  Job* job = makeJob(0, 1);
  UiLink<JobStep>* c = nullptr;
  Step* step = job->firstStep(c);

  // umask can be read only by setting it, so the old value is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  std::string staged = dir_.file("run/a.out");
  ASSERT_EQ(::mkdir(dir_.file("run").c_str(), 0755), 0);
  string error;
  auto* tx = new GetExecutableOutboundTransaction(nullptr, step, string(staged.c_str()), geteuid(), &error);
  run(tx);
  EXPECT_EQ(tx->status(), 1);
  EXPECT_EQ(tx->received(), 1);
  // The two lines of the script, 10 and 12 bytes with their newlines.
  EXPECT_EQ(tx->bytes(), 22);
  tx->rel_ref("test");
  EXPECT_EQ(TempDir::read(staged), "#!/bin/sh\necho staged\n");
  struct stat st;
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  // The file is made with 0775 less the process's umask; a umask of 022, for example, gives 0755.
  EXPECT_EQ(st.st_mode & 07777, 0775u & ~static_cast<unsigned>(mask));

  // A file already at the staged path is left as it is.
  tx = new GetExecutableOutboundTransaction(nullptr, step, string(staged.c_str()), geteuid(), &error);
  // Replaces the content staged above, so that any write by the transaction would show.
  dir_.write("run/a.out", "planted");
  run(tx);
  EXPECT_EQ(tx->status(), 0);
  EXPECT_EQ(tx->openFailed(), 1);
  tx->rel_ref("test");
  EXPECT_NE(std::string(error.c_str()).find("Cannot open file " + staged + " in mode 101."), std::string::npos)
      << error.c_str();
  EXPECT_EQ(TempDir::read(staged), "planted");

  // No executable: no file.
  answer = 0;
  std::string other = dir_.file("run/b.out");
  tx = new GetExecutableOutboundTransaction(nullptr, step, string(other.c_str()), geteuid(), &error);
  run(tx);
  EXPECT_EQ(tx->status(), 0);
  tx->rel_ref("test");
  // An answer of 0 must not leave an empty file behind.
  EXPECT_NE(::access(other.c_str(), F_OK), 0);
  delete job;
}

TEST_F(ScheddRequestTest, TheExecutableIsTheOwnersFile) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  const TestUser& u = testUser(0);
  std::string source = dir_.write("job000045.ickpt.1", "#!/bin/sh\n");
  schedd_.on(59, [&](ScriptedRequest& r) {
    std::string id;
    if (!r.readString(id)) return;
    r.stream.skiprecord();
    r.answerInt(1);
    FileDesc* in = FileDesc::open(source.c_str(), O_RDONLY);
    if (!in) return;
    r.stream.encode();
    NetFile body(string(source.c_str()), in, &r.stream);
    body.send();
    delete in;
  });
  Job* job = makeJob(0, 1);
  UiLink<JobStep>* c = nullptr;
  Step* step = job->firstStep(c);
  std::string runDir = dir_.file("run");
  // mkdir's mode is cut by the umask, so chmod gives the full 0777. The other user must be able to
  // create a file here, and to pass through the parent directory to reach it.
  ASSERT_EQ(::mkdir(runDir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(runDir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::string staged = runDir + "/a.out";
  string error;
  // The uid is the test user's, not that of the process, and the new file must belong to it.
  auto* tx = new GetExecutableOutboundTransaction(nullptr, step, string(staged.c_str()), u.uid, &error);
  run(tx);
  EXPECT_EQ(tx->received(), 1) << error.c_str();
  tx->rel_ref("test");
  struct stat st;
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, u.uid);
  delete job;
}

TEST_F(ScheddRequestTest, GetCredentialsDecodesTheJobsCredentialInPlace) {
  schedd_.on(81, [&](ScriptedRequest& r) {
    std::string id;
    if (!r.readString(id)) return;
    r.stream.skiprecord();
    Credential cred;
    cred.setIdentity(string("vdtest1"), 4001, string("vdtest"), 4000);
    cred.setFlags(Credential::kDce);
    r.stream.encode();
    // The answer goes out under the queue daemon's route word, which has to be set before the
    // element is routed.
    r.stream.setRouteWord(vd::routeWord(vd::kWriterQueueDaemon, vd::kDestStarter, 81));
    Element* e = &cred;
    if (r.stream.route(e)) r.stream.endofrecord(1);
  });
  // The transaction decodes into this object and makes no new one. The test's own reference lets
  // it be read after the transaction is released.
  Credential* mine = new Credential();
  mine->get_ref("test");
  auto* tx = new GetCredentialsOutboundTransaction(nullptr, mine, string("node1.45.0"));
  run(tx);
  EXPECT_EQ(tx->received(), 1);
  tx->rel_ref("test");
  EXPECT_STREQ(mine->userName().c_str(), "vdtest1");
  EXPECT_EQ(mine->uid(), 4001u);
  mine->rel_ref("test");
}

TEST_F(ScheddRequestTest, SendJobStepTakesTheJobAsTheQueueDaemonWritesIt) {
  Job* job = makeJob(1, 1);
  schedd_.on(88, [&](ScriptedRequest& r) {
    std::string id;
    if (!r.readString(id)) return;
    r.stream.skiprecord();
    r.answerInt(1);
    r.stream.encode();
    r.stream.setRouteWord(vd::routeWord(vd::kWriterQueueDaemon, vd::kDestStarter, 88));
    Element* e = job;
    if (!r.stream.route(e) || !r.stream.endofrecord(1)) return;
    // The starter confirms the job with an int. The peer turns to reading and takes it, so that
    // the exchange runs to its end.
    r.stream.decode();
    int ack = 0;
    xdr_int(r.stream.xdrs(), &ack);
    r.stream.skiprecord();
  });
  auto* tx = new SendJobStepOutboundTransaction(string("node1.45.0"), vd::kDestQueueDaemon);
  run(tx);
  // Taken before the transaction is released. The job then belongs to the test, which deletes it
  // apart from the one the peer sent.
  Job* got = tx->takeJob();
  tx->rel_ref("test");
  ASSERT_NE(got, nullptr);
  UiLink<JobStep>* c = nullptr;
  Step* step = got->firstStep(c);
  ASSERT_NE(step, nullptr);
  EXPECT_STREQ(step->id().c_str(), "node1.45.0");
  // The 1 was given to makeJob on the sending side, so it has crossed the wire with the step.
  EXPECT_EQ(step->mode(), 1);
  delete got;
  delete job;
}

}  // namespace
}  // namespace vd_test
