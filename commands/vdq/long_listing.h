// The long listing (-l): one labelled block per step.
#ifndef COMMANDS_VDQ_LONG_LISTING_H
#define COMMANDS_VDQ_LONG_LISTING_H

#include <string>

#include "commands/vdq/records.h"

class Job;
class Step;

// The block of `step` of `job`; query_source 2 when the queue daemons
// were asked.
void DisplayStepLong(int kind, VDQ_STEP* step, int query_source, VDQ_JOB* job);

// The pieces of the block, for the node section and the tests.
std::string FormatAdapterRecord(const VDQ_ADAPTER* adapter);
void FormatAdapterList(const VdqList<VDQ_ADAPTER>& adapters, std::string& out);
void FormatCpuList(const VdqList<VDQ_TASK_CPU>& cpus, std::string& out);
std::string FormatTaskInstance(const VDQ_TASK_INST* instance);
std::string FormatAdapterReqList(const VdqList<VDQ_ADAPTER_REQ>& reqs, Step* step);
// Why the step waits, ending with a line end ("\n" alone when unknown).
std::string GetNegotiatorMessage(const VDQ_STEP* step);
void display_rusage_starter(const rusage64* usage);
void display_rusage_step(const rusage64* usage);

#endif
