// The starter's side of one step, for vdpeer in the starter role: 88
// fetches the step's job from the machine daemon and keeps it; 63 reports
// the kept step with this machine's Status in a given state, the way a
// starter reports its step.
#ifndef TESTS_SUPPORT_VDPEER_STARTER_H
#define TESTS_SUPPORT_VDPEER_STARTER_H

#include <string>

#include "tests/support/scripted_peer.h"
#include "tests/support/wire_items.h"

namespace vd_test {

class StarterStep {
 public:
  // SendJobStep 88 for `stepId` on the machine daemon's Unix socket
  // `path`: the answer 1 and the job, confirmed with 1; the job is kept
  // for the reports.
  Exchange fetch(const std::string& path, const std::string& stepId, bool verbose);
  // StarterStatus 63 on `path`: the kept step, this machine's Status set
  // to `state`. Refused without a fetched job or without such a Status.
  Exchange report(const std::string& path, int state, bool verbose);

 private:
  OwnedElement job_;
  std::string step_id_;
};

}  // namespace vd_test

#endif
