// A thread that reaps children of the process manager as SIGCHLD arrives,
// standing in for the framework's signal thread in tests that wait on a
// child's Event. Stops and joins at the end of its scope.
#ifndef TESTS_SUPPORT_REAPER_H
#define TESTS_SUPPORT_REAPER_H

#include <thread>

namespace vd_test {

class ReaperThread {
 public:
  // Makes the process manager when it does not exist yet.
  ReaperThread();
  ~ReaperThread();
  ReaperThread(const ReaperThread&) = delete;
  ReaperThread& operator=(const ReaperThread&) = delete;

 private:
  void run();
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vd_test

#endif
