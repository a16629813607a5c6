/*
 * Runs a test cluster, feeds its central manager made-up machine reports, and compares what a
 * status program prints with golden files. A test calls startCluster first, because the other
 * steps use the cluster, and the reports also need the central manager's host name it stores. Each
 * report method sends through a per-machine peer process, then polls the central manager until the
 * new values show, so a later run sees settled data. Results of a run go to expectGolden, which
 * checks or rewrites the stored text.
 */
#include "commands/tests/vdstatus_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "negotiator/tests/cm_process.h"
#include "tests/support/bounded_wait.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/vd_machine.h"

namespace vd_test {

// The two literals are joined at compile time, so VD_TEST_BIN_DIR must expand to a string literal.
const char kVdstatus[] = VD_TEST_BIN_DIR "/vdstatus";

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// Replaces every "TimeStamp           = <date>" by a marker, checking that
// the date lies within [from, to].
std::string markTimeStamps(const std::string& text, long from, long to) {
  const std::string label = "TimeStamp           = ";
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) == 0) {
      // Zeroed because strptime sets only the fields its format names.
      struct tm t = {};
      const char* end = strptime(line.c_str() + label.size(), "%a %b %d %H:%M:%S %Y", &t);
      // The date must fill the rest of the line; trailing text fails the check even when the date
      // itself parses.
      EXPECT_TRUE(end != nullptr && *end == '\0') << line;
      // timegm reads the fields as UTC, so the printed date has to be in UTC to fall within the
      // range.
      long at = static_cast<long>(timegm(&t));
      EXPECT_GE(at, from) << line;
      EXPECT_LE(at, to) << line;
      line = label + "<the time of the last report>";
    }
    // Every line gets a newline, so text with and without a final one comes out the same.
    out += line + "\n";
  }
  return out;
}

}  // namespace

// Peers go before the cluster because each was built from a reference to it.
void VdstatusFixture::TearDown() {
  peers_.clear();
  cluster_.reset();
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
}

// With cm 0 no negotiator is started, yet cm_host_ still names machine 1. The ASSERT macros return
// from this method only, so a caller that must stop has to check for a fatal failure itself.
void VdstatusFixture::startCluster(const std::string& config, const std::string& admin,
                                   std::map<int, std::string> machineExtra, int cm, std::vector<int> centralManagers) {
  ClusterOptions o = ClusterOptions::of(6);
  o.central_managers = centralManagers;
  o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\nVANDL_USERID = root\n" + config;
  o.admin_extra = admin;
  o.machine_extra = machineExtra;
  // Machine 5 becomes submit-only; the caller's own lines for it are kept after that setting.
  o.machine_extra[5] = "    submit_only = true\n" + o.machine_extra[5];
  o.debug = "D_FULLDEBUG D_NEGOTIATE";
  cluster_ = std::make_unique<TestCluster>(o);
  ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  // Lets users other than the owner enter the directory, which is passed to the commands run as
  // the test user.
  chmod(work_.path().c_str(), 0755);
  cm_host_ = cluster_->name(cm != 0 ? cm : 1);
  if (cm != 0) {
    cm_ = cluster_->startDaemon(cm, kNegotiator);
    ASSERT_NE(cm_, nullptr);
    ASSERT_EQ(cluster_->waitForLog(cm, "NEGOTIATOR", "VANDL_NEGOTIATOR STARTING UP"), "");
    ASSERT_EQ(cluster_->waitForPort(cm, 9614), "");
  }
  ASSERT_EQ(cluster_->useAs(1), "");
  vd::installPeerAuthentication();
}

// Starts the peer on first use and keeps it for later reports. EXPECT is used since ASSERT cannot
// return from a function with a result.
VdPeerProcess& VdstatusFixture::peerOf(int i) {
  auto& p = peers_[i];
  if (!p) {
    p = std::make_unique<VdPeerProcess>(*cluster_, i);
    EXPECT_TRUE(p->ok());
  }
  return *p;
}

// Returns an empty string on success, otherwise a message, so callers compare with "". Every poll
// builds a new query, and the predicate looks at the machine while that query is still alive.
std::string VdstatusFixture::waitShown(int i, const std::function<bool(VdMachine*)>& shown, const std::string& what) {
  std::string name = cluster_->name(i);
  bool seen = waitUntil([&] {
    VdQueryMachines q;
    // The request takes a null-terminated list of writable C strings, hence the copy with its own
    // terminator.
    std::vector<char> host(name.begin(), name.end());
    host.push_back('\0');
    char* hosts[] = {host.data(), nullptr};
    q.setRequest(0x40, hosts, 0, 0);
    int count = 0, status = 0;
    auto* m = dynamic_cast<VdMachine*>(q.getObjs(2, nullptr, &count, &status));
    return m != nullptr && shown(m);
  }, 30);
  return seen ? "" : "the central manager never showed " + what + " of " + name;
}

void VdstatusFixture::startdReport(int i, const std::string& lines) {
  std::string name = cluster_->name(i);
  // The counter gives each report its own file, so an earlier one is never overwritten.
  std::string file = cluster_->dir() + "/" + name + ".startd." + std::to_string(++files_);
  std::ofstream(file) << "Name = " << name << "\n" << lines;
  ASSERT_EQ(peerOf(i).command("send " + cm_host_ + " 9614 170 word 0x430000AA machine:" + file), "");
  // The report's own state text and custom metric tell it from an earlier.
  std::string state, metric = "0";
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    // For "StartdState = Idle" the 14 skipped characters leave "Idle". If a label is repeated, the
    // last line wins.
    if (line.rfind("StartdState = ", 0) == 0) state = line.substr(14);
    if (line.rfind("CustomMetric = ", 0) == 0) metric = line.substr(15);
  }
  ASSERT_EQ(waitShown(i, [&](VdMachine* m) {
              // The metric is compared as text, so it must be written just as std::to_string
              // prints it.
              return std::string(m->startdState().c_str()) == state && std::to_string(m->customMetric()) == metric;
            }, "the machine daemon's report"), "");
}

void VdstatusFixture::scheddReport(int i, const std::string& figures) {
  std::string name = cluster_->name(i);
  std::string file = cluster_->dir() + "/" + name + ".schedd." + std::to_string(++files_);
  std::ofstream(file) << "Name = " << name << "\nScheddFigures = " << figures << "\n";
  ASSERT_EQ(peerOf(i).command("send " + cm_host_ + " 9614 19 word 0x23000013 machine:" + file), "");
  std::istringstream in(figures);
  std::vector<int> want;
  // Figures are split at white space and matched by position: "3 0 7" expects 3 at index 0, 0 at
  // index 1 and 7 at index 2. Reading stops at the first word that is not an integer.
  for (int v; in >> v;) want.push_back(v);
  ASSERT_EQ(waitShown(i, [&](VdMachine* m) {
              for (size_t f = 0; f < want.size(); ++f)
                if (m->scheddFigure(static_cast<int>(f)) != want[f]) return false;
              return true;
            }, "the queue daemon's figures"), "");
}

void VdstatusFixture::startdShutdown(int i) {
  std::string name = cluster_->name(i);
  ASSERT_EQ(peerOf(i).command("send " + cm_host_ + " 9614 171 str:" + name), "");
  // Waiting for "Down" keeps the next step from seeing the state from before the shutdown.
  ASSERT_EQ(waitShown(i, [](VdMachine* m) { return std::string(m->startdState().c_str()) == "Down"; },
                      "the machine daemon's end"), "");
}

CommandResult VdstatusFixture::run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return runProgram(kVdstatus, args, env);
}

// Runs the program twice, with the catalogue setting off and on, and expects equal output and
// status. The command must therefore be repeatable; the result of the first run is returned.
CommandResult VdstatusFixture::runProgram(const std::string& path, const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) {
  CommandSpec s = asTestUser(0, args, work_.path());
  for (const std::string& e : env) s.env.push_back(e);
  s.catalogue = false;
  CommandResult plain = runCommand(*cluster_, 1, path, s, kVdstatusRunSeconds);
  s.catalogue = true;
  CommandResult cat = runCommand(*cluster_, 1, path, s, kVdstatusRunSeconds);
  // The dates may differ between the two runs, so they are masked; the range from 0 to 2^40
  // seconds spans over 34,000 years and serves only to let them through.
  EXPECT_EQ(markTimeStamps(plain.out, 0, 1L << 40), markTimeStamps(cat.out, 0, 1L << 40));
  EXPECT_EQ(withoutStamps(plain.err), withoutStamps(cat.err));
  EXPECT_EQ(plain.status, cat.status);
  return plain;
}

void VdstatusFixture::expectGolden(const std::string& name, const CommandResult& r, long from, long to) {
  // With to at 0 or below, dates stay in the output and are compared literally.
  std::string out = to > 0 ? markTimeStamps(r.out, from, to) : r.out;
  std::string err = withoutStamps(r.err);
  std::string status = std::to_string(r.status) + "\n";
  auto goldenPath = [&](const std::string& file) { return std::string(GOLDEN_DIR) + "/" + golden_folder_ + "/" + file; };
  // Setting the variable, even to an empty value, rewrites the golden files and skips the
  // comparison.
  if (getenv("VD_UPDATE_GOLDEN") != nullptr) {
    // Creates only the last folder level; an already existing folder makes the call fail
    // harmlessly.
    mkdir(goldenPath("").c_str(), 0755);
    std::ofstream(goldenPath(name + ".out")) << out;
    std::ofstream(goldenPath(name + ".err")) << err;
    std::ofstream(goldenPath(name + ".status")) << status;
    return;
  }
  EXPECT_EQ(out, readFile(goldenPath(name + ".out"))) << name;
  EXPECT_EQ(err, readFile(goldenPath(name + ".err"))) << name;
  EXPECT_EQ(status, readFile(goldenPath(name + ".status"))) << name;
}

}  // namespace vd_test
