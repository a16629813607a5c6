// A job class's settings as this cluster's configuration gives them: the
// class stanza (and the "default" class stanza behind it) read into the
// VdClass that the class query hands out. The central manager answers a
// class query with the slot figures only; the rest is the configuration's.
//
// The keys (docs/configuration.md): class_comment, priority, the lists
// exclude_users, include_users, exclude_groups, include_groups, admin,
// max_processors, maxjobs, max_total_tasks, max_protocol_instances, nice,
// execution_factor, resources, ckpt_dir, nqs_submit, nqs_query, and the
// limits as "hard[,soft]": ckpt_time_limit, wall_clock_limit,
// job_cpu_limit, cpu_limit (times), data_limit, core_limit, file_limit,
// stack_limit, rss_limit (bytes). A limit written "unlimited" is kept as
// LLONG_MAX, one never written stays -1. The preempt and start classes
// are the texts of the cluster's PREEMPT_CLASS[c] and START_CLASS[c] keys.
#ifndef VDAPI_CLIENT_CLASS_SETTINGS_H
#define VDAPI_CLIENT_CLASS_SETTINGS_H

class VdClass;
class VdConfig;

namespace vd {

// Fills `c` (its name already set) from `stanza`, and its preempt and
// start classes from the cluster of the configuration in use. A value that
// does not read is logged and left unset; the rest still apply.
void applyClassStanza(const VdConfig& stanza, VdClass& c);

// Fills `c` from the configuration in use: its class stanza, else the
// "default" class stanza. False when neither exists (nothing changes).
bool applyClassSettings(VdClass& c);

}  // namespace vd

#endif
