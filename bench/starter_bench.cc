// The starter's own path: from its exec with -s to its first StarterStatus
// answered by a scripted machine daemon on the Unix path (the step is one
// that no job manager runs, so it is reported at once). Prints the mean and
// median per starter; measured, never asserted.
//
//   starter_bench [starters]   (default 50; run as root, as the tests do)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"

namespace {

using Clock = std::chrono::steady_clock;

// The number 45 and the id "node1.45.0" belong together, and main repeats that id in the starter's
// -s argument and in the status file it removes. Change them in all these places at once.
Job* makeJob() {
  Job* job = new Job();
  job->setScheddHost(string("node1"));
  job->setNumber(45);
  Credential* cred = new Credential();
  cred->setIdentity(string("root"), 0, string("root"), 0);
  job->setCredential(cred);
  JobStep* step = new JobStep();
  step->setId(string("node1.45.0"));
  step->setMode(2);
  step->setStartdTaskCount(1);
  Status* status = new Status();
  status->state(Status::PENDING);
  step->machineList().addMachine(dynamic_cast<VdMachine*>(Machine::get_machine("node1")), status);
  job->stepList().addStep(step);
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 50;
  // atoi gives 0 for text that is no number, so such an argument falls back to 50 as well; from
  // here on n is at least 1, which the mean and median need.
  if (n <= 0) n = 50;
  vd_test::TempDir dir;
  std::string comm = dir.file("comm"), spool = dir.file("spool");
  mkdir(comm.c_str(), 0755);
  mkdir(spool.c_str(), 0755);
  mkdir((spool + "/starter_status").c_str(), 0700);
  mkdir(dir.file("log").c_str(), 0755);
  dir.write("hosts", "127.31.0.1 node1\n");
  // This local hides the function of the same name, hence the :: on the call that loads the file.
  std::string config = dir.write("Vandl_config", "HOSTS_FILE = " + dir.file("hosts") +
                                                     "\nHOSTNAME = node1\nMACHINE_LIST = node1\nCOMM = " + comm +
                                                     "\nSPOOL = " + spool + "\nSTARTER_LOG = " +
                                                     dir.file("log/StarterLog") + "\nSTARTD_STREAM_PORT = 1\n");
  ::config(config.c_str(), 0);
  // One job serves every starter: the handler for 88 sends this same object each time, so it has
  // to outlive the peer.
  Job* job = makeJob();
  std::atomic<int> answered{0};
  vd_test::ScriptedPeer peer;
  // The starter names its step and gets a 1, then the stream is turned round to send it the job,
  // and turned back to read its acknowledgement. The value of that acknowledgement is not
  // examined; reading it completes the exchange.
  peer.on(88, [&](vd_test::ScriptedRequest& r) {
    std::string id;
    if (!r.readString(id)) return;
    r.stream.skiprecord();
    r.answerInt(1);
    r.stream.encode();
    r.stream.setRouteWord(vd::routeWord(vd::kWriterMachineDaemon, vd::kDestStarter, 88));
    Element* e = job;
    if (!r.stream.route(e) || !r.stream.endofrecord(1)) return;
    r.stream.decode();
    int ack = 0;
    xdr_int(r.stream.xdrs(), &ack);
    r.stream.skiprecord();
  });
  // The report that ends a measurement: the timing loop watches `answered`, which rises after the
  // reply has been given.
  peer.on(63, [&](vd_test::ScriptedRequest& r) {
    std::string id;
    if (!r.readString(id)) return;
    r.stream.skiprecord();
    r.answerInt(1);
    ++answered;
  });
  // The socket lies in the folder the configuration names as COMM, and it must be up before the
  // first starter is forked.
  std::string why = peer.startUnix(comm + "/.vandl_startd_sun");
  if (!why.empty()) {
    fprintf(stderr, "starter_bench: %s\n", why.c_str());
    return 1;
  }
  // Set before the forks, so that each starter inherits it through exec.
  setenv("VANDL_CONFIG", config.c_str(), 1);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    // The counter is not reset between rounds; a change from this value marks the current
    // starter's report.
    int before = answered.load();
    // Taken before fork, so the figure includes the fork as well as the exec.
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(VD_STARTER_PROGRAM, VD_STARTER_PROGRAM, "-p", "122", "-s", "node1.45.0", static_cast<char*>(nullptr));
      // Reached when execl fails. _exit leaves the stdio buffers copied from the parent unflushed;
      // the parent sees no report and gives up after its 30 s.
      _exit(127);
    }
    auto deadline = t0 + std::chrono::seconds(30);
    while (answered.load() == before && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Read before waitpid, so the starter's own shutdown is not counted. The polling above can add
    // about 200 microseconds.
    auto t1 = Clock::now();
    int status = 0;
    waitpid(pid, &status, 0);
    if (answered.load() == before) {
      fprintf(stderr, "starter_bench: starter %d reported nothing within 30 s\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // The next starter runs under the same step id and must not find this one's file.
    unlink((spool + "/starter_status/node1.45.0.final").c_str());
  }
  // Stopped before the job is freed, because the handlers refer to it.
  peer.stop();
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  // With 50 starters the median is ms[25], the 26th smallest: the upper of the two middle values,
  // not their average.
  printf("starter exec to first StarterStatus answered: %d starters, mean %.2f ms, median %.2f ms, max %.2f ms\n", n,
         sum / n, ms[ms.size() / 2], ms.back());
  vd::freeElement(job);
  return 0;
}
