// vdq -s through the real central manager over machines whose reports
// carry switch adapters: node2-node4 report as their machine daemons
// (vdpeer, 170), node2's queue daemon is a vdpeer that synchronises with
// the central manager and hands it each case's job (JobArrived 7). Each
// case replaces the three reports, adds its job, waits until the central
// manager has judged the step, then runs the real vdq as vdtest1, with and
// without the built catalogue, and compares its bytes with
// golden/vdq_s_adapters/ (VD_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "commands/tests/vdstatus_fixture.h"
#include "negotiator/tests/cm_process.h"
#include "tests/support/bounded_wait.h"
#include "vdapi/auth/peer_auth.h"

namespace vd_test {
namespace {

const char kVdq[] = VD_TEST_BIN_DIR "/vdq";

// What every reporting machine has besides its adapters: four initiators
// of class short, room for any executable, START true.
std::string machineLines(int metric) {
  return "StartdState = Idle\n"
         "Arch = x86_64\n"
         "Opsys = Linux\n"
         "Cpus = 4\n"
         "VD_MachineRealMemory = 8000\n"
         "SwapSpace = 8000000\n"
         "Disk = 8000000\n"
         "LoadAvg = 0.0\n"
         "CustomMetric = " + std::to_string(metric) + "\n"
         "max_starters = 4\n"
         "run_class = short 4\n"
         "START = T\n";
}

// A switch adapter line: `windows` windows, connected or not, on `fabric`
// (its network id 10 + fabric), with `rcxt` free rCxt blocks of as many.
std::string switchLine(const std::string& kind, const std::string& name, int fabric, int windows,
                       bool up = true, int rcxt = 0) {
  return kind + " = switch name=" + name + " type=switch interface=" + name + " address=10.7." +
         std::to_string(fabric) + ".1 state=" + (up ? "up" : "down") + " network_id=" + std::to_string(10 + fabric) +
         " lid=" + std::to_string(fabric) + " fabric=" + std::to_string(fabric) + " windows=" +
         std::to_string(windows) + " rcxt=" + std::to_string(rcxt) + " free_rcxt=" + std::to_string(rcxt) + "\n";
}

std::string adapterLine(const std::string& name, int fabric, int windows, bool up = true, int rcxt = 0) {
  return switchLine("adapter", name, fabric, windows, up, rcxt);
}

// An aggregate ("Quillon" adapter) of the given member lines.
std::string aggregate(const std::vector<std::string>& members) {
  std::string out = "adapter = aggregate name=agg0 type=switch interface=agg0 address=10.7.9.1 state=up\n";
  for (const std::string& m : members) out += m;
  return out;
}

std::string member(const std::string& name, int fabric, int windows, bool up = true, int rcxt = 0) {
  return switchLine("member", name, fabric, windows, up, rcxt);
}

// One case: the adapter lines of node2, node3 and node4, the job's
// keyword lines, and the vdq runs (a golden name and the -h machines,
// none for the whole cluster), the first of which shows the central
// manager's reason, unless the report is one without a summary.
struct VdqRun {
  std::string golden;
  std::vector<std::string> hosts;
};
struct Case {
  std::string name;
  std::string adapters[3];
  std::string keywords;
  std::vector<VdqRun> runs;
  bool summary = true;
};

const char kParallel[] = "# @ job_type = parallel\n# @ class = short\n";

std::vector<Case> cases() {
  return {
      // Four tasks, one window on each fabric of two machines: a fabric
      // offers two.
      {"windows_short",
       {adapterLine("sn0", 0, 1) + adapterLine("sn1", 1, 1), adapterLine("sn0", 0, 1) + adapterLine("sn1", 1, 1), ""},
       std::string(kParallel) + "# @ total_tasks = 4\n# @ network.MPI = switch,not_shared,US\n",
       {{"windows_short", {}}}},
      // Quillon clusters whose rCxt blocks, or whose memory, are short.
      {"rcxt_short",
       {aggregate({member("sn0", 0, 8, true, 2)}), aggregate({member("sn0", 0, 8, true, 2)}), ""},
       std::string(kParallel) + "# @ total_tasks = 4\n# @ network.MPI = sn_all,not_shared,US,,rcxtblocks=2\n",
       {{"rcxt_short", {}}}},
      {"memory_short",
       {aggregate({member("sn0", 0, 8)}), aggregate({member("sn0", 0, 8)}), ""},
       std::string(kParallel) + "# @ total_tasks = 4\n# @ network.MPI = sn_all,not_shared,US,,rcxtblocks=2\n",
       {{"memory_short", {}}}},
      // Two fabrics, node4 on the second only: the per-fabric headings,
      // node4 not connected to fabric 0.
      {"two_fabrics",
       {adapterLine("sn0", 0, 1), adapterLine("sn0", 0, 1), adapterLine("sn1", 1, 1)},
       std::string(kParallel) + "# @ node = 3\n# @ network.MPI = switch,not_shared,US\n",
       {{"two_fabrics", {}}, {"two_fabrics_host_list", {"node3", "node4"}}}},
      {"one_fabric",
       {adapterLine("sn0", 0, 1), adapterLine("sn0", 0, 1), adapterLine("sn0", 0, 1)},
       std::string(kParallel) + "# @ node = 4\n# @ network.MPI = switch,not_shared,US\n",
       {{"one_fabric", {}}}},
      // A user-space css0 requirement is judged on fabric 0 alone.
      {"fabric_zero",
       {adapterLine("sn0", 0, 1) + adapterLine("sn1", 1, 4), adapterLine("sn0", 0, 1) + adapterLine("sn1", 1, 4), ""},
       std::string(kParallel) + "# @ node = 1\n# @ tasks_per_node = 2\n# @ network.MPI = css0,not_shared,US\n",
       {{"fabric_zero", {}}}},
      // Striped on Quillon clusters: fabric 1 configured but down on every
      // machine; fabric 1 too small for the striped request; both fabrics
      // taking it, where the success report gives the central manager's
      // reason alone.
      {"striped_no_fabric",
       {aggregate({member("sn0", 0, 4), member("sn1", 1, 4, false)}),
        aggregate({member("sn0", 0, 4), member("sn1", 1, 4, false)}), ""},
       std::string(kParallel) + "# @ node = 1\n# @ network.MPI = sn_all,not_shared,US\n",
       {{"striped_no_fabric_host_list", {"node2"}}, {"striped_no_fabric", {}}},
       false},
      {"striped_short",
       {aggregate({member("sn0", 0, 4), member("sn1", 1, 4)}), aggregate({member("sn0", 0, 4), member("sn1", 1, 0)}),
        ""},
       std::string(kParallel) + "# @ node = 2\n# @ network.MPI = sn_all,not_shared,US\n",
       {{"striped_short", {}}}},
      {"striped",
       {aggregate({member("sn0", 0, 4), member("sn1", 1, 4)}), aggregate({member("sn0", 0, 4), member("sn1", 1, 4)}),
        ""},
       std::string(kParallel) + "# @ node = 2\n# @ network.MPI = sn_all,not_shared,US\n",
       {{"striped", {}}}},
  };
}

class VdqAnalysisAdaptersTest : public VdstatusFixture {
 protected:
  // The central manager on node1 after node2's queue daemon, which it
  // synchronises with before its first cycle.
  void startWithQueueDaemon(const std::string& config, const std::string& admin) {
    ASSERT_NO_FATAL_FAILURE(startCluster(config, admin, {{2, "    schedd_host = true\n"}}, 0));
    golden_folder_ = "vdq_s_adapters";
    ASSERT_EQ(peerOf(2).command("role schedd"), "");
    cm_ = cluster_->startDaemon(1, kNegotiator);
    ASSERT_NE(cm_, nullptr);
    ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "VANDL_NEGOTIATOR STARTING UP"), "");
    ASSERT_EQ(cluster_->waitForPort(1, 9614), "");
    std::string why;
    ASSERT_NE(peerOf(2).waitLine({jsonField("dir", "in"), jsonField("code", 118)}, 60, 1, &why), "") << why;
    ASSERT_NO_FATAL_FAILURE(scheddReport(2, "0 0 0 0 0 0 0 0 0 0 0 0 1"));
  }

  // Job node2.<number> of one step with `keywords`, owned by vdtest1,
  // handed to the central manager by node2's queue daemon.
  void arrive(int number, const std::string& keywords) {
    std::string file = cluster_->dir() + "/job" + std::to_string(number) + ".cmd";
    // Its folder is named, as the reader would take the test's own.
    std::ofstream(file) << "#!/bin/sh\n# @ initialdir = " << cluster_->dir() << "\n" << keywords << "# @ queue\n";
    ASSERT_EQ(peerOf(2).command("send node1 9614 7 word 0x23000007 job:" + file + ";host=node2;number=" +
                                std::to_string(number) + ";owner=vdtest1 end"),
              "");
    ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "JobArrived: job node2." + std::to_string(number) + " with", 60),
              "");
  }

  // vdq -s `step` (with -h `hosts`), dates masked; when `judged`, once
  // the central manager has judged it. The central manager knows no fabrics: a step that
  // the analysis keeps to one fabric, or to every fabric when striped, it
  // may place across them, and a placed step shows its dispatch time in
  // place of a reason.
  CommandResult analysis(const std::string& step, const std::vector<std::string>& hosts, bool judged) {
    std::vector<std::string> args;
    if (!hosts.empty()) {
      args.push_back("-h");
      args.insert(args.end(), hosts.begin(), hosts.end());
    }
    args.push_back("-s");
    args.push_back(step);
    CommandResult r;
    bool shown = waitUntil(
        [&] {
          r = runProgram(kVdq, args);
          if (!judged) return true;
          return r.out.find("The central manager does not start this job step: ") != std::string::npos ||
                 r.out.find("      Dispatch Time: \n") == std::string::npos;
        },
        120);
    EXPECT_TRUE(shown) << "the central manager never judged " << step << ":\n" << r.out << r.err;
    r.out = std::regex_replace(r.out, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"),
                               "<time>");
    r.out = std::regex_replace(r.out, std::regex("(q_sysprio: )-?[0-9]+"), "$1<n>");
    size_t at;
    while ((at = r.out.find(cluster_->dir())) != std::string::npos) r.out.replace(at, cluster_->dir().size(), "<dir>");
    return r;
  }
};

// Each case's reports reach the analysis through the central manager's
// machine answer, and the step fails the rule the case names.
TEST_F(VdqAnalysisAdaptersTest, SwitchAdaptersOfScriptedMachines) {
  ASSERT_NO_FATAL_FAILURE(startWithQueueDaemon("MACHPRIO = CustomMetric\n", "short: type = class\n"));
  int number = 0;
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    ++number;
    for (int i = 0; i < 3; ++i)
      ASSERT_NO_FATAL_FAILURE(startdReport(i + 2, machineLines(number * 10 + 3 - i) + k.adapters[i]));
    ASSERT_NO_FATAL_FAILURE(arrive(number, k.keywords));
    std::string step = "node2." + std::to_string(number) + ".0";
    // A report without a summary waits for nothing the central manager adds.
    for (const VdqRun& r : k.runs)
      expectGolden(r.golden, analysis(step, r.hosts, k.summary && &r == &k.runs.front()));
    // Ended, so that no later case's machines can take it.
    ASSERT_EQ(peerOf(2).command("send node1 9614 10 word 0x2300000A str:" + step + " int:0 int:0"), "");
    ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "CMCompletion: step " + step), "");
  }
}

}  // namespace
}  // namespace vd_test
