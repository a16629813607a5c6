// Process-wide names: the programs' own names (and the names they present
// under DCE security), the service names of the listeners, this host's
// official name and the administrative user. The texts of the programs and
// services are fixed; the host and user globals are set each time a
// configuration is put in use (installConfig) and are plain data: threads
// read them under the framework's configuration read lock.
#ifndef VDAPI_CONFIG_PROGRAM_NAMES_H
#define VDAPI_CONFIG_PROGRAM_NAMES_H

#include <sys/types.h>

#include "vdapi/base/vd_string.h"

extern const char* const masterName;     // "Vandl_master"
extern const char* const cmName;         // "Vandl_negotiator"
extern const char* const scheddName;     // "Vandl_schedd"
extern const char* const startdName;     // "Vandl_startd"
extern const char* const kbddName;       // "Vandl_kbdd"
extern const char* const gsmonitorName;  // "Vandl_GSmonitor"
extern const char* const starterName;    // "Vandl_starter"
extern const char* const masterName_DCE;
extern const char* const cmName_DCE;
extern const char* const scheddName_DCE;
extern const char* const startdName_DCE;
extern const char* const kbddName_DCE;
extern const char* const gsmonitorName_DCE;
extern const char* const starterName_DCE;

// Service names of the listeners (the port numbers come from the
// configuration: SCHEDD_STREAM_PORT, SCHEDD_STATUS_PORT, the multicluster
// secure port, MASTER_STREAM_PORT).
extern const char* const ScheddService;
extern const char* const ScheddStatusService;
extern const char* const ScheddSslService;
extern const char* const MasterService;

// This host's official name (HOSTNAME, else the system's canonical name);
// "" before a configuration is in use. Commands may copy their process's
// host name into it.
extern string OfficialHostname;

// The administrative user (VANDL_USERID): ids -1 and empty texts while the
// user is unknown.
extern uid_t SorvaneUid;
extern string SorvaneUidName;
extern gid_t SorvaneGid;
extern string SorvaneGidName;
extern string SorvaneHome;

#endif
