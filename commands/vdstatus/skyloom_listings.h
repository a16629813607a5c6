// vdstatus's Sky Loom listings (-b, -b -l, -B, -P): the system in one
// line, the whole system with a drawing of its base partitions, the base
// partitions, or the partitions, from the one SkMachine the central
// manager answers.
#ifndef COMMANDS_VDSTATUS_SKYLOOM_LISTINGS_H
#define COMMANDS_VDSTATUS_SKYLOOM_LISTINGS_H

#include <string>
#include <vector>

class SkMachine;
class SkWire;
class VdQuerySkyloom;

namespace vdstatus {

// The request flags: -b, -B and -P.
constexpr int kSkyloomAll = 0x1;
constexpr int kSkyloomBasePartitions = 0x4000;
constexpr int kSkyloomPartitions = 0x8000;

// Asks the central manager with `flags` and the word list (-B/-P; may be
// null) and prints the listing they ask for; `longForm` is -l. A failed
// request prints 3861-301 and records status 1; an empty answer says
// there is nothing to report.
void ProcessSkyloomResourceInfo(VdQuerySkyloom* query, char** list, int flags, int longForm);

void DisplaySkyloomShortFormat(SkMachine* machine);
void DisplaySkyloomLongFormat(SkMachine* machine);
void DisplaySkyloomBasePartitions(SkMachine* machine, char** list);
void DisplaySkyloomPartitions(SkMachine* machine);

// Prints `label`, a blank and the items wrapped before column 80, each
// continuation indented under the first item.
void FormatSkList(const std::vector<std::string>& items, const std::string& label);

// The wires' order: partition name descending (wires of no partition
// last), then wire id ascending.
int wireCompare(SkWire* const* a, SkWire* const* b);

}  // namespace vdstatus

#endif
