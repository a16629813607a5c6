#include "startd/tests/startd_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/types.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/outbound_connection.h"

namespace startd_test {

void StartdTest::SetUp() {
  vd_test::TestUsersTest::SetUp();
  // A skipped base leaves cluster_ and schedd_ null, which is why TearDown tests each pointer
  // before stopping it.
  if (IsSkipped()) return;
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.debug = "D_FULLDEBUG D_DAEMON D_STARTD";
  o.config_extra = "STARTER = " + files_.file("starter.sh") + "\n";
  cluster_ = std::make_unique<vd_test::TestCluster>(o);
  ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  // Mode 01777 lets any user create entries here, while the sticky bit keeps users from removing
  // each other's.
  ASSERT_EQ(chmod(cluster_->executeDir(2).c_str(), 01777), 0);
  ASSERT_EQ(chmod(files_.path().c_str(), 0755), 0);
  std::ofstream(files_.file("starter.sh")) << "#!/bin/sh\nexec " << VD_STANDIN_STARTER << " " << files_.file("script")
                                           << " " << files_.file("record") << " \"$@\"\n";
  ASSERT_EQ(chmod(files_.file("starter.sh").c_str(), 0755), 0);
  script("");
  ASSERT_EQ(cluster_->useAs(1), "");
  vd::installPeerAuthentication();
  schedd_ = std::make_unique<vd_test::ScriptedPeer>(cluster_->address(1));
  // Builds one handler per command. The inner lambda copies the command because it outlives this
  // call.
  auto keep = [this](int command) {
    return [this, command](vd_test::ScriptedRequest& r) {
      Report rep;
      rep.command = command;
      std::string id;
      // The reads must follow each command's field order: a job status has id, time, element; an
      // accounting update has id, element; a checkpoint update has only the element, which carries
      // the step id itself.
      if (command != vd::kCmdCkptUpdate) r.readString(id);
      if (command == vd::kCmdJobStatus) r.readInt(rep.dispatchTime);
      rep.stepId = id;
      Element* e = nullptr;
      // A report whose element cannot be decoded is still stored, with state and event left at -1,
      // so it counts in waitReports.
      if (Element::route_decode(r.stream, e) && e) {
        if (e->sub_type() == kTypeStatus) {
          Status* s = static_cast<Status*>(e);
          rep.state = s->state();
          rep.exitStatus = s->exitStatus();
          rep.startTime = s->startTime();
          for (int i = 0; i < s->messages().size(); ++i) rep.message += s->messages()[i].c_str();
        } else if (e->sub_type() == kTypeCkptUpdateData) {
          rep.event = static_cast<CkptUpdateData*>(e)->event();
          rep.stepId = static_cast<CkptUpdateData*>(e)->stepId().c_str();
          rep.returnCode = static_cast<CkptUpdateData*>(e)->returnCode();
          rep.message = static_cast<CkptUpdateData*>(e)->message().c_str();
        }
        vd::freeElement(e);
      }
      // Drops whatever is left of the request record before the answer is written.
      r.stream.skiprecord();
      int answer = 1;
      {
        // The report is stored before the answer goes out, so a daemon that has its answer has
        // already been recorded. The lock ends before the write, so a slow connection does not
        // block the test's readers.
        std::lock_guard<std::mutex> g(mu_);
        if (command == vd::kCmdJobStatus) answer = status_answer_;
        reports_.push_back(rep);
      }
      r.answerInt(answer);
    };
  };
  for (int c : {vd::kCmdJobStatus, vd::kCmdAcctUpdate, vd::kCmdCkptUpdate}) schedd_->on(c, keep(c));
  ASSERT_EQ(schedd_->start(9606), "");
}

void StartdTest::TearDown() {
  // The daemon stops before the peers it reports to. The peers must be stopped here rather than
  // left to their destructors, because their handlers use mu_, reports_ and updates_, which are
  // declared later and so destroyed earlier.
  if (startd_) startd_->stop();
  if (schedd_) schedd_->stop();
  if (collector_) collector_->stop();
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
}

void StartdTest::script(const std::string& text) { std::ofstream(files_.file("script")) << text; }

std::string StartdTest::startStartd(const std::string& stanza, const std::vector<std::string>& extraArgs) {
  if (!stanza.empty()) {
    vd_test::ClusterOptions o = cluster_->options();
    // Works on a copy of the current options, so the STARTER line from SetUp survives. The stanza
    // replaces any earlier one for node2 and is written before the daemon starts.
    o.machine_extra[2] = stanza;
    cluster_->rewrite(o);
    std::string e = cluster_->useAs(1);
    if (!e.empty()) return e;
  }
  std::vector<std::string> args = cluster_->daemonArgs(2);
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  startd_ = cluster_->start(2, VD_TEST_BIN_DIR "/Vandl_startd", args);
  if (!startd_) return "the machine daemon did not start";
  // Returning only after this log line lets the caller send a request at once.
  return cluster_->waitForLog(2, "STARTD", "serving on port");
}

// Step ids count from 0: number 3 with two steps gives node1.3.0 and node1.3.1. The caller owns
// the job until it hands it to jobStart. A null forMachine leaves the machine lists empty.
Job* StartdTest::makeJob(int number, int dispatch, int steps, const char* forMachine) {
  Job* job = new Job();
  job->setNumber(number);
  job->setScheddHost("node1");
  Credential* cred = new Credential();
  const vd_test::TestUser& u = vd_test::testUser(0);
  cred->setIdentity(u.name.c_str(), u.uid, u.name.c_str(), u.gid);
  job->setCredential(cred);
  for (int i = 0; i < steps; ++i) {
    JobStep* s = new JobStep();
    s->setNumber(i);
    s->setId(("node1." + std::to_string(number) + "." + std::to_string(i)).c_str());
    s->setDispatchTime(dispatch);
    if (forMachine) {
      VdMachine* m = dynamic_cast<VdMachine*>(Machine::get_machine(forMachine));
      s->machineList().addMachine(m, new Status());
    }
    job->stepList().addStep(s);
  }
  return job;
}

namespace {

// A failed connection marks the test as failed but does not end it, so callers must still check
// for a null result.
std::unique_ptr<vd::OutboundConnection> toStartd() {
  string why;
  auto c = vd::OutboundConnection::open("node2", 9611, 10, &why);
  EXPECT_TRUE(c) << why.c_str();
  return c;
}

int readAnswer(VdStream& s) {
  int v = -99;
  return vd::receiveAck(s, v) ? v : -99;
}

}  // namespace

int StartdTest::jobStart(Job* job) {
  auto c = toStartd();
  int answer = -99;
  if (c && c->beginTransaction(vd::kCmdJobStart, 0x24000003)) {
    Element* e = job;
    if (c->stream().route(e) && c->stream().endofrecord(1)) answer = readAnswer(c->stream());
  }
  // Reached on success and failure alike, so the caller must not touch the job after this call.
  vd::freeElement(job);
  return answer;
}

int StartdTest::order(int command, const std::string& stepId, int dispatchTime) {
  auto c = toStartd();
  // The second argument is built from the command: 16 (0x10) gives 0x24000010.
  if (!c || !c->beginTransaction(command, 0x24000000 | command)) return -99;
  VdStream& s = c->stream();
  string id(stepId.c_str());
  if (!s.route(id)) return -99;
  // Only the verify order carries the time; for other commands dispatchTime is ignored.
  if (command == vd::kCmdVerifyJob && !xdr_int(s.xdrs(), &dispatchTime)) return -99;
  if (!s.endofrecord(1)) return -99;
  switch (command) {
    case vd::kCmdJobPreempt:
    case vd::kCmdJobResume:
    case vd::kCmdRmStartdFiles: {
      // No answer: the end of the connection shows the order was read.
      if (!c->beginTransaction(vd::kCmdEndConnection, 0) || !s.endofrecord(1)) return -99;
      return 0;
    }
    default:
      return readAnswer(s);
  }
}

std::string StartdTest::record() { return vd_test::TestCluster::read(files_.file("record")); }

std::string StartdTest::waitRecord(const std::string& text, double seconds) {
  return vd_test::TestCluster::waitForText(files_.file("record"), text, seconds);
}

// Matches at the start of a line only. It is a plain prefix test, so "order 78 type 3" counts
// "order 78 type 3 12 1 3" and would also count a line with "type 30".
int StartdTest::recordCount(const std::string& prefix) {
  std::istringstream in(record());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Counts from the start of the test, not from this call: to wait for one more report after two
// have come, pass 3. The failure text counts afresh, so it can include a report that came after
// the last check.
std::string StartdTest::waitReports(int command, int n, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (static_cast<int>(reports(command).size()) >= n) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "waited " + std::to_string(seconds) + " s for " + std::to_string(n) + " reports of " +
         std::to_string(command) + "; got " + std::to_string(reports(command).size());
}

// Returns a copy, so the caller can walk it while handlers append.
std::vector<Report> StartdTest::reports() {
  std::lock_guard<std::mutex> g(mu_);
  return reports_;
}

std::vector<Report> StartdTest::reports(int command) {
  std::vector<Report> out;
  // Goes through reports() without holding mu_, which is not recursive and would deadlock if
  // locked twice.
  for (const Report& r : reports())
    if (r.command == command) out.push_back(r);
  return out;
}

std::vector<Report> StartdTest::reportsOf(int command, const std::string& stepId) {
  std::vector<Report> out;
  for (const Report& r : reports(command))
    if (r.stepId == stepId) out.push_back(r);
  return out;
}

// Calls pred without holding mu_, so it may use reports(), updates() or send orders. It is not
// tried again once the deadline has passed, and never with zero seconds.
std::string StartdTest::waitFor(const std::function<bool()>& pred, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "waited " + std::to_string(seconds) + " s for the reports; the queue daemon has " +
         std::to_string(reports().size());
}

int StartdTest::ckptOrder(const std::string& stepId) {
  auto c = toStartd();
  if (!c || !c->beginTransaction(vd::kCmdCkptOrder, 0x2400005E)) return -99;
  // The order lives on the stack, so unlike a decoded element it must not go to freeElement.
  CkptParms order;
  order.stepId() = string(stepId.c_str());
  Element* e = &order;
  if (!c->stream().route(e) || !c->stream().endofrecord(1)) return -99;
  return readAnswer(c->stream());
}

std::string standinForAnyUser(vd_test::TestCluster& cluster) {
  return vd_test::copyForAnyUser(VD_STANDIN_STARTER, cluster.dir() + "/anybin");
}

// Forks so that the changed environment, user and group stay in the child. The child's exit status
// is not passed on; the caller sees only what was written to the output file.
std::string sendAs(vd_test::TestCluster& cluster, int machine, uid_t uid, gid_t gid, const std::string& how,
                   int command, const std::string& arg) {
  static int serial = 0;
  // The serial keeps repeated calls apart: process 500 sending command 16 as uid 0 in its second
  // call writes send.500.16.0.2.out.
  std::string out = cluster.dir() + "/send." + std::to_string(getpid()) + "." + std::to_string(command) + "." +
                    std::to_string(uid) + "." + std::to_string(++serial) + ".out";
  std::string program = gid != 0 ? standinForAnyUser(cluster) : std::string(VD_STANDIN_STARTER);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VANDL_HOSTNAME", cluster.name(machine).c_str(), 1);
    setenv("VANDL_CONFIG", cluster.configFile().c_str(), 1);
    // Every request goes to node2's machine daemon, from whichever machine.
    setenv("VD_SEND_TO", "node2", 1);
    // Opened before the identity changes, so the target user needs no write access to the
    // cluster's directory; the descriptor stays usable afterwards.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1);
    // The group must change first, because after setuid the process may no longer do so. _exit
    // skips the exit handlers and buffered output inherited from the test process.
    if (gid != 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(3);
    execl(program.c_str(), "starter_standin", "--send", how.c_str(), std::to_string(command).c_str(), arg.c_str(),
          static_cast<char*>(nullptr));
    _exit(4);
  }
  int status = 0;
  // Waits for the child to end, so the output is complete when read.
  waitpid(pid, &status, 0);
  return vd_test::TestCluster::read(out);
}

std::string StartdTest::startCollector() {
  collector_ = std::make_unique<vd_test::ScriptedPeer>(cluster_->address(1));
  collector_->on(vd::kCmdStartdUpdate, [this](vd_test::ScriptedRequest& r) {
    Element* e = nullptr;
    Update u;
    // As with reports, an update that cannot be decoded, or is no VdMachine, is stored with
    // default values and an empty name.
    if (Element::route_decode(r.stream, e) && e) {
      if (auto* m = dynamic_cast<VdMachine*>(e)) {
        u.name = m->name().c_str();
        u.state = m->startdState().c_str();
        u.running = m->startdRunning();
        u.load = m->loadAverage();
        u.cpus = m->cpus();
        u.disk = m->disk();
        u.realMemory = m->realMemory();
        u.virtualMemory = m->swapSpace();
        u.keyboardIdle = m->keyboardIdle();
        u.arch = m->architecture().c_str();
        u.opsys = m->opsys().c_str();
        u.startdFlag = m->startdFlag();
        u.totalMemory = m->exprLookup("TotalMemory").asInt();
        u.freeMemory = m->exprLookup("FreeRealMemory").asInt();
        for (int i = 0; i < m->steps().size(); ++i) u.steps.push_back(m->steps()[i].c_str());
        if (VdRunpolicy* p = m->runPolicy()) {
          u.maxStarters = p->maxStarters();
          u.start = p->expression(VdRunpolicy::kStart).c_str();
          // A null cursor starts the walk at the first class, and next() moves it on until it
          // returns null.
          UiLink<VdRunclass>* c = nullptr;
          while (VdRunclass* rc = p->runClasses().list().next(c)) {
            // Four slots, two in use and flags 0 give "4/2/0:node1.5.0,node1.6.0"; with no steps
            // the text ends at the colon.
            std::string v = std::to_string(rc->slots()) + "/" + std::to_string(rc->inUse()) + "/" +
                            std::to_string(rc->flags()) + ":";
            for (int i = 0; i < rc->stepIds().size(); ++i) v += (i ? "," : "") + std::string(rc->stepIds()[i].c_str());
            u.classes[rc->name().c_str()] = v;
          }
        }
      }
      vd::freeElement(e);
    }
    r.stream.skiprecord();
    std::lock_guard<std::mutex> g(mu_);
    updates_.push_back(u);
  });
  collector_->on(vd::kCmdStartdShutdown, [this](vd_test::ScriptedRequest& r) {
    std::string name;
    r.readString(name);
    r.stream.skiprecord();
    std::lock_guard<std::mutex> g(mu_);
    // Notices that name another machine are read but not counted.
    if (name == "node2") ++shutdowns_;
  });
  return collector_->start(9614);
}

std::vector<Update> StartdTest::updates() {
  std::lock_guard<std::mutex> g(mu_);
  return updates_;
}

int StartdTest::shutdowns() {
  std::lock_guard<std::mutex> g(mu_);
  return shutdowns_;
}

::testing::AssertionResult StartdTest::waitUpdate(const std::function<bool(const Update&)>& pred, Update* got,
                                                  double seconds, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  // Updates are only appended, so this index stays valid across copies and pred sees each one
  // once. A from of 3 skips the first three, and one beyond the current size simply waits for
  // more.
  size_t seen = from;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<Update> all = updates();
    for (; seen < all.size(); ++seen) {
      if (pred(all[seen])) {
        if (got) *got = all[seen];
        return ::testing::AssertionSuccess();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<Update> all = updates();
  return ::testing::AssertionFailure() << "waited " << seconds << " s for an update; " << all.size()
                                       << " came, the last in state \"" << (all.empty() ? "" : all.back().state)
                                       << "\"";
}

}  // namespace startd_test
