// The job chain's test fixture: the real machine daemon on node2 starts the
// real starter, which fetches its step, runs the privilege check and the
// user's program as vdtest1 and reports the step's end. The test process
// plays the queue daemon: node1's status port takes the reports, its
// stream port hands out the executable (59) and, when a test says, the
// owner's credentials (81).
#ifndef STARTER_TESTS_JOB_CHAIN_FIXTURE_H
#define STARTER_TESTS_JOB_CHAIN_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "startd/tests/startd_fixture.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/transfer/net_file.h"

namespace job_chain_test {

using startd_test::Report;

class JobChainTest : public startd_test::StartdTest {
 protected:
  void SetUp() override {
    StartdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const vd_test::TestUser& u = vd_test::testUser(0);
    iwd_ = files_.file("iwd");
    ASSERT_EQ(mkdir(iwd_.c_str(), 0755), 0);
    ASSERT_EQ(chown(iwd_.c_str(), u.uid, u.gid), 0);
    program("#!/bin/sh\necho uid=$(id -u) gid=$(id -g) pwd=$(pwd) umask=$(umask) step=$VANDL_STEP_ID\n"
            "echo to-stderr >&2\nexit 3\n");
    schedd_stream_ = std::make_unique<vd_test::ScriptedPeer>(cluster_->address(1));
    schedd_stream_->on(vd::kCmdSendExecutable, [this](vd_test::ScriptedRequest& r) {
      std::string id;
      r.readString(id);
      r.stream.skiprecord();
      r.answerInt(answer59_.load());
      if (answer59_.load() == 0) return;
      FileDesc* f = FileDesc::open(files_.file("program").c_str(), O_RDONLY);
      if (!f) return;
      r.stream.encode();
      NetFile nf(string(files_.file("program").c_str()), f, &r.stream);
      nf.send();
      delete f;
    });
    // GetCredentials: the credential `credentials_` gives for the n-th
    // request (from 0); when it gives false the connection closes, as the
    // queue daemon's refusal does.
    schedd_stream_->on(vd::kCmdSendCredentials, [this](vd_test::ScriptedRequest& r) {
      std::string id;
      r.readString(id);
      r.stream.skiprecord();
      int n = credential_requests_++;
      Credential cred;
      if (!credentials_ || !credentials_(n, cred)) {
        ::shutdown(r.stream.get_fd(), SHUT_RDWR);
        return;
      }
      r.stream.encode();
      r.stream.setRouteWord(vd::routeWord(vd::kWriterQueueDaemon, vd::kDestStarter, vd::kCmdSendCredentials));
      Element* e = &cred;
      if (r.stream.route(e)) r.stream.endofrecord(1);
    });
    ASSERT_EQ(schedd_stream_->start(9605), "");
  }
  void TearDown() override {
    if (startd_) startd_->stop();
    startd_ = nullptr;
    if (schedd_stream_) schedd_stream_->stop();
    StartdTest::TearDown();
  }

  void program(const std::string& text) {
    std::ofstream(files_.file("program")) << text;
    chmod(files_.file("program").c_str(), 0755);
  }

  // A serial step of vdtest1 running "prog" from iwd_, output and error
  // to "out".
  Job* serialJob(int number) {
    Job* job = makeJob(number, kDispatch);
    UiLink<JobStep>* c = nullptr;
    JobStep* step = job->firstStep(c);
    step->setMode(0);
    step->umask() = "---WW-RWX";
    StepVars& v = step->stepVars();
    v.initialDir() = iwd_.c_str();
    v.inputFile() = "/dev/null";
    v.outputFile() = "out";
    v.errorFile() = "out";
    v.setCheckpoint(2);
    v.setNotification(3);
    Node* n = new Node();
    Task* t = new Task();
    t->parallelType(Task::MASTER);
    t->taskVars().executable(string("/home/vdtest1/prog"));
    t->taskVars().execArgs() = "one two";
    TaskInstance* ti = new TaskInstance();
    ti->taskId(0);
    ti->machine(string("node2"), nullptr);
    t->instances().append(ti);
    n->addTask(t);
    step->nodes().append(n);
    return job;
  }

  // Waits for the step's terminal report; the last report of the step.
  Report finalReport(const std::string& id, double seconds = 60) {
    std::string why = waitFor(
        [&] {
          std::vector<int> s = states(id);
          return !s.empty() && (s.back() == 11 || s.back() == 12 || s.back() == 13 || s.back() == 15);
        },
        seconds);
    EXPECT_EQ(why, "") << id;
    std::vector<Report> r = reportsOf(vd::kCmdJobStatus, id);
    return r.empty() ? Report() : r.back();
  }

  // A program folder of its own: the starter (through a wrapper) and a
  // privilege check that answers by the name of the step's initial
  // folder (".../exit-N" exits N, ".../killed" dies by SIGKILL, ".../held"
  // writes its own pid and the starter's into the folder ("check",
  // "starter") and passes, leaving a
  // process that holds its output until "release" appears there,
  // ".../real" runs the real check), so that STARTER's folder decides
  // which check runs. The stanza line for STARTER.
  std::string programFolder(bool withCheck = true) {
    std::string dir = files_.file("bin");
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/Vandl_starter") << "#!/bin/sh\nexec " VD_TEST_BIN_DIR "/Vandl_starter \"$@\"\n";
    chmod((dir + "/Vandl_starter").c_str(), 0755);
    if (withCheck) {
      std::ofstream(dir + "/vdcheckpriv") << "#!/bin/sh\ncase \"$1\" in\n"
                                             "  */exit-*) exit ${1##*/exit-} ;;\n"
                                             "  */killed) kill -9 $$ ;;\n"
                                             "  */held) echo $$ > \"$1/check\"; echo $PPID > \"$1/starter\"\n"
                                             "    ( i=0; while [ ! -e \"$1/release\" ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                             "i=$((i+1)); done ) &\n"
                                             "    exit 0 ;;\n"
                                             "esac\nexec " +
                                             vd_test::copyForAnyUser(VD_TEST_BIN_DIR "/vdcheckpriv", files_.file("real")) +
                                             " \"$@\"\n";
      chmod((dir + "/vdcheckpriv").c_str(), 0755);
    }
    return "    STARTER = " + dir + "/Vandl_starter\n";
  }

  // An initial folder of vdtest1's named `name`.
  std::string ownFolder(const std::string& name) {
    std::string dir = files_.file(name);
    mkdir(dir.c_str(), 0755);
    const vd_test::TestUser& u = vd_test::testUser(0);
    chown(dir.c_str(), u.uid, u.gid);
    return dir;
  }

  // Sends JobLimit (78) as the machine daemon does, to the starter
  // `starter`: the notice type and the limit of `kind`.
  std::string jobLimit(pid_t starter, int type, int kind, long long soft, long long hard) {
    std::string path = cluster_->commDir(2) + "/." + std::to_string(starter) + "_startd_sun";
    string why;
    auto c = vd::OutboundConnection::openUnix(path.c_str(), 10, &why);
    if (!c) return why.c_str();
    if (!c->beginTransaction(vd::kCmdJobLimit, 0x45000000 | vd::kCmdJobLimit)) return "no header";
    VdLimit limit;
    limit.setKind(kind);
    limit.setValues(soft, hard);
    Element* e = &limit;
    if (!xdr_int(c->stream().xdrs(), &type) || !c->stream().route(e) || !c->stream().endofrecord(1)) {
      return "the notice could not be sent";
    }
    if (!c->beginTransaction(vd::kCmdEndConnection, 0) || !c->stream().endofrecord(1)) return "no end";
    return "";
  }

  // Starts a step running `text` from its own folder `folder`; the
  // starter's pid once the program wrote "$PPID" into "ppid".
  pid_t runProgram(int number, const std::string& text, const std::string& folder) {
    program(text);
    std::string dir = ownFolder(folder);
    Job* job = serialJob(number);
    setIwd(job, dir);
    if (jobStart(job) != 1) return -1;
    if (vd_test::TestCluster::waitForText(dir + "/ppid", "\n", 30) != "") return -1;
    return atoi(vd_test::TestCluster::read(dir + "/ppid").c_str());
  }

  // Restarts the cluster's files with `config` added (the machine daemon
  // is not running yet).
  void addConfig(const std::string& config) {
    vd_test::ClusterOptions o = cluster_->options();
    o.config_extra += config;
    cluster_->rewrite(o);
    ASSERT_EQ(cluster_->useAs(1), "");
  }

  // A script that writes what it sees into `out`: uid, gids, folder, its
  // standard files and its environment.
  std::string witness(const std::string& name, const std::string& out, const std::string& tail = "") {
    std::string path = files_.file(name);
    std::ofstream(path) << "#!/bin/sh\nfds=\"fd0=$(readlink /proc/$$/fd/0) fd1=$(readlink /proc/$$/fd/1)"
                        << " fd2=$(readlink /proc/$$/fd/2)\"\n"
                        << "{ echo uid=$(id -u) groups=$(id -G) pwd=$(pwd); echo $fds; env; } > " << out << "\n"
                        << tail;
    chmod(path.c_str(), 0755);
    return path;
  }

  // Makes the job's step checkpointable, its files "ck..." in `dir`.
  void checkpointable(Job* job, const std::string& dir) {
    StepVars& v = firstStep(job)->stepVars();
    v.setCheckpoint(0);
    v.setCkptExecDirSrc(1);
    v.ckptExecuteDir() = cluster_->executeDir(2).c_str();
    v.ckptDir() = dir.c_str();
    v.ckptFile() = "ck";
  }

  // The state letter of process `pid` ('R', 'S', 'T', 'Z'...), '?' once
  // it is gone.
  static char processState(pid_t pid) {
    std::string stat = vd_test::TestCluster::read("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
  }

  // The log of the starter `pid` on node2.
  std::string starterLog(pid_t pid) { return cluster_->logDir(2) + "/StarterLog." + std::to_string(pid); }
  // Waits until some starter's log of node2 holds `text`; "" or what was
  // waited for.
  std::string waitStarterLog(const std::string& text, double seconds = 30) {
    std::string why = waitFor([&] { return cluster_->starterLogs(2).find(text) != std::string::npos; }, seconds);
    return why.empty() ? "" : why + ": a starter's log holding \"" + text + "\"";
  }

  // A folder every test user may write in (sticky, as /tmp is).
  std::string sharedFolder(const std::string& name) {
    std::string dir = files_.file(name);
    mkdir(dir.c_str(), 01777);
    chmod(dir.c_str(), 01777);
    return dir;
  }

  // Waits until the step's program wrote its parent, the starter, into
  // `dir`/ppid and the step was reported running; the starter's pid, or
  // -1 with a failure saying what was waited for.
  pid_t waitRunning(const std::string& dir, const std::string& id) {
    std::string why = vd_test::TestCluster::waitForText(dir + "/ppid", "\n", 30);
    if (why.empty()) {
      why = waitFor([&] {
        std::vector<int> s = states(id);
        return !s.empty() && s.back() == 4;
      });
    }
    if (!why.empty()) {
      ADD_FAILURE() << why;
      return -1;
    }
    return atoi(vd_test::TestCluster::read(dir + "/ppid").c_str());
  }

  // The mails in the capture folder `box`, one after another, and how
  // many there are.
  static std::string mailText(const std::string& box, int* count = nullptr) {
    std::string all;
    int n = 0;
    DIR* d = opendir(box.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      all += vd_test::TestCluster::read(box + "/" + e->d_name);
      ++n;
    }
    if (d) closedir(d);
    if (count) *count = n;
    return all;
  }

  std::vector<int> states(const std::string& id) {
    std::vector<int> out;
    for (const Report& r : reportsOf(vd::kCmdJobStatus, id)) out.push_back(r.state);
    return out;
  }

  static constexpr int kDispatch = 1700000000;
  static JobStep* firstStep(Job* j) {
    UiLink<JobStep>* c = nullptr;
    return j->firstStep(c);
  }
  static void setIwd(Job* j, const std::string& dir) { firstStep(j)->stepVars().initialDir() = dir.c_str(); }

  // vdtest1's credential, or with `uidShift` added to its uid.
  static void ownerCredential(Credential& cred, int uidShift = 0) {
    const vd_test::TestUser& u = vd_test::testUser(0);
    cred.setIdentity(string(u.name.c_str()), u.uid + uidShift, string(u.name.c_str()), u.gid);
  }

  std::atomic<int> answer59_{1};
  std::function<bool(int, Credential&)> credentials_;
  std::atomic<int> credential_requests_{0};
  std::string iwd_;
  std::unique_ptr<vd_test::ScriptedPeer> schedd_stream_;
};

}  // namespace job_chain_test

#endif
