// A tracker child whose change to the job owner fails, as a child that
// cannot take the owner's identity would.
#ifndef SCHEDD_TESTS_FAILING_TRACKER_H
#define SCHEDD_TESTS_FAILING_TRACKER_H

#include <errno.h>

#include "schedd/schedd_processes.h"

namespace schedd_test {

class FailingTracker : public TrackerProcess {
 public:
  using TrackerProcess::TrackerProcess;

 protected:
  int takeIdentity(int* error) override {
    *error = EPERM;
    return -1;
  }
};

}  // namespace schedd_test

#endif
