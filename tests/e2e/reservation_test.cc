// A reservation's whole life through the commands and the real daemons of
// three machines: node1 runs the central manager, a queue daemon and a
// machine daemon, node2 and node3 machine daemons. TIMER_SCALE 10 and a
// RESERVATION_SETUP_TIME of 100 make a 10 s SETUP and a reservation's
// minute 6 s; starts stay wall-clock times. M is the first whole minute at
// least 45 s ahead. Made, bound, changed, refused during SETUP, active,
// shared, removed with a running step, ended by REMOVE_ON_IDLE, and a
// refused reservation's job run once unbound.
#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_test::CommandResult;

constexpr int kVdtest1 = 0;
constexpr int kVdtest2 = 1;

// The commands' output without the lines the library logs with a time
// stamp (its note on the scaled clock).
std::string said(const CommandResult& r) {
  std::istringstream in(r.out);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    bool stamped = line.size() >= 15 && line[2] == '/' && line[5] == ' ' && line[8] == ':' && line[11] == ':';
    if (!stamped) out += line + "\n";
  }
  return out;
}

// "HH:MM" of `t` (UTC, as the commands run), with the date in front when
// `t` is not today.
std::string typed(time_t t) {
  time_t now = time(nullptr);
  struct tm a, b;
  gmtime_r(&t, &a);
  gmtime_r(&now, &b);
  char text[32];
  strftime(text, sizeof text, a.tm_yday == b.tm_yday ? "%H:%M" : "%m/%d/%Y %H:%M", &a);
  return text;
}

// The row of `id` in a standard listing: its state column ("" when not
// listed) and its node count.
struct Row {
  std::string state;
  int nodes = -1;
};
Row rowOf(const std::string& listing, const std::string& id) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::string first, owner, state, date, clock;
    int duration = 0, nodes = 0;
    if (row >> first >> owner >> state >> date >> clock >> duration >> nodes && first == id) return {state, nodes};
  }
  return {};
}

// A step that notes "<step id> <its machine's COMM folder> <seconds>" in
// `work`/marker at its start and runs until `go` exists.
std::string noteAndWait(const std::string& work, const std::string& go) {
  return "#!/bin/sh\necho \"$VANDL_STEP_ID $VANDL_COMM_DIR $(date +%s)\" >> " + work + "/marker\n" +
         vd_e2e::waitForFile(work + "/" + go);
}

std::string step(const std::string& script, const std::string& more) {
  return "# @ class = small\n# @ notification = never\n# @ executable = " + script +
         "\n# @ output = /dev/null\n# @ error = /dev/null\n" + more + "# @ queue\n";
}

// The marker's lines for `id`: "<comm dir> <seconds>".
std::vector<std::pair<std::string, long>> startsOf(const std::string& marker, const std::string& id) {
  std::vector<std::pair<std::string, long>> out;
  std::istringstream in(marker);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::string who, comm;
    long at = 0;
    if (row >> who >> comm >> at && who == id) out.emplace_back(comm, at);
  }
  return out;
}

class ReservationTest : public vd_test::TestUsersTest {};

TEST_F(ReservationTest, AReservationsWholeLife) {
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.startds = {1, 2, 3};
  spec.schedds = {1};
  spec.timer_scale = 10;
  spec.config_extra = "RESERVATION_SETUP_TIME = 100\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  const std::string work = road.work();
  const std::string marker = work + "/marker";
  auto run = [&](const std::string& program, const std::vector<std::string>& args, int user = kVdtest1) {
    return road.run(1, user, program, args);
  };
  auto listing = [&] { return said(run("vdqres", {})); };
  auto vdq = [&] { return said(run("vdq", {})); };
  const time_t now = time(nullptr);
  const time_t m = (now + 45 + 59) / 60 * 60;
  const std::string M = typed(m);

  // 1. The reservation.
  CommandResult r = run("vdmkres", {"-t", M, "-d", "12", "-h", "node2", "node3", "-U", "vdtest2"});
  ASSERT_EQ(said(r), "vdmkres: The reservation node1.1.r has been successfully made.\n") << r.out << r.err;
  Row row = rowOf(listing(), "node1.1.r");
  EXPECT_EQ(row.state, "W");
  EXPECT_EQ(row.nodes, 2);
  std::string l = said(run("vdqres", {"-l"}));
  EXPECT_NE(l.find("           Status: WAITING\n"), std::string::npos) << l;
  EXPECT_NE(l.find("            Users: 1\n                   vdtest2\n"), std::string::npos) << l;
  EXPECT_NE(l.find("            Nodes: 2\n                   node2\n                   node3\n"), std::string::npos) << l;

  // 2. J1, held until it is bound, then released; it waits for the
  // reservation.
  road.write("j1.sh", noteAndWait(work, "go1"), 0755);
  road.write("j1.cmd", step(work + "/j1.sh", "# @ wall_clock_limit = 00:00:30\n# @ hold = user\n"));
  std::string j1 = vd_e2e::submittedJob(run("vdsubmit", {"j1.cmd"}));
  ASSERT_NE(j1, "");
  r = run("vdbind", {"-R", "node1.1", j1});
  EXPECT_EQ(said(r), "vdbind: Request to bind job steps to reservation node1.1 has been sent to Vandrel.\n");
  vd_test::VdPeerProcess owner(c, 1, {"--user", "vdtest1"});
  ASSERT_TRUE(owner.ok());
  ASSERT_EQ(owner.command("send node1 9614 40 word 0x13000028 expect int,eor ctxi:28:UserName=vdtest1;CmdUid=" +
                          std::to_string(vd_test::testUser(0).uid) + ";Command=40;HoldType=2;Steps=" + j1 + ".0"),
            "");
  EXPECT_NE(said(run("vdqres", {"-l"})).find("        Job Steps: 1\n                   " + j1 + ".0\n"),
            std::string::npos);
  EXPECT_NE(said(run("vdq", {"-l", j1})).find("     Reservation ID: node1.1.r\n"), std::string::npos);
  ASSERT_TRUE(vd_test::waitUntil([&] { return vd_e2e::stateOf(vdq(), j1 + ".0") == "I"; }, 30)) << vdq();

  // 3. A change: node3 out, two minutes more.
  r = run("vdchres", {"-R", "node1.1", "-h", "-", "node3", "-d", "+", "2"});
  EXPECT_EQ(said(r), "vdchres: The request to change reservation node1.1.r has been sent to Vandrel.\n");
  l = said(run("vdqres", {"-l", "-R", "node1.1"}));
  EXPECT_NE(l.find("         Duration: 14 minutes\n"), std::string::npos) << l;
  EXPECT_NE(l.find("            Nodes: 1\n                   node2\n"), std::string::npos) << l;
  EXPECT_NE(l.find("      Modified By: vdtest1\n"), std::string::npos) << l;

  // 4. A shared, remove-on-idle reservation for a job whose two steps
  // need node3.
  road.write("b.sh", noteAndWait(work, "gob"), 0755);
  std::string bStep = step(work + "/b.sh", "# @ wall_clock_limit = 00:00:30\n# @ requirements = (Machine == \"node3\")\n");
  road.write("b.cmd", bStep + bStep);
  r = run("vdmkres", {"-t", M, "-d", "12", "-f", "b.cmd", "-s", "yes", "-i", "yes"});
  std::string b = vd_e2e::submittedJob(r);
  ASSERT_NE(b, "") << r.out;
  EXPECT_EQ(said(r), "vdmkres: The reservation node1.2.r has been successfully made.\n"
                     "vdmkres: The job \"" + b + "\" with 2 job steps has been submitted.\n");
  EXPECT_NE(said(run("vdqres", {"-l", "-R", "node1.2"})).find("        Job Steps: 2\n"), std::string::npos);

  // 5. vdtest2's J2 needs node2 and has no limit: it never ends, so it
  // keeps off node2 while node1.1.r holds it.
  // Its own marker: vdtest1's steps own the other.
  const std::string marker2 = work + "/marker2";
  road.write("j2.sh", "#!/bin/sh\necho \"$VANDL_STEP_ID $VANDL_COMM_DIR $(date +%s)\" >> " + marker2 + "\n", 0755);
  road.write("j2.cmd", step(work + "/j2.sh", "# @ requirements = (Machine == \"node2\")\n"));
  std::string j2 = vd_e2e::submittedJob(run("vdsubmit", {"j2.cmd"}, kVdtest2));
  ASSERT_NE(j2, "");

  // 6. SETUP: J1 has not started; a start change is refused.
  ASSERT_TRUE(vd_test::waitUntil([&] { return rowOf(listing(), "node1.1.r").state == "S"; }, 120)) << listing();
  EXPECT_TRUE(startsOf(vd_test::TempDir::read(marker), j1 + ".0").empty());
  const std::string before = said(run("vdqres", {"-r"}));
  r = run("vdchres", {"-R", "node1.1.r", "-t", "+", "5"});
  EXPECT_NE(said(r).find("vdchres: 3861-867 Unable to complete the request. vd_change_reservation() returns "
                         "VD_RES_BAD_STATE.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(run("vdqres", {"-r"})), before);

  // 7. From M: both active; J1 on node2, b's steps on node3.
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        std::string now = listing();
        return rowOf(now, "node1.1.r").state == "A" && rowOf(now, "node1.2.r").state == "AS";
      },
      120))
      << listing();
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        std::string text = vd_test::TempDir::read(marker);
        return !startsOf(text, j1 + ".0").empty() && !startsOf(text, b + ".0").empty() &&
               !startsOf(text, b + ".1").empty();
      },
      60))
      << vd_test::TempDir::read(marker);
  std::string text = vd_test::TempDir::read(marker);
  EXPECT_EQ(startsOf(text, j1 + ".0").front().first, c.commDir(2));
  EXPECT_GE(startsOf(text, j1 + ".0").front().second, static_cast<long>(m));
  for (const std::string& s : {b + ".0", b + ".1"}) EXPECT_EQ(startsOf(text, s).front().first, c.commDir(3)) << s;
  road.write("go1", "");

  // 9. b's steps end; REMOVE_ON_IDLE ends its reservation before its end.
  road.write("gob", "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return rowOf(listing(), "node1.2.r").state.empty(); }, 60)) << listing();
  EXPECT_LT(time(nullptr), m + 12 * 60 / 10) << "it ended by its end, not by REMOVE_ON_IDLE";

  // 8. J3 needs node2: it waits until it is bound, then runs there; the
  // reservation is removed under it: unbound, vacated, run again, once
  // to its end.
  road.write("j3.sh", noteAndWait(work, "go3"), 0755);
  road.write("j3.cmd", step(work + "/j3.sh", "# @ wall_clock_limit = 00:00:30\n# @ requirements = (Machine == \"node2\")\n"));
  std::string j3 = vd_e2e::submittedJob(run("vdsubmit", {"j3.cmd"}));
  ASSERT_NE(j3, "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return vd_e2e::stateOf(vdq(), j3 + ".0") == "I"; }, 30));
  EXPECT_TRUE(startsOf(vd_test::TempDir::read(marker), j3 + ".0").empty());
  EXPECT_EQ(run("vdbind", {"-R", "node1.1", j3}).status, 0);
  ASSERT_TRUE(vd_test::waitUntil([&] { return !startsOf(vd_test::TempDir::read(marker), j3 + ".0").empty(); }, 60))
      << vd_test::TempDir::read(marker) << vdq();
  EXPECT_EQ(startsOf(vd_test::TempDir::read(marker), j3 + ".0").front().first, c.commDir(2));
  r = run("vdrmres", {"-R", "node1.1"});
  EXPECT_EQ(said(r), "vdrmres: The request to remove reservations has been sent to the central manager.\n");
  const time_t removed = time(nullptr);
  r = run("vdqres", {"-R", "node1.1"});
  EXPECT_EQ(said(r), "vdqres: There is currently no reservation status to report.\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(vd_test::waitUntil([&] { return startsOf(vd_test::TempDir::read(marker), j3 + ".0").size() == 2; }, 90))
      << vd_test::TempDir::read(marker);
  road.write("go3", "");

  // J1 completed once, on node2 only, within its reservation.
  std::string history;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("job " + j1 + " ") != std::string::npos &&
               history.find("job " + j3 + " ") != std::string::npos &&
               history.find("job " + j2 + " ") != std::string::npos;
      },
      120))
      << history;
  std::smatch h;
  ASSERT_TRUE(std::regex_search(history, h,
                                std::regex("  step " + j1 + "\\.0 Completed code 0 machines node2 start "
                                           "([0-9-]+ [0-9:]+) end ([0-9-]+ [0-9:]+)")))
      << history;
  auto seconds = [](const std::string& text) {
    struct tm tm = {};
    strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
  };
  EXPECT_GE(seconds(h[1]), m);
  EXPECT_LT(seconds(h[2]), m + 14 * 60 / 10);
  EXPECT_EQ(vd_e2e::countOf(history, "job " + j1 + " "), 1u);
  // J3 once, completed, never Not Run.
  EXPECT_NE(history.find("  step " + j3 + ".0 Completed code 0 machines node2 "), std::string::npos) << history;
  EXPECT_EQ(vd_e2e::countOf(history, "job " + j3 + " "), 1u);
  // J2 ran once, only once node2 was free.
  EXPECT_NE(history.find("  step " + j2 + ".0 Completed code 0 machines node2 "), std::string::npos) << history;
  text = vd_test::TempDir::read(marker2);
  ASSERT_EQ(startsOf(text, j2 + ".0").size(), 1u) << text;
  EXPECT_GE(startsOf(text, j2 + ".0").front().second, static_cast<long>(removed) - 1);

  // 10. A reservation refused: its job's steps stay Not Queued asking for
  // MAKERES until they are unbound; then they run and complete.
  road.write("c.sh", "#!/bin/sh\necho \"$VANDL_STEP_ID $VANDL_COMM_DIR $(date +%s)\" >> " + marker + "\n", 0755);
  road.write("c.cmd", step(work + "/c.sh", "") + step(work + "/c.sh", ""));
  r = run("vdmkres", {"-t", typed(time(nullptr)), "-d", "5", "-f", "c.cmd"});
  std::string cj = vd_e2e::submittedJob({said(r), "", 0});
  ASSERT_NE(cj, "") << r.out;
  EXPECT_EQ(said(r), "vdmkres: The job \"" + cj + "\" with 2 job steps has been submitted.\n"
                     "The reservation was not made: VD_RES_START_TOO_SOON (-10).\n"
                     "vdmkres: 3861-876 The reservation has not been created. vd_make_reservation() returns "
                     "VD_RES_START_TOO_SOON.\n");
  ASSERT_TRUE(vd_test::waitUntil([&] { return vd_e2e::stateOf(vdq(), cj + ".0") == "NQ"; }, 30)) << vdq();
  EXPECT_EQ(vd_e2e::countOf(said(run("vdq", {"-l", cj})), "  Requested Res. ID: MAKERES\n"), 2u);
  for (int i = 0; i < 5; ++i) sleep(1);
  EXPECT_TRUE(startsOf(vd_test::TempDir::read(marker), cj + ".0").empty());
  r = run("vdbind", {"-r", cj});
  EXPECT_EQ(said(r),
            "vdbind: Request to unbind job steps from their respective reservations has been sent to Vandrel.\n");
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("job " + cj + " ") != std::string::npos;
      },
      90))
      << history;
  for (const std::string& s : {cj + ".0", cj + ".1"})
    EXPECT_NE(history.find("  step " + s + " Completed code 0 "), std::string::npos) << history;
  r = run("vdqres", {});
  EXPECT_EQ(said(r), "vdqres: There is currently no reservation status to report.\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
