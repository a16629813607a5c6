// StepRow: what the machine daemon keeps about one step it was given, as
// it stands in the step store (startd_state.db). The Job itself is not
// kept; after a restart it is fetched again from the queue daemon.
#ifndef STARTD_STEP_ROW_H
#define STARTD_STEP_ROW_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace startd {

// Where a row stands on this machine.
enum class RowState : int {
  kSpawnPending = 1,  // accepted; its starter has not fetched the job yet
  kRunning = 2,       // the starter has its job
  kEnded = 3,         // a terminal status is committed; kept until 17
};

// Row flags.
constexpr int kFlagExecPending = 0x1;    // a 64 waits for state 2
constexpr int kFlagRecoveryUsed = 0x2;   // the recovery starter was started
constexpr int kFlagRemoveFiles = 0x4;    // 17 came: remove the files at the end
constexpr int kFlagPreemptPending = 0x8; // a 95 waits for the starter
constexpr int kFlagResumePending = 0x10; // a 96 waits for the starter
constexpr int kFlagCancelled = 0x20;     // ended by this daemon before the job was fetched
constexpr int kFlagStale = 0x40;         // the queue daemon has no such dispatch
constexpr int kFlagHandoverFailed = 0x80; // a 128 failed: the -s path follows the starter's end
constexpr int kFlagFilesRemoved = 0x100;  // 17 removed the files; the row waits for its outbox

struct StepRow {
  std::string stepId;
  std::string scheddHost;   // the queue daemon's host as the JobStart named it
  int dispatchTime = 0;
  int jobType = 0;          // the step's mode: 1 and 2 are parallel
  bool machineZero = false; // this machine holds the master task
  std::string jobClass;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string owner;
  std::string consumables;  // "name=amount ..." per task, times the instances here
  int taskCount = 1;        // task instances on this machine, at least 1
  std::string starterStepId;
  RowState state = RowState::kSpawnPending;
  int statusState = 1;      // this machine's last reported Status code
  std::vector<char> status; // that Status, encoded under 0x4200003F
  int firstRunning = 0;     // when the step was first seen in 3 or 4 here
  pid_t starterPid = -1;
  long long starterStart = 0;  // field 22 of /proc/<pid>/stat
  int flags = 0;
  // The limits watched here, in seconds, soft and hard (-1 unlimited), as
  // the job set them and ExtendWallClockLimits extended them: job CPU,
  // wall clock, checkpoint time; the JobLimit types already sent in this
  // dispatch (bit t for type t); when the running checkpoint began (0
  // none). Kept so that a restarted daemon watches them on.
  long long limits[6] = {-1, -1, -1, -1, -1, -1};
  int limitsReported = 0;
  int ckptStarted = 0;

  bool ended() const { return state == RowState::kEnded; }
};

// One message to a queue daemon that has not been answered yet.
struct OutboxEntry {
  long long seq = 0;  // order of queueing, from the store
  std::string stepId;
  std::string scheddHost;
  int command = 0;    // 63, 60 or 93
  int dispatchTime = 0;
  std::vector<char> body;  // the encoded element
};

}  // namespace startd

#endif
