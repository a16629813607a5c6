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
  // One kind applied to the step (under its lock).
  void apply(ScheddStep* s, int kind, Element* value, const string& id);
  void extendWallClock(ScheddStep* s, long long minutes);
  int flags_ = 0;
};

// A limit extended by `seconds`: an unlimited one (negative, or at the
// 32-bit top and above) stays; a set one grows in 64 bits, saturated to
// the 32-bit range, so a huge sum reads as unlimited.
long long extendedLimit(long long value, long long seconds);

#endif
