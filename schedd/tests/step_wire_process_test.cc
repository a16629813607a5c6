// A step's life through a real Vandl_schedd, over loopback sockets: node1
// runs the queue daemon, node2 is the central manager and node3-node5 are
// machine daemons, each a vdpeer process of its own. Jobs are submitted
// with vdsubmit as vdtest1; the central manager's peer starts them with
// the JobStart body the central manager itself writes, and the machine
// daemons' peers report statuses as JobStatus 63.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <dirent.h>
#include <signal.h>
#include <ctype.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"
#include "schedd/schedd_commands.h"
#include "schedd/tests/walk_senders.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/store/job_queue.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::ClusterProgram;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";
const std::string kVdsubmit = std::string(VD_TEST_BIN_DIR) + "/vdsubmit";

const char kSerialJob[] = "# @ executable = /bin/true\n# @ queue\n";
const char kPairJob[] =
    "# @ executable = /bin/true\n# @ job_type = parallel\n# @ node = 2\n# @ total_tasks = 2\n# @ queue\n";
const char kCheckpointJob[] = "# @ executable = /bin/true\n# @ checkpoint = yes\n# @ queue\n";
const char kParallelJob[] =
    "# @ executable = /bin/true\n# @ job_type = parallel\n# @ node = 3\n# @ total_tasks = 3\n# @ queue\n";

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }
bool has(const std::string& text, const std::string& f) { return text.find(f) != std::string::npos; }

// "code":N followed by its comma, so that 11 never matches 114.
std::string codeField(int code) { return jsonField("code", code) + ","; }

// The first number of a JSON line's answer, or -1000 without one.
int answerOf(const std::string& line) {
  size_t at = line.find("\"answer\":[");
  if (at == std::string::npos) return -1000;
  char c = line[at + 10];
  return isdigit(static_cast<unsigned char>(c)) || c == '-' ? atoi(line.c_str() + at + 10) : -1000;
}

// The id of step 0 of job `n`.
std::string stepId(int n) { return "node1." + std::to_string(n) + ".0"; }

class StepWireTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ClusterOptions o = ClusterOptions::of(5);
    o.central_managers = {2};
    o.machine_extra[1] = "    schedd_host = true\n";
    o.debug = "D_FULLDEBUG D_SCHEDD";
    o.config_extra = "STREAM_TIMEOUT = 3\nCONNECT_TIMEOUT = 3\nTIMER_SCALE = 10\nSCHEDD_INTERVAL = 600\n" +
                     extraConfig();
    adjust(o);
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    chmod(work_.path().c_str(), 0755);
    work_.write("serial.cmd", kSerialJob);
    work_.write("parallel.cmd", kParallelJob);
    work_.write("pair.cmd", kPairJob);
    work_.write("ckpt.cmd", kCheckpointJob);
  }
  void TearDown() override {
    peers_.clear();
    cluster_.reset();
  }
  virtual std::string extraConfig() { return ""; }
  virtual void adjust(ClusterOptions&) {}

  VdPeerProcess& peer(int i, const std::vector<std::string>& commands, const std::vector<std::string>& args = {}) {
    peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, i, args));
    EXPECT_TRUE(peers_.back()->ok());
    for (const std::string& c : commands) EXPECT_EQ(peers_.back()->command(c), "") << c;
    return *peers_.back();
  }
  // The central manager: every report and notice taken, the reports
  // acknowledged.
  VdPeerProcess& centralManager() { return peer(2, {"role cm"}); }
  // A machine daemon answering a job start with `start`, a remove with
  // `remove` and a verification with `verify`.
  VdPeerProcess& startd(int i, const std::string& start = "answer int:1", int remove = 1, int verify = 1) {
    return peer(i, {"role startd", "rule 3 read elem,eor " + start, "rule 64 read str,eor answer int:1",
                    "rule 89 read str,eor answer int:1", "rule 56 read str,eor answer int:1",
                    "rule 53 read str,eor answer int:" + std::to_string(remove), "rule 17 read str,eor",
                    "rule 55 read str,int,eor answer int:" + std::to_string(verify), "rule 95 read str,eor",
                    "rule 96 read str,eor"});
  }
  void startSchedd() {
    schedd_ = cluster_->startDaemon(1, kSchedd);
    ASSERT_NE(schedd_, nullptr);
    ASSERT_EQ(cluster_->waitForPort(1, 9605), "");
  }
  std::string log() { return TestCluster::read(cluster_->logFile(1, "SCHEDD")); }

  // vdsubmit of `file` on node1 as vdtest1 (or the test user `user`);
  // the job's number.
  int submit(const std::string& file, int user = 0) {
    vd_test::CommandResult r =
        vd_test::runCommand(*cluster_, 1, kVdsubmit, vd_test::asTestUser(user, {file}, work_.path()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = r.out.find("\"node1.");
    return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 7);
  }

  // The line of the `nth` request of `code` that `p` received.
  static std::string in(VdPeerProcess& p, int code, int nth = 1, double seconds = 30) {
    std::string why;
    std::string line = p.waitLine({jsonField("dir", "in"), codeField(code)}, seconds, nth, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  static size_t count(VdPeerProcess& p, int code, const std::string& fragment = "") {
    std::vector<std::string> f = {jsonField("dir", "in"), codeField(code)};
    if (!fragment.empty()) f.push_back(fragment);
    return p.linesWith(f).size();
  }
  // Sends `items` as `code` from `p` to the queue daemon, reading an
  // answer by `expect`; the JSON line of the exchange.
  static std::string send(VdPeerProcess& p, int code, const std::string& items, const std::string& expect = "int,eor") {
    size_t before = p.linesWith({jsonField("dir", "out"), codeField(code)}).size();
    EXPECT_EQ(p.command("send node1 9605 " + std::to_string(code) + " expect " + expect + " " + items), "");
    std::vector<std::string> out = p.linesWith({jsonField("dir", "out"), codeField(code)});
    return out.size() > before ? out.back() : "";
  }
  // The central manager's JobStart of step `step` of job `number` (from
  // `file`) on `on` at dispatch time `when`; the daemon's answer.
  int jobStart(VdPeerProcess& cm, const std::string& file, int number, const std::string& on, int when, int step = 0) {
    std::string item = "dispatch:" + work_.file(file) + ";host=node1;number=" + std::to_string(number) +
                       ";step=" + std::to_string(step) + ";time=" + std::to_string(when) + ";on=" + on;
    return answerOf(send(cm, 3, item));
  }
  // Starts step 0 of job `number` on `machines` (their names in `on`) at
  // `when` and brings it to Running: each machine Ready, then Running, and
  // the central manager hears it. False when the start was refused.
  bool runOn(VdPeerProcess& cm, const std::string& file, int number, const std::string& on, int when,
             const std::vector<VdPeerProcess*>& machines) {
    std::vector<size_t> starts;
    for (VdPeerProcess* p : machines) starts.push_back(count(*p, 3));
    if (jobStart(cm, file, number, on, when) != 1) return false;
    std::string id = stepId(number);
    // A machine daemon reports a step only once its JobStart is answered;
    // one killed before would leave the queue daemon a failed start.
    for (size_t i = 0; i < machines.size(); ++i) in(*machines[i], 3, static_cast<int>(starts[i]) + 1);
    for (VdPeerProcess* p : machines) EXPECT_EQ(status(*p, id, when, 2), 1);
    for (VdPeerProcess* p : machines) EXPECT_EQ(status(*p, id, when, 4), 1);
    in(cm, 9);
    return true;
  }
  // Machine daemon `p`'s status `code` (with `exitStatus`) for `id`.
  static int status(VdPeerProcess& p, const std::string& id, int when, int code, int exitStatus = 0) {
    std::string item = "str:" + id + " int:" + std::to_string(when) + " ctxi:105:StatusState=" +
                       std::to_string(code) + ";ExitStatus=" + std::to_string(exitStatus);
    return answerOf(send(p, 63, item));
  }
  // Submits a job of the arrival client's `kind` from node5 as the first
  // test user: its number, or 0 with the client's output in `why`.
  int submitByClient(const char* kind, std::string* why) {
    vd_test::CommandSpec c;
    c.args = {"node1", kind};
    c.uid = vd_test::testUser(0).uid;
    c.gid = vd_test::testUser(0).gid;
    vd_test::CommandResult r = vd_test::runCommand(*cluster_, 5, ARRIVAL_CLIENT, c);
    *why = r.out + r.err;
    size_t at = r.out.find("number=");
    return at == std::string::npos ? 0 : atoi(r.out.c_str() + at + 7);
  }
  // Waits until the daemon's log holds `text`.
  std::string waitLog(const std::string& text, double seconds = 30) {
    return cluster_->waitForLog(1, "SCHEDD", text, seconds);
  }
  // Waits until the daemon's log holds `text` at least `n` times.
  std::string waitLogCount(const std::string& text, int n, double seconds = 30) {
    int got = 0;
    for (int i = 0; i <= seconds * 20; i++) {
      std::string l = log();
      got = 0;
      for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; ++at) ++got;
      if (got >= n) return "";
      usleep(50000);
    }
    return "saw \"" + text + "\" " + std::to_string(got) + " times, wanted " + std::to_string(n);
  }
  // Ends peer `p` at once, as a machine daemon that dies: its sockets
  // close with it.
  static void kill(VdPeerProcess& p) {
    p.program()->signal(SIGKILL);
    EXPECT_NE(p.program()->waitExit(30), -1);
  }
  void stopSchedd() {
    if (!schedd_) return;
    schedd_->signal(SIGTERM);
    EXPECT_EQ(exitCode(schedd_->waitExit(30)), 0);
    schedd_ = nullptr;
  }

  std::unique_ptr<TestCluster> cluster_;
  vd_test::TempDir work_;
  ClusterProgram* schedd_ = nullptr;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
};

// One step on one machine: the central manager hears Pending, Running and
// Completed with the exit status; the machine gets the start under
// 0x24000003 and, at the end, the order to remove its files.
TEST_F(StepWireTest, ASerialStepRunsFromTheStartToItsEnd) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  startSchedd();
  int n = submit("serial.cmd");
  ASSERT_GT(n, 0);
  std::string id = "node1." + std::to_string(n) + ".0";
  in(cm, 7);
  const int kT = 1700001000;
  ASSERT_EQ(jobStart(cm, "serial.cmd", n, "node3:0", kT), 1);
  std::string pending = in(cm, 114);
  EXPECT_TRUE(has(pending, "[\"" + id + "\"," + std::to_string(kT) + ",")) << pending;
  std::string start = in(m3, 3);
  EXPECT_TRUE(has(start, "\"word\":\"0x24000003\"")) << start;
  EXPECT_TRUE(has(start, "\"steps\":[[\"" + id + "\",")) << start;

  EXPECT_EQ(status(m3, id, kT, 2), 1);  // Ready
  EXPECT_EQ(status(m3, id, kT, 4), 1);  // Running
  std::string running = in(cm, 9);
  EXPECT_TRUE(has(running, "[\"" + id + "\"," + std::to_string(kT) + ",")) << running;
  EXPECT_EQ(status(m3, id, kT, 11, 256), 1);  // Complete
  std::string done = in(cm, 10);
  EXPECT_TRUE(has(done, "[\"" + id + "\"," + std::to_string(kT) + ",256,")) << done;
  in(m3, 17);
  EXPECT_EQ(count(m3, 3), 1u);
  EXPECT_EQ(count(m3, 64), 0u);
  EXPECT_EQ(count(cm, 11), 0u);
  EXPECT_EQ(count(cm, 10), 1u);
  stopSchedd();
}

// A parallel step on three machines: the exec order waits for every
// machine to be Ready and goes to machine 0 alone; machine 0's end asks
// the others to complete, and the step is Completed, told once, only when
// all of them ended.
TEST_F(StepWireTest, AParallelStepStartsWhenAllAreReadyAndEndsWhenAllEnded) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4);
  VdPeerProcess& m5 = startd(5);
  startSchedd();
  int n = submit("parallel.cmd");
  ASSERT_GT(n, 0);
  std::string id = "node1." + std::to_string(n) + ".0";
  const int kT = 1700002000;
  ASSERT_EQ(jobStart(cm, "parallel.cmd", n, "node3:1,node4:1,node5:1", kT), 1);
  for (VdPeerProcess* p : {&m3, &m4, &m5}) in(*p, 3);
  EXPECT_EQ(status(m3, id, kT, 2), 1);
  EXPECT_EQ(status(m4, id, kT, 2), 1);
  EXPECT_EQ(count(m3, 64), 0u);
  EXPECT_EQ(status(m5, id, kT, 2), 1);
  std::string exec = in(m3, 64);
  EXPECT_TRUE(has(exec, "\"word\":\"0x24000040\"")) << exec;
  for (VdPeerProcess* p : {&m3, &m4, &m5}) EXPECT_EQ(status(*p, id, kT, 4), 1);
  in(cm, 9);
  EXPECT_EQ(count(m4, 64) + count(m5, 64), 0u);

  EXPECT_EQ(status(m3, id, kT, 11), 1);
  in(m4, 89);
  in(m5, 89);
  EXPECT_EQ(count(m3, 89), 0u);
  EXPECT_EQ(status(m4, id, kT, 11), 1);
  EXPECT_EQ(count(cm, 10), 0u);
  EXPECT_EQ(status(m5, id, kT, 11), 1);
  in(cm, 10);
  for (VdPeerProcess* p : {&m3, &m4, &m5}) in(*p, 17);
  EXPECT_EQ(count(cm, 10), 1u);
  EXPECT_EQ(count(cm, 11), 0u);
  stopSchedd();
}

// What is refused over the wire changes nothing and keeps the daemon up:
// a start of a step already Pending (-1 and one ResetCM), of a step the
// daemon does not hold (-1 and one Removed with time 0), from a machine
// daemon's address (closed), with its step record cut short (closed; the
// next start of that step works); statuses from a machine that is not the
// step's, of a code no machine daemon sends, of another dispatch or for
// no step (-1 each); a remove with an empty id (-1) and flags without
// their value (no answer). The step then runs on to its end.
TEST_F(StepWireTest, RefusalsOverTheWireChangeNothing) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4);
  startSchedd();
  int n = submit("serial.cmd"), idle = submit("serial.cmd");
  ASSERT_GT(idle, 0);
  std::string id = stepId(n);
  in(cm, 22);
  const int kT = 1700003000;
  ASSERT_EQ(jobStart(cm, "serial.cmd", n, "node3:0", kT), 1);
  in(cm, 114);
  in(m3, 3);

  EXPECT_EQ(jobStart(cm, "serial.cmd", n, "node4:0", kT + 1), -1);
  in(cm, 22, 2);
  EXPECT_EQ(jobStart(cm, "serial.cmd", n + 50, "node3:0", kT), -1);
  std::string removed = in(cm, 8);
  EXPECT_TRUE(has(removed, "[\"" + stepId(n + 50) + "\",0,")) << removed;

  std::string fromStartd =
      send(m3, 3, "dispatch:" + work_.file("serial.cmd") + ";host=node1;number=" + std::to_string(idle) + ";on=node3:0");
  EXPECT_TRUE(has(fromStartd, "\"outcome\":\"closed\"")) << fromStartd;
  std::string cut = send(cm, 3, "str:" + stepId(idle) + " raw:0000003200000001");
  EXPECT_EQ(answerOf(cut), -1000) << cut;

  EXPECT_EQ(status(m4, id, kT, 4), -1);
  EXPECT_EQ(status(m3, id, kT, 99), -1);
  EXPECT_EQ(status(m3, id, kT + 7, 4), -1);
  EXPECT_EQ(status(m3, stepId(n + 50), kT, 4), -1);
  EXPECT_EQ(answerOf(send(cm, 6, "str: str:vdtest1")), -1);
  std::string noValue = send(cm, 4, "str:" + id + " eor", "int,eor timeout 5");
  EXPECT_EQ(answerOf(noValue), -1000) << noValue;

  // Nothing reached anybody.
  EXPECT_EQ(count(m3, 3), 1u);
  EXPECT_EQ(count(m4, 3), 0u);
  EXPECT_EQ(count(cm, 9) + count(cm, 10) + count(cm, 11) + count(cm, 12), 0u);
  EXPECT_EQ(count(cm, 22), 2u);
  EXPECT_EQ(count(cm, 114), 1u);
  EXPECT_TRUE(has(log(), "status code 99 from node3 is not known; refused")) << log();

  // The step whose start was cut short starts; the other runs on.
  EXPECT_EQ(jobStart(cm, "serial.cmd", idle, "node4:0", kT + 2), 1);
  in(m4, 3);
  EXPECT_EQ(status(m3, id, kT, 2), 1);
  EXPECT_EQ(status(m3, id, kT, 4), 1);
  in(cm, 9);
  EXPECT_EQ(status(m3, id, kT, 11), 1);
  in(cm, 10);
  EXPECT_TRUE(schedd_->running());
  stopSchedd();
}

// The reports `p` received that hold `fragment`, in order (the job's
// arrival, which names its steps too, left out).
std::vector<std::string> linesFor(VdPeerProcess& p, const std::string& fragment) {
  std::vector<std::string> out;
  for (const std::string& l : p.linesWith({jsonField("dir", "in"), fragment})) {
    if (!has(l, "\"code\":7,")) out.push_back(l);
  }
  return out;
}

// A machine daemon that takes the start and never answers makes four
// attempts, then the step is rejected with the reason in the machine's
// message; one that answers 0 rejects it at once, with no second start;
// a remove the machine daemon does not know is done by force. Each time
// the central manager hears Pending before the reject.
TEST_F(StepWireTest, StartsNeverAnsweredOrRefusedAndRemovesNotKnownAreForced) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3, "never");
  VdPeerProcess& m4 = startd(4, "answer int:0");
  VdPeerProcess& m5 = startd(5, "answer int:1", 0);
  startSchedd();
  int silent = submit("serial.cmd"), refusing = submit("serial.cmd"), removed = submit("serial.cmd");
  ASSERT_GT(silent, 0);
  const int kT = 1700004000;
  ASSERT_EQ(jobStart(cm, "serial.cmd", silent, "node3:0", kT), 1);
  ASSERT_EQ(jobStart(cm, "serial.cmd", refusing, "node4:0", kT + 1), 1);
  ASSERT_EQ(jobStart(cm, "serial.cmd", removed, "node5:0", kT + 2), 1);

  // Answered 0: rejected once, no resend.
  std::string reject = cm.waitLine({jsonField("dir", "in"), codeField(11), stepId(refusing)}, 30);
  EXPECT_TRUE(has(reject, "\"node4\"")) << reject;
  std::vector<std::string> told = linesFor(cm, "\"" + stepId(refusing) + "\"");
  ASSERT_GE(told.size(), 2u);
  EXPECT_TRUE(has(told[0], "\"code\":114,")) << told[0];
  in(m4, 17);
  EXPECT_EQ(count(m4, 3), 1u);

  // StartdRemove answered 0: the step is removed anyway.
  EXPECT_EQ(status(m5, stepId(removed), kT + 2, 2), 1);
  EXPECT_EQ(status(m5, stepId(removed), kT + 2, 4), 1);
  EXPECT_EQ(answerOf(send(cm, 6, "str:" + stepId(removed) + " str:vdtest1")), 1);
  in(m5, 53);
  std::string gone = cm.waitLine({jsonField("dir", "in"), codeField(8), stepId(removed)}, 30);
  EXPECT_NE(gone, "");
  EXPECT_TRUE(has(log(), "REMOVE_FRGN_JOB: Startd on machine node5 doesn't recognize step " + stepId(removed)));

  // Never answered: four attempts, then the reject.
  std::string why;
  std::string late = cm.waitLine({jsonField("dir", "in"), codeField(11), stepId(silent)}, 120, 1, &why);
  ASSERT_NE(late, "") << why;
  EXPECT_TRUE(has(late, "\"node3\"")) << late;
  EXPECT_EQ(count(m3, 3), 4u);
  told = linesFor(cm, "\"" + stepId(silent) + "\"");
  EXPECT_TRUE(has(told[0], "\"code\":114,")) << told[0];
  EXPECT_TRUE(has(log(), "Step " + stepId(silent) + " failed to send job to Startd on node3 4 times.")) << log();
  stopSchedd();
}

// Killed at every point of a step's road and started again on the same
// spool, the daemon asks each machine about each step it had dispatched,
// naming the dispatch time. node3 knows its steps: it reports again and
// each runs to its end, started once. node4 knows none: by the state
// recovered, the Pending step is started there again, the Starting one
// rejected, the Running one (restart bit set) back to Idle and the
// removal done by force.
TEST_F(StepWireTest, AfterAKillTheDaemonVerifiesEveryDispatchedStep) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4, "answer int:1", 1, 0);
  startSchedd();
  // By index: Pending, Starting, Running, Remove Pending; 0-3 on node3,
  // 4-7 the same on node4.
  const int kT = 1700005000;
  std::vector<int> jobs;
  for (int i = 0; i < 8; i++) jobs.push_back(submit("serial.cmd"));
  ASSERT_GT(jobs[7], 0);
  auto machine = [&](int i) -> VdPeerProcess& { return i < 4 ? m3 : m4; };
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(jobStart(cm, "serial.cmd", jobs[i], i < 4 ? "node3:0" : "node4:0", kT + i), 1);
    EXPECT_NE(machine(i).waitLine({jsonField("dir", "in"), codeField(3), stepId(jobs[i])}, 30), "") << jobs[i];
    int point = i % 4;
    if (point >= 1) {
      EXPECT_EQ(status(machine(i), stepId(jobs[i]), kT + i, 2), 1);
    }
    if (point >= 2) {
      EXPECT_EQ(status(machine(i), stepId(jobs[i]), kT + i, 4), 1);
    }
    if (point == 3) {
      EXPECT_EQ(answerOf(send(cm, 6, "str:" + stepId(jobs[i]) + " str:vdtest1")), 1);
      in(machine(i), 53);
    }
  }

  schedd_->signal(SIGKILL);
  EXPECT_EQ(schedd_->waitExit(30), SIGKILL);
  startSchedd();
  for (int i = 0; i < 8; i++) {
    std::string verify = machine(i).waitLine({jsonField("dir", "in"), codeField(55), stepId(jobs[i])}, 60);
    EXPECT_TRUE(has(verify, "[\"" + stepId(jobs[i]) + "\"," + std::to_string(kT + i) + ",")) << verify;
  }
  // node3 reports what it last reported, and the steps go on.
  EXPECT_EQ(status(m3, stepId(jobs[0]), kT, 2), 1);
  EXPECT_EQ(status(m3, stepId(jobs[1]), kT + 1, 2), 1);
  for (int i : {0, 1}) EXPECT_EQ(status(m3, stepId(jobs[i]), kT + i, 4), 1);
  EXPECT_EQ(status(m3, stepId(jobs[2]), kT + 2, 4), 1);
  for (int i : {0, 1, 2}) EXPECT_EQ(status(m3, stepId(jobs[i]), kT + i, 11), 1);
  EXPECT_EQ(status(m3, stepId(jobs[3]), kT + 3, 13), 1);
  for (int i : {0, 1, 2}) {
    EXPECT_NE(cm.waitLine({jsonField("dir", "in"), codeField(10), stepId(jobs[i])}, 30), "") << jobs[i];
  }
  EXPECT_NE(cm.waitLine({jsonField("dir", "in"), codeField(8), stepId(jobs[3])}, 30), "");
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(count(m3, 3, stepId(jobs[i])), 1u) << jobs[i];
    EXPECT_EQ(count(m3, 55, stepId(jobs[i])), 1u) << jobs[i];
  }

  // node4: the start again; a reject naming node4; Idle; Removed.
  EXPECT_NE(m4.waitLine({jsonField("dir", "in"), codeField(3), stepId(jobs[4])}, 60, 2), "");
  std::string reject = cm.waitLine({jsonField("dir", "in"), codeField(11), stepId(jobs[5])}, 60);
  EXPECT_TRUE(has(reject, "\"node4\"")) << reject;
  EXPECT_NE(cm.waitLine({jsonField("dir", "in"), codeField(12), stepId(jobs[6])}, 60), "");
  EXPECT_NE(cm.waitLine({jsonField("dir", "in"), codeField(8), stepId(jobs[7])}, 60), "");
  for (int i = 4; i < 8; i++) EXPECT_EQ(count(m4, 55, stepId(jobs[i])), 1u) << jobs[i];
  for (int i : {5, 6, 7}) EXPECT_EQ(count(m4, 3, stepId(jobs[i])), 1u) << jobs[i];
  EXPECT_EQ(count(cm, 11), 1u);
  stopSchedd();
}

// A machine list whose master task is not on its first machine is
// refused: -1 and a reject naming no machine, no start to any machine
// daemon, and the daemon stays up; the next start with a sound list runs.
TEST_F(StepWireTest, AStartWithTheMasterOffTheFirstMachineIsRefused) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4);
  startSchedd();
  int n = submit("pair.cmd");
  ASSERT_GT(n, 0);
  std::string id = stepId(n);
  const int kT = 1700011000;
  EXPECT_EQ(jobStart(cm, "pair.cmd", n, "node3:1,node4:1;master=node4", kT), -1);
  std::string reject = in(cm, 11);
  EXPECT_TRUE(has(reject, "[\"" + id + "\",0,")) << reject;
  EXPECT_FALSE(has(reject, "node3") || has(reject, "node4")) << reject;
  EXPECT_EQ(waitLog("STEP(" + id + ") MACHINELIST IS CORRUPTED! REJECTED."), "");
  EXPECT_EQ(count(m3, 3) + count(m4, 3), 0u);
  EXPECT_EQ(count(cm, 114), 0u);
  EXPECT_TRUE(schedd_->running());

  ASSERT_EQ(jobStart(cm, "pair.cmd", n, "node3:1,node4:1", kT + 1), 1);
  std::string pending = in(cm, 114);
  EXPECT_TRUE(has(pending, "[\"" + id + "\"," + std::to_string(kT + 1) + ",")) << pending;
  in(m3, 3);
  in(m4, 3);
  for (VdPeerProcess* p : {&m3, &m4}) EXPECT_EQ(status(*p, id, kT + 1, 2), 1);
  for (VdPeerProcess* p : {&m3, &m4}) EXPECT_EQ(status(*p, id, kT + 1, 4), 1);
  in(cm, 9);
  EXPECT_EQ(count(cm, 11), 1u);
  stopSchedd();
}

// While the central manager collects every job (25), what the daemon
// reports waits; after 118 it arrives in the order it was made, on one
// connection: Pending, Rejected, then the Removed of a start for a step
// the daemon does not hold.
TEST_F(StepWireTest, ReportsWaitBetweenSendAllJobsAndItsEndAndKeepTheirOrder) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m4 = startd(4, "answer int:0");
  startSchedd();
  int n = submit("serial.cmd");
  ASSERT_GT(n, 0);
  in(cm, 22);
  std::string all = send(cm, 25, "", "elems,eor");
  EXPECT_TRUE(has(all, "\"job\":\"node1." + std::to_string(n) + "\"")) << all;
  const int kT = 1700006000;
  ASSERT_EQ(jobStart(cm, "serial.cmd", n, "node4:0", kT), 1);
  in(m4, 3);
  ASSERT_EQ(waitLog("Rejecting step " + stepId(n)), "");
  EXPECT_EQ(jobStart(cm, "serial.cmd", n + 50, "node4:0", kT), -1);
  std::string why;
  EXPECT_EQ(cm.waitLine({jsonField("dir", "in"), codeField(114)}, 3, 1, &why), "") << "a report went out during 25";
  EXPECT_EQ(answerOf(send(cm, 118, "eor")), 1);
  std::string removed = cm.waitLine({jsonField("dir", "in"), codeField(8), stepId(n + 50)}, 30);
  ASSERT_NE(removed, "");
  std::vector<std::string> reports;
  for (const std::string& l : cm.linesWith({jsonField("dir", "in")})) {
    if (!has(l, "\"code\":7,") && (has(l, stepId(n)) || has(l, stepId(n + 50)))) reports.push_back(l);
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(has(reports[0], "\"code\":114,")) << reports[0];
  EXPECT_TRUE(has(reports[1], "\"code\":11,")) << reports[1];
  EXPECT_TRUE(has(reports[2], "\"code\":8,")) << reports[2];
  auto connection = [](const std::string& l) {
    size_t at = l.find("\"connection\":");
    return at == std::string::npos ? -1 : atoi(l.c_str() + at + 13);
  };
  EXPECT_EQ(connection(reports[0]), connection(reports[1]));
  EXPECT_EQ(connection(reports[1]), connection(reports[2]));
  stopSchedd();
}

// A start to a machine daemon that is not listening is tried four
// times; then the step is rejected naming that machine, and the machine
// that took its start is told to vacate first.
TEST_F(StepWireTest, AStartToAMachineNotListeningIsTriedFourTimes) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  startSchedd();
  int n = submit("pair.cmd");
  ASSERT_GT(n, 0);
  const int kT = 1700007000;
  ASSERT_EQ(jobStart(cm, "pair.cmd", n, "node3:1,node4:1", kT), 1);
  in(m3, 3);
  in(m3, 56, 1, 120);
  EXPECT_EQ(status(m3, stepId(n), kT, 14), 1);
  std::string reject = cm.waitLine({jsonField("dir", "in"), codeField(11), stepId(n)}, 60);
  EXPECT_TRUE(has(reject, "\"node4\"")) << reject;
  std::vector<std::string> told = linesFor(cm, "\"" + stepId(n) + "\"");
  ASSERT_GE(told.size(), 2u);
  EXPECT_TRUE(has(told[0], "\"code\":114,")) << told[0];
  EXPECT_TRUE(has(log(), "Step " + stepId(n) + " failed to send job to Startd on node4 4 times.")) << log();
  EXPECT_EQ(count(m3, 3), 1u);
  stopSchedd();
}

// Preempt and resume go to every machine of the step, and the central
// manager hears Preempted, then Running again, only once all machines
// reported.
TEST_F(StepWireTest, PreemptAndResumeReachEveryMachine) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4);
  startSchedd();
  int n = submit("pair.cmd"), by = submit("serial.cmd");
  ASSERT_GT(by, 0);
  std::string id = stepId(n);
  const int kT = 1700008000;
  ASSERT_TRUE(runOn(cm, "pair.cmd", n, "node3:1,node4:1", kT, {&m3, &m4}));
  EXPECT_EQ(answerOf(send(cm, 95, "str:" + id + " str:" + stepId(by))), 1);
  for (VdPeerProcess* p : {&m3, &m4}) {
    std::string order = in(*p, 95);
    EXPECT_TRUE(has(order, "\"word\":\"0x2400005F\"")) << order;
  }
  EXPECT_EQ(status(m3, id, kT, 18), 1);
  EXPECT_EQ(count(cm, 98), 0u);
  EXPECT_EQ(status(m4, id, kT, 18), 1);
  in(cm, 98);
  EXPECT_EQ(answerOf(send(cm, 96, "str:" + id)), 1);
  for (VdPeerProcess* p : {&m3, &m4}) {
    std::string order = in(*p, 96);
    EXPECT_TRUE(has(order, "\"word\":\"0x24000060\"")) << order;
  }
  EXPECT_EQ(status(m3, id, kT, 4), 1);
  EXPECT_EQ(count(cm, 99), 0u);
  EXPECT_EQ(status(m4, id, kT, 4), 1);
  in(cm, 99);
  stopSchedd();
}

// A reject on one machine of a two-machine step vacates the other; while
// that machine daemon is down the vacate is retried without limit, each
// retry logged; once it is back and has vacated, the step is Idle, the
// central manager hears the reject naming the rejecting machine, and each
// machine is told to remove its files.
TEST_F(StepWireTest, AVacateIsRetriedWhileItsMachineIsDown) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess* m4 = &startd(4);
  startSchedd();
  int n = submit("pair.cmd");
  ASSERT_GT(n, 0);
  std::string id = stepId(n);
  const int kT = 1700009000;
  ASSERT_TRUE(runOn(cm, "pair.cmd", n, "node3:1,node4:1", kT, {&m3, m4}));
  kill(*m4);
  EXPECT_EQ(status(m3, id, kT, 12), 1);
  const std::string retry = "VACATE_FRGN_JOB: Step " + id + " retrying vacate request to node4.";
  EXPECT_EQ(waitLogCount(retry, 2, 60), "");
  EXPECT_EQ(count(cm, 11), 0u);
  m4 = &startd(4);
  in(*m4, 56, 1, 60);
  EXPECT_EQ(status(*m4, id, kT, 14), 1);
  std::string reject = cm.waitLine({jsonField("dir", "in"), codeField(11), id}, 30);
  EXPECT_TRUE(has(reject, "\"node3\"")) << reject;
  in(m3, 17);
  in(*m4, 17);
  EXPECT_EQ(count(m3, 56), 0u);
  stopSchedd();
}

// A remove whose machine daemon is gone is tried twice, then done by
// force: the central manager hears Removed. The files' removal that
// follows is tried four times, then given up with one line.
TEST_F(StepWireTest, ARemoveToAMachineDaemonThatIsGoneIsForcedAfterTwoAttempts) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m4 = startd(4);
  startSchedd();
  int n = submit("serial.cmd");
  ASSERT_GT(n, 0);
  std::string id = stepId(n);
  const int kT = 1700010000;
  ASSERT_TRUE(runOn(cm, "serial.cmd", n, "node4:0", kT, {&m4}));
  kill(m4);
  EXPECT_EQ(answerOf(send(cm, 6, "str:" + id + " str:vdtest1")), 1);
  std::string removed = cm.waitLine({jsonField("dir", "in"), codeField(8), id}, 90);
  EXPECT_NE(removed, "");
  EXPECT_EQ(waitLog("REMOVE_FRGN_JOB: Step " + id + " tried to send to Startd on node4 2 times. Giving up."), "");
  EXPECT_EQ(waitLog("Tried to send \"remove startd files\" transaction for step " + id +
                    " to Startd on node4 4 times. Giving up.", 90),
            "");
  stopSchedd();
}

// vdtest2 orders a checkpoint of its running step, naming its own
// listener: the order reaches the step's machine, the machine daemon's
// start and end events reach the central manager, and the end reaches
// vdtest2's listener over loopback, once.
TEST_F(StepWireTest, ACheckpointsEndReachesTheRequestersListener) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  EXPECT_EQ(m3.command("rule 94 read elem,eor answer int:1"), "");
  startSchedd();
  int n = submit("ckpt.cmd", 1);
  ASSERT_GT(n, 0);
  std::string id = stepId(n);
  const int kT = 1700014000;
  ASSERT_TRUE(runOn(cm, "ckpt.cmd", n, "node3:0", kT, {&m3}));

  const vd_test::TestUser& owner = vd_test::testUser(1);
  VdPeerProcess& requester =
      peer(1, {"listen 7311", "rule 93 read elem,eor answer int:1"}, {"--user", owner.name, "--verbose"});
  std::string ordered = send(requester, 94,
                             "ctxi:83:CkptStepId=" + id + ";CkptRequesterPort=7311;CkptType=1;CmdUid=" +
                                 std::to_string(owner.uid) + ";CmdUserName=" + owner.name);
  EXPECT_EQ(answerOf(ordered), 1) << ordered;
  std::string relayed = in(m3, 94);
  EXPECT_TRUE(has(relayed, "\"word\":\"0x2400005E\"")) << relayed;

  EXPECT_EQ(answerOf(send(m3, 93, "ctxi:84:CkptStepId=" + id + ";CkptEvent=1;CkptStartTime=1700014100")), 1);
  EXPECT_EQ(answerOf(send(m3, 93, "ctxi:84:CkptStepId=" + id + ";CkptEvent=3;CkptReturnCode=0")), 1);
  in(cm, 93, 2);
  std::string told = in(requester, 93);
  EXPECT_TRUE(has(told, "\"word\":\"0x2800005D\"")) << told;
  EXPECT_TRUE(has(told, "\"VD_CkptEvent\":3")) << told;
  EXPECT_EQ(count(requester, 93), 1u);
  EXPECT_EQ(count(cm, 93), 2u);
  stopSchedd();
}

// The central manager asks for every reservation and then never answers
// the synchronisation: it is tried a bounded number of times, each attempt
// ending at the stream's time limit, and then given up; the queue to the
// central manager flows again, so a job submitted afterwards still reaches
// it.
TEST_F(StepWireTest, ASynchronisationTheCentralManagerNeverAnswersIsGivenUp) {
  VdPeerProcess& cm = centralManager();
  EXPECT_EQ(cm.command("rule 132 read elems,eor never"), "");
  startSchedd();
  in(cm, 22);
  EXPECT_EQ(answerOf(send(cm, 131, "eor")), 1);
  std::string first = in(cm, 132);
  EXPECT_TRUE(has(first, "\"word\":\"0x23000084\"")) << first;
  in(cm, 132, 6, 120);
  int n = submit("serial.cmd");
  ASSERT_GT(n, 0);
  std::string arrived = cm.waitLine({jsonField("dir", "in"), codeField(7), "\"node1." + std::to_string(n) + "\""}, 60);
  EXPECT_NE(arrived, "");
  EXPECT_EQ(count(cm, 132), 6u);
  EXPECT_FALSE(has(log(), "RES_SYNC: Sending acknowledgement to CM.")) << log();
  EXPECT_TRUE(schedd_->running());
  stopSchedd();
}

// Administrators by name, for vdctl.
class AdministeredTest : public StepWireTest {
 protected:
  std::string extraConfig() override { return "VANDL_ADMIN = root\n"; }
};

// A vacate stuck towards a machine daemon that is gone (its step's
// machine 0 vacated, the other machine never answers) is retried without
// limit until an administrator purges that machine with vdctl: the step is
// then Idle again and the central manager hears Vacated.
TEST_F(AdministeredTest, AVacateStuckTowardsADeadMachineEndsWithItsPurge) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4);
  startSchedd();
  int n = submit("pair.cmd");
  ASSERT_GT(n, 0);
  std::string id = stepId(n);
  const int kT = 1700012000;
  ASSERT_TRUE(runOn(cm, "pair.cmd", n, "node3:1,node4:1", kT, {&m3, &m4}));
  kill(m4);
  EXPECT_EQ(status(m3, id, kT, 14), 1);
  const std::string retry = "VACATE_FRGN_JOB: Step " + id + " retrying vacate request to node4.";
  EXPECT_EQ(waitLogCount(retry, 2, 60), "");

  vd_test::CommandSpec c;
  c.args = {"-h", "node1", "purge", "node3", "node4"};
  vd_test::CommandResult done = vd_test::runCommand(*cluster_, 1, std::string(VD_TEST_BIN_DIR) + "/vdctl", c);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  std::string vacated = cm.waitLine({jsonField("dir", "in"), codeField(12), id}, 60);
  EXPECT_TRUE(has(vacated, "[\"" + id + "\",0,")) << vacated;
  EXPECT_EQ(count(cm, 11), 0u);
  EXPECT_EQ(count(cm, 8), 0u);
  EXPECT_TRUE(has(log(), "PURGE: Purging machine node4.")) << log();
  // Idle again: the central manager may start it anew.
  VdPeerProcess& m5 = startd(5);
  ASSERT_EQ(jobStart(cm, "pair.cmd", n, "node3:1,node5:1", kT + 1), 1);
  in(m5, 3);
  stopSchedd();
}

// Purge 71 as vdctl writes it (a CtlParms under the library client's word
// to a queue daemon), from peers that are and are not administrators. The
// record must name its sender's own uid: one naming another is refused as
// it is read, and nothing is answered.
TEST_F(AdministeredTest, APurgeIsAnsweredAfterItsChecks) {
  VdPeerProcess& cm = centralManager();
  startSchedd();
  in(cm, 22);
  const vd_test::TestUser& user = vd_test::testUser(0);
  VdPeerProcess& root = peer(3, {});
  VdPeerProcess& ordinary = peer(4, {}, {"--user", user.name});
  const std::string uid = std::to_string(user.uid);
  struct Row {
    VdPeerProcess* from;
    std::string fields;
    int answer;  // -1000: none
  } rows[] = {
      {&ordinary, "CmdUid=" + uid + ";CtlMachines=node3", -3},
      {&ordinary, "CmdUid=0;CtlMachines=node3", -1000},
      {&root, "CmdUid=0", -1},
      {&root, "CmdUid=0;CtlMachines=node9", 1},
  };
  for (const Row& r : rows) {
    std::string line = send(*r.from, 71, "word 0x12000047 ctxi:138:CtlOp=9;" + r.fields);
    EXPECT_EQ(answerOf(line), r.answer) << r.fields << ": " << line;
  }
  EXPECT_EQ(waitLog("PURGE: Purging machine node9."), "");
  EXPECT_FALSE(has(log(), "PURGE: Purging machine node3.")) << log();
  EXPECT_TRUE(has(log(), "PURGE: Only VD admin is permitted to issue control commands.")) << log();
  EXPECT_TRUE(has(log(), "PURGE: No host specified.")) << log();
  EXPECT_TRUE(has(log(), "naming uid 0")) << log();
  EXPECT_TRUE(schedd_->running());
  stopSchedd();
}

// A history file in the test's own folder, with job accounting on.
class HistoryWireTest : public StepWireTest {
 protected:
  std::string extraConfig() override { return "ACCT = A_ON\nHISTORY = " + history() + "\n"; }
  std::string history() { return work_.path() + "/history"; }
  // The records of the history file naming `job`.
  int recordsOf(const std::string& job) {
    HistoryReader r;
    if (r.open(history().c_str()) != 0) return 0;
    int found = 0;
    Job* j = nullptr;
    while (r.next(j) == 1) {
      if (job == j->id().c_str()) found++;
      vd::freeElement(j);
    }
    return found;
  }
};

// What the walk below compares: the rows of the job queue and of the
// reservation queue as their files hold them (read beside the running
// daemon, which holds no lock between its commits), the spool's names,
// the history file's bytes.
std::string queueRows(const std::string& file, const std::vector<const char*>& selects) {
  sqlite3* db = nullptr;
  std::string rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open " + file;
  }
  sqlite3_busy_timeout(db, 10000);
  for (const char* sql : selects) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
      rows += std::string("cannot read: ") + sqlite3_errmsg(db) + "\n";
      continue;
    }
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < 4; c++) {
        const unsigned char* t = sqlite3_column_text(q, c);
        rows += t ? reinterpret_cast<const char*>(t) : "";
        rows += c < 3 ? " " : "\n";
      }
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return rows;
}

std::string storeRows(const std::string& spool) {
  return queueRows(spool + "/job_queue.pag", {"SELECT 'job', qkey, jobid, hex(record) FROM jobs ORDER BY qkey",
                                              "SELECT 'step', qkey, stepno, hex(record) FROM steps ORDER BY qkey, stepno"}) +
         queueRows(spool + "/reservation_queue.pag",
                   {"SELECT 'reservation', rid, resid, hex(record) FROM reservations ORDER BY rid"});
}

std::string spoolNames(const std::string& spool) {
  std::set<std::string> names;
  if (DIR* d = opendir(spool.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The store's journal lives only while a commit runs.
      if (n != "." && n != ".." && n.find("-journal") == std::string::npos) names.insert(n);
    }
    closedir(d);
  }
  std::string all;
  for (const std::string& n : names) all += n + "\n";
  return all;
}

// node6 is in the hosts file but not in the machine list; node7 is
// another cluster's gateway.
class WalkWitnessTest : public HistoryWireTest {
 protected:
  void adjust(ClusterOptions& o) override {
    o.machines = 7;
    o.unlisted = {6, 7};
    o.admin_extra += schedd_test::walkClusterStanzas();
    o.debug += " D_RESERVATION";
  }
};

// The rule table's walk against a witness: vdtest2's step Running on node3
// and node4, vdtest1's Idle job bound to vdtest1's reservation, and one job
// in the history. Every code is sent by each identity its row does not
// admit (those the filter refuses and the host outside the cluster), once
// naming the running step and once naming the reservation; a refused
// ChangeReservation carries the reservation with other machines.
// Afterwards no scripted peer heard anything, the owner's query lists the
// same, the reservation's query lists the same bound job, the central
// manager's SendAllReservations brings the same reservation in the
// synchronisation, an administrator's GetHistory with acknowledgement 0
// answers the same over the same file, and the store's records and the
// spool's files are the same, also after the daemon's SIGTERM.
TEST_F(WalkWitnessTest, RefusedRequestsNamingTheWitnessChangeNothing) {
  // In full, so that the synchronisation shows every field of the
  // reservation; it answers with none of its own.
  VdPeerProcess& cm = peer(2, {"role cm", "rule 132 read elems,eor answer ielem:-1"}, {"--verbose"});
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4);
  startSchedd();
  const vd_test::TestUser& owner = vd_test::testUser(1);

  // One job in the history: run and ended on node3.
  int ended = submit("serial.cmd");
  ASSERT_GT(ended, 0);
  in(cm, 7);
  const int kT = 1700021000;
  ASSERT_TRUE(runOn(cm, "serial.cmd", ended, "node3:0", kT, {&m3}));
  EXPECT_EQ(status(m3, stepId(ended), kT, 11, 0), 1);
  in(cm, 10);
  in(m3, 17);
  std::string endedJob = "node1." + std::to_string(ended);
  ASSERT_TRUE(vd_test::waitUntil([&] { return recordsOf(endedJob) == 1; }, 60)) << "the ended job's record";
  // vdtest2's two-machine step, Running; vdtest1's job, Idle.
  int running = submit("pair.cmd", 1);
  ASSERT_GT(running, 0);
  in(cm, 7, 2);
  const std::string witness = stepId(running);
  ASSERT_EQ(jobStart(cm, "pair.cmd", running, "node3:1,node4:1", kT + 10), 1);
  in(m3, 3, 2);
  in(m4, 3);
  for (VdPeerProcess* p : {&m3, &m4}) EXPECT_EQ(status(*p, witness, kT + 10, 2), 1);
  in(m3, 64);
  for (VdPeerProcess* p : {&m3, &m4}) EXPECT_EQ(status(*p, witness, kT + 10, 4), 1);
  in(cm, 9, 2);
  int idle = submit("serial.cmd");
  ASSERT_GT(idle, 0);
  in(cm, 7, 3);
  // vdtest1's reservation, from the central manager, with the Idle job
  // bound to it.
  const std::string reservation = "node2.1.r";
  auto reservationFile = [&](const std::string& name, const std::string& nodes) {
    work_.write(name, "ReservationId = " + reservation + "\nReservationHost = node2\nReservationNumber = 1\n" +
                          "ReservationStart = " + std::to_string(time(nullptr) + 86400) +
                          "\nReservationDuration = 60\nReservationNodes = " + nodes +
                          "\nReservationOwner = vdtest1\nReservationUpdateCount = 1\n",
                0644);
    return "ctx:100:" + work_.file(name);
  };
  EXPECT_EQ(answerOf(send(cm, 124, reservationFile("mine.res", "node3 node4"))), 0);
  EXPECT_EQ(waitLog("Added Reservation " + reservation), "");
  EXPECT_EQ(answerOf(send(cm, 126, "str:" + stepId(idle) + " str:" + reservation)), 0);
  EXPECT_EQ(waitLog("change reservation_id from () to (" + reservation + ")"), "");
  const std::string otherMachines = reservationFile("theirs.res", "node5");

  // The answer to `u`'s query of `selection`, sent from `p` running as `u`.
  auto queryAnswer = [&](VdPeerProcess& p, const vd_test::TestUser& u, const std::string& selection) {
    std::string line = send(p, 31, "query:" + selection + ";CmdUid=" + std::to_string(u.uid) + ";CmdUserName=" + u.name,
                            "elems,eor expect-word 0x2100001F");
    size_t at = line.find("\"answer\":");
    return at == std::string::npos ? "no answer: " + line : line.substr(at);
  };
  VdPeerProcess& asker = peer(1, {}, {"--user", owner.name});
  auto ownersQuery = [&] { return queryAnswer(asker, owner, "QueryFlags=1"); };
  const vd_test::TestUser& user = vd_test::testUser(0);
  VdPeerProcess& reserver = peer(1, {}, {"--user", user.name});
  auto reservationQuery = [&] { return queryAnswer(reserver, user, "QueryFlags=0x800;Reservations=" + reservation); };
  // The reservations as the synchronisation after SendAllReservations
  // carries them to the central manager.
  auto synchronised = [&] {
    size_t before = count(cm, 132);
    EXPECT_EQ(answerOf(send(cm, 131, "eor")), 1);
    std::string line = in(cm, 132, static_cast<int>(before) + 1);
    EXPECT_EQ(waitLogCount("RES_SYNC: Sent 1 reservations to CM, received 0 reservations from CM.",
                           static_cast<int>(before) + 1),
              "");
    size_t at = line.find("\"items\":");
    size_t end = line.find("\"answer\":");
    return at == std::string::npos || end == std::string::npos ? "no items: " + line : line.substr(at, end - at);
  };
  VdPeerProcess& admin = peer(1, {});
  auto historyAnswer = [&] { return answerOf(send(admin, 49, "int:0", "int,rest")); };
  const std::string spool = cluster_->spoolDir(1);
  // The job left the queue after its record was written.
  ASSERT_TRUE(vd_test::waitUntil([&] { return !has(ownersQuery(), "\"" + endedJob + "\""); }, 30));
  const std::string query0 = ownersQuery();
  ASSERT_TRUE(has(query0, "\"" + witness + "\"")) << query0;
  const std::string reservationQuery0 = reservationQuery();
  ASSERT_TRUE(has(reservationQuery0, "\"node1." + std::to_string(idle) + "\"")) << reservationQuery0;
  const std::string synchronised0 = synchronised();
  ASSERT_TRUE(has(synchronised0, reservation)) << synchronised0;
  ASSERT_TRUE(has(synchronised0, "node4")) << synchronised0;
  const int history0 = historyAnswer();
  EXPECT_GT(history0, 0);
  const std::string historyBytes0 = TestCluster::read(history());
  const std::string rows0 = storeRows(spool);
  const std::string names0 = spoolNames(spool);
  ASSERT_NE(rows0.find(" node1." + std::to_string(running) + " "), std::string::npos) << rows0;
  ASSERT_NE(rows0.find("reservation 1 " + reservation + " "), std::string::npos) << rows0;
  // What a peer heard besides the periodic machine record 19.
  auto heard = [](VdPeerProcess& p) {
    size_t n = 0;
    for (const std::string& l : p.linesWith({jsonField("dir", "in")})) n += !has(l, codeField(19));
    return n;
  };
  const size_t cm0 = heard(cm), m30 = heard(m3), m40 = heard(m4);

  using schedd_test::WalkSender;
  VdPeerProcess& user1 = peer(1, {}, {"--user", "vdtest1"});
  VdPeerProcess& root3 = peer(3, {});
  VdPeerProcess& root5 = peer(5, {});
  VdPeerProcess& outsider = peer(6, {});
  VdPeerProcess& user2cm = peer(2, {}, {"--user", "vdtest2"});
  VdPeerProcess& remoteRoot = peer(7, {});
  VdPeerProcess& remoteUser = peer(7, {}, {"--user", "vdtest1"});
  const schedd_test::WalkSenders kSenders(user1, root3, root5, outsider, user2cm, remoteRoot, remoteUser);
  // Rows that decide in the body admit every user at the filter: their
  // refusals have tests of their own.
  int rows = 0;
  const ScheddCommandRow* table = scheddCommandRows(&rows);
  // The bodies: one naming the running step, one naming the reservation
  // (a ChangeReservation carries it with other machines).
  auto bodies = [&](int code) -> std::vector<std::string> {
    const std::string end = std::to_string(time(nullptr));
    return {"str:" + witness + " int:1 str:node1",
            code == 124 ? otherMachines : "str:" + reservation + " int:" + end + " str:" + reservation};
  };
  int sent = 0;
  for (int i = 0; i < rows; i++) {
    const ScheddCommandRow& row = table[i];
    if (!row.run) continue;
    for (const WalkSender& s : kSenders) {
      if (schedd_test::walkAdmits(row.rule, s)) continue;
      size_t out = s.p->linesWith({jsonField("dir", "out"), codeField(row.code)}).size();
      for (const std::string& body : bodies(row.code)) {
        SCOPED_TRACE(std::string(row.name) + " from " + s.who + ": " + body);
        EXPECT_EQ(s.p->command("send node1 9605 " + std::to_string(row.code) + " expect int " + body), "");
        std::string why;
        EXPECT_NE(s.p->waitLine({jsonField("dir", "out"), codeField(row.code)}, 20, static_cast<int>(++out), &why),
                  "")
            << why;
        sent++;
      }
    }
  }
  EXPECT_GT(sent, 100);

  // Nothing changed.
  EXPECT_EQ(heard(cm), cm0);
  EXPECT_EQ(heard(m3), m30);
  EXPECT_EQ(heard(m4), m40);
  EXPECT_EQ(ownersQuery(), query0);
  EXPECT_EQ(reservationQuery(), reservationQuery0);
  EXPECT_EQ(synchronised(), synchronised0);
  EXPECT_EQ(historyAnswer(), history0);
  EXPECT_EQ(TestCluster::read(history()), historyBytes0);
  EXPECT_EQ(storeRows(spool), rows0);
  EXPECT_EQ(spoolNames(spool), names0);
  stopSchedd();
  EXPECT_EQ(storeRows(spool), rows0);
  EXPECT_EQ(spoolNames(spool), names0);
}

// The main road with scripted machine daemons and starter: vdtest2's
// two-machine parallel step starts on both machines, only machine 0 is
// told to run it; the starter on node3 gets the job with its one step, the
// executable and the owner's credential; both machines end, the central
// manager hears the end with its code, node4 is asked to complete and both
// to remove their files. Then the job is in the history, which an
// administrator fetches, and the owner's query no longer lists it.
TEST_F(HistoryWireTest, AParallelStepRunsTheWholeRoadAndEndsInTheHistory) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& m4 = startd(4);
  startSchedd();
  const vd_test::TestUser& owner = vd_test::testUser(1);
  int n = submit("pair.cmd", 1);
  ASSERT_GT(n, 0);
  std::string id = stepId(n), job = "node1." + std::to_string(n);
  const int kT = 1700015000;
  ASSERT_EQ(jobStart(cm, "pair.cmd", n, "node3:1,node4:1", kT), 1);
  in(m3, 3);
  in(m4, 3);
  for (VdPeerProcess* p : {&m3, &m4}) EXPECT_EQ(status(*p, id, kT, 2), 1);
  in(m3, 64);
  for (VdPeerProcess* p : {&m3, &m4}) EXPECT_EQ(status(*p, id, kT, 4), 1);
  in(cm, 9);
  EXPECT_EQ(count(m3, 64), 1u);
  EXPECT_EQ(count(m4, 64), 0u);

  // The starter, root on node3.
  std::string fetched = send(m3, 88, "str:" + id, "int,eor,elem,eor expect-word 0x25000058");
  EXPECT_EQ(answerOf(fetched), 1) << fetched;
  EXPECT_TRUE(has(fetched, "\"steps\":[[\"" + id + "\",")) << fetched;
  EXPECT_FALSE(has(fetched, "\"" + job + ".1\"")) << fetched;
  std::string executable = send(m3, 59, "str:" + id, "int,rest");
  EXPECT_EQ(answerOf(executable), 1) << executable;
  std::string credential = send(m3, 81, "str:" + id, "elem,eor expect-word 0x25000051");
  EXPECT_TRUE(has(credential, "\"type\":18,")) << credential;

  // Machine 0 ends; both machines' usage arrives while node4 still runs
  // (the step is known until its last machine ended); then node4 ends.
  EXPECT_EQ(status(m3, id, kT, 11, 256), 1);
  for (VdPeerProcess* p : {&m3, &m4})
    EXPECT_EQ(answerOf(send(*p, 60, "str:" + id + " ctxi:105:StatusState=11;ExitStatus=256")), 1);
  EXPECT_EQ(count(cm, 10), 0u);
  EXPECT_EQ(status(m4, id, kT, 11, 256), 1);
  std::string done = in(cm, 10);
  EXPECT_TRUE(has(done, "[\"" + id + "\"," + std::to_string(kT) + ",256,")) << done;
  in(m4, 89);
  EXPECT_EQ(count(m3, 89), 0u);
  in(m3, 17);
  in(m4, 17);

  EXPECT_TRUE(vd_test::waitUntil([&] { return recordsOf(job) > 0; }, 60)) << "the job's history record";
  EXPECT_EQ(recordsOf(job), 1);
  VdPeerProcess& admin = peer(1, {});
  std::string history = send(admin, 49, "int:0", "int,rest");
  EXPECT_GT(answerOf(history), 0) << history;
  // The record is written before the job leaves the queue: the owner's
  // query stops listing it soon after.
  VdPeerProcess& asker = peer(1, {}, {"--user", owner.name});
  std::string listed;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        listed = send(asker, 31, "query:QueryFlags=1;CmdUid=" + std::to_string(owner.uid) + ";CmdUserName=" + owner.name,
                      "elems,eor expect-word 0x2100001F");
        return has(listed, "\"outcome\":\"ok\"") && !has(listed, "\"" + job + "\"");
      },
      30))
      << "the owner's query to leave " << job << " out: " << listed;
  stopSchedd();
}

// Killed at once after it acknowledged a step's last status, the daemon
// has either applied the status or not; started again on the same spool,
// the step still reaches its end (asked about, the machine daemon reports
// that status again), the job is written to history exactly once, the
// step is never started a second time and the central manager is told
// the end or resynchronised.
TEST_F(HistoryWireTest, AKillRightAfterTheAcknowledgedEndLosesNothing) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  startSchedd();
  int n = submit("serial.cmd");
  ASSERT_GT(n, 0);
  std::string id = stepId(n), job = "node1." + std::to_string(n);
  const int kT = 1700013000;
  ASSERT_EQ(jobStart(cm, "serial.cmd", n, "node3:0", kT), 1);
  in(m3, 3);
  EXPECT_EQ(status(m3, id, kT, 2), 1);
  EXPECT_EQ(status(m3, id, kT, 4), 1);
  ASSERT_EQ(status(m3, id, kT, 11, 256), 1);
  schedd_->signal(SIGKILL);
  EXPECT_EQ(schedd_->waitExit(30), SIGKILL);
  startSchedd();

  bool resent = false;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        if (!resent && count(m3, 55, id) > 0) {
          resent = true;
          EXPECT_EQ(status(m3, id, kT, 11, 256), 1);
        }
        return recordsOf(job) > 0;
      },
      60))
      << "the job's history record";
  // The restarted daemon's ResetCM goes out on a thread of its own: it is
  // waited for, not assumed sent by now.
  in(cm, 22, 2);
  stopSchedd();
  EXPECT_EQ(recordsOf(job), 1);
  EXPECT_EQ(count(m3, 3), 1u);
  // The central manager hears the end, unless the kill came after the job
  // left the queue and before the report went out: then the restarted
  // daemon's ResetCM makes it collect the jobs again, and this one is gone.
  std::vector<std::string> ends = cm.linesWith({jsonField("dir", "in"), codeField(10), id});
  for (const std::string& l : ends) EXPECT_TRUE(has(l, "[\"" + id + "\"," + std::to_string(kT) + ",256,")) << l;
  EXPECT_EQ(count(cm, 22), 2u);
  EXPECT_EQ(count(cm, 11) + count(cm, 12), 0u);
}

// An interactive job of vdtest1 submitted from node5, where its API
// process listens, running on node3 (the listener hears it running):
// CompleteJob from anyone but its owner, or for a batch job, is refused
// and changes nothing; the owner's is answered 0 and reaches the step's
// machine, a second is refused, and the machine's end of the step is told
// to the listener.
TEST_F(StepWireTest, TheOwnersCompleteJobEndsAnInteractiveJobOnItsMachines) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  VdPeerProcess& api = peer(5, {"listen 12345", "rule 29 read str,str,elem,eor answer int:1"});
  startSchedd();
  std::string submitted;
  int n = submitByClient("api", &submitted);
  ASSERT_GT(n, 0) << submitted;
  const std::string job = "node1." + std::to_string(n), id = stepId(n);
  in(cm, 7);
  const int kT = 1700005000;
  ASSERT_EQ(jobStart(cm, "serial.cmd", n, "node3:0", kT), 1);
  in(m3, 3);
  EXPECT_EQ(status(m3, id, kT, 2), 1);
  EXPECT_EQ(status(m3, id, kT, 4), 1);
  in(cm, 9);
  int batch = submit("serial.cmd");
  ASSERT_GT(batch, 0);

  peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, 5, std::vector<std::string>{"--user", "vdtest1"}));
  VdPeerProcess& owner = *peers_.back();
  peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, 5, std::vector<std::string>{"--user", "vdtest2"}));
  VdPeerProcess& other = *peers_.back();
  ASSERT_TRUE(owner.ok() && other.ok());
  auto complete = [&](VdPeerProcess& p, const std::string& jobId) {
    return answerOf(send(p, 89, "str:" + jobId + " int:0"));
  };
  EXPECT_EQ(complete(other, job), -1);
  EXPECT_EQ(complete(owner, "node1." + std::to_string(batch)), -1);
  EXPECT_EQ(count(m3, 89), 0u);
  EXPECT_EQ(complete(owner, job), 0);
  in(m3, 89);
  EXPECT_EQ(complete(owner, job), -1);
  // The listener heard the step running; then the machine's end.
  std::string running = in(api, 29, 1, 60);
  EXPECT_TRUE(has(running, "\"" + job + "\",\"" + id + "\"")) << running;
  EXPECT_EQ(status(m3, id, kT, 11), 1);
  std::string ended = in(api, 29, 2, 60);
  EXPECT_TRUE(has(ended, "\"" + job + "\",\"" + id + "\"")) << ended;
  EXPECT_EQ(count(m3, 89), 1u);
  stopSchedd();
}

// A no-allocate step of an interactive job whose API host (node5) is its
// machine: the notice to the API process is pending (the process takes it
// and stays silent) when SIGTERM comes. The shutdown removes nothing: the
// central manager hears no removal and the stored step is not Removed.
TEST_F(StepWireTest, SigtermWithAnApiNoticePendingRemovesNothing) {
  VdPeerProcess& cm = centralManager();
  peer(5, {"listen 12345", "rule 29 read str,str,elem,eor never"});
  startSchedd();
  std::string submitted;
  int n = submitByClient("apinoalloc", &submitted);
  ASSERT_GT(n, 0) << submitted;
  const std::string id = stepId(n);
  in(cm, 7);
  const int kT = 1700006000;
  ASSERT_EQ(jobStart(cm, "serial.cmd", n, "node5:0", kT), 1);
  ASSERT_EQ(waitLog("tellISS: Sending APINotifyOutboundTx to node5."), "");
  stopSchedd();
  EXPECT_EQ(count(cm, 8, "\"" + id + "\""), 0u);
  // The stored step is as the start left it.
  Job* (*saved)() = Job::_allocFcn;
  Job::_allocFcn = LmJob::createLmJob;
  static std::vector<int>* states;
  std::vector<int> seen;
  states = &seen;
  {
    JobQueue q((cluster_->spoolDir(1) + "/job_queue").c_str(), O_RDONLY, 0600);
    q.scan([](Job* j) {
      UiLink<JobStep>* cur = nullptr;
      for (JobStep* s = j->firstStep(cur); s; s = j->nextStep(cur)) states->push_back(s->state());
      delete j;
      return 0;
    });
  }
  Job::_allocFcn = saved;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0], STATE_REMOVED);
}

// The time of a JSON line.
double timeOf(const std::string& line) {
  size_t at = line.find("\"time\":");
  return at == std::string::npos ? -1 : atof(line.c_str() + at + 7);
}

class SilentManagerTest : public StepWireTest {
 protected:
  std::string extraConfig() override { return "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 2\n"; }
};

// A central manager silent for longer than the heartbeat interval is
// reported to the master once, and once more only an interval later:
// never before the interval has passed.
TEST_F(SilentManagerTest, TheMasterHearsOfTheSilenceOncePerInterval) {
  VdPeerProcess& master = peer(1, {"role master", "rule 66 read str,eor"});
  double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  startSchedd();
  std::string first = in(master, 66, 1, 60);
  std::string second = in(master, 66, 2, 60);
  EXPECT_TRUE(has(first, "[\"node2\",")) << first;
  EXPECT_TRUE(has(second, "[\"node2\",")) << second;
  EXPECT_GT(timeOf(first) - started, 2.0) << first;
  EXPECT_GE(timeOf(second) - timeOf(first), 2.0) << second;
  stopSchedd();
}

}  // namespace

// A mail program and a tracker that record how they were run, with the
// history of HistoryWireTest.
class MailWireTest : public HistoryWireTest {
 protected:
  std::string extraConfig() override { return HistoryWireTest::extraConfig() + "MAIL = " + notes() + "/mail.sh\n"; }
  void SetUp() override {
    HistoryWireTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The tracker writes here as the job's owner.
    ASSERT_EQ(mkdir(notes().c_str(), 0777), 0);
    chmod(notes().c_str(), 0777);
    script("mail.sh", "{ id -u; for a in \"$0\" \"$@\"; do echo \"$a\"; done; } > " + notes() + "/mail.args.$$\ncat > " +
                          notes() + "/mail.body.$$");
    script("tracker.sh", "echo \"$(id -u) $1 $2 $3 $4\" >> " + notes() + "/tracked");
  }
  std::string notes() { return work_.path() + "/notes"; }
  void script(const std::string& name, const std::string& body) {
    std::string path = notes() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // The text of every file of notes() whose name starts with `prefix`.
  std::vector<std::string> read(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(notes())) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(TestCluster::read(e.path().string()));
    }
    return out;
  }
};

// One job from its submission to its end: the mail program runs once, for
// the owner, with the completion body; the tracker runs as the owner for
// Running and for Completed; the history holds one record of the job, its
// step Completed; a query afterwards gets the ending integer alone, and
// after SIGTERM the job queue holds no job.
TEST_F(MailWireTest, OneJobRunsToItsEndWithOneMailTwoTrackerRunsAndOneHistoryRecord) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3);
  startSchedd();
  work_.write("tracked.cmd", "# @ executable = /bin/true\n# @ tracker = " + notes() + "/tracker.sh extra\n# @ queue\n");
  int n = submit("tracked.cmd");
  ASSERT_GT(n, 0);
  const std::string id = stepId(n), job = "node1." + std::to_string(n);
  const vd_test::TestUser& owner = vd_test::testUser(0);
  in(cm, 7);
  const int kT = 1700016000;
  ASSERT_TRUE(runOn(cm, "tracked.cmd", n, "node3:0", kT, {&m3}));
  EXPECT_EQ(status(m3, id, kT, 11, 0), 1);
  in(cm, 10);
  in(m3, 17);

  const std::string uid = std::to_string(owner.uid);
  // Each run has a thread of its own, so the two may write in either order.
  const std::multiset<std::string> tracked = {uid + " " + id + " extra Running 0",
                                              uid + " " + id + " extra Completed 0"};
  auto trackerLines = [&] {
    std::multiset<std::string> lines;
    std::istringstream in(TestCluster::read(notes() + "/tracked"));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  EXPECT_TRUE(vd_test::waitUntil([&] { return trackerLines() == tracked; }, 30))
      << TestCluster::read(notes() + "/tracked");
  std::vector<std::string> bodies;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        bodies = read("mail.body.");
        return !bodies.empty() && has(bodies[0], "Real Time:");
      },
      30))
      << "the completion mail";
  ASSERT_EQ(bodies.size(), 1u);
  for (const char* part : {"Job Step: ", "Submitted at: ", "Completed at: ", "Real Time:"})
    EXPECT_TRUE(has(bodies[0], part)) << part << " in " << bodies[0];
  EXPECT_TRUE(has(bodies[0], "Job Step: " + id + "\n")) << bodies[0];
  std::vector<std::string> args = read("mail.args.");
  ASSERT_EQ(args.size(), 1u);
  // The mail program runs as the administrative user (nobody on a machine
  // without it), never as root. The submitting host, node1, is this machine
  // to the cluster but not by the system's own host name, so the address
  // carries it.
  struct passwd* admin = getpwnam("vandl");
  if (admin == nullptr) admin = getpwnam("nobody");
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(args[0], std::to_string(admin->pw_uid) + "\n" + notes() + "/mail.sh\n-oi\n--\n" + owner.name + "@node1\n");

  EXPECT_TRUE(vd_test::waitUntil([&] { return recordsOf(job) > 0; }, 60)) << "the job's history record";
  EXPECT_EQ(recordsOf(job), 1);
  {
    HistoryReader r;
    ASSERT_EQ(r.open(history().c_str()), 0);
    Job* j = nullptr;
    while (r.next(j) == 1) {
      if (job == j->id().c_str()) {
        UiLink<JobStep>* cur = nullptr;
        JobStep* s = j->firstStep(cur);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state(), STATE_COMPLETED);
      }
      vd::freeElement(j);
    }
  }
  VdPeerProcess& asker = peer(1, {}, {"--user", owner.name});
  std::string listed;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        listed = send(asker, 31, "query:QueryFlags=2;Jobs=" + job + ";CmdUid=" + uid + ";CmdUserName=" + owner.name,
                      "elems,eor expect-word 0x2100001F");
        return has(listed, "\"answer\":[[],\"eor\"]");
      },
      30))
      << "the ended job's query to get the ending integer alone: " << listed;
  stopSchedd();
  Job* (*saved)() = Job::_allocFcn;
  Job::_allocFcn = LmJob::createLmJob;
  static int stored;
  stored = 0;
  {
    JobQueue q((cluster_->spoolDir(1) + "/job_queue").c_str(), O_RDONLY, 0600);
    q.scan([](Job* j) {
      stored++;
      delete j;
      return 0;
    });
  }
  Job::_allocFcn = saved;
  EXPECT_EQ(stored, 0);
}
