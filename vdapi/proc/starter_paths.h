// Names a machine daemon and its starters agree on for one step: the
// starter step id (the short form that names the step's sockets) and the
// status files under <SPOOL>/starter_status/; and the machine daemon's
// datagram socket, which the keyboard daemon shares. One definition, so
// the programs can never drift apart.
#ifndef VDAPI_PROC_STARTER_PATHS_H
#define VDAPI_PROC_STARTER_PATHS_H

#include "vdapi/base/vd_string.h"

class Job;
class Step;

// The machine daemon's datagram socket in COMM, where the keyboard
// daemon's datagrams arrive: ".vandl_startd_dgram".
extern const char* const StartdUnixDgramFileName;

namespace vd {

// The starter step id: the job id's first dot field (the queue daemon's
// short host name), the job number and the step number ("node1.45.0" for
// step 0 of job node1.example.com.45). It names <COMM>/.<id>_child_sun.
string starterStepId(Job& job, Step& step);

// The folder of the starters' status files: <SPOOL>/starter_status. The
// machine daemon creates it (mode 0700, the Vandrel account).
string starterStatusDir();

// <SPOOL>/starter_status/<stepId>: the starter's running status file.
string starterStatusPath(const string& stepId);

// <SPOOL>/starter_status/<stepId>.final: the step's last StarterStatus as
// its starter sends it (the step encoded under 0x5400003F), written before
// it is sent. A machine daemon that finds a starter ended without a
// terminal status in its store takes this file as that status.
string starterFinalStatusPath(const string& stepId);

}  // namespace vd

#endif
