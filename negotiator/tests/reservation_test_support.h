// What the reservation tests share: the job cluster of job_cluster.h with
// machine daemon reports for node3 and node4, make requests from a queue
// daemon peer, and the reservations' traces at the queue daemons.
#ifndef NEGOTIATOR_TESTS_RESERVATION_TEST_SUPPORT_H
#define NEGOTIATOR_TESTS_RESERVATION_TEST_SUPPORT_H

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "negotiator/tests/job_cluster.h"

namespace vd_test {

class ReservationClusterTest : public JobClusterTest {
 protected:
  // The cluster with RESERVATION_SETUP_TIME `setup` and `more` config.
  void startReservationCluster(int setup, const std::string& more = "");
  // A StartdUpdate 170 for node `i` (3 or 4): Idle, one "short" slot.
  void reportStartd(int i);
  // The start text of `t` ("mm/dd/yyyy HH:MM", local time).
  static std::string startText(time_t t);
  // MakeReservation 123 from `from` for node2's number `number`: the
  // request's fields as `key = value` lines; the answer (-99 for none).
  int make(VdPeerProcess& from, int number, const std::map<std::string, std::string>& fields);
  // The answer items of the last send of `code` from `p` ("" for none).
  static std::string lastAnswer(VdPeerProcess& p, int code);
  // The first int of that answer (-99 for none).
  static int answerOf(VdPeerProcess& p, int code);
  // The reservations of a query 168 from `p` ("id:state:node,node").
  std::vector<std::string> queryReservations(VdPeerProcess& p, const std::string& pairs = "Flags=1");
  // The states the ChangeReservation 124s to `qd` carried for `id`.
  static std::vector<int> statesSent(const VdPeerProcess& qd, const std::string& id);
  // Waits (bounded) until `qd` received `n` lines of `code` holding `text`.
  bool waitReceived(const VdPeerProcess& qd, int code, const std::string& text, size_t n, double seconds);

  VdPeerProcess* startd4_ = nullptr;
  int requests_ = 0;
};

}  // namespace vd_test

#endif
