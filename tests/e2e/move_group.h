// The two clusters the move tests run on, and what they do to them: c1
// {c1n1 the central manager, a queue daemon inbound and outbound for c2,
// a machine daemon; c1n2 a queue daemon and a machine daemon, no
// gateway}, c2 {c2n1 the central manager and a machine daemon; c2n2, c2n3
// inbound queue daemons, c2n2 also outbound}. c2's mapper maps vdtest1 to
// vdtest2, and c1 schedules only on request (a job waits Idle until
// vdrunscheduler). c1's work directory holds job.cmd, a two-step job
// whose steps each add their user's name to the file "marker".
// docs/multicluster.md ("The test harness").
#ifndef TESTS_E2E_MOVE_GROUP_H
#define TESTS_E2E_MOVE_GROUP_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/road_group.h"

namespace vd_e2e {

struct MoveGroupOptions {
  // Configuration lines for both clusters' machines.
  std::string config_extra;
  int remote_timeout = 120;  // REMOTE_CMD_TIMEOUT
  // Runs once the files are written, before any daemon starts.
  std::function<void(RoadGroup&)> before_start;
};

class MoveGroup {
 public:
  // Sets the group up and starts it; why() says whether it did.
  explicit MoveGroup(const MoveGroupOptions& options = {});

  // "" when the group runs; else why not.
  const std::string& why() const { return why_; }
  RoadGroup& group() { return *group_; }
  RoadCluster& road(int k) { return group_->road(k); }
  vd_test::TestCluster& cluster(int k) { return group_->cluster(k); }

  // Machine i of member k's queue daemon log.
  std::string log(int k, int i);
  std::string negotiatorLog(int k);
  // One line per run of a step: its user's name.
  std::string marker();
  // Submits job.cmd as vdtest1 on c1's machine `home` and waits until it
  // lists both steps. The job id, or "" with *why.
  std::string submitIdle(int home, std::string* why);
  // vdmovejob -C c2 -j `id` as vdtest1 on c1's machine `home`.
  vd_test::CommandResult move(int home, const std::string& id, double seconds = 240);
  // vdrunscheduler as root on c1n1. "" or why not.
  std::string runScheduler();

  // How often c1's capture holds vdtest1's move mail.
  size_t moveMails();
  // "" once c2 ran `id` once (one history record at c2n2, owner vdtest2,
  // both steps' marker lines), within `seconds`; else what was seen.
  std::string ranOnceInC2(const std::string& id, double seconds = 300);
  // "" once c1 holds nothing of `id`: its history at `home` holds it once
  // with both steps Removed and never dispatched, no spool of c1 holds
  // it and vdq no longer lists it; else what was seen.
  std::string goneFromC1(int home, const std::string& id, double seconds = 180);

 private:
  std::unique_ptr<RoadGroup> group_;
  std::string why_;
};

// Stop points (VANDL_STOP_AT, docs/test-cluster.md) on a machine of a
// road group.
//
// Stops machine m of member k and starts it again with the queue daemon
// stopping once at `point`; its flag file lives in `dir`. Waits until
// the member's daemons are ready. "" or why not.
std::string restartWithStopPoint(RoadGroup& group, int k, int m, const std::string& point, const std::string& dir);
// The pid of machine m's queue daemon once it logged "Stopping at
// <point>." and stopped itself, within `seconds`; 0 when it did not.
pid_t queueDaemonStoppedAt(vd_test::TestCluster& cluster, int m, const std::string& point, double seconds = 240);
// Signal 9 to machine m's queue daemon `pid`, then waits until its master
// runs another one. "" or why not.
std::string killQueueDaemon(vd_test::TestCluster& cluster, int m, pid_t pid, double seconds = 180);

}  // namespace vd_e2e

#endif
