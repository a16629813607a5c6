/*
 * Matches the point a caller reports against one configured at start-up, and freezes the process
 * on the first match. readStopPoint checks the setting against the table through isStopPoint and
 * fills two strings that stopAt later compares without a lock, so it has to run before threads
 * that may call stopAt. Until then, or after a rejected setting, stopAt does nothing.
 */
#include "schedd/stop_points.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace vd_schedd {

namespace {

// A point left out of this table is rejected by readStopPoint, so its stopAt calls would never
// stop.
const char* const kPoints[] = {
    stop_point::kSendRecordSent,      stop_point::kSendFirstAckRead,     stop_point::kSendTargetStored,
    stop_point::kSendCommandFileSent, stop_point::kSendSecondAckRead,    stop_point::kSendInputFilesSent,
    stop_point::kSendFinalAckRead,    stop_point::kRecvFirstAckWritten,  stop_point::kRecvSecondAckWritten,
    stop_point::kRecvStored,          stop_point::kRecvFinalAckWritten,  stop_point::kForwardFirstAckRead,
    stop_point::kForwardTargetStored, stop_point::kForwardCommandFileSent, stop_point::kForwardFinalAckRead,
    stop_point::kForwardStored,       stop_point::kForwardReceiptStored, stop_point::kOutputFilesSent,
    stop_point::kOutputFinalAckRead,  stop_point::kOutputFilesWritten,   stop_point::kMoveRead,
    stop_point::kMoveMarked,          stop_point::kMoveForwarded,        stop_point::kMoveTakenOver,
    stop_point::kMoveEndingStored,    stop_point::kMoveOutcomeStored,    stop_point::kMetricRunning,
    stop_point::kMetricStored,
};

std::once_flag read_once;
// Set once by readStopPoint, read only afterwards.
std::string stop_point_name;
std::string stop_file;

}  // namespace

bool isStopPoint(const char* name) {
  for (const char* p : kPoints) {
    if (strcmp(p, name) == 0) return true;
  }
  return false;
}

void readStopPoint() {
  std::call_once(read_once, [] {
    const char* value = getenv("VANDL_STOP_AT");
    if (value == nullptr || *value == '\0') return;
    const char* colon = strchr(value, ':');
    // Splits at the first colon, so the file name may hold more: "move.read:/tmp/a:b" gives
    // move.read and /tmp/a:b.
    std::string point = colon ? std::string(value, colon - value) : std::string(value);
    if (colon == nullptr || colon[1] == '\0' || !isStopPoint(point.c_str())) {
      dprintfx(D_ALWAYS, "VANDL_STOP_AT=%s names no stop point and a file; it is ignored.\n", value);
      return;
    }
    stop_point_name = point;
    stop_file = colon + 1;
    dprintfx(D_ALWAYS, "The daemon stops once at %s (file %s).\n", stop_point_name.c_str(), stop_file.c_str());
  });
}

void stopAt(const char* point) {
  if (stop_point_name.empty() || stop_point_name != point) return;
  // Only the first daemon to get here stops: the file marks it, so the
  // restarted daemon runs through.
  int fd = ::open(stop_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // An existing file is the normal case after a restart and stays silent; another error is logged,
  // and the daemon runs on without stopping.
  if (fd < 0) {
    if (errno != EEXIST) dprintfx(D_ALWAYS, "Not stopping at %s: %s: %s\n", point, stop_file.c_str(), strerror(errno));
    return;
  }
  ::close(fd);
  // Logged before the signal, since SIGSTOP halts every thread until SIGCONT.
  dprintfx(D_ALWAYS, "Stopping at %s.\n", point);
  raise(SIGSTOP);
}

}  // namespace vd_schedd
