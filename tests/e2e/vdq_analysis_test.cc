// vdq -s against the real daemons of three machines: each case submits
// its jobs with vdsubmit, waits until the central manager shows each
// step's state and reason, then runs vdq as a user (without and with the
// built catalogue: the bytes agree) and compares standard output,
// standard error and status with golden/vdq_s/<case>.* byte for byte.
// What a run changes in the long listing (dates, job numbers, the work
// folder, the queue date's priority) is masked first; VD_UPDATE_GOLDEN=1
// writes the files anew.
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"

namespace {

using vd_e2e::submittedJob;

const std::string kGolden = std::string(VD_E2E_GOLDEN_DIR) + "/vdq_s/";

// A step that runs until the test writes `release`.
std::string holdingScript(const std::string& release) { return "#!/bin/sh\n" + vd_e2e::waitForFile(release); }

// The text of a job of one step: `name`, `script` as its executable, and
// the keyword lines `extra`.
std::string commandFile(const std::string& name, const std::string& script, const std::string& extra) {
  return "# @ job_name = " + name + "\n"
         "# @ executable = " + script + "\n"
         "# @ input = /dev/null\n"
         "# @ output = " + name + ".out\n"
         "# @ error = " + name + ".err\n"
         "# @ notification = never\n" + extra + "# @ queue\n";
}

// One analysis case of a cluster: its jobs and their steps' states, the
// runs of vdq and their goldens.
class AnalysisRun {
 public:
  explicit AnalysisRun(vd_e2e::RoadCluster& road) : road_(road) {
    release_ = road_.work() + "/release";
    script_ = road_.write("hold.sh", holdingScript(release_), 0755);
  }
  ~AnalysisRun() { releaseAll(); }

  // Lets every holding step end.
  void releaseAll() { road_.write("release", ""); }

  // A job file of one holding step with the keyword lines `extra`, for a
  // command other than vdsubmit to submit.
  std::string jobFile(const std::string& name, const std::string& extra) {
    return road_.write(name + ".cmd", commandFile(name, script_, extra));
  }
  // Masks job `job` as a submitted one.
  void adopt(const std::string& job) { jobs_.push_back(job); }

  // Submits job `name` on machine `machine` as test user `user`; its step
  // id ("" when refused, with a failure).
  std::string submit(const std::string& name, const std::string& extra, int user = 0, int machine = 1) {
    std::string file = jobFile(name, extra);
    vd_test::CommandResult r = road_.run(machine, user, "vdsubmit", {file});
    std::string job = submittedJob(r);
    EXPECT_NE(job, "") << name << ": " << r.out << r.err;
    if (job.empty()) return "";
    jobs_.push_back(job);
    return job + ".0";
  }

  // The state the standard listing shows for `step` ("" when none does).
  std::string state(const std::string& step) { return vd_e2e::stateOf(road_.run(1, 0, "vdq", {step}).out, step); }

  // Waits until the standard listing shows `step` in `want`; "" or why not.
  std::string waitState(const std::string& step, const std::string& want, double seconds = 120) {
    std::string got;
    if (vd_test::waitUntil([&] { return (got = state(step)) == want; }, seconds)) return "";
    return step + " never showed " + want + " (last: " + got + ")";
  }

  // Waits until `vdq -s` of `steps` holds `text` (the central manager's
  // reason has come, the step's state is shown); "" or why not.
  std::string waitAnalysis(const std::vector<std::string>& args, const std::string& text, double seconds = 120) {
    vd_test::CommandResult r;
    if (vd_test::waitUntil(
            [&] {
              r = road_.run(1, 0, "vdq", args);
              return r.out.find(text) != std::string::npos;
            },
            seconds))
      return "";
    return "vdq never printed \"" + text + "\":\n" + r.out + r.err;
  }

  // Runs vdq (the program at `path`, else bin/vdq) as test user `user`
  // (-1 root) on machine 1, without and with the built catalogue; both
  // runs give the same bytes.
  vd_test::CommandResult vdq(const std::vector<std::string>& args, int user = 0, const std::string& path = "") {
    const std::string program = path.empty() ? std::string(VD_TEST_BIN_DIR) + "/vdq" : path;
    vd_test::CommandResult plain = road_.runPath(1, user, program, args, 60);
    vd_test::CommandResult catalogued =
        road_.runPath(1, user, program, args, 60, {"NLSPATH=" + vd_test::builtCatalogue()});
    EXPECT_EQ(plain.out, catalogued.out) << joined(args);
    EXPECT_EQ(withoutScaleNote(plain.err), withoutScaleNote(catalogued.err)) << joined(args);
    EXPECT_EQ(plain.status, catalogued.status) << joined(args);
    return plain;
  }

  // What a run changes, masked: each submitted job's number by its place
  // in the submissions, dates, the work folder, and the figures of the
  // queue date that q_sysprio holds.
  std::string masked(const std::string& text) const {
    std::string out = text;
    for (size_t i = jobs_.size(); i-- > 0;) {
      // A reservation's id "host.N.r" is no job's.
      std::regex id(std::regex_replace(jobs_[i], std::regex("\\."), "\\.") + "(?![0-9]|\\.r)");
      out = std::regex_replace(out, id, "JOB" + std::to_string(i + 1));
    }
    out = std::regex_replace(out, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"),
                             "<time>");
    size_t at;
    while ((at = out.find(road_.work())) != std::string::npos) out.replace(at, road_.work().size(), "<work>");
    out = std::regex_replace(out, std::regex("(q_sysprio: )-?[0-9]+"), "$1<n>");
    return out;
  }

  // Compares the run with golden/vdq_s/<name>.{out,err,status}.
  void golden(const std::string& name, const vd_test::CommandResult& r) {
    const std::string out = masked(r.out), err = masked(withoutScaleNote(r.err)), status = std::to_string(r.status) + "\n";
    if (getenv("VD_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(kGolden + name + ".out") << out;
      std::ofstream(kGolden + name + ".err") << err;
      std::ofstream(kGolden + name + ".status") << status;
      return;
    }
    EXPECT_EQ(out, vd_test::TempDir::read(kGolden + name + ".out")) << name;
    EXPECT_EQ(err, vd_test::TempDir::read(kGolden + name + ".err")) << name;
    EXPECT_EQ(status, vd_test::TempDir::read(kGolden + name + ".status")) << name;
  }

  // Standard error without the note on the test cluster's scaled
  // intervals, which every command of the cluster prints.
  static std::string withoutScaleNote(const std::string& err) {
    std::istringstream in(err);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" TIMER_SCALE is ") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  static std::string joined(const std::vector<std::string>& args) {
    std::string out = "vdq";
    for (const std::string& a : args) out += " " + a;
    return out;
  }

 private:
  vd_e2e::RoadCluster& road_;
  std::string release_;
  std::string script_;
  std::vector<std::string> jobs_;
};

// Three machines, each a machine daemon; node1 the central manager and
// the queue daemon. The machines are offered in a fixed order: MACHPRIO
// is each one's CustomMetric.
vd_e2e::RoadSpec threeMachines(const std::string& config = "", const std::string& admin = "",
                               const std::map<int, std::string>& classes = {}) {
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.startds = {1, 2, 3};
  spec.schedds = {1};
  spec.config_extra = "MACHPRIO = CustomMetric\n" + config;
  spec.admin_extra = admin;
  for (int i = 1; i <= 3; ++i) {
    std::string& stanza = spec.machine_extra[i];
    stanza += "    custom_metric = " + std::to_string(4 - i) + "\n";
    auto c = classes.find(i);
    if (c != classes.end()) stanza += "    class = " + c->second + "\n    max_starters = 16\n";
  }
  return spec;
}

// Signal 9 to machine i's master: its daemons end with it (the steps'
// starters run on), and the central manager finds them Down in time.
void killMachine(vd_test::TestCluster& c, int i) {
  pid_t master = c.daemonPid(i, "Vandl_master");
  ASSERT_GT(master, 0) << "node" << i;
  std::vector<pid_t> daemons;
  for (const char* d : {"Vandl_negotiator", "Vandl_schedd", "Vandl_startd"})
    if (pid_t p = c.daemonPid(i, d); p > 0) daemons.push_back(p);
  kill(master, SIGKILL);
  for (pid_t d : daemons)
    EXPECT_TRUE(vd_test::waitUntil([&] { return kill(d, 0) != 0 || c.programOf(d).empty(); }, 60))
        << "daemon " << d << " outlives its master";
}

class VdqAnalysisTest : public vd_test::TestUsersTest {};

// A start date a day ahead, as a job command file writes it.
std::string tomorrow() {
  time_t later = time(nullptr) + 86400;
  char date[64];
  strftime(date, sizeof date, "%m/%d/%Y %H:%M", localtime(&later));
  return date;
}

const char kParallel[] = "# @ job_type = parallel\n";

// The defaults of the scheduler on three machines with classes of their
// own: each step waits for, or runs despite, one rule.
TEST_F(VdqAnalysisTest, TheChecksOfTheDefaultScheduler) {
  vd_e2e::RoadSpec spec = threeMachines(
      "START_CLASS[sc] = sc 1\n",
      "one: type = class\n    maxjobs = 1\n"
      "capped: type = class\n    max_total_tasks = 2\n"
      "narrow: type = class\n    max_processors = 1\n"
      "sc: type = class\npair: type = class\nblk: type = class\nsolo: type = class\nduo: type = class\n",
      {{1, "small(8) one(2) capped(4) sc(2) narrow(2) pair(3) blk(4)"},
       {2, "small(8) one(2) capped(4) sc(2) narrow(2) pair(3) blk(5) solo(1) duo(2)"},
       {3, "small(8) one(2) capped(4) sc(2) narrow(2) blk(1) duo(2)"}});
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  // node2 is known by a second name too.
  std::string hosts = vd_test::TempDir::read(road.cluster().dir() + "/hosts");
  hosts = std::regex_replace(hosts, std::regex("( node2)\n"), "$1 node2-alias\n");
  std::ofstream(road.cluster().dir() + "/hosts") << hosts;
  ASSERT_EQ(road.start(), "");
  AnalysisRun run(road);

  // Steps that do not wait for machines.
  std::string running = run.submit("running", "# @ class = small\n");
  std::string held = run.submit("held", "# @ class = small\n# @ hold = user\n");
  std::string deferred = run.submit("deferred", "# @ class = small\n# @ startdate = " + tomorrow() + "\n");
  std::string first = run.submit("dependency", "# @ step_name = first\n# @ class = small\n# @ queue\n"
                                               "# @ step_name = second\n# @ class = small\n"
                                               "# @ dependency = (first == 0)\n");
  std::string second = first.substr(0, first.size() - 1) + "1";
  ASSERT_EQ(run.waitState(running, "R"), "");
  ASSERT_EQ(run.waitState(held, "H"), "");
  ASSERT_EQ(run.waitState(deferred, "D"), "");
  ASSERT_EQ(run.waitState(first, "R"), "");
  ASSERT_EQ(run.waitState(second, "NQ"), "");
  run.golden("running", run.vdq({"-s", running}));
  run.golden("held", run.vdq({"-s", held}));
  run.golden("deferred", run.vdq({"-s", deferred}));
  run.golden("dependency", run.vdq({"-s", second}));

  // The limits of classes.
  ASSERT_EQ(run.waitState(run.submit("one_a", "# @ class = one\n"), "R"), "");
  std::string maxjobs = run.submit("one_b", "# @ class = one\n");
  ASSERT_EQ(run.waitState(run.submit("capped_a", "# @ class = capped\n"), "R"), "");
  std::string capped = run.submit("capped_b", std::string(kParallel) + "# @ class = capped\n# @ total_tasks = 2\n");
  for (const char* name : {"sc_1", "sc_2", "sc_3"})
    ASSERT_EQ(run.waitState(run.submit(name, "# @ class = sc\n"), "R"), "");
  std::string start_class = run.submit("sc_4", "# @ class = sc\n");
  std::string configured = run.submit("pair_many", std::string(kParallel) + "# @ class = pair\n# @ total_tasks = 20\n");
  ASSERT_EQ(run.waitState(run.submit("solo_a", "# @ class = solo\n"), "R"), "");
  std::string available = run.submit("solo_b", "# @ class = solo\n");
  std::string narrow = run.submit("narrow", std::string(kParallel) + "# @ class = narrow\n# @ total_tasks = 2\n");
  ASSERT_EQ(run.waitState(run.submit("pair_a", std::string(kParallel) +
                                                   "# @ class = pair\n# @ node = 1\n# @ tasks_per_node = 2\n"
                                                   "# @ requirements = (Machine == \"node2\")\n"),
                          "R"),
            "");
  std::string node_type =
      run.submit("pair_b", std::string(kParallel) + "# @ class = pair\n# @ node = 2\n# @ tasks_per_node = 2\n");
  std::string blocking =
      run.submit("blocked", std::string(kParallel) + "# @ class = blk\n# @ blocking = 4\n# @ total_tasks = 10\n");
  const std::string cm = "The central manager does not start this job step: ";
  ASSERT_EQ(run.waitAnalysis({"-s", maxjobs}, "Negotiator Messages: Class = one has reached"), "");
  ASSERT_EQ(run.waitAnalysis({"-s", narrow}, cm), "");
  ASSERT_EQ(run.waitAnalysis({"-s", node_type}, cm), "");
  run.golden("maxjobs", run.vdq({"-s", maxjobs}));
  run.golden("max_total_tasks", run.vdq({"-s", capped}));
  run.golden("start_class", run.vdq({"-s", start_class}));
  run.golden("configured", run.vdq({"-s", configured}));
  run.golden("available", run.vdq({"-s", available}));
  run.golden("cm_reason", run.vdq({"-s", narrow}));
  run.golden("node_type", run.vdq({"-s", node_type}));

  // Host lists and asked steps.
  run.golden("unknown_hosts", run.vdq({"-h", "nosuch1", "nosuch2", "-s", node_type}));
  vd_test::CommandResult twice = run.vdq({"-h", "node2", "node2", "-s", node_type});
  run.golden("host_twice", twice);
  vd_test::CommandResult alias = run.vdq({"-h", "node2-alias", "-s", node_type});
  EXPECT_EQ(alias.out, twice.out) << "a second name of node2 is node2";
  EXPECT_EQ(alias.status, 0);
  run.golden("unknown_step", run.vdq({"-s", "node1.999.0"}));
  // Several steps at once, as the queue daemon (as root, by its path) and
  // the monitor (with -h, reading standard output only) ask.
  vd_test::CommandResult user = run.vdq({"-s", held, maxjobs, node_type});
  vd_test::CommandResult schedd = run.vdq({"-s", held, maxjobs, node_type}, -1, std::string(VD_TEST_BIN_DIR) + "/vdq");
  EXPECT_EQ(schedd.out, user.out);
  EXPECT_EQ(schedd.status, user.status);
  vd_test::CommandResult user_h = run.vdq({"-h", "node1", "-s", held, maxjobs, node_type});
  vd_test::CommandResult monitor = run.vdq({"-h", "node1", "-s", held, maxjobs, node_type}, 1);
  EXPECT_EQ(monitor.out, user_h.out);

  // Blocks of 4 of 10 tasks, on machines of 4, 5 and 1 free initiators.
  ASSERT_EQ(run.waitAnalysis({"-s", blocking}, cm), "");
  run.golden("blocking", run.vdq({"-s", blocking}));

  // A drained machine, and one that lost its machine daemon.
  ASSERT_EQ(road.cluster().vdctl(3, {"drain", "startd"}), "");
  std::string closed = run.submit("duo", std::string(kParallel) + "# @ class = duo\n# @ node = 2\n# @ tasks_per_node = 1\n");
  ASSERT_EQ(run.waitAnalysis({"-s", closed}, "node3 : The state of the Vandl_startd daemon on this machine is \"Drain\"."), "");
  run.golden("closed_and_unoffered", run.vdq({"-s", closed}));
  // A machine daemon that died keeps its last figures at the central
  // manager: the step waits for node3 to come back.
  killMachine(road.cluster(), 3);
  std::string gpu = run.submit("gpu", "# @ class = small\n# @ requirements = (Machine == \"node3\")\n");
  ASSERT_EQ(run.waitAnalysis({"-s", gpu}, "can not be met by any host"), "");
  run.golden("requirements", run.vdq({"-s", gpu}));
}

// Under the API scheduler no cycle runs: the analysis says so, and a
// step that fits gets the success report, without a host list, with one
// machine, and with unlimited blocking.
TEST_F(VdqAnalysisTest, TheApiScheduler) {
  vd_e2e::RoadCluster road(threeMachines("SCHEDULER_TYPE = API\n"));
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  AnalysisRun run(road);
  std::string serial = run.submit("serial", "# @ class = small\n");
  std::string unlimited =
      run.submit("unlimited", std::string(kParallel) + "# @ class = small\n# @ blocking = unlimited\n# @ total_tasks = 6\n");
  ASSERT_EQ(run.waitState(serial, "I"), "");
  ASSERT_EQ(run.waitState(unlimited, "I"), "");
  run.golden("api", run.vdq({"-s", serial}));
  run.golden("api_one_machine", run.vdq({"-h", "node2", "-s", serial}));
  run.golden("api_unlimited_blocking", run.vdq({"-s", unlimited}));
}

// SYSPRIO orders the steps and its threshold ignores those below it;
// START is false on every machine; a step's image and executable fit no
// machine (each execute directory a tmpfs of 1 MiB).
TEST_F(VdqAnalysisTest, ThresholdStartImageAndExecutable) {
  vd_e2e::RoadCluster road(threeMachines("SYSPRIO = UserPrio\nSYSPRIO_THRESHOLD_TO_IGNORE_STEP = 50\nSTART = F\n"));
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(vd_test::enterPrivateMountNamespace(road.cluster().dir()), "");
  for (int i = 1; i <= 3; ++i) {
    std::string dir = road.cluster().executeDir(i);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=1777"), 0) << dir << ": " << strerror(errno);
  }
  ASSERT_EQ(road.start(), "");
  AnalysisRun run(road);
  std::string big = road.write("big.sh", "#!/bin/sh\n" + std::string(2 << 20, '#') + "\n", 0755);
  std::string low = run.submit("low", "# @ class = small\n# @ user_priority = 10\n");
  std::string start = run.submit("start", "# @ class = small\n# @ user_priority = 60\n");
  std::string image = run.submit("image", "# @ class = small\n# @ user_priority = 60\n# @ image_size = 1tb\n");
  std::string exec = run.submit("exec", "# @ class = small\n# @ user_priority = 60\n# @ executable = " + big + "\n");
  const std::string cm = "The central manager does not start this job step: ";
  ASSERT_EQ(run.waitAnalysis({"-s", low}, "q_sysprio: 10\n"), "");
  ASSERT_EQ(run.waitAnalysis({"-s", start}, cm), "");
  run.golden("threshold", run.vdq({"-s", low}));
  run.golden("start_false", run.vdq({"-s", start}));
  run.golden("start_false_host_list", run.vdq({"-h", "node1", "-s", start}));
  run.golden("image_size", run.vdq({"-s", image}));
  run.golden("executable", run.vdq({"-s", exec}));
  run.golden("executable_host_list", run.vdq({"-h", "node2", "node3", "-s", exec}));
}

// Every machine runs interactive jobs only: each is listed with its
// reason. The cluster belongs to a multicluster: -X naming the other
// cluster fails there, naming this one runs the analysis.
TEST_F(VdqAnalysisTest, InteractiveMachinesAndOtherClusters) {
  vd_e2e::RoadCluster road(threeMachines(
      "MACHINE_MODE = interactive\n",
      "here: type = cluster\n    local = true\n    inbound_hosts = node1\n    outbound_hosts = node1\n"
      "there: type = cluster\n    inbound_hosts = node3\n    outbound_hosts = node3\n"));
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  AnalysisRun run(road);
  std::string batch = run.submit("batch", "# @ class = small\n");
  ASSERT_EQ(run.waitAnalysis({"-s", batch}, "The central manager does not start this job step: "), "");
  vd_test::CommandResult here = run.vdq({"-s", batch});
  run.golden("machine_mode", here);
  vd_test::CommandResult local = run.vdq({"-X", "here", "-s", batch});
  EXPECT_EQ(local.out, "=================== Cluster here ====================================\n\n" + here.out);
  EXPECT_EQ(local.status, 0);
  run.golden("other_cluster", run.vdq({"-X", "there", "-s", batch}));
}

// The analysis stops where a daemon does not answer: a queue daemon that
// is down is named for the steps it schedules; one that owns a running
// step and cannot be reached ends the run; so does the central manager.
TEST_F(VdqAnalysisTest, DaemonsThatDoNotAnswer) {
  vd_e2e::RoadSpec spec = threeMachines("", "", {{3, "small(1)"}});
  spec.central_managers = {3};
  spec.startds = {1, 3};
  spec.schedds = {1, 2};
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  vd_test::TestCluster& c = road.cluster();
  AnalysisRun run(road);
  const std::string onNode3 = "# @ class = small\n# @ requirements = (Machine == \"node3\")\n";
  std::string running = run.submit("running", onNode3);
  ASSERT_EQ(run.waitState(running, "R"), "");
  std::string waiting = run.submit("waiting", onNode3, 0, 2);
  ASSERT_EQ(run.waitAnalysis({"-s", waiting}, "The central manager does not start this job step: "), "");
  killMachine(c, 2);
  ASSERT_EQ(run.waitAnalysis({"-s", waiting}, "The Vandl_schedd daemon of the machine that schedules this job step is down."),
            "");
  run.golden("schedd_down", run.vdq({"-s", waiting}));
  killMachine(c, 1);
  ASSERT_EQ(run.waitAnalysis({"-s", waiting}, "3861-301"), "");
  run.golden("schedd_unreachable", run.vdq({"-s", waiting}));
  killMachine(c, 3);
  run.golden("central_manager_down", run.vdq({"-s", waiting}));
}


// A start time `minutes` from now as vdmkres -t reads it: "MM/DD/YYYY"
// and "HH:MM", on the minute after.
std::vector<std::string> startIn(int minutes) {
  time_t at = (time(nullptr) / 60 + 1 + minutes) * 60;
  char day[32], clock[16];
  strftime(day, sizeof day, "%m/%d/%Y", localtime(&at));
  strftime(clock, sizeof clock, "%H:%M", localtime(&at));
  return {day, clock};
}

// Consumable resources of the cluster and of the machines, network names
// the machines do not report, and waiting reservations on every machine,
// each step failing its check as the central manager's figures say.
TEST_F(VdqAnalysisTest, ResourcesAdaptersAndReservations) {
  vd_e2e::RoadCluster road(threeMachines("FLOATING_RESOURCES = licence(2)\n"
                                         "SCHEDULE_BY_RESOURCES = licence ConsumableCpus scratch\n"
                                         "RESOURCES = ConsumableCpus(1) scratch(2)\n"));
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  AnalysisRun run(road);

  // Floating: a running step holds both licences.
  std::string holder = run.submit("holder", "# @ class = small\n# @ resources = licence(2)\n");
  ASSERT_EQ(run.waitState(holder, "R"), "");
  std::string floating = run.submit("floating", "# @ class = small\n# @ resources = licence(1)\n");
  ASSERT_EQ(run.waitAnalysis({"-s", floating}, "Total = 2; Available = 0\n"), "");
  run.golden("floating", run.vdq({"-s", floating}));

  // Machine resources: every machine's one ConsumableCpus is held; scratch
  // is short in total (6) for 10 tasks, not per machine.
  std::vector<std::string> cpu_holders;
  for (const char* name : {"cpu_1", "cpu_2", "cpu_3"})
    cpu_holders.push_back(run.submit(name, "# @ class = small\n# @ resources = ConsumableCpus(1)\n"));
  for (const std::string& h : cpu_holders) ASSERT_EQ(run.waitState(h, "R"), "");
  std::string cpus = run.submit("cpus", "# @ class = small\n# @ resources = ConsumableCpus(1)\n");
  std::string scratch =
      run.submit("scratch", std::string(kParallel) + "# @ class = small\n# @ total_tasks = 10\n# @ resources = scratch(1)\n");
  ASSERT_EQ(run.waitAnalysis({"-s", cpus}, "Total = 1; Available = 0\n"), "");
  ASSERT_EQ(run.waitState(scratch, "I"), "");
  run.golden("consumable_cpus", run.vdq({"-s", cpus}));
  run.golden("consumable_cpus_host_list", run.vdq({"-h", "node2", "-s", cpus}));
  run.golden("scratch_total", run.vdq({"-s", scratch}));

  // Adapters: no machine reports one, so no switch fabric exists.
  std::string ethernet = run.submit("ethernet", std::string(kParallel) + "# @ class = small\n# @ network.MPI = ethernet,shared,IP\n");
  std::string sn_all = run.submit("sn_all", std::string(kParallel) +
                                                "# @ class = small\n# @ node = 1\n# @ network.MPI = sn_all,not_shared,US\n"
                                                "# @ resources = scratch(1)\n");
  ASSERT_EQ(run.waitState(ethernet, "I"), "");
  ASSERT_EQ(run.waitState(sn_all, "I"), "");
  run.golden("network_unknown", run.vdq({"-s", ethernet}));
  run.golden("network_no_switch", run.vdq({"-s", sn_all}));

  // A reservation of every machine, waiting to start in 30 minutes: steps
  // that would run past its start are kept off every machine.
  std::vector<std::string> args = {"-t"};
  for (const std::string& w : startIn(30)) args.push_back(w);
  for (const char* w : {"-d", "60", "-h", "all"}) args.push_back(w);
  vd_test::CommandResult made = road.run(1, 0, "vdmkres", args);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(made.out, id, std::regex("The reservation (\\S+) has been successfully made\\.")))
      << made.out << made.err;
  std::string two_hours = run.submit("two_hours", "# @ class = small\n# @ wall_clock_limit = 02:00:00\n");
  std::string no_limit = run.submit("no_limit", "# @ class = small\n");
  std::string bound = run.submit("bound", "# @ class = small\n# @ wall_clock_limit = 00:10:00\n# @ hold = user\n");
  vd_test::CommandResult bind = road.run(1, 0, "vdbind", {"-R", id[1].str(), bound});
  ASSERT_EQ(bind.status, 0) << bind.out << bind.err;
  ASSERT_EQ(road.run(1, 0, "vdhold", {"-r", bound}).status, 0);
  ASSERT_EQ(run.waitAnalysis({"-s", two_hours}, "that is incompatible with this job step."), "");
  ASSERT_EQ(run.waitAnalysis({"-s", bound}, "state of this reservation is: WAITING."), "");
  run.golden("reservation_waiting_two_hours", run.vdq({"-s", two_hours}));
  run.golden("reservation_waiting_host_list", run.vdq({"-h", "node2", "node3", "-s", two_hours}));
  run.golden("reservation_waiting_no_limit", run.vdq({"-s", no_limit}));
  run.golden("reservation_bound_waiting", run.vdq({"-s", bound}));
}

// A node type's tasks against a resource each machine holds once or not
// at all, and the switch adapter of a stanza on node2's loopback
// interface: connected, with no windows.
TEST_F(VdqAnalysisTest, ANodeTypesResourcesAndALoopbackSwitch) {
  vd_e2e::RoadCluster road(threeMachines("SCHEDULE_BY_RESOURCES = gpu\n"));
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  vd_test::ClusterOptions o = c.options();
  o.machine_extra[1] += "    resources = gpu(1)\n";
  o.machine_extra[2] += "    resources = gpu(1)\n    adapter_stanzas = lo_switch\n";
  o.admin_extra += "lo_switch: type = adapter\n    adapter_name = lo\n    network_type = switch\n"
                   "    interface_name = node2\n    interface_address = " + c.address(2) + "\n    network_id = 3\n";
  c.rewrite(o);
  ASSERT_EQ(road.start(), "");
  AnalysisRun run(road);
  const std::string cm = "The central manager does not start this job step: ";
  std::string gpu = run.submit("gpu", std::string(kParallel) + "# @ class = small\n# @ node = 1\n"
                                                               "# @ tasks_per_node = 2\n# @ resources = gpu(1)\n");
  std::string sn_all = run.submit("sn_all", std::string(kParallel) + "# @ class = small\n# @ node = 1\n"
                                                                     "# @ network.MPI = sn_all,not_shared,US\n");
  ASSERT_EQ(run.waitAnalysis({"-s", gpu}, cm), "");
  ASSERT_EQ(run.waitAnalysis({"-s", sn_all}, cm), "");
  run.golden("node_type_resources", run.vdq({"-s", gpu}));
  run.golden("loopback_switch", run.vdq({"-s", sn_all}));
}

// Time `m` as vdmkres -t reads it: "MM/DD/YYYY" and "HH:MM".
std::vector<std::string> startAt(time_t m) {
  char day[32], clock[16];
  strftime(day, sizeof day, "%m/%d/%Y", localtime(&m));
  strftime(clock, sizeof clock, "%H:%M", localtime(&m));
  return {day, clock};
}

// A reservation refused as too soon leaves its job Not Queued as MAKERES;
// vdtest2's reservation of every machine, which vdtest1 may use, held in
// SETUP and then ACTIVE: bound steps wait for ACTIVE, an unbound step is
// kept off every machine, a bound step that outlasts the reservation is
// kept off it until RESERVATION_CAN_BE_EXCEEDED is true. TIMER_SCALE 10
// and a RESERVATION_SETUP_TIME of 600 give a SETUP of 60 s and a
// reservation minute of 6 s; starts stay wall-clock times.
TEST_F(VdqAnalysisTest, ReservationsRefusedSetUpAndActive) {
  vd_e2e::RoadCluster road(threeMachines("RESERVATION_SETUP_TIME = 600\n"));
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  vd_test::TestCluster& c = road.cluster();
  AnalysisRun run(road);

  // Starting this minute is too soon for a SETUP of 60 s.
  std::string refused = run.jobFile("refused", "# @ class = small\n");
  std::vector<std::string> args = {"-t"};
  for (const std::string& w : startAt(time(nullptr) / 60 * 60)) args.push_back(w);
  for (const std::string& w : {std::string("-d"), std::string("5"), std::string("-f"), refused}) args.push_back(w);
  vd_test::CommandResult made = road.run(1, 0, "vdmkres", args);
  ASSERT_NE(made.out.find("VD_RES_START_TOO_SOON (-10)"), std::string::npos) << made.out << made.err;
  // The job is submitted although the command fails.
  std::string job = submittedJob({made.out, "", 0});
  ASSERT_NE(job, "") << made.out;
  run.adopt(job);
  ASSERT_EQ(run.waitState(job + ".0", "NQ"), "");
  run.golden("reservation_makeres", run.vdq({"-s", job + ".0"}));

  const time_t m = (time(nullptr) + 75 + 59) / 60 * 60;
  args = {"-t"};
  for (const std::string& w : startAt(m)) args.push_back(w);
  for (const char* w : {"-d", "30", "-h", "all", "-U", "vdtest1"}) args.push_back(w);
  made = road.run(1, 1, "vdmkres", args);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(made.out, id, std::regex("The reservation (\\S+) has been successfully made\\.")))
      << made.out << made.err;
  auto bound = [&](const std::string& name, const std::string& limit) {
    std::string step = run.submit(name, "# @ class = small\n# @ wall_clock_limit = " + limit + "\n# @ hold = user\n");
    vd_test::CommandResult bind = road.run(1, 0, "vdbind", {"-R", id[1].str(), step});
    EXPECT_EQ(bind.status, 0) << bind.out << bind.err;
    EXPECT_EQ(road.run(1, 0, "vdhold", {"-r", step}).status, 0);
    return step;
  };
  std::string inside = bound("inside", "00:00:30");
  std::string outlasting = bound("outlasting", "02:00:00");

  // SETUP: the bound step waits, the machines are kept for the reservation.
  ASSERT_EQ(run.waitAnalysis({"-s", inside}, "state of this reservation is: SETUP.", 240), "");
  run.golden("reservation_bound_setup", run.vdq({"-s", inside}));
  EXPECT_EQ(run.state(inside), "I");
  std::string unbound = run.submit("unbound", "# @ class = small\n# @ wall_clock_limit = 00:00:30\n");
  ASSERT_EQ(run.waitAnalysis({"-s", unbound}, "Job step has no reservation."), "");
  run.golden("reservation_setup_unbound", run.vdq({"-s", unbound}));

  // ACTIVE: the bound step starts; the unbound one and the one that
  // outlasts the reservation are kept off its machines.
  ASSERT_EQ(run.waitState(inside, "R", 240), "");
  ASSERT_EQ(run.waitAnalysis({"-h", "node1", "node2", "node3", "-s", outlasting}, "that is incompatible with this job step."),
            "");
  run.golden("reservation_active_unbound", run.vdq({"-s", unbound}));
  run.golden("reservation_active_outlasting", run.vdq({"-h", "node1", "node2", "node3", "-s", outlasting}));

  // A reservation that may be exceeded takes the step that outlasts it.
  vd_test::ClusterOptions o = c.options();
  o.config_extra += "RESERVATION_CAN_BE_EXCEEDED = true\n";
  c.rewrite(o);
  ASSERT_EQ(c.vdctl(1, {"reconfig"}), "");
  ASSERT_EQ(run.waitState(outlasting, "R"), "");
  EXPECT_EQ(run.state(unbound), "I");
}

}  // namespace
