// vdmkres, vdchres, vdrmres, vdbind and vdqres against the real central
// manager and queue daemon of a three-machine cluster (node1 runs both and
// a machine daemon, node2 and node3 machine daemons). A request is judged
// by what the central manager made of it: vdqres -r afterwards. The
// reservations lie in 2099, where no clock moves them, each on a day of
// its own. The listings of a fixed set of reservations are compared with
// golden/reservations/cm_* (VD_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {

using vd_test::CommandResult;

// The user argument of run: -1 runs the command as root, 0 and 1 pick the test users vdtest1 and
// vdtest2.
constexpr int kRoot = -1;
constexpr int kVdtest1 = 0;
constexpr int kVdtest2 = 1;

// The fields of a raw line, by name.
const char* const kRawFields[] = {"id",      "created", "owner",   "group",  "start",  "duration", "end",
                                  "idle",    "shared",  "state",   "modby",  "modtime", "nusers",  "users",
                                  "ngroups", "groups",  "nnodes",  "nodes",  "nsteps", "steps"};

// Cuts the line at each '!' and pairs the pieces with kRawFields in order, so that table must
// follow the column order of vdqres -r. A line with too few pieces leaves the later names out of
// the map, and a lookup with [] then gives "". Meant for the line of one reservation: pieces past
// the last name are dropped.
std::map<std::string, std::string> rawFields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::string rest = line;
  // Without this the last field would carry the line's newline and differ from the expected step
  // list.
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  size_t i = 0;
  for (size_t at = 0; i < sizeof kRawFields / sizeof kRawFields[0]; ++i) {
    size_t bang = rest.find('!', at);
    out[kRawFields[i]] = rest.substr(at, bang == std::string::npos ? std::string::npos : bang - at);
    if (bang == std::string::npos) break;
    at = bang + 1;
  }
  return out;
}

// Only node1 has a queue daemon, which is why the ids expected further down begin with "node1.".
vd_e2e::RoadSpec threeMachines() {
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.startds = {1, 2, 3};
  spec.schedds = {1};
  // A scale of 1 keeps the library's note on a scaled clock out of what
  // the commands print.
  spec.timer_scale = 1;
  return spec;
}

// A step that notes its start and runs until the test makes `go`.
std::string waitingScript(const std::string& work) {
  // The step id is expanded by the shell when the step runs, while the paths are already fixed in
  // the text here.
  return "#!/bin/sh\necho \"$VANDL_STEP_ID\" >> " + work + "/marker\n" + vd_e2e::waitForFile(work + "/go");
}

// Builds a job command file whose steps are alike; each repeats all its keywords and closes with
// its own queue line. With steps = 2 the submitted job has the steps ".0" and ".1". A held step
// stays in the queue, where tests can bind it or name it with -j; without the hold /bin/true could
// run and be gone.
std::string jobFile(int steps, const std::string& executable, bool held) {
  std::string text;
  for (int i = 0; i < steps; ++i) {
    text += "# @ class = small\n# @ notification = never\n# @ executable = " + executable +
            "\n# @ output = /dev/null\n# @ error = /dev/null\n";
    if (held) text += "# @ hold = user\n";
    text += "# @ queue\n";
  }
  return text;
}

// Runs commands on machine 1 of a road cluster and turns their output into ids, raw lines and
// states. The tests change reservations through run and make, then read back with raw what the
// central manager holds.
class ReservationRoad {
 public:
  // Nothing is started here. The owner looks at road.why() first, then calls road.start(), and
  // both must give "" before a command is run.
  explicit ReservationRoad(const vd_e2e::RoadSpec& spec) : road(spec) {}

  // Entries of env have the form "NAME=value" and hold for this one command, such as "TZ=JST-9".
  CommandResult run(int user, const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
    return road.run(1, user, program, args, 60, env);
  }
  // The raw line of `id` as the central manager shows it ("" when none).
  std::string raw(const std::string& id) {
    CommandResult r = run(kRoot, "vdqres", {"-r", "-R", id});
    // Needs both status 0 and a '!', so a message that is printed in place of a raw line counts as
    // no reservation. The removal test relies on this "" to tell that an id is gone.
    return r.status == 0 && r.out.find('!') != std::string::npos ? r.out : "";
  }
  // Every raw line, as root.
  std::string allRaw() { return run(kRoot, "vdqres", {"-r"}).out; }
  // The id a success line names ("" when none).
  static std::string madeId(const CommandResult& r) {
    // The match refers into r.out, which outlives it because r is the caller's object. The search
    // finds the sentence anywhere in the output, so a job line printed after it does no harm.
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("The reservation (\\S+) has been successfully made\\."))
               ? m[1].str()
               : "";
  }
  // vdmkres as `user` with `args`; the new id, or "" (with the output in
  // the test's failure).
  std::string make(int user, const std::vector<std::string>& args) {
    CommandResult r = run(user, "vdmkres", args);
    std::string id = madeId(r);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is only
    // recorded and "" goes back. Callers that cannot go on without the id assert it themselves.
    EXPECT_NE(id, "") << r.out << r.err;
    return id;
  }
  // A job submitted as `user`; its id.
  std::string submit(int user, const std::string& file) {
    CommandResult r = run(user, "vdsubmit", {file});
    std::string job = vd_e2e::submittedJob(r);
    EXPECT_NE(job, "") << r.out << r.err;
    return job;
  }
  // The state column vdq shows for `step` ("" when not listed).
  std::string stateOf(const std::string& step) { return vd_e2e::stateOf(run(kRoot, "vdq", {}).out, step); }

  vd_e2e::RoadCluster road;
};

// A day of 2099 no other row of the run uses: "MM/DD/2099".
std::string freshDay() {
  // The counter is shared by all tests of the process, so two tests do not get the same day from
  // it either.
  static int n = 0;
  ++n;
  char text[32];
  // Days stop at 28, which exists in each month. The first call gives 01/01, the 28th 01/28, the
  // 29th 02/01 and the 336th 12/28; the 337th would begin again at 01/01. The days 29 to 31 are
  // not handed out, so a test may use them by hand.
  snprintf(text, sizeof text, "%02d/%02d/2099", 1 + (n - 1) / 28 % 12, 1 + (n - 1) % 28);
  return text;
}

// One cluster serves all tests of the suite, since starting it is the costly part. SetUpTestSuite
// keeps a failure in why_ and SetUp reports it for each test. TearDown removes the reservations,
// but submitted jobs stay in the queue, so tests must tell jobs apart by id and not by their
// number.
class ReservationCommandsTest : public vd_test::TestUsersTest {
 protected:
  static void SetUpTestSuite() {
    // Without the test users no cluster is built and road_ stays null, which SetUp, TearDown and
    // TearDownTestSuite allow for.
    if (!vd_test::ensureTestUsers().empty()) return;
    road_ = new ReservationRoad(threeMachines());
    if (!road_->road.why().empty()) {
      why_ = road_->road.why();
      return;
    }
    why_ = road_->road.start();
  }
  static void TearDownTestSuite() {
    delete road_;
    road_ = nullptr;
  }
  void SetUp() override {
    TestUsersTest::SetUp();
    // A skip in the base SetUp leaves only that function, so it has to be asked for here before
    // the cluster is looked at.
    if (IsSkipped()) return;
    ASSERT_NE(road_, nullptr);
    ASSERT_EQ(why_, "");
  }
  void TearDown() override {
    // Root with "all" reaches the reservations of both users. The result is not checked, because a
    // test may have left none to remove.
    if (road_ != nullptr && !IsSkipped()) road_->run(kRoot, "vdrmres", {"-q", "-R", "all"});
  }

  ReservationRoad& r() { return *road_; }
  std::string work() { return road_->road.work(); }

  static ReservationRoad* road_;
  static std::string why_;
};

ReservationRoad* ReservationCommandsTest::road_ = nullptr;
std::string ReservationCommandsTest::why_;

TEST_F(ReservationCommandsTest, EachWayOfMakingAReservation) {
  // Held, so that its step is still in the queue when a row below names it with -j.
  std::string idle = r().submit(kVdtest1, r().road.write("idle.cmd", jobFile(1, "/bin/true", true)));
  std::string two = r().road.write("two.cmd", jobFile(2, "/bin/true", false));
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
  };
  // The arguments of a row follow "-t DAY 10:00", and want names only the fields that the row is
  // about. "YES" next to "yes" shows that the case of the word does not matter.
  std::vector<Row> rows = {
      {{"-d", "60", "-n", "2"}, {{"nnodes", "2"}, {"owner", "vdtest1"}, {"shared", "no"}, {"idle", "no"}}},
      {{"-d", "60", "-h", "node2", "node3"}, {{"nodes", "node2,node3"}}},
      {{"-d", "60", "-h", "all"}, {{"nodes", "node1,node2,node3"}}},
      {{"-d", "30", "-j", idle + ".0"}, {{"nnodes", "1"}, {"duration", "30"}}},
      {{"-d", "60", "-n", "1", "-U", "vdtest2", "root", "-G", "staff"},
       {{"users", "vdtest2,root"}, {"groups", "staff"}}},
      {{"-d", "60", "-n", "1", "-g", "staff"}, {{"group", "staff"}}},
      {{"-d", "60", "-n", "1", "-s", "yes", "-i", "YES"}, {{"shared", "yes"}, {"idle", "yes"}}},
      {{"-d", "60", "-n", "1", "-s", "no", "-i", "no"}, {{"shared", "no"}, {"idle", "no"}}},
  };
  for (Row& row : rows) {
    // Reservations made by earlier rows are still there. With a shared day, the row with "-h all"
    // would ask for machines that are already taken at 10:00.
    std::string day = freshDay();
    std::vector<std::string> args = {"-t", day, "10:00"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string words;
    for (const std::string& a : args) words += " " + a;
    SCOPED_TRACE("vdmkres" + words);
    CommandResult made = r().run(kVdtest1, "vdmkres", args);
    std::string id = ReservationRoad::madeId(made);
    ASSERT_NE(id, "") << made.out << made.err;
    EXPECT_EQ(made.out, "vdmkres: The reservation " + id + " has been successfully made.\n");
    EXPECT_EQ(made.status, 0);
    std::map<std::string, std::string> f = rawFields(r().raw(id));
    // Only the hour and the year are compared, since the raw form starts with weekday and month
    // names while day holds "MM/DD/2099".
    EXPECT_NE(f["start"].find(" 10:00:00 2099"), std::string::npos) << f["start"];
    // A field missing from the line reads as "" here and so fails against the wanted value.
    for (const auto& [k, v] : row.want) EXPECT_EQ(f[k], v) << k;
  }

  // -f: the reservation's line, then the job's; every step is bound.
  CommandResult made = r().run(kVdtest1, "vdmkres", {"-t", freshDay(), "10:00", "-d", "60", "-f", two});
  std::string id = ReservationRoad::madeId(made);
  std::string job = vd_e2e::submittedJob(made);
  ASSERT_NE(id, "") << made.out;
  ASSERT_NE(job, "") << made.out;
  EXPECT_EQ(made.out, "vdmkres: The reservation " + id + " has been successfully made.\n"
                      "vdmkres: The job \"" + job + "\" with 2 job steps has been submitted.\n");
  // Binding happens as part of the one vdmkres command: no vdbind is run, yet both steps are
  // listed.
  EXPECT_EQ(rawFields(r().raw(id))["steps"], job + ".0," + job + ".1");
  CommandResult q = r().run(kVdtest1, "vdq", {"-l", job});
  EXPECT_EQ(vd_e2e::countOf(q.out, "     Reservation ID: " + id + "\n"), 2u) << q.out;
  // The newline right after the blank lets only an empty value match, so no request is left open
  // on either step.
  EXPECT_EQ(vd_e2e::countOf(q.out, "  Requested Res. ID: \n"), 2u) << q.out;

  // -q: a grant prints nothing, not even -f's job line.
  made = r().run(kVdtest1, "vdmkres", {"-q", "-t", freshDay(), "10:00", "-d", "60", "-f", two});
  // The same file gives a second job and, on a new day, a second reservation; silence and status 0
  // together mean that it was granted.
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.status, 0);
}

TEST_F(ReservationCommandsTest, EachChangeAsTheCentralManagerMakesIt) {
  // Held for the same reason as above: the row with -j needs a step that is still queued.
  std::string idle = r().submit(kVdtest1, r().road.write("idle2.cmd", jobFile(1, "/bin/true", true)));
  std::string day = freshDay();
  // The rows start from these values: 10:00, 60 minutes, node2 alone.
  std::string id = r().make(kVdtest1, {"-t", day, "10:00", "-d", "60", "-h", "node2"});
  ASSERT_NE(id, "");
  const std::string start = rawFields(r().raw(id))["start"];
  ASSERT_NE(start.find("10:00:00 2099"), std::string::npos) << start;
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
  };
  const std::string date = start.substr(0, 10);  // "Www Mmm dd"
  // Each row changes what the row before it left, so the order matters. The start goes 10:00,
  // 09:30, 09:00, 09:30 and back to 10:00; the duration 60, 75, 90. One node plus one is 2, and
  // adding node3 gives 3 only if "-n + 1" took node1. Changes within one command apply from left
  // to right: "a" then "+ b" leaves a,b, while "+ b" then "a" leaves a. The change of owner comes
  // last, as vdtest1 could not change the reservation after it.
  std::vector<Row> rows = {
      {{"-t", "-", "30"}, {{"start", date + " 09:30:00 2099"}}},
      {{"-t", "-30"}, {{"start", date + " 09:00:00 2099"}}},
      {{"-t", "+", "30"}, {{"start", date + " 09:30:00 2099"}}},
      {{"-t", day, "10:00"}, {{"start", date + " 10:00:00 2099"}}},
      {{"-d", "+15"}, {{"duration", "75"}}},
      {{"-d", "90"}, {{"duration", "90"}}},
      {{"-n", "+", "1"}, {{"nnodes", "2"}}},
      {{"-h", "+", "node3"}, {{"nnodes", "3"}}},
      {{"-h", "-", "node2"}, {{"nnodes", "2"}}},
      {{"-h", "all"}, {{"nodes", "node1,node2,node3"}}},
      {{"-h", "node2"}, {{"nodes", "node2"}}},
      {{"-U", "a", "b"}, {{"users", "a,b"}}},
      {{"-U", "+", "c"}, {{"users", "a,b,c"}}},
      {{"-U", "-a"}, {{"users", "b,c"}}},
      {{"-U", "a", "-U", "+", "b"}, {{"users", "a,b"}}},
      {{"-U", "+", "b", "-U", "a"}, {{"users", "a"}}},
      {{"-G", "g1", "g2"}, {{"groups", "g1,g2"}}},
      {{"-G", "-", "g1"}, {{"groups", "g2"}}},
      {{"-s", "yes"}, {{"shared", "yes"}}},
      {{"-i", "yes"}, {{"idle", "yes"}}},
      {{"-i", "no", "-s", "NO"}, {{"idle", "no"}, {"shared", "no"}}},
      {{"-g", "staff"}, {{"group", "staff"}}},
      {{"-j", idle + ".0"}, {{"nnodes", "1"}}},
      {{"-u", "vdtest2"}, {{"owner", "vdtest2"}, {"modby", "vdtest1"}}},
  };
  for (Row& row : rows) {
    std::vector<std::string> args = row.args;
    args.push_back("-R");
    // Typed without its host and ".r" at first, as typed later.
    args.push_back(&row == &rows.front() ? id.substr(id.find('.') + 1, id.rfind(".r") - id.find('.') - 1) : id);
    std::string words;
    for (const std::string& a : args) words += " " + a;
    SCOPED_TRACE("vdchres" + words);
    CommandResult c = r().run(kVdtest1, "vdchres", args);
    // The reply names the full id in the first row too, where the short form was typed.
    EXPECT_EQ(c.out, "vdchres: The request to change reservation " + id + " has been sent to Vandrel.\n");
    EXPECT_EQ(c.status, 0);
    std::map<std::string, std::string> f = rawFields(r().raw(id));
    for (const auto& [k, v] : row.want) EXPECT_EQ(f[k], v) << k;
  }
}

TEST_F(ReservationCommandsTest, RemovalsByIdOwnerMachineAndAll) {
  // Each reservation gets a day of its own, so several of them can hold the same machine without a
  // conflict.
  auto make = [&](int user, const std::vector<std::string>& nodes) {
    std::vector<std::string> args = {"-t", freshDay(), "10:00", "-d", "60", "-h"};
    args.insert(args.end(), nodes.begin(), nodes.end());
    return r().make(user, args);
  };
  auto gone = [&](const std::string& id) { return r().raw(id).empty(); };
  // This line says only that the request was sent and is the same whatever was removed, so the
  // effect is checked with gone.
  const std::string removed = "vdrmres: The request to remove reservations has been sent to the central manager.\n";

  // By an id typed without its host and ".r".
  std::string a = make(kVdtest1, {"node2"});
  // For "node1.7.r" the first dot is at 5 and ".r" at 7, so one character from position 6 is
  // taken: "7".
  std::string number = a.substr(a.find('.') + 1, a.rfind(".r") - a.find('.') - 1);
  CommandResult rm = r().run(kVdtest1, "vdrmres", {"-R", number});
  EXPECT_EQ(rm.out, removed);
  EXPECT_TRUE(gone(a));

  // By owner, by machine, by both: the lists narrow.
  std::string b1 = make(kVdtest1, {"node2"}), b2 = make(kVdtest1, {"node3"}), b3 = make(kVdtest2, {"node2"});
  EXPECT_EQ(r().run(kRoot, "vdrmres", {"-u", "vdtest1", "-h", "node2"}).out, removed);
  EXPECT_TRUE(gone(b1));
  EXPECT_FALSE(gone(b2));
  EXPECT_FALSE(gone(b3));
  EXPECT_EQ(r().run(kRoot, "vdrmres", {"-h", "node3"}).out, removed);
  EXPECT_TRUE(gone(b2));
  EXPECT_EQ(r().run(kRoot, "vdrmres", {"-u", "vdtest2"}).out, removed);
  EXPECT_TRUE(gone(b3));

  // "all": a user's own, or, for root, every one.
  std::string c1 = make(kVdtest1, {"node2"}), c2 = make(kVdtest2, {"node3"}), c3 = make(kVdtest2, {"node1"});
  // Run by vdtest2, so "all" must spare c1, which belongs to vdtest1.
  EXPECT_EQ(r().run(kVdtest2, "vdrmres", {"-R", "all"}).out, removed);
  EXPECT_FALSE(gone(c1));
  EXPECT_TRUE(gone(c2));
  EXPECT_TRUE(gone(c3));
  // Made anew so that root's "all" meets reservations of two users.
  std::string c4 = make(kVdtest2, {"node3"});
  EXPECT_EQ(r().run(kRoot, "vdrmres", {"-R", "all"}).out, removed);
  EXPECT_TRUE(gone(c1));
  EXPECT_TRUE(gone(c4));
}

TEST_F(ReservationCommandsTest, BindAndUnbindAStepAndAWholeJob) {
  std::string id = r().make(kVdtest1, {"-t", freshDay(), "10:00", "-d", "60", "-n", "1", "-U", "vdtest2"});
  std::string one = r().submit(kVdtest1, r().road.write("one.cmd", jobFile(1, "/bin/true", true)));
  // Both jobs are held and so stay in the queue to be bound and unbound through the whole test.
  std::string two = r().submit(kVdtest1, r().road.write("pair.cmd", jobFile(2, "/bin/true", true)));
  const std::string bound = "vdbind: Request to bind job steps to reservation " + id + " has been sent to Vandrel.\n";
  const std::string unbound =
      "vdbind: Request to unbind job steps from their respective reservations has been sent to Vandrel.\n";
  EXPECT_EQ(r().run(kVdtest1, "vdbind", {"-R", id, one + ".0"}).out, bound);
  EXPECT_EQ(rawFields(r().raw(id))["steps"], one + ".0");
  // A job without its host: every step.
  EXPECT_EQ(r().run(kVdtest1, "vdbind", {"-R", id, two.substr(two.find('.') + 1)}).out, bound);
  // Steps are listed in the order in which they were bound, with those of the whole job in step
  // order.
  EXPECT_EQ(rawFields(r().raw(id))["steps"], one + ".0," + two + ".0," + two + ".1");
  CommandResult q = r().run(kVdtest1, "vdq", {"-l", two});
  EXPECT_EQ(vd_e2e::countOf(q.out, "     Reservation ID: " + id + "\n"), 2u) << q.out;
  EXPECT_EQ(r().run(kVdtest1, "vdbind", {"-r", two + ".1"}).out, unbound);
  EXPECT_EQ(rawFields(r().raw(id))["steps"], one + ".0," + two + ".0");
  // Steps before and after the options: only the last run is bound.
  EXPECT_EQ(r().run(kVdtest1, "vdbind", {"-r", one}).out, unbound);
  EXPECT_EQ(rawFields(r().raw(id))["steps"], two + ".0");
  // The job named before -R is ignored, so the list does not gain its step. The step after the id
  // is bound already and is still listed once.
  EXPECT_EQ(r().run(kVdtest1, "vdbind", {one, "-R", id, two + ".0"}).out, bound);
  EXPECT_EQ(rawFields(r().raw(id))["steps"], two + ".0");
  // Names a whole job of which one step was already unbound, and a job with no bound step left;
  // the request is accepted all the same and -q keeps it silent.
  EXPECT_EQ(r().run(kVdtest1, "vdbind", {"-q", "-r", two, one}).out, "");
  EXPECT_EQ(rawFields(r().raw(id))["nsteps"], "0");
  q = r().run(kVdtest1, "vdq", {"-l", one});
  EXPECT_EQ(vd_e2e::countOf(q.out, "     Reservation ID: \n"), 1u) << q.out;
}

// A refusal prints its lines and ends with status 1; the central manager
// changes nothing.
TEST_F(ReservationCommandsTest, EachRefusalChangesNothing) {
  // This step runs until "go" is written at the end, which gives the rows a step in state R for
  // the whole loop.
  std::string running = r().road.write("wait.sh", waitingScript(work()), 0755);
  std::string job = r().submit(kVdtest1, r().road.write("run.cmd", jobFile(1, running, false)));
  std::string mine = r().submit(kVdtest1, r().road.write("held.cmd", jobFile(1, "/bin/true", true)));
  std::string his = r().submit(kVdtest2, r().road.write("his.cmd", jobFile(1, "/bin/true", true)));
  // The rows that expect VD_RES_BAD_STEP depend on the step running, so the loop must not begin
  // before that.
  ASSERT_TRUE(vd_test::waitUntil([&] { return r().stateOf(job + ".0") == "R"; }, 120)) << r().stateOf(job + ".0");
  std::string day = freshDay();
  // Same day and hour as the next one, but on other machines, so both are granted. Together they
  // fill node1 to node3 from 10:00 to 11:00, which the conflict rows run into.
  std::string id = r().make(kVdtest1, {"-t", day, "10:00", "-d", "60", "-h", "node2", "node3"});
  std::string other = r().make(kVdtest1, {"-t", day, "10:00", "-d", "60", "-h", "node1"});
  ASSERT_NE(id, "");
  ASSERT_NE(other, "");
  // Taken once everything is in place. It includes the modifier and modification time, so the
  // comparison covers more than the field that a row tries to change.
  const std::string before = r().allRaw();

  // Now: a start in the current minute.
  time_t now = time(nullptr);
  struct tm at;
  // UTC is the zone in which the commands read a start when no TZ is passed. A local reading could
  // lie hours ahead and be granted.
  gmtime_r(&now, &at);
  char minute[8];
  strftime(minute, sizeof minute, "%H:%M", &at);
  // Some refusals print the usage text as well; it is taken from the program itself, so the rows
  // need no copy of it.
  std::string usage = r().run(kVdtest1, "vdchres", {"-?"}).out;
  // The closing line of a refused vdchres; call is the library function's name without its "vd_".
  auto refused = [&](const std::string& call, const std::string& code) {
    return "vdchres: 3861-867 Unable to complete the request. vd_" + call + "() returns " + code + ".\n";
  };
  struct Row {
    int user;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must be printed, in this order
  };
  // Expected lines are searched as parts of the output, so a code alone is enough. A start at
  // 10:30 on node3 falls inside the first reservation's hour, and adding node2 to the other one
  // overlaps it too. Four nodes are more than the three machines. Adding 2147483647 to 60 minutes
  // passes the largest int and must be refused, not wrapped round. Taking away node2 and node3
  // would leave no machine.
  const std::vector<Row> rows = {
      {kVdtest2, "vdchres", {"-R", id, "-d", "+5"},
       {"The reservation request was refused: VD_RES_NOT_AUTHORIZED (-2).\n",
        "vdchres: 3861-867 Unable to complete the request. vd_change_reservation() returns VD_RES_NOT_AUTHORIZED.\n"}},
      {kVdtest2, "vdrmres", {"-R", id},
       {"vdrmres: 3861-867 Unable to complete the request. vd_remove_reservation() returns VD_RES_NOT_AUTHORIZED.\n"}},
      {kVdtest2, "vdbind", {"-R", id, his + ".0"},
       {"vdbind: 3861-867 Unable to complete the request. vd_bind() returns VD_RES_NOT_AUTHORIZED.\n",
        "vdbind: 3861-882 Bind request failed. The job steps are not bound to reservation " + id + ".\n"}},
      {kVdtest2, "vdbind", {"-R", id, mine}, {"vd_bind() returns VD_RES_NOT_AUTHORIZED.\n", "3861-882"}},
      {kVdtest2, "vdbind", {"-q", "-r", mine}, {"vd_bind() returns VD_RES_NOT_AUTHORIZED.\n", "3861-883"}},
      {kVdtest1, "vdchres", {"-q", "-R", "999", "-d", "5"},
       {"The reservation request was refused: VD_RES_NOT_FOUND (-7).\n",
        "vdchres: 3861-867 Unable to complete the request. vd_change_reservation() returns VD_RES_NOT_FOUND.\n"}},
      {kVdtest1, "vdchres", {"-R", "999", "-d", "5"}, {"VD_RES_NOT_FOUND.\n"}},
      {kVdtest1, "vdmkres", {"-t", minute, "-d", "5", "-n", "1"},
       {"vdmkres: 3861-876 The reservation has not been created. vd_make_reservation() returns "
        "VD_RES_START_TOO_SOON.\n"}},
      {kVdtest1, "vdmkres", {"-t", freshDay(), "10:00", "-d", "5", "-h", "nodex"}, {"VD_RES_NO_NODES.\n"}},
      {kVdtest1, "vdmkres", {"-t", freshDay(), "10:00", "-d", "5", "-n", "4"}, {"VD_RES_NO_NODES.\n"}},
      {kVdtest1, "vdmkres", {"-t", freshDay(), "10:00", "-d", "5", "-j", job + ".0"}, {"VD_RES_BAD_STEP.\n"}},
      {kVdtest1, "vdbind", {"-R", id, job}, {"vd_bind() returns VD_RES_BAD_STEP.\n", "3861-882"}},
      {kVdtest1, "vdmkres", {"-t", day, "10:30", "-d", "5", "-h", "node3"}, {"VD_RES_CONFLICT.\n"}},
      {kVdtest1, "vdchres", {"-R", other, "-h", "+", "node2"}, {"VD_RES_CONFLICT.\n"}},
      {kVdtest1, "vdchres", {"-R", id, "-d", "0"}, {refused("change_reservation", "VD_RES_BAD_DURATION")}},
      {kVdtest1, "vdchres", {"-R", id, "-d", "+2147483647"}, {refused("change_reservation", "VD_RES_BAD_DURATION")}},
      {kVdtest1, "vdchres", {"-R", id, "-u", ""}, {usage, refused("change_reservation", "VD_RES_BAD_CHANGE")}},
      {kVdtest1, "vdchres", {"-R", id, "-h", "-", "node2", "node3"},
       {"refused: VD_RES_BAD_CHANGE (-18).\n", usage, refused("change_reservation", "VD_RES_BAD_CHANGE")}},
      {kVdtest1, "vdmkres", {"-t", freshDay(), "10:00", "-d", "5", "-f", work() + "/missing.cmd"},
       {"was not submitted for the reservation.\n", "VD_RES_JOB_SUBMIT_FAILED.\n"}},
  };
  for (const Row& row : rows) {
    std::string words;
    for (const std::string& a : row.args) words += " " + a;
    SCOPED_TRACE(row.program + words);
    CommandResult c = r().run(row.user, row.program, row.args);
    // The search goes on behind the last hit, which enforces the order. After a miss the position
    // stays, so the remaining lines are still checked.
    size_t at = 0;
    for (const std::string& line : row.lines) {
      size_t found = c.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << c.out;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(c.status, 1) << c.out;
    // Checked after each row, so a change that slips through is reported under the command that
    // made it.
    EXPECT_EQ(r().allRaw(), before);
  }
  // 300 changes in one command: the library's limit.
  std::vector<std::string> many = {"-R", id};
  // Each pair "-s yes" counts as one change, so the command carries 300 of them.
  for (int i = 0; i < 300; ++i) many.insert(many.end(), {"-s", "yes"});
  CommandResult c = r().run(kVdtest1, "vdchres", many);
  EXPECT_NE(c.out.find("at most 255 changes"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find(refused("change_reservation", "VD_RES_BAD_REQUEST")), std::string::npos) << c.out;
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(r().allRaw(), before);
  // Lets the waiting step end. It must come after the rows, which need that step running.
  r().road.write("go", "");
}

// A refused reservation's job stays Not Queued with "MAKERES"; a start
// that does not read submits no job; vdchres -f follows the same rules.
TEST_F(ReservationCommandsTest, AJobForAReservationIsBoundOrNotQueued) {
  std::string two = r().road.write("for.cmd", jobFile(2, "/bin/true", false));
  time_t now = time(nullptr);
  struct tm at;
  gmtime_r(&now, &at);
  char minute[8];
  strftime(minute, sizeof minute, "%H:%M", &at);
  CommandResult made = r().run(kVdtest1, "vdmkres", {"-t", minute, "-d", "5", "-f", two});
  // The command itself ends with status 1, so submittedJob is given a result built from the output
  // alone with a status of 0.
  std::string job = vd_e2e::submittedJob({made.out, "", 0});
  ASSERT_NE(job, "") << made.out;
  // The job line comes first here: the job is submitted before the reservation is decided, so it
  // exists even though the request is refused.
  EXPECT_EQ(made.out, "vdmkres: The job \"" + job + "\" with 2 job steps has been submitted.\n"
                      "The reservation was not made: VD_RES_START_TOO_SOON (-10).\n"
                      "vdmkres: 3861-876 The reservation has not been created. vd_make_reservation() returns "
                      "VD_RES_START_TOO_SOON.\n");
  EXPECT_EQ(made.status, 1);
  ASSERT_TRUE(vd_test::waitUntil([&] { return r().stateOf(job + ".1") == "NQ"; }, 60)) << r().stateOf(job + ".1");
  EXPECT_EQ(r().stateOf(job + ".0"), "NQ");
  CommandResult q = r().run(kVdtest1, "vdq", {"-l", job});
  EXPECT_EQ(vd_e2e::countOf(q.out, "  Requested Res. ID: MAKERES\n"), 2u) << q.out;

  // Unreadable: nothing submitted.
  CommandResult jobs = r().run(kRoot, "vdq", {});
  // "25:99" is no clock time, so the command gives up before it submits the job.
  made = r().run(kVdtest1, "vdmkres", {"-t", "25:99", "-d", "5", "-f", two});
  EXPECT_EQ(made.out.find("has been submitted"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("VD_RES_BAD_REQUEST"), std::string::npos) << made.out;
  EXPECT_EQ(made.status, 1);
  // Compares the whole listing of all users, in which an extra job would show as new lines.
  EXPECT_EQ(r().run(kRoot, "vdq", {}).out, jobs.out);

  // vdchres -f: granted, the job's steps bound; refused, Not Queued.
  std::string id = r().make(kVdtest1, {"-t", freshDay(), "10:00", "-d", "60", "-n", "1"});
  CommandResult c = r().run(kVdtest1, "vdchres", {"-R", id, "-f", two});
  std::string changed = vd_e2e::submittedJob({c.out, "", 0});
  ASSERT_NE(changed, "") << c.out;
  EXPECT_EQ(c.out, "vdchres: The job \"" + changed + "\" with 2 job steps has been submitted.\n"
                   "vdchres: The request to change reservation " + id + " has been sent to Vandrel.\n");
  // The reservation had no steps before, so the list holds just those of the new job.
  EXPECT_EQ(rawFields(r().raw(id))["steps"], changed + ".0," + changed + ".1");
  std::string busy = r().make(kVdtest1, {"-t", freshDay(), "10:00", "-d", "60", "-h", "node1", "node2", "node3"});
  ASSERT_NE(busy, "");
  const std::string before = r().raw(busy);
  // The start is refused as too soon, and the job given in the same command must then not be bound
  // to the old reservation either; the unchanged raw line below shows that.
  c = r().run(kVdtest1, "vdchres", {"-R", busy, "-t", minute, "-f", two});
  std::string refusedJob = vd_e2e::submittedJob({c.out, "", 0});
  ASSERT_NE(refusedJob, "") << c.out;
  EXPECT_NE(c.out.find("vd_change_reservation() returns VD_RES_START_TOO_SOON.\n"), std::string::npos) << c.out;
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(r().raw(busy), before);
  ASSERT_TRUE(vd_test::waitUntil([&] { return r().stateOf(refusedJob + ".0") == "NQ"; }, 60));
}

// The user's clock reading: a start typed under TZ=JST-9 is the hour the
// user meant, shown in UTC by a listing run under UTC.
TEST_F(ReservationCommandsTest, AStartIsReadInTheUsersZone) {
  // The 31st cannot clash with a day from freshDay, which stops at 28.
  CommandResult made =
      r().run(kVdtest1, "vdmkres", {"-t", "12/31/2099", "10:00", "-d", "60", "-n", "1"}, {"TZ=JST-9"});
  std::string id = ReservationRoad::madeId(made);
  ASSERT_NE(id, "") << made.out;
  CommandResult l = r().run(kVdtest1, "vdqres", {"-l", "-R", id});
  // In the POSIX form "JST-9" means nine hours ahead of UTC, so 10:00 typed there is 01:00 UTC on
  // the same day.
  EXPECT_NE(l.out.find("       Start Time: Thu Dec 31 01:00:00 2099\n"), std::string::npos) << l.out;
  l = r().run(kVdtest1, "vdqres", {"-l", "-R", id}, {"TZ=JST-9"});
  EXPECT_NE(l.out.find("       Start Time: Thu Dec 31 10:00:00 2099\n"), std::string::npos) << l.out;
}

// The central manager stopped: the queue daemon's attempts get no hello,
// it answers -8, and vdmkres says to look with vdqres.
TEST_F(ReservationCommandsTest, AStoppedCentralManagerLeavesTheOutcomeOpen) {
  vd_test::TestCluster& c = r().road.cluster();
  std::vector<pid_t> cms;
  // Arguments in /proc/PID/cmdline are separated by zero bytes, so reading up to the first one
  // gives the program's path.
  for (pid_t p : c.processes(1)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    std::string argv0;
    std::getline(in, argv0, '\0');
    // "Vandl_negotiator" has 16 characters and is compared with the end of the path. The length
    // test comes first because a shorter name would make the start position wrap round; a process
    // that has ended reads as "" and is passed over.
    if (argv0.size() >= 16 && argv0.compare(argv0.size() - 16, 16, "Vandl_negotiator") == 0) cms.push_back(p);
  }
  // Only the first entry is stopped below, so there must be exactly one.
  ASSERT_EQ(cms.size(), 1u);
  // The command waits out the queue daemon's three attempts, each one
  // STREAM_TIMEOUT long.
  std::string config = vd_test::TempDir::read(c.dir() + "/Vandl_config") + "STREAM_TIMEOUT = 120\n";
  // Only the command gets this copy, through VANDL_CONFIG; the daemons keep running with the
  // settings they were started with.
  std::string copy = r().road.write("long_config", config);
  // A stopped process keeps its listening socket, so connections to it wait without an answer
  // instead of being refused at once, as they would be if it had been killed.
  kill(cms[0], SIGSTOP);
  CommandResult made = r().run(kVdtest1, "vdmkres", {"-t", freshDay(), "10:00", "-d", "60", "-n", "1"},
                               {"VANDL_CONFIG=" + copy});
  // Comes before the checks, and nothing that could end the test early stands between stop and
  // continue: TearDown and the other tests need this central manager.
  kill(cms[0], SIGCONT);
  EXPECT_NE(made.out.find("vdmkres: 3861-874 vd_make_reservation() returns VD_RES_NO_REPLY. Please use vdqres to "
                          "check whether the request has been granted.\n"),
            std::string::npos)
      << made.out;
  EXPECT_EQ(made.status, 1);
}

// The listings of a fixed set, made in a cluster of their own so that the
// ids are those of a fresh queue daemon: a start typed as two words, one
// with users and groups, one with none, one with a bound held step and one
// of vdtest2. Creation and modification times are checked to lie within
// the run, then replaced.
class ReservationListingTest : public vd_test::TestUsersTest {};

// `text` with every "Www Mmm dd HH:MM:SS 2026"-like time between `from`
// and `to` replaced by "<now>"; a time outside that span stays, and fails
// the comparison.
std::string withRunTimes(const std::string& text, time_t from, time_t to) {
  // The day may be padded with a blank, as in "Jan  5". Start and end times in 2099 match as well
  // and are sorted out by the span.
  std::regex time("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] "
                  "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9]{4}");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), time);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    // strptime sets only the fields that it reads, so the rest must begin as zero.
    struct tm tm = {};
    std::string found = it->str();
    strptime(found.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
    // Read as UTC, in which the listing is printed; mktime would shift it by the local zone and
    // could move it out of the span.
    time_t t = timegm(&tm);
    out += text.substr(at, static_cast<size_t>(it->position()) - at);
    // A start such as "Thu Dec 31 10:00:00 2099" lies far behind `to` and is copied as it stands,
    // so the golden files still check it.
    out += t >= from && t <= to ? "<now>" : found;
    at = static_cast<size_t>(it->position() + it->length());
  }
  return out + text.substr(at);
}

TEST_F(ReservationListingTest, TheListingsOfAFixedSet) {
  ReservationRoad road(threeMachines());
  ASSERT_EQ(road.road.why(), "");
  ASSERT_EQ(road.road.start(), "");
  // Taken before the first command, so no creation time can lie ahead of the span.
  time_t from = time(nullptr);
  std::string held = road.submit(kVdtest1, road.road.write("held.cmd", jobFile(1, "/bin/true", true)));
  // The expected ids 1 to 5 follow the order of these calls and stand in the golden files, so a
  // reservation added or moved here changes the listings.
  ASSERT_EQ(road.make(kVdtest1, {"-t", "12/31/2099", "10:00", "-d", "60", "-n", "1"}), "node1.1.r");
  ASSERT_EQ(road.make(kVdtest1, {"-t", "12/30/2099 08:00", "-d", "120", "-h", "node2", "-U", "vdtest2", "root",
                                 "-G", "staff", "-s", "yes"}),
            "node1.2.r");
  ASSERT_EQ(road.make(kVdtest1, {"-t", "12/29/2099 09:00", "-d", "30", "-h", "node3"}), "node1.3.r");
  ASSERT_EQ(road.make(kVdtest1, {"-t", "12/28/2099 10:00", "-d", "45", "-h", "node2", "-g", "staff", "-i", "yes"}),
            "node1.4.r");
  // The id is typed without its ".r", and the job without a step number.
  ASSERT_EQ(road.run(kVdtest1, "vdbind", {"-R", "node1.4", held}).status, 0);
  ASSERT_EQ(road.make(kVdtest2, {"-t", "12/27/2099 10:00", "-d", "15", "-n", "1"}), "node1.5.r");
  struct Listing {
    const char* name;
    std::vector<std::string> args;
  };
  // The windows follow from the set. node1.2 runs from 08:00 to 10:00 on 12/30 and so covers the
  // begin time 09:00. node1.1 starts at 10:00 on 12/31, just when the window of cm_end closes.
  // node1.3 starts at 09:00 on 12/29 and ends after 30 minutes at 09:30, just when that of
  // cm_begin_at_end opens; node1.2 starts only after it closes, so nothing is listed there.
  const Listing listings[] = {
      {"cm_standard.out", {}},
      {"cm_long.out", {"-l"}},
      {"cm_raw.out", {"-r"}},
      {"cm_short.out", {"-s"}},
      {"cm_user.out", {"-u", "vdtest2"}},
      {"cm_group.out", {"-l", "-g", "staff"}},
      {"cm_host.out", {"-h", "node2"}},
      {"cm_ids.out", {"-r", "-R", "1", "node1.3"}},
      // Started before the begin time, ending after it: shown.
      {"cm_begin.out", {"-b", "12/30/2099", "09:00"}},
      // Starting exactly at the end time: not shown.
      {"cm_end.out", {"-e", "12/31/2099 10:00"}},
      // Ending exactly at the begin time: not shown.
      {"cm_begin_at_end.out", {"-b", "12/29/2099", "09:30", "-e", "12/30/2099", "00:00"}},
      {"cm_empty_window.out", {"-b", "01/01/2099", "00:00", "-e", "01/02/2099", "00:00"}},
      {"cm_empty_window_long.out", {"-l", "-b", "01/01/2099", "00:00", "-e", "01/02/2099", "00:00"}},
  };
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.name);
    CommandResult r = road.run(kVdtest1, "vdqres", l.args);
    // The end of the span is read after the command has finished, so changes made up to then fall
    // inside it.
    std::string got = withRunTimes(r.out, from, time(nullptr));
    std::string path = std::string(GOLDEN_DIR) + "/reservations/" + l.name;
    // The file is written before it is read for the comparison, so an updating run compares the
    // output with itself and passes; the new files have to be looked at by hand.
    if (getenv("VD_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
    EXPECT_EQ(got, vd_test::TempDir::read(path));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
