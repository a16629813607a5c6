// vdextMPD: prints machine and adapter stanzas for the administration file
// from the active peer domain of the cluster-technology product, one
// machine stanza per peer node and one adapter stanza per network
// interface, ready to be pasted in. An independent workstation gets the
// stanzas of this host alone. Single-threaded.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/vdextMPD/ext_messages.h"
#include "commands/vdextMPD/merrow_library.h"
#include "commands/vdextMPD/peer_records.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/version_line.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/net/resolver.h"

namespace {

using vd_ext::catalogue;
using vd_ext::kProgram;
using vd_ext::say;

// Loads the cluster libraries at run time, reads the nodes and then the interfaces of each, and
// prints stanzas from what it got. The function table here and the exit status below are shared by
// the helpers, so the table must be filled before the first query. Query answers are copied into
// machine and adapter records and released at once, which lets the session end before labels are
// derived, chosen and printed. Failures up to the node query end the run with nothing printed;
// later ones only change the status.
vd_ext::MerrowCalls calls;
// The exit status of a run that gets past the start. Interface failures overwrite it, so the last
// one wins: a 5 for n1 followed by a 6 for n2 ends with 6. A failing session end sets it only
// while it is 0.
int status = 0;

const char* usageText() {
  return vd::catalogText(catalogue(), 40, 1,
                         "%1$s: Usage: vdextMPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n");
}

[[noreturn]] void usageError() {
  say(stderr, usageText(), kProgram);
  exit(1);
}

// The value of attribute `name` of `r`: its text, or "" when it has none.
std::string textOf(const mc_response_t& r, const char* name) {
  // The first attribute of that name decides. A missing attribute and one that carries a number
  // both come back as "", so callers cannot tell them apart.
  for (unsigned i = 0; i < r.attribute_count; i++) {
    const mc_attribute_t& a = r.attributes[i];
    if (a.name != nullptr && strcmp(a.name, name) == 0) return a.text ? a.text : "";
  }
  return "";
}

// Gives the number of the first attribute called `name`. A non-null text marks a text value, for
// which `dflt` is returned just as for a missing attribute: without a numeric LogicalID the
// adapter gets -1.
long long numberOf(const mc_response_t& r, const char* name, long long dflt) {
  for (unsigned i = 0; i < r.attribute_count; i++) {
    const mc_attribute_t& a = r.attributes[i];
    if (a.name != nullptr && strcmp(a.name, name) == 0) return a.text ? dflt : a.number;
  }
  return dflt;
}

// A query's outcome: 0 with its responses, else what failed.
struct Answer {
  int rc = 0;                          // the call's own error code
  int dataError = 0;                   // the first response's, when the call succeeded
  std::string message;                 // the error text of either
  mc_response_t* responses = nullptr;  // released by the destructor
  unsigned count = 0;
  // Gives the block back on every way out of the function that holds the Answer. Answers are
  // passed by reference, since a copy would release the same block twice.
  ~Answer() {
    if (responses != nullptr) calls.freeResponse(responses);
  }
};

// Runs one query and sorts its result into a failed call (rc), a successful call with bad data
// (dataError), or neither. The error text is fetched right after the failing call, and only the
// first response is looked at for a data error.
void ask(mc_session_t session, const char* className, const char* selection, std::vector<const char*> names,
         Answer& answer) {
  answer.rc = calls.query(session, &answer.responses, &answer.count, className, selection, names.data(),
                          static_cast<unsigned>(names.size()));
  if (answer.rc != 0) {
    answer.message = vd_ext::lastErrorText(calls);
  } else if (answer.count > 0 && answer.responses[0].error_code != 0) {
    answer.dataError = answer.responses[0].error_code;
    const char* text = answer.responses[0].error_message;
    answer.message = text ? text : "";
  }
}

void readOptions(int argc, char** argv, bool& machinesOnly, const char*& adapter) {
  // This pass comes before getopt so that "-?" wins wherever it stands: "-x -?" prints the usage
  // with status 0, though getopt would stop at -x first.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-?") == 0) {
      say(stdout, usageText(), kProgram);
      exit(0);
    }
  }
  // Silences getopt's own messages; usageError prints the usage instead.
  opterr = 0;
  int c;
  // "-?" inside a group of letters is the usage too; only a mistake sets
  // optopt.
  while ((optopt = 0, c = getopt(argc, argv, "va:H?m")) != -1) {
    switch (c) {
      case 'v':
        vd::printVersionLine(kProgram, nullptr);
        exit(0);
      case 'H':
        say(stdout,
            vd::catalogText(catalogue(), 40, 2,
                            "%1$s: Usage: vdextMPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n"
                            "\t -H : display long help information.\n"
                            "\t -? : display usage.\n"
                            "\t -v : display version number.\n"
                            "\t -m : generate only machine stanzas.\n"
                            "\t -a : the adapter name to use for the machine stanza\n\n"
                            "\tThis command extracts information for the machine and adapter stanzas from the\n"
                            "\tcurrently active Merrow Peer Domain.\n\n"),
            kProgram);
        exit(0);
      case 'm':
        machinesOnly = true;
        break;
      case 'a':
        adapter = optarg;
        break;
      default:
        // "-m?" arrives here with optopt still 0 and is a request for the usage. "-mx" sets optopt
        // to 'x', and "-a" without a value sets it to 'a'; both are mistakes.
        if (c == '?' && optopt == 0) {
          say(stdout, usageText(), kProgram);
          exit(0);
        }
        usageError();
    }
  }
  if (optind < argc) usageError();
}

// The interfaces of machine `m`; a failure sets 5 or 6 and leaves it
// without adapters.
void readAdapters(mc_session_t session, vd_ext::Machine& m) {
  // The name goes between quotes as it is, for example NodeNameList == "n1". It must have passed
  // keepNode, because a '"' inside it would end the value early.
  std::string selection = "NodeNameList == \"" + m.name + "\"";
  Answer answer;
  ask(session, "Kormax.NetworkInterface", selection.c_str(),
      {"IPAddress", "Name", "DeviceName", "DeviceSubType", "LogicalID", "NetworkID"}, answer);
  if (answer.rc != 0) {
    say(stderr,
        vd::catalogText(catalogue(), 40, 8,
                        "%1$s: 3861-682 Unable to query OSI \"%2$s\" for Kormax.NetworkInterface data. "
                        "mc_query_p_select_bp returned error code = %3$d and error message:\n%4$s\n"),
        kProgram, m.name.c_str(), answer.rc, answer.message.c_str());
    status = 5;
    return;
  }
  if (answer.dataError != 0) {
    say(stderr,
        vd::catalogText(catalogue(), 40, 9,
                        "%1$s: 3861-683 Unable to query OSI \"%2$s\" for Kormax.NetworkInterface data. "
                        "mc_query_p_select_bp returned successfully but retrieved data contains error code = %3$d "
                        "and error message:\n%4$s\n"),
        kProgram, m.name.c_str(), answer.dataError, answer.message.c_str());
    status = 6;
    return;
  }
  for (unsigned i = 0; i < answer.count; i++) {
    const mc_response_t& r = answer.responses[i];
    // The values are copied into the record, as the responses are released when this function
    // returns.
    vd_ext::Adapter a;
    a.IPAddress = textOf(r, "IPAddress");
    a.Name = textOf(r, "Name");
    a.DeviceName = textOf(r, "DeviceName");
    a.DeviceSubType = static_cast<unsigned>(numberOf(r, "DeviceSubType", 0));
    a.LogicalID = static_cast<int>(numberOf(r, "LogicalID", -1));
    a.NetworkID = static_cast<int>(numberOf(r, "NetworkID", 0));
    m.adapters.push_back(a);
  }
}

// Ends the session; a failure gives message 684 and status 1 when none
// was set.
void endSession(mc_session_t session) {
  int rc = calls.endSession(session);
  if (rc == 0) return;
  say(stderr,
      vd::catalogText(catalogue(), 40, 10,
                      "%1$s: 3861-684 Unable to end rvk session. mc_end_session returned error code = %2$d and error "
                      "message:\n%3$s\n"),
      kProgram, rc, vd_ext::lastErrorText(calls).c_str());
  // An earlier status tells more and is kept: after a failed interface query the run still ends
  // with 5, while an otherwise good run ends with 1.
  if (status == 0) status = 1;
}

// The peer nodes; false (after 680 or 681, status 18 or 19) when they
// could not be read.
bool readNodes(mc_session_t session, std::vector<vd_ext::Machine>& machines) {
  Answer answer;
  ask(session, "Kormax.PeerNode", nullptr, {"Name"}, answer);
  if (answer.rc != 0) {
    say(stderr,
        vd::catalogText(catalogue(), 40, 6,
                        "%1$s: 3861-680 Unable to query the active cluster for Kormax.PeerNode data. "
                        "mc_query_p_select_bp returned error code = %2$d and error message:\n%3$s\n"),
        kProgram, answer.rc, answer.message.c_str());
    status = 18;
    return false;
  }
  if (answer.dataError != 0) {
    say(stderr,
        vd::catalogText(catalogue(), 40, 7,
                        "%1$s: 3861-681 Unable to query the active cluster for Kormax.PeerNode data. "
                        "mc_query_p_select_bp returned successfully but retrieved data contains error code = %2$d "
                        "and error message:\n%3$s\n"),
        kProgram, answer.dataError, answer.message.c_str());
    status = 19;
    return false;
  }
  for (unsigned i = 0; i < answer.count; i++) {
    vd_ext::Machine m;
    // A node without a Name is still added, with an empty one; keepNode turns it away later with a
    // message.
    m.name = textOf(answer.responses[i], "Name");
    machines.push_back(m);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  time_t now = time(nullptr);
  char timeBuffer[64] = {};
  // The text of ctime_r ends in a newline, so the fallback is a bare newline and the header line
  // ends the same way in both cases.
  const std::string timeText = ctime_r(&now, timeBuffer) ? timeBuffer : "\n";
  // The catalogue is opened before the options are read, because the usage and help texts are
  // looked up in it.
  vd_ext::openCatalogue();
  bool machinesOnly = false;
  const char* adapter = nullptr;
  readOptions(argc, argv, machinesOnly, adapter);

  // The configuration names the hosts file that names the interfaces;
  // without one the system's resolver does.
  try {
    // A configuration error is reported and the run goes on. The error is thrown as a pointer, so
    // the handler has to delete it.
    config("", 0);
  } catch (VdError* e) {
    e->explain(D_ALWAYS, 1);
    delete e;
  }
  // The text is copied into localHost within this statement, while the temporary returned by
  // officialHostName is still alive.
  const std::string localHost =
      OfficialHostname.length() > 0 ? OfficialHostname.c_str() : vd::officialHostName(nullptr).c_str();

  // A load failure gives the exit status directly.
  if (int rc = vd_ext::loadMerrow(calls)) return rc;

  cu_cluster_info_t info;
  memset(&info, 0, sizeof info);
  if (int rc = calls.clusterInfo(&info)) {
    say(stderr,
        vd::catalogText(catalogue(), 40, 3,
                        "%1$s: 3861-677 Unable to obtain machine and adapter information for the current Merrow Peer "
                        "Domain.\ncu_get_cluster_info utility returned an error code of %2$d when trying to determine "
                        "the active cluster.\n"),
        kProgram, rc);
    return 16;
  }
  // The last byte is forced to zero because a text that fills the array would otherwise have no
  // end when it is copied below.
  info.id[sizeof info.id - 1] = '\0';
  info.name[sizeof info.name - 1] = '\0';
  const std::string clusterId = info.id;
  const std::string clusterName = info.name;
  // The name "IW" switches the run to a session for the local node and a single machine named
  // after this host.
  const bool workstation = clusterName == "IW";
  if (workstation) {
    say(stderr,
        vd::catalogText(catalogue(), 40, 4,
                        "%1$s: 3861-678 Unable to obtain machine and adapter information for the current Merrow Peer "
                        "Domain.\ncu_get_cluster_info utility returned a cluster name of %2$s indicating that this is "
                        "an Independent Workstation and that no cluster has been started.\nExtracted data will contain "
                        "information only for the local machine \"%3$s\".\n"),
        kProgram, clusterName.c_str(), localHost.c_str());
    status = 10;
  }

  mc_session_t session = nullptr;
  if (int rc = calls.startSession(nullptr, nullptr, workstation ? MC_SCOPE_LOCAL_NODE : MC_SCOPE_PEER_DOMAIN,
                                  &session)) {
    say(stderr,
        vd::catalogText(catalogue(), 40, 5,
                        "%1$s: 3861-679 Unable to start rvk session. mc_start_session returned error code = %2$d and "
                        "error message:\n%3$s\n"),
        kProgram, rc, vd_ext::lastErrorText(calls).c_str());
    return 17;
  }

  std::vector<vd_ext::Machine> machines;
  if (workstation) {
    vd_ext::Machine m;
    m.name = localHost;
    machines.push_back(m);
  } else if (!readNodes(session, machines)) {
    // Nothing more is read; the session is still given back.
    calls.endSession(session);
    // The result of ending the session is ignored here, so the status stays the 18 or 19 that
    // readNodes set.
    return status;
  }
  for (vd_ext::Machine& m : machines) {
    m.stanzaName = m.name;
    // A name that cannot be a label never goes into a selection either.
    if (vd_ext::keepNode(m)) readAdapters(session, m);
  }
  // By now each Answer has been destroyed with the function that held it, so no response block
  // outlives the session.
  endSession(session);

  for (vd_ext::Machine& m : machines) {
    if (m.printed) vd_ext::deriveAdapters(m, adapter);
  }
  // This needs the derived names of all machines at once, because a label may clash across
  // machines, as when adapters of n1 and n3 resolve to the same name. It therefore cannot move
  // into the loop above.
  vd_ext::chooseStanzas(machines);
  vd_ext::printStanzas(machines, clusterName, clusterId, timeText, machinesOnly, adapter);
  return status;
}
