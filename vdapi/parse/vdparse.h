// The user proxy's re-parse of a job command file (a job that came from
// another cluster is parsed again here, as its owner, under this
// cluster's configuration), the check of a parsed job against the
// configuration, and the class's checkpoint directory.
#ifndef VDAPI_PARSE_VDPARSE_H
#define VDAPI_PARSE_VDPARSE_H

class Job;
class VdError;

namespace vd {
class Configuration;
}

// Parses `file` into a new *job as parseJobFile does, with `dir` as the
// submit directory (the initial directory's default), then gives the job
// `number` and `host` as its queue daemon and expands the macros.
// `reserved1`, `reserved2` and `reserved3` are null and `flags` 0;
// `version` is the caller's version (210); `remote` is 1 for a job from
// another cluster. 0 on success; -1 with *err (caller deletes) otherwise.
int vdparseM(const char* file, Job** job, const char* reserved1, const char* reserved2, int version,
             const char* reserved3, int number, const char* host, vd::Configuration* config, VdError** err, int flags,
             const char* dir, int remote);

// Checks a parsed job against `config` (null: the configuration in use):
// each step's class and group must be configured stanzas when the
// configuration has stanzas of that type; a checkpointing step without a
// checkpoint directory takes its class's. 0 when the job passes; -1 with
// *err otherwise. `flags` is 0.
int vdparseV(Job* job, vd::Configuration* config, VdError** err, int flags);

// The checkpoint directory of class `name` (its stanza's ckpt_dir, else
// the default class stanza's) as a malloc'd copy, or null when none is
// set or there is no configuration.
char* parse_get_class_ckpt_dir(const char* name);

#endif
