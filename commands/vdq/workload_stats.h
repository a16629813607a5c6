// vdq -w: the CPU and real-memory statistics the machine daemons keep for
// running steps.
#ifndef COMMANDS_VDQ_WORKLOAD_STATS_H
#define COMMANDS_VDQ_WORKLOAD_STATS_H

class VdQueryJobs;
class ZrmStat;

// One step (the first of `steps`) on one machine (the first of `hosts`).
int ProcessZrmStat(char** hosts, char** steps);
// Every running step the central manager returns for `query`.
int ProcessJobsForZrmStat(VdQueryJobs* query);
// One machine's figures; -1 for a null object.
int DisplayZrmStatInfo(const char* host, ZrmStat* stat);

#endif
