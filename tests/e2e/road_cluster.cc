/*
 * Prepares a test cluster, starts it, runs programs on it and reads back what they left. Both
 * constructors merge the spec's settings into the cluster's options and hand them to setUp, which
 * installs the mail program, opens the shared folders to every user, adds the lines that need the
 * cluster's paths and has the configuration written. A failure on the way is kept in why_, and
 * start returns it before it touches a machine. Once the cluster runs, run, runPath and history go
 * through vd_test::runCommand, and the free functions pick ids, states, blocks and counts out of
 * the text that comes back.
 */
#include "tests/e2e/road_cluster.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/bounded_wait.h"

namespace vd_e2e {
namespace {

// The folder from which run takes its programs; the daemons are configured to run from
// cluster_.binDir() instead.
const std::string kBin = VD_TEST_BIN_DIR;
// The daemons' programs with the configuration keys that name them.
// Every program of the build (among them vdcheckpriv and vduserproxy,
// whose processes run as a job's owner) is in the cluster's bin/, which
// is BIN.
struct DaemonProgram {
  const char* program;
  const char* key;
};
// setUp turns each row into one configuration line, such as "STARTD = <bin>/Vandl_startd".
const DaemonProgram kDaemons[] = {
    {"Vandl_master", "MASTER"}, {"Vandl_negotiator", "NEGOTIATOR"}, {"Vandl_schedd", "SCHEDD"},
    {"Vandl_startd", "STARTD"}, {"Vandl_starter", "STARTER"},       {"Vandl_kbdd", "KBDD"},
};

bool listed(const std::vector<int>& list, int i) { return std::find(list.begin(), list.end(), i) != list.end(); }

// The road's settings on top of `o`; o's own configuration lines come
// last, so that they win.
vd_test::ClusterOptions optionsOf(const RoadSpec& spec, vd_test::ClusterOptions o) {
  o.machines = spec.machines;
  o.central_managers = spec.central_managers;
  // An empty spec.debug must not overwrite the flags that o already carries.
  if (!spec.debug.empty()) o.debug = spec.debug;
  // The slot count goes into two settings, so that the class and the starter limit agree: 8 slots
  // give "CLASS = small(8)" and "MAX_STARTERS = 8".
  o.config_extra =
      "VANDL_USERID = root\n"
      "VANDL_ADMIN = root\n"
      "ACCT = A_ON\n"
      "FS_INTERVAL = 0\n"
      "STREAM_TIMEOUT = 10\n"
      "CONNECT_TIMEOUT = 3\n"
      "TIMER_SCALE = " + std::to_string(spec.timer_scale) + "\n"
      "NEGOTIATOR_INTERVAL = 2\n"
      "SCHEDD_INTERVAL = 10\n"
      "POLLING_FREQUENCY = 5\n"
      "POLLS_PER_UPDATE = 2\n"
      "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 10\n"
      "CENTRAL_MANAGER_TIMEOUT = 2\n"
      "CLASS = small(" + std::to_string(spec.slots) + ")\n"
      "MAX_STARTERS = " + std::to_string(spec.slots) + "\n" +
      spec.config_extra + o.config_extra;
  o.admin_extra += "small: type = class\n" + spec.admin_extra;
  return o;
}

}  // namespace

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // occurs twice in "aaa". Callers that count ids end `what` with a space, or "node1.3.1" would
  // also match inside "node1.3.10".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string submittedJob(const vd_test::CommandResult& r) {
  std::smatch m;
  // A zero exit status is not enough: output without the expected sentence also gives "". The part
  // about job steps is optional, so one pattern serves one-step and multi-step jobs.
  if (r.status != 0 ||
      !std::regex_search(r.out, m, std::regex("The job \"([^\"]+)\"(?: with [0-9]+ job steps)? has been submitted")))
    return "";
  return m[1];
}

std::string stateOf(const std::string& listing, const std::string& step) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::string id, owner, date, time, state;
    // Rows with fewer than five words, such as blank lines, fail the extraction and are skipped.
    // The id must match in full, and the first such row wins.
    if (row >> id >> owner >> date >> time >> state && id == step) return state;
  }
  return "";
}

std::string blockOf(const std::string& listing, const std::string& step) {
  const std::string banner = "=============== Job Step " + step + " ===============\n";
  size_t at = listing.find(banner);
  if (at == std::string::npos) return "";
  // find returns npos, the largest size_t, for a missing marker, so min picks whichever marker
  // comes first and yields npos only when neither follows. In that case the block runs to the end
  // of the listing.
  size_t end = std::min(listing.find("=============== Job Step ", at + banner.size()),
                        listing.find(" job step(s) in ", at));
  return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string waitForFile(const std::string& path) {
  // The limit is 3000 rounds of 0.1 s, about 300 s of sleep; after that the loop just ends and the
  // script goes on. The path is inserted unquoted, so it must hold no blanks or shell characters,
  // and the lines overwrite the script's variable i.
  return "i=0\n"
         "while [ ! -e " + path + " ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n";
}

RoadCluster::RoadCluster(const RoadSpec& spec)
    : spec_(spec),
      own_(std::make_unique<vd_test::TestCluster>(optionsOf(spec, vd_test::ClusterOptions::of(spec.machines)))),
      cluster_(*own_) {
  // optionsOf was already applied when the cluster was made, so it is not applied again here.
  // cluster_ refers to *own_, which therefore has to be declared, and so initialized, before it.
  setUp(cluster_.options(), nullptr);
}

RoadCluster::RoadCluster(vd_test::TestCluster& cluster, const RoadSpec& spec,
                         const std::function<void(const vd_test::ClusterOptions&)>& rewrite)
    : spec_(spec), cluster_(cluster) {
  // The counts are compared only on a working cluster; for a broken one, setUp reports the
  // cluster's own reason.
  if (cluster_.ok() && cluster_.size() != spec.machines) {
    why_ = "the road's machine count is not the cluster's";
    return;
  }
  setUp(optionsOf(spec, cluster_.options()), rewrite);
}

void RoadCluster::setUp(vd_test::ClusterOptions o,
                        const std::function<void(const vd_test::ClusterOptions&)>& rewrite) {
  const RoadSpec& spec = spec_;
  if (!cluster_.ok()) {
    why_ = cluster_.why();
    return;
  }
  // The sticky bit lets every test user create files here while keeping them from deleting each
  // other's.
  chmod(work_.path().c_str(), 01777);
  // The files that need the cluster's folder: the mail program and each
  // machine's history file and daemons.
  std::string dir = cluster_.dir();
  std::string bin = cluster_.binDir();
  mkdir((dir + "/mail").c_str(), 01777);
  // mkdir's mode is reduced by the umask, chmod's is not.
  chmod((dir + "/mail").c_str(), 01777);
  std::string script = vd_test::TempDir::read(VD_E2E_MAIL_SCRIPT);
  std::ofstream(bin + "/capture-mail") << script;
  chmod((bin + "/capture-mail").c_str(), 0755);
  // The daemons run from the cluster's bin/, where every user reaches
  // them (the starter runs vdcheckpriv beside it as the step's owner; the
  // build tree may lie under a private home).
  for (const DaemonProgram& d : kDaemons) o.config_extra += std::string(d.key) + " = " + bin + "/" + d.program + "\n";
  o.config_extra += "MAIL = " + bin + "/capture-mail\n";
  for (int i = 1; i <= spec.machines; ++i) {
    // Lines are appended, so what the options already held for this machine stays in front and the
    // spec's own lines come last.
    std::string& stanza = o.machine_extra[i];
    stanza += "    history = " + historyFile(i) + "\n";
    stanza += std::string("    schedd_host = ") + (listed(spec.schedds, i) ? "true" : "false") + "\n";
    stanza += std::string("    startd_runs_here = ") + (listed(spec.startds, i) ? "true" : "false") + "\n";
    auto extra = spec.machine_extra.find(i);
    if (extra != spec.machine_extra.end()) stanza += extra->second;
    chmod(cluster_.executeDir(i).c_str(), 01777);
  }
  // A caller that keeps the cluster's files together with others supplies its own writer;
  // RoadGroup does so for its members.
  if (rewrite) {
    rewrite(o);
  } else {
    cluster_.rewrite(o);
  }
}

std::string RoadCluster::start(double seconds) {
  if (!why_.empty()) return why_;
  // Every machine is started before the single wait, so `seconds` bounds the readiness of the
  // whole cluster and not of each machine.
  for (int i = 1; i <= spec_.machines; ++i) {
    if (std::string why = cluster_.startMachine(i); !why.empty()) return why;
  }
  return cluster_.waitReady(spec_.startds, spec_.schedds, seconds);
}

std::string RoadCluster::write(const std::string& name, const std::string& text, int mode) {
  std::string path = work_.write(name, text, mode);
  // Sets exactly `mode`, whatever the umask left of it when the file was created.
  chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

vd_test::CommandResult RoadCluster::run(int i, int user, const std::string& program,
                                        const std::vector<std::string>& args, double seconds,
                                        const std::vector<std::string>& env) {
  return runPath(i, user, kBin + "/" + program, args, seconds, env);
}

vd_test::CommandResult RoadCluster::runPath(int i, int user, const std::string& path,
                                            const std::vector<std::string>& args, double seconds,
                                            const std::vector<std::string>& env) {
  vd_test::CommandSpec s;
  s.args = args;
  s.cwd = work_.path();
  s.env = env;
  // A negative user leaves uid and gid as CommandSpec sets them and adds no HOME, USER or LOGNAME.
  if (user >= 0) {
    const vd_test::TestUser& u = vd_test::testUser(user);
    s.uid = u.uid;
    s.gid = u.gid;
    for (const std::string& e : {"HOME=" + work_.path(), "USER=" + u.name, "LOGNAME=" + u.name}) s.env.push_back(e);
  }
  return vd_test::runCommand(cluster_, i, path, s, seconds);
}

std::string RoadCluster::historyFile(int i) const { return cluster_.machineDir(i) + "/history"; }

std::string RoadCluster::history(int i) const {
  if (access(historyFile(i).c_str(), F_OK) != 0) return "";
  vd_test::CommandSpec s;
  s.args = {historyFile(i)};
  vd_test::CommandResult r = vd_test::runCommand(cluster_, i, VD_TEST_HISTORY_PRINT, s, 30);
  // Error output is kept in the text, so a failed print shows up in the messages of the tests that
  // quote the history.
  return r.out + r.err;
}

std::string RoadCluster::eachEndedOnce(int i, const std::vector<std::string>& jobs, double seconds) const {
  std::string text;
  // Reads the text of the latest poll, which it shares with the wait below. The trailing space
  // keeps "job node1.3 " from matching the record of node1.30.
  auto recorded = [&](const std::string& job) { return text.find("job " + job + " ") != std::string::npos; };
  bool all = vd_test::waitUntil(
      [&] {
        text = history(i);
        return std::all_of(jobs.begin(), jobs.end(), recorded);
      },
      seconds);
  // Read after the wait, so that it includes the start lines of all jobs whose records were seen.
  std::string marker = vd_test::TempDir::read(work() + "/marker");
  std::string wrong;
  for (const std::string& job : jobs) {
    if (!recorded(job)) {
      wrong += job + " never reached the history\n";
      // Without a record the remaining checks would only repeat the same failure.
      continue;
    }
    if (size_t n = countOf(text, "job " + job + " "); n != 1)
      wrong += job + " has " + std::to_string(n) + " records\n";
    if (text.find("  step " + job + ".0 Completed code 0 ") == std::string::npos)
      wrong += job + " did not complete with code 0\n";
    if (size_t n = countOf(marker, job + ".0 "); n != 1) wrong += job + " ran " + std::to_string(n) + " times\n";
  }
  if (wrong.empty()) return "";
  if (!all) wrong = "waited " + std::to_string(seconds) + " s for every job's record\n" + wrong;
  return wrong + "history:\n" + text + "marker:\n" + marker;
}

std::string RoadCluster::mail(const std::string& addressee) const {
  return vd_test::TempDir::read(cluster_.dir() + "/mail/" + addressee);
}

std::vector<std::string> RoadCluster::spoolFiles(int i, const std::string& prefix) const {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as one without matches.
  if (DIR* d = opendir(cluster_.spoolDir(i).c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes the result comparable between calls.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vd_e2e
