// JobModify 35 from the central manager: changes to named steps, which the
// central manager decided may be made. Each step found is changed under its
// step lock and stored once; nothing is answered. With the gang flag a wall
// clock extension goes on to the step's primary machine (ExtendWallClockLimits).
#ifndef SCHEDD_JOB_MODIFY_H
#define SCHEDD_JOB_MODIFY_H

#include "schedd/schedd_commands.h"
#include "vdapi/framework/trans_action.h"

class Element;
class ScheddStep;

class JobModifyInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  int commandFilter() override { return scheddCommandFilter(35, *this); }
  void do_command() override;

 private:
  // One kind applied to the step (under its lock), with the request's
  // limit flags (JobStep::applyModification).
  void apply(ScheddStep* s, int kind, Element* value);
  // With the gang flag, the extension by `minutesValue` goes on to the
  // step's primary machine (ExtendWallClockLimits).
  void orderExtension(ScheddStep* s, Element* minutesValue);
  int flags_ = 0;
};

#endif
