// The machines of the cluster as the commands address them.
#ifndef VDAPI_CONFIG_CLUSTER_HOSTS_H
#define VDAPI_CONFIG_CLUSTER_HOSTS_H

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

// Appends the names of the cluster's machines to `names`: MACHINE_LIST
// when it is set, else the machine stanzas of the administration file
// (without "default"), in that order. With `flag` 1 only the machines whose
// stanza (or the "default" machine stanza) says schedd_host = true. *count
// (may be null) gets the number appended. Returns that number, or -1 with a
// text in *error (may be null) when no configuration is in use.
int getClusterMachineNames(SimpleVector<string>& names, int* count, string* error, int flag);

namespace vd {

// True when `host` is one of this cluster's machines (the names of
// getClusterMachineNames, compared with nameCompare): the test behind a
// peer's in_cluster. Machine::find_machine is not this test: it also finds
// the records made for other clusters' hosts. False without a
// configuration. Any thread.
bool isClusterMachine(const char* host);

}  // namespace vd

// Makes *list a single-host list: a new malloc'ed array holding a malloc'ed
// copy of `host` and a null end (a previous list in *list is freed, each
// entry and the array with free()); *count (may be null) gets 1. With a
// null `host` *list becomes null and *count 0. Returns 0, or -1 when memory
// runs out (*list null, *count 0).
int set_ptp_hostlist(char*** list, const char* host, int* count);

#endif
