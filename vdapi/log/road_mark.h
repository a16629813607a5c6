// Timed marks on a step's road, for the road benchmark's breakdown of a
// slot's refill into hops. Each program logs, at D_DEVELOPMENT, one line
// per hop it sees: "Road mark <hop> <step id> <seconds>.<microseconds>"
// with the wall clock (every program of one machine reads the same), so a
// reader of all the logs can line the hops of one step up. Nothing else
// reads them; with D_DEVELOPMENT off a mark costs one category test.
#ifndef VDAPI_LOG_ROAD_MARK_H
#define VDAPI_LOG_ROAD_MARK_H

namespace vd {

// Logs the mark `hop` (one word) of step `step` (a step id; "-" for a
// mark of no step). Any thread.
void roadMark(const char* hop, const char* step);

}  // namespace vd

#endif
