// The machine daemon's share of a job's road: 8 slots of trivial steps from
// the JobStart to the answered AcctUpdate, with the real starter (which
// ends each step at once) and a scripted queue daemon. Prints steps per
// second; measured, never asserted.
//
//   startd_bench [steps [slots]]   (default 200 and 8; run as root, as the tests do)
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bench/startd_bench_support.h"
#include "vdapi/model/job.h"

int main(int argc, char** argv) {
  int steps = argc > 1 ? atoi(argv[1]) : 200;
  int slots = argc > 2 ? atoi(argv[2]) : 8;
  std::unique_ptr<vd_test::TestCluster> cluster = vd_bench::startdCluster("startd_bench");
  if (!cluster) return 1;
  std::atomic<int> ended{0};
  vd_test::ScriptedPeer schedd(cluster->address(1));
  vd_bench::answerStepReports(schedd, ended);
  if (!schedd.start(9606).empty()) return 1;
  vd_test::ClusterProgram* startd = cluster->startDaemon(2, VD_TEST_BIN_DIR "/Vandl_startd");
  if (!startd || !cluster->waitForLog(2, "STARTD", "serving on port").empty()) return 1;

  double seconds = vd_bench::keepSlotsBusy(steps, slots, ended, [](int number) {
    JobStep* s = nullptr;
    return vd_bench::sendJobStart(vd_bench::dispatchedJob(number, &s));
  });
  printf("startd_bench: %d steps on %d slots in %.2f s: %.1f steps/s\n", ended.load(), slots, seconds,
         ended / seconds);
  startd->stop();
  schedd.stop();
  return ended == steps ? 0 : 1;
}
