/*
 * Runs the purge tool in a four-node test cluster and scripts the daemons it talks to. makeCluster
 * has to come first, because the other helpers use the cluster and its directory. The item
 * builders write files and return the words that go into a peer's answer rules; the peers must be
 * scripted before the tool runs. Tests then read the traffic back from the peers' recorded lines,
 * and the port found in a purge order is where sendStatus delivers a report.
 */
#include "commands/purge_schedd/tests/purge_tool_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/support/temp_dir.h"

namespace purge_test {

const char kUsage[] =
    "vdpurgeschedd: Usage: [-?] [-H] [-v] [-h <hostname>]\n\t        \n\t-H means \"display usage\"\n\t        \t-v "
    "means \"display command version\"\n\t        \t-h means \"purge jobs scheduled by <hostname>\"\n";

std::string withoutScaleNote(const std::string& text) {
  // Removes whole lines with their newline. [^\n]* cannot cross a line end, so the neighbouring
  // lines stay byte for byte.
  return std::regex_replace(text, std::regex("[^\n]*TIMER_SCALE is [0-9]+: [^\n]*\n"), "");
}

namespace {

const std::string kTool = VD_TEST_BIN_DIR "/vdpurgeschedd";

}  // namespace

std::string PurgeToolTest::makeCluster(int scale, const std::string& configExtra) {
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(4);
  cluster_ = std::make_unique<vd_test::TestCluster>(o);
  if (!cluster_->ok()) return cluster_->why();
  std::string dir = cluster_->dir();
  mkdir((dir + "/bin").c_str(), 0755);
  mkdir((dir + "/mail").c_str(), 01777);
  // mkdir's mode is cut by the umask (022 would leave 01755), so it is set again here to let any
  // user's mail process write to the directory.
  chmod((dir + "/mail").c_str(), 01777);
  // The temporary stream closes at the end of the statement, so the script is completely written
  // before it is made executable.
  std::ofstream(dir + "/bin/capture-mail") << vd_test::TempDir::read(VD_TEST_MAIL_SCRIPT);
  chmod((dir + "/bin/capture-mail").c_str(), 0755);
  // The MAIL path needs the cluster's directory, so these lines can be set only once the cluster
  // exists, and rewrite puts them into effect. configExtra comes last so that a test can override
  // a line above it, as with an empty VANDL_ADMIN.
  o.config_extra = "VANDL_USERID = root\n"
                   "VANDL_ADMIN = root " + vd_test::testUser(1).name + "\n"
                   "TIMER_SCALE = " + std::to_string(scale) + "\n"
                   "STREAM_TIMEOUT = 5\n"
                   "CONNECT_TIMEOUT = 2\n"
                   "MAIL = " + dir + "/bin/capture-mail\n" + configExtra;
  cluster_->rewrite(o);
  return "";
}

std::string PurgeToolTest::file(const std::string& name, const std::string& text) {
  std::string path = cluster_->dir() + "/" + name;
  std::ofstream(path) << text;
  chmod(path.c_str(), 0644);
  return path;
}

std::string PurgeToolTest::machine(const std::string& name, bool fenced, int scheddState, const std::string& extra) {
  // The words: fenced is the fifth.
  std::string text = "Name = " + name + "\nStartdState = Idle\nWords = 0 0 0 0 " + (fenced ? "1" : "0") +
                     " 0 0 0 0 0\nScheddState = " + std::to_string(scheddState) + "\n" + extra;
  // The counter keeps files apart when a test describes the same node twice, as in machine.node3.1
  // and machine.node3.2.
  return "machine:" + file("machine." + name + "." + std::to_string(++files_), text);
}

std::string PurgeToolTest::machines() {
  return machine("node2", true, 7) + " " + machine("node3", false, 7) + " " + machine("node4", false, 7);
}

// Each entry of `on` becomes one queue statement and so one step. For number 12 and {"node3",
// "node3+node4"} the file job.12.cmd holds two of them and the item ends in
// "on=node3,node3+node4": commas part the steps, plus signs the machines of one step. The file is
// named by number alone, so a second call with the same number overwrites it.
std::string PurgeToolTest::job(int number, const std::vector<std::string>& on) {
  std::string cmd;
  for (size_t i = 0; i < on.size(); ++i) {
    cmd += "# @ job_name = sleeper\n"
           "# @ executable = /bin/sleep\n"
           "# @ arguments = 600\n"
           "# @ notification = always\n"
           "# @ queue\n";
  }
  std::string path = file("job." + std::to_string(number) + ".cmd", cmd);
  std::string where;
  for (size_t i = 0; i < on.size(); ++i) where += (i ? "," : "") + on[i];
  return "job:" + path + ";host=node2;number=" + std::to_string(number) + ";owner=" + vd_test::testUser(0).name +
         ";on=" + where;
}

vd_test::VdPeerProcess* PurgeToolTest::centralManager(const std::string& machineItems, const std::string& jobItems) {
  // The fixture owns the peer. The raw pointer handed out stays valid while peers_ grows, because
  // only the unique_ptrs move.
  peers_.push_back(std::make_unique<vd_test::VdPeerProcess>(*cluster_, 1));
  vd_test::VdPeerProcess* p = peers_.back().get();
  if (!p->ok()) return nullptr;
  for (const std::string& line : {std::string("role cm"),
                                  "rule 32 read elem,eor answer " + machineItems + " end word 0x31000020",
                                  "rule 31 read elem,eor answer " + jobItems + " end word 0x3100001F"}) {
    std::string why = p->command(line);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The null return tells the caller to stop.
    EXPECT_EQ(why, "");
    if (!why.empty()) return nullptr;
  }
  return p;
}

vd_test::VdPeerProcess* PurgeToolTest::machineDaemon(int i, const std::string& purgeRule) {
  peers_.push_back(std::make_unique<vd_test::VdPeerProcess>(*cluster_, i));
  vd_test::VdPeerProcess* p = peers_.back().get();
  if (!p->ok()) return nullptr;
  // The 16 is read as a string and an int, the layout toolPort relies on. The rule for 17 has no
  // answer part.
  for (const std::string& line :
       {std::string("role startd"), "rule 16 read str,int,eor " + purgeRule, std::string("rule 17 read str,eor")}) {
    std::string why = p->command(line);
    EXPECT_EQ(why, "");
    if (!why.empty()) return nullptr;
  }
  return p;
}

vd_test::VdPeerProcess* PurgeToolTest::sender(int i, const std::vector<std::string>& args) {
  peers_.push_back(std::make_unique<vd_test::VdPeerProcess>(*cluster_, i, args));
  vd_test::VdPeerProcess* p = peers_.back().get();
  if (!p->ok()) return nullptr;
  EXPECT_EQ(p->command("role command"), "");
  return p;
}

vd_test::CommandResult PurgeToolTest::purge(const std::vector<std::string>& args, int user, double seconds) {
  // asTestUser takes the arguments along with the user; the plain spec for root does not have them
  // yet, hence the next line.
  vd_test::CommandSpec spec = user >= 0 ? vd_test::asTestUser(user, args) : vd_test::CommandSpec();
  if (user < 0) spec.args = args;
  return vd_test::runCommand(*cluster_, 1, kTool, spec, seconds);
}

std::unique_ptr<vd_test::RunningCommand> PurgeToolTest::startPurge(const std::vector<std::string>& args, int user) {
  vd_test::CommandSpec spec = user >= 0 ? vd_test::asTestUser(user, args) : vd_test::CommandSpec();
  if (user < 0) spec.args = args;
  return std::make_unique<vd_test::RunningCommand>(*cluster_, 1, kTool, spec);
}

int PurgeToolTest::toolPort(vd_test::VdPeerProcess& startd, double seconds) {
  std::string why;
  std::string line =
      startd.waitLine({vd_test::jsonField("dir", "in"), vd_test::jsonField("code", 16)}, seconds, 1, &why);
  std::smatch m;
  // Captures the number after the first quoted item: "items":["x",45123 gives 45123.
  if (line.empty() || !std::regex_search(line, m, std::regex("\"items\":\\[\"[^\"]*\",([0-9]+)"))) {
    // Records the failure without ending the test, so a caller gets port 0 and carries on.
    ADD_FAILURE() << "no purge order came: " << why;
    return 0;
  }
  return std::stoi(m[1]);
}

std::vector<std::string> PurgeToolTest::received(const vd_test::VdPeerProcess& peer, int code) {
  return peer.linesWith({vd_test::jsonField("dir", "in"), vd_test::jsonField("code", code)});
}

std::string PurgeToolTest::status(const std::string& state) {
  return file("status." + state + "." + std::to_string(++files_), "state = " + state + "\n");
}

std::string PurgeToolTest::sendStatus(vd_test::VdPeerProcess& peer, int port, const std::string& stepId,
                                      const std::string& statusFile, std::string* why) {
  // The lines are counted before and after sending, so that an earlier exchange is not taken for
  // this one's: with two lines before and still two after, the result is empty.
  std::vector<std::string> before = peer.linesWith({vd_test::jsonField("dir", "out"), vd_test::jsonField("code", 63)});
  // The items follow the order in which do_command reads them: step id, dispatch time (0 here),
  // Status. One int is expected back.
  std::string failed = peer.command("send node1 " + std::to_string(port) + " 63 word 0x4100003F expect int,eor str:" +
                                    stepId + " int:0 status:" + statusFile);
  if (why) *why = failed;
  std::vector<std::string> after = peer.linesWith({vd_test::jsonField("dir", "out"), vd_test::jsonField("code", 63)});
  return after.size() > before.size() ? after.back() : "";
}

std::string PurgeToolTest::mail(const std::string& addressee) const {
  return vd_test::TempDir::read(cluster_->dir() + "/mail/" + addressee);
}

}  // namespace purge_test
