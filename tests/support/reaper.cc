/*
 * One thread polls the process manager's ready descriptor and a stop pipe; the destructor writes a
 * byte to the pipe, joins, then closes both ends.
 */
#include "tests/support/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "vdapi/proc/process_manager.h"

namespace vd_test {

ReaperThread::ReaperThread() {
  // Must come before the thread starts, since run() reads process_manager once at its beginning.
  ProcessQueuedInterrupt::initStatics();
  if (pipe2(stop_, O_CLOEXEC) == 0) thread_ = std::thread([this] { run(); });
}

ReaperThread::~ReaperThread() {
  if (stop_[1] >= 0) {
    char c = 's';
    ssize_t rc = write(stop_[1], &c, 1);
    (void)rc;
  }
  if (thread_.joinable()) thread_.join();
  if (stop_[0] >= 0) close(stop_[0]);
  if (stop_[1] >= 0) close(stop_[1]);
}

void ReaperThread::run() {
  ProcessManager* manager = ProcessQueuedInterrupt::process_manager;
  for (;;) {
    struct pollfd fds[2] = {{stop_[0], POLLIN, 0}, {manager->readyFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents) manager->childSignal();
  }
}

}  // namespace vd_test
