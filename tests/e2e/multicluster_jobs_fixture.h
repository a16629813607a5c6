// The fixture of the cluster tests of jobs between clusters: the group
// of two whole clusters on one host that "Jobs between clusters" in
// docs/multicluster.md describes, and the checks the tests share.
//
// c1 {c1n1 the central manager, a queue daemon inbound and outbound for
// c2, a machine daemon; c1n2 a queue daemon and a machine daemon, no
// gateway}; c2 {c2n1 the central manager and a machine daemon; c2n2, c2n3
// inbound queue daemons, c2n2 also outbound}; c2's mapper maps vdtest1 to
// vdtest2. vdtest1 submits on c1n2 from the work folder of c1.
#ifndef TESTS_E2E_MULTICLUSTER_JOBS_FIXTURE_H
#define TESTS_E2E_MULTICLUSTER_JOBS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/road_group.h"

namespace vd_e2e {

bool has(const std::string& text, const std::string& what);

class MulticlusterJobsFixture : public ::testing::Test {
 protected:
  // With `c3` a third cluster, described only, that names no inbound
  // host; c1 alone offers the class "big". `adjust` may change the
  // members' descriptions before the group is made; `beforeStart` runs
  // once the files are written. Writes work()/marker, step.sh (which
  // notes `id -un` in the marker) and job.cmd (class small) in c1's work
  // folder.
  void startGroup(bool ssl = false, bool c3 = false, const std::function<void()>& beforeStart = nullptr,
                  const std::function<void(std::vector<RoadGroupMember>&)>& adjust = nullptr);
  // Machine i's queue daemon log of member k.
  std::string log(int k, int i);
  // Member k's central manager log, with the part it moved aside.
  std::string negotiatorLog(int k);
  std::string marker();
  // The job id vdsubmit named ("c1n2.N").
  static std::string jobIdOf(const std::string& out);
  // vdsubmit -X `cluster` `file` as vdtest1 on c1n2.
  vd_test::CommandResult submit(double seconds = 240, const std::string& cluster = "c2",
                                const std::string& file = "job.cmd");
  // Nothing of job `id` in any queue daemon's spool of either cluster,
  // and no queue lists it.
  void expectNothingLeft(const std::string& id);
  // Job `id` ran exactly once, in c2 at c2n2, as the mapped user, c1's
  // central manager never heard of it, and nothing of it is left
  // anywhere. `markerText` is what its steps wrote to the marker, in any
  // order of its lines ("": one line "vdtest2").
  void ranOnceInC2(const std::string& id, const std::string& markerText = "");
  // Runs the whole road with the job command file `file` and checks what
  // it must show, c2's central manager told of the job among it.
  void roadRunsOnce(const std::string& file = "job.cmd");
  // Machine m of member k started again with a stop point set.
  void restartWithStopPoint(int k, int m, const std::string& point);
  // Waits until machine m's queue daemon of member k logged that it stops
  // at `point` and is stopped: its pid, or -1 (a test failure) when it
  // did not stop in time.
  pid_t stoppedAt(int k, int m, const std::string& point);
  // Kills the stopped queue daemon `pid` of machine m of member k with
  // signal 9 and waits until its master has started another.
  void killAndAwaitRestart(int k, int m, pid_t pid);

  // c1's work folder, where the jobs' files are.
  std::string work() { return group_->road(1).work(); }
  // Writes <w>/in.dat, the folder <w>/c2 that the mapped user owns, and
  // files.cmd: its step notes its user in the marker, the owner of the
  // input's running copy (<w>/c2/in.dat) in <w>/in.owner, and writes its
  // user and the input's bytes to the output's running name
  // (<w>/c2/out.dat), which comes home as <w>/out.dat.
  void writeFilesJob();
  static std::string input() { return "the input's bytes\nline two\n"; }
  // The text of mail 11 for job `id`.
  static std::string outputReturned(const std::string& id);
  // Checks files.cmd's files once its job ended: the input's running copy
  // was the mapped user's, <w>/out.dat is vdtest1's and holds "vdtest2"
  // and the input's bytes, and no running copy is left.
  void outputCameHome();
  // The user proxies that either cluster's programs run now.
  int userProxies();

  std::unique_ptr<RoadGroup> group_;
  // Both clusters' REMOTE_CMD_TIMEOUT, vdsubmit's wait for its final
  // answer among them; set before startGroup.
  int remote_timeout_ = 120;
};

}  // namespace vd_e2e

#endif
