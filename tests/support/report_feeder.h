// Reports of many machines to a real central manager, each sent as its own
// machine: the central manager takes a StartdUpdate (170) or a
// SendVdMachine (19) only from the machine the record names, so each goes
// from that machine's address with its proved name. For benchmarks and
// tests of clusters of hundreds of machines, where a vdpeer per machine
// would cost a process each.
#ifndef TESTS_SUPPORT_REPORT_FEEDER_H
#define TESTS_SUPPORT_REPORT_FEEDER_H

#include <functional>
#include <string>

namespace vd_test {

class TestCluster;

struct ReportFeed {
  std::string cm_host = "node1";  // where the central manager listens (9614)
  int first = 1;                  // the machines reporting: first..last
  int last = 1;
  // The machine-file lines (docs/vdpeer.md, after its Name line) of
  // machine i's 170 and of its queue daemon's 19; "" sends none.
  std::function<std::string(int)> startd;
  std::function<std::string(int)> schedd;
  int workers = 8;  // processes sending side by side
};

// Sends the reports of `feed` and waits until every one was sent (the
// central manager may take them a moment later). "" or why not. Forks the
// workers: call it from a process whose other threads hold no lock the
// library takes.
std::string feedReports(TestCluster& cluster, const ReportFeed& feed, double seconds = 600);

}  // namespace vd_test

#endif
