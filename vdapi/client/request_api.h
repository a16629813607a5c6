// The C request interface: each call takes the interface version 330
// first, then the address of an error pointer, then its request. A call
// with another version does nothing and answers -1 with a VdError. On
// failure *err holds a new VdError (the caller prints it with vd_error and
// deletes it); on success it may hold messages to show.
//
// The requests go to the central manager in use (vd_modify: or to the
// cluster that VD_CLUSTER_LIST names; vd_move_job's answer comes back
// from the target cluster); making a reservation goes to the queue
// daemon a job would go to (for a job command file, the one that took the
// job), the other reservation requests to the central manager.
#ifndef VDAPI_CLIENT_REQUEST_API_H
#define VDAPI_CLIENT_REQUEST_API_H

#include "vdapi/log/vd_error.h"

// One modification for vd_modify: its kind (VdModifyKind, 0-12) and its
// value: an int, a long long (kind 2, megabytes) or a text (kinds 4, 5, 9,
// 11).
struct VdModifyParam {
  int type;
  void* data;
};

// 0 when the central manager took the modifications of the steps.
int vd_modify(int version, VdError** err, VdModifyParam** modifications, char** steps);

// One preempt (0) or resume (1) request; method -1 is the default
// (suspend), else preemptMethodEnum's code (vdapi/base/names.h); each list
// null or null-terminated.
struct VdPreemptParam {
  int type;
  int method;
  char** user_list;
  char** host_list;
  char** job_list;
};

// 0 when sent. `sink` is the command's standard-output printer sink (not
// used).
int vd_preempt_jobs(int version, VdError** err, VdPreemptParam** requests, void* sink);

// Moves one job to another cluster.
struct VdMoveJobParam {
  char* cluster_name;
  char* job_id;
};

// 0 when the move was accepted and its answer came back from the target
// cluster.
int vd_move_job(int version, VdError** err, VdMoveJobParam** requests);

// 0 when the central manager will run a scheduling cycle.
int vd_run_scheduler(int version, VdError** err);

// A reservation request (vd_init_reservation_param fills the defaults).
struct VdReservationParam {
  char** ids;        // out: the reservation's id, a null-terminated list the caller frees
  char* start_time;  // the time text
  int duration;      // minutes
  int data_type;     // 4 node count, 6 host list, 9 job step, 10 job command file
  void* data;        // int*, char**, char* or char*, by data_type
  int mode;          // bit 1 SHARED, bit 2 REMOVE_ON_IDLE
  char** users;
  char** groups;
  char* group;       // the owning group
};

// One change of vd_change_reservation: attribute code 0-20 and its value.
struct VdReservationChange {
  int type;
  void* data;
};

struct VdBindParam {
  char** steps;
  char* id;    // null to unbind
  int unbind;  // 1 unbind
};

// The reservation calls answer 0 when the request was granted, -5 when it
// went out and no answer came back (it may still be granted), -6 when no
// connection was made (nothing was sent), -13 when a job command file could
// not be submitted, other negative codes when it was refused (the error
// object says why, after the submission's notes and job line, which stay
// first). Start texts are read in the caller's zone; step and job ids are
// completed before they travel. vd_change_reservation replaces *id (a
// malloc text) with the full id the central manager answers.
int vd_init_reservation_param(int version, VdError** err, VdReservationParam* param);
int vd_make_reservation(int version, VdError** err, VdReservationParam* param);
int vd_change_reservation(int version, VdError** err, char** id, VdReservationChange** changes);
int vd_remove_reservation(int version, VdError** err, char** ids, char** users, char** hosts, char** groups);
int vd_bind(int version, VdError** err, VdBindParam* param);

namespace vd {

// The version check every request call makes first: 0 for 330, else -1
// with a new VdError in *err (when err is given).
int checkApiVersion(int version, VdError** err, const char* call);

}  // namespace vd

#endif
