// StarterStep: every step decoded in the starter (Step::_allocFcn). A step
// decoded as the answer to the starter's own SendJobStep to its machine
// daemon (the transaction running on the thread has the route word
// 0x54000058) is taken without the content checks; its machines are bound
// here instead.
#ifndef STARTER_STARTER_STEP_H
#define STARTER_STARTER_STEP_H

#include "vdapi/model/step.h"

class StarterStep : public JobStep {
 public:
  static Step* createStarterStep() { return new StarterStep(); }
  int verify_content() override;
};

#endif
