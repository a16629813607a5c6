/*
 * Drives the negotiator on node1 through peers and reads the outcome back from the lines those
 * peers logged. Requests are written to files in the cluster's directory and named in the peer's
 * command. Answers are then cut out of the JSON text with regular expressions, so these helpers
 * depend on its layout. startReservationCluster() has to run before the others that send, since it
 * creates the node4 peer.
 */
#include "negotiator/tests/reservation_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace vd_test {

void ReservationClusterTest::startReservationCluster(int setup, const std::string& more) {
  config_more_ = "RESERVATION_SETUP_TIME = " + std::to_string(setup) + "\n" + more;
  startCluster();
  // Must come before reportStartd(4), which dereferences this pointer.
  startd4_ = peer(4);
  reportStartd(3);
  reportStartd(4);
}

void ReservationClusterTest::reportStartd(int i) {
  std::string name = "node" + std::to_string(i);
  std::string file = cluster_->dir() + "/" + name + ".startd";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command below names it.
  std::ofstream(file) << "Name = " << name
                      << "\nStartdState = Idle\nCpus = 4\nmax_starters = 1\nrun_class = short 1\n";
  // Any number but 3 is sent by node4's peer.
  VdPeerProcess& from = i == 3 ? *qd3_ : *startd4_;
  EXPECT_EQ(from.command("send node1 9614 170 word 0x430000AA machine:" + file), "");
}

std::string ReservationClusterTest::startText(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char text[32];
  // Seconds are dropped, so the text can name a moment up to 59 seconds before `t`.
  strftime(text, sizeof text, "%m/%d/%Y %H:%M", &tm);
  return text;
}

int ReservationClusterTest::make(VdPeerProcess& from, int number, const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> all = {{"CmdResNumber", std::to_string(number)},
                                            {"CmdResHost", "node2"},
                                            {"CmdResUser", "vdtest1"},
                                            {"CmdResDuration", "60"}};
  // The caller's fields win over the defaults: passing CmdResDuration 120 replaces the 60.
  for (const auto& f : fields) all[f.first] = f.second;
  std::string file = cluster_->dir() + "/make" + std::to_string(++requests_) + ".ctx";
  std::ofstream out(file);
  for (const auto& f : all) out << f.first << " = " << f.second << "\n";
  // Flushes the request before the peer is told to use it; the stream itself lives until the
  // method returns.
  out.close();
  std::string why = from.command("send node1 9614 123 word 0x2300007B expect int,eor ctx:139:" + file);
  EXPECT_EQ(why, "") << file;
  return answerOf(from, 123);
}

std::string ReservationClusterTest::lastAnswer(VdPeerProcess& p, int code) {
  // The comma ends the number, so that code 16 does not also match 168.
  std::vector<std::string> out = p.linesWith({jsonField("dir", "out"), jsonField("code", code) + ","});
  if (out.empty()) return "";
  size_t at = out.back().find("\"answer\":");
  return at == std::string::npos ? "" : out.back().substr(at);
}

int ReservationClusterTest::answerOf(VdPeerProcess& p, int code) {
  std::smatch m;
  std::string a = lastAnswer(p, code);
  // An answer starting [-1,"eor" gives -1; one whose first item is not a number gives -99, as no
  // answer does.
  if (!std::regex_search(a, m, std::regex("^\"answer\":\\[(-?[0-9]+)"))) return -99;
  return std::stoi(m[1]);
}

std::vector<std::string> ReservationClusterTest::queryReservations(VdPeerProcess& p, const std::string& pairs) {
  EXPECT_EQ(p.command("send node1 9614 168 word 0x130000A8 expect elems,eor expect-word 0x310000A8 query:" + pairs),
            "");
  std::string a = lastAnswer(p, 168);
  // The field text stops at the first closing brace, so it must hold no nested object.
  std::vector<std::string> out;
  // Each reservation's key, then its fields (the peers run --verbose).
  std::regex one("\"key\":\"([^\"]+)\"[^}]*?\"fields\":\\{([^}]*)\\}");
  for (std::sregex_iterator it(a.begin(), a.end(), one), end; it != end; ++it) {
    // A named copy, because the matches below point into this string.
    std::string fields = (*it)[2].str();
    std::smatch st, nodes;
    std::regex_search(fields, st, std::regex("\"VD_ReservationState\":(-?[0-9]+)"));
    std::regex_search(fields, nodes, std::regex("\"VD_ReservationNodes\":\\[([^\\]]*)\\]"));
    std::string list = nodes.size() > 1 ? nodes[1].str() : "";
    list.erase(std::remove(list.begin(), list.end(), '"'), list.end());
    // Nodes ["node3","node4"] in state 0 give "node2.1.r:0:node3,node4"; a missing state shows as
    // "?".
    out.push_back((*it)[1].str() + ":" + (st.size() > 1 ? st[1].str() : "?") + ":" + list);
  }
  return out;
}

std::vector<int> ReservationClusterTest::statesSent(const VdPeerProcess& qd, const std::string& id) {
  std::vector<int> out;
  for (const std::string& line : received(qd, 124)) {
    if (line.find("\"key\":\"" + id + "\"") == std::string::npos) continue;
    std::smatch m;
    // Repeated states are kept, in the order received.
    if (std::regex_search(line, m, std::regex("\"VD_ReservationState\":(-?[0-9]+)"))) out.push_back(std::stoi(m[1]));
  }
  return out;
}

bool ReservationClusterTest::waitReceived(const VdPeerProcess& qd, int code, const std::string& text, size_t n,
                                          double seconds) {
  // Twenty polls a second: 30 seconds makes 600, plus the time spent reading. Each poll counts
  // afresh, and lines received before the call count too.
  for (int i = 0; i < seconds * 20; ++i) {
    size_t seen = 0;
    for (const std::string& line : received(qd, code))
      if (line.find(text) != std::string::npos) ++seen;
    if (seen >= n) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace vd_test
