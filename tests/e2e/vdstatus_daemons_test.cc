// vdstatus over the real daemons of three machines under their masters:
// node1 the central manager, a queue daemon and a machine daemon, node2 a
// queue daemon and a machine daemon, node3 a machine daemon. node2's
// stanza names two adapters: lo as a switch adapter of network 3, and an
// interface that does not exist. One job of vdtest1 runs on node2 holding
// a floating resource, and one waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/request_api.h"
#include "vdapi/config/configuration.h"

namespace {

using vd_e2e::submittedJob;

// Returns the first line that starts with `label`, without its newline, or "" when there is none.
// The match needs a newline in front, so the very first line of `text` is not found. The label
// matches as a prefix; callers add trailing blanks, as in "State ", to keep longer labels out.
std::string lineOf(const std::string& text, const std::string& label) {
  size_t at = text.find("\n" + label);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

// Reads /proc/meminfo as pairs of key and number. The key keeps its colon because extraction stops
// at white space. The kB figure is divided by 1024 and rounded down, so 2047 gives 1. Returns 0
// when no MemTotal line is read.
long long memTotalMb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb / 1024;
    // Drops the rest of the line, such as the unit, which would otherwise be read as the next key
    // and end the loop.
    in.ignore(256, '\n');
  }
  return 0;
}

// The standard table's rows with the LdAvg and Idle columns, whose
// positions the row format fixes, blanked: they change as the machines run.
std::string withoutLoadAndIdle(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  bool table = false;
  for (std::string line; std::getline(in, line);) {
    // The table runs from its heading to the next empty line, so the summary below it passes
    // through unchanged.
    if (line.rfind("Name ", 0) == 0) table = true;
    if (line.empty()) table = false;
    // The fields before LdAvg take 25+1+6+1+4+1+3+1+6+1+3+1 = 53 characters. LdAvg, a blank and
    // Idle take the next 5+1+4 = 10, hence the ten dots. The length check keeps the replacement
    // inside the row.
    if (table && line.rfind("Name ", 0) != 0 && line.size() > 63) line.replace(53, 10, std::string(10, '.'));
    out += line + "\n";
  }
  return out;
}

class VdstatusDaemonsTest : public vd_test::TestUsersTest {};

// The stages build on each other: the cluster runs one step and keeps one waiting, a reservation
// is added, the listings are compared in that state, and only then are node2 drained and node3
// stopped and killed. Moving a stage changes the figures that later ones expect.
TEST_F(VdstatusDaemonsTest, TheListingsOfThreeRealMachines) {
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.startds = {1, 2, 3};
  // node3 gets no queue daemon, which is why its Schedd column is expected to read Down while its
  // Startd column reads Idle.
  spec.schedds = {1, 2};
  // With one slot the first step fills node2, so the second job has to wait although one of the
  // two lic is still free.
  spec.slots = 1;
  spec.config_extra =
      "FLOATING_RESOURCES = lic(2)\n"
      "SCHEDULE_BY_RESOURCES = lic\n"
      "RESOURCES = scratch(4)\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  // `o` is a copy; its changes count only once rewrite() is given it, and that happens before
  // start() so that the daemons come up with the new stanzas.
  vd_test::ClusterOptions o = c.options();
  o.machine_extra[2] += "    adapter_stanzas = lo_switch gone\n";
  // The cluster east names only node9, which is none of the three machines, so a query to it has
  // to fail.
  o.admin_extra +=
      "lo_switch: type = adapter\n    adapter_name = lo\n    network_type = switch\n    interface_name = node2\n"
      "    interface_address = " + c.address(2) + "\n    network_id = 3\n"
      "gone: type = adapter\n    adapter_name = vdnosuch0\n    network_type = ethernet\n"
      "west: type = cluster\n    local = true\n    inbound_hosts = node1\n    outbound_hosts = node1\n"
      "east: type = cluster\n    inbound_hosts = node9\n    outbound_hosts = node9\n";
  c.rewrite(o);
  ASSERT_EQ(road.start(), "");
  auto vdstatus = [&](const std::vector<std::string>& args) { return road.run(1, 0, "vdstatus", args); };

  // One job runs on node2 until the test lets it end; one waits behind it.
  std::string release = road.work() + "/go";
  std::string script = road.write("step.sh", "#!/bin/sh\n" + vd_e2e::waitForFile(release), 0755);
  road.write("job.cmd", "# @ class = small\n"
                        "# @ requirements = (Machine == \"node2\")\n"
                        "# @ resources = lic(1)\n"
                        "# @ notification = never\n"
                        "# @ output = /dev/null\n"
                        "# @ error = /dev/null\n"
                        "# @ executable = " + script + "\n"
                        "# @ queue\n");
  // Both jobs are submitted on node2, so its queue daemon alone counts them: InQ 2 and Act 1 in
  // the table below.
  std::string running = submittedJob(road.run(2, 0, "vdsubmit", {"job.cmd"}));
  ASSERT_NE(running, "");
  // Waiting for a run count of 1 on node2 before the second submission settles which job runs and
  // which one waits.
  ASSERT_TRUE(vd_test::waitUntil([&] { return vdstatus({"-r", "%n", "%r"}).out.find("node2!1") != std::string::npos; },
                                 120));
  std::string waiting = submittedJob(road.run(2, 0, "vdsubmit", {"job.cmd"}));
  ASSERT_NE(waiting, "");

  // A reservation of node2, two hours from now.
  ASSERT_EQ(c.useAs(2), "");
  // The reservation is made through the library in the test process itself, not by a command, so
  // this process needs the cluster's configuration and authentication first.
  vd::installPeerAuthentication();
  VdError* err = nullptr;
  VdReservationParam p;
  ASSERT_EQ(vd_init_reservation_param(330, &err, &p), 0);
  time_t at = time(nullptr) + 7200;
  struct tm tm;
  localtime_r(&at, &tm);
  char start[32];
  // The format has no seconds, so the start may lie up to 59 seconds before `at`.
  strftime(start, sizeof start, "%m/%d %H:%M", &tm);
  char node2[] = "node2";
  // The host list ends with a null pointer. It and `start` are local buffers that `p` only points
  // to, so they must outlive the call.
  char* hosts[] = {node2, nullptr};
  p.start_time = start;
  p.duration = 30;
  p.data_type = 6;
  p.data = hosts;
  ASSERT_EQ(vd_make_reservation(330, &err, &p), 0) << (err ? err->text() : "");
  ASSERT_TRUE(p.ids != nullptr && p.ids[0] != nullptr);
  // The id is copied before the strings, and then the array that holds them, are freed.
  std::string reservation = p.ids[0];
  for (char** i = p.ids; *i; ++i) free(*i);
  free(p.ids);
  delete err;
  // Undoes the set-up for node2, so that the rest of the test does not run with its configuration
  // or environment.
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");

  // The standard table and its summary once the queue daemons' figures
  // show both steps.
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char row[128];
  std::string expected = "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys\n";
  const struct {
    const char* name;
    const char* schedd;
    int inq, act;
    const char* startd;
    int run;
  } kRows[] = {{"node1", "Avail", 0, 0, "Idle", 0}, {"node2", "Avail", 2, 1, "Busy", 1}, {"node3", "Down", 0, 0, "Idle", 0}};
  for (const auto& r : kRows) {
    // The ten dots stand where withoutLoadAndIdle() puts them; widths here and the offset there
    // must change together.
    snprintf(row, sizeof row, "%-25.25s %-6.6s %4d %3d %-6.6s %3d .......... %-9.9s %-9.9s\n", r.name, r.schedd, r.inq,
             r.act, r.startd, r.run, u.machine, "Linux");
    expected += row;
  }
  char summary[512];
  snprintf(summary, sizeof summary,
           "\n%-22.22s      3 machines      2  jobs      1  running\n"
           "Total Machines              3 machines      2  jobs      1  running\n\n"
           "The Central Manager is defined on node1\n\n"
           "The BACKFILL scheduler is in use\n\n"
           "Cluster name is west\n\n"
           "All machines on the machine_list are present.\n",
           (std::string(u.machine) + "/Linux").c_str());
  expected += summary;
  std::string got;
  ASSERT_TRUE(vd_test::waitUntil([&] { return (got = withoutLoadAndIdle(vdstatus({}).out)) == expected; }, 120))
      << got << "\nwanted\n" << expected;

  // node2 at length.
  std::string l;
  // `l` keeps the listing that satisfied the wait, and the checks below all read that one.
  ASSERT_TRUE(vd_test::waitUntil(
      [&] { return lineOf(l = vdstatus({"-l", "node2"}).out, "Reservations") == "Reservations        = " + reservation; },
      60))
      << l;
  EXPECT_EQ(lineOf(l, "Arch"), std::string("Arch                = ") + u.machine);
  EXPECT_EQ(lineOf(l, "OpSys"), "OpSys               = Linux");
  // All the machines share this host, so node2 must report the host's own processors and memory.
  EXPECT_EQ(lineOf(l, "Cpus"), "Cpus                = " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(lineOf(l, "Memory  "), "Memory              = " + std::to_string(memTotalMb()) + " mb");
  EXPECT_EQ(lineOf(l, "ConfiguredClasses"), "ConfiguredClasses   = small(1) ");
  // The running step holds the only small slot, so nothing follows the equals sign.
  EXPECT_EQ(lineOf(l, "AvailableClasses"), "AvailableClasses    = ");
  EXPECT_EQ(lineOf(l, "Running Steps"), "Running Steps       = " + running + ".0");
  EXPECT_EQ(lineOf(l, "Adapter"), "Adapter             = lo(switch,node2," + c.address(2) +
                                      ",READY,3,0,0/0) vdnosuch0(ethernet,,,NOT_READY)");
  EXPECT_EQ(lineOf(l, "FabricConnectivity"), "FabricConnectivity  = 3:1");
  EXPECT_EQ(lineOf(l, "RSetSupportType"), "RSetSupportType     = RSET_NONE");
  EXPECT_EQ(lineOf(l, "Mcms"), "");
  // The large page size depends on the host, so each of the three values is accepted.
  std::string pages = lineOf(l, "LargePageSize");
  EXPECT_TRUE(pages == "LargePageSize       = undefined" || pages == "LargePageSize       = 2.000 mb" ||
              pages == "LargePageSize       = 1.000 gb")
      << pages;
  EXPECT_EQ(lineOf(l, "ReservationPermitted"), "ReservationPermitted= T");
  EXPECT_EQ(lineOf(l, "State "), "State               = Busy");

  // The running step holds one of the two lic; the waiting job has taken none.
  EXPECT_NE(vdstatus({"-F"}).out.find("lic                            1             2"), std::string::npos);
  EXPECT_EQ(vdstatus({"-M"}).out,
            "vdstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
  vd_test::CommandResult local = vdstatus({"-X", "west", "-h", "node2"});
  EXPECT_EQ(local.out.rfind("=================== Cluster west ====================================\n\n", 0), 0u)
      << local.out;
  EXPECT_NE(local.out.find("\nnode2 "), std::string::npos) << local.out;
  EXPECT_EQ(local.status, 0);
  vd_test::CommandResult other = vdstatus({"-X", "east"});
  EXPECT_NE(other.out.find("vdstatus: 3861-304 An error occurred while receiving data from the Vandl_negotiator "
                           "daemon in cluster east.\n"),
            std::string::npos)
      << other.out;
  EXPECT_EQ(other.status, 1);

  // node2 drained while its step runs, and once it ended.
  ASSERT_EQ(c.vdctl(2, {"drain", "startd"}), "");
  // Returns a machine's row such as "node3!Idle", without the newline, or "" when the machine is
  // not listed.
  auto startdOf = [&](const char* machine) {
    std::string r = vdstatus({"-r", "%n", "%sts"}).out;
    size_t at = r.find(std::string(machine) + "!");
    return at == std::string::npos ? std::string() : r.substr(at, r.find('\n', at) - at);
  };
  ASSERT_TRUE(vd_test::waitUntil([&] { return vdstatus({"node2"}).out.find(" Drning ") != std::string::npos; }, 60))
      << vdstatus({"node2"}).out;
  // The step has to be still running for Drning to show, so the release file is written only after
  // that state was seen.
  std::ofstream(release) << "go\n";
  ASSERT_TRUE(vd_test::waitUntil([&] { return vdstatus({"node2"}).out.find(" Drned ") != std::string::npos; }, 120))
      << vdstatus({"node2"}).out;

  // node3's machine daemon stopped: Down at once; killed with signal 9:
  // Down after the silence, and marked in the resource table.
  ASSERT_EQ(c.stopMachine(3), "");
  EXPECT_EQ(startdOf("node3"), "node3!Down");
  ASSERT_EQ(c.startMachine(3), "");
  // node3 must be seen Idle again first, or the Down left from the stop could satisfy the wait
  // after the kill.
  ASSERT_TRUE(vd_test::waitUntil([&] { return startdOf("node3") == "node3!Idle"; }, 120)) << startdOf("node3");
  for (pid_t pid : c.processes(3)) kill(pid, SIGKILL);
  ASSERT_TRUE(vd_test::waitUntil([&] { return startdOf("node3") == "node3!Down"; }, 120)) << startdOf("node3");
  std::string resources = vdstatus({"-R"}).out;
  EXPECT_NE(resources.find("\nnode3#    "), std::string::npos) << resources;
  EXPECT_NE(resources.find("Vandl_startd daemons of machines with \"#\" appended to their names are down.\n"),
            std::string::npos)
      << resources;
}

}  // namespace
