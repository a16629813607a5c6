/*
 * Gives storage to the fixed program and service names and to the host and user globals that
 * change with the configuration.
 */
#include "vdapi/config/program_names.h"

// Namespace-scope constants are private to their source file by default; the extern declarations
// in the included header make these visible to others.
const char* const masterName = "Vandl_master";
const char* const cmName = "Vandl_negotiator";
const char* const scheddName = "Vandl_schedd";
const char* const startdName = "Vandl_startd";
const char* const kbddName = "Vandl_kbdd";
const char* const gsmonitorName = "Vandl_GSmonitor";
const char* const starterName = "Vandl_starter";
const char* const masterName_DCE = "Vandl_master_DCE";
const char* const cmName_DCE = "Vandl_negotiator_DCE";
const char* const scheddName_DCE = "Vandl_schedd_DCE";
const char* const startdName_DCE = "Vandl_startd_DCE";
const char* const kbddName_DCE = "Vandl_kbdd_DCE";
const char* const gsmonitorName_DCE = "Vandl_GSmonitor_DCE";
const char* const starterName_DCE = "Vandl_starter_DCE";

const char* const ScheddService = "Vandl_schedd";
const char* const ScheddStatusService = "Vandl_schedd_status";
const char* const ScheddSslService = "Vandl_schedd_ssl";
const char* const MasterService = "Vandl_master";

string OfficialHostname;

// Starts at -1 because a zero id would mean root.
uid_t SorvaneUid = static_cast<uid_t>(-1);
string SorvaneUidName;
gid_t SorvaneGid = static_cast<gid_t>(-1);
string SorvaneGidName;
string SorvaneHome;
