// The central manager's machine, cluster, class and Sky Loom queries
// asked the way the commands ask them: through the library's query
// objects, from this test process as node2, against the real central
// manager; vdpeer processes play the daemons that report.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "negotiator/tests/central_manager_test.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/vd_machine.h"

namespace vd_test {
namespace {

// Puts the test process itself in the place of a command on node2. A test starts the cluster, then
// the central manager, and only then calls askFromNode2, because the query objects take their
// configuration from this process. The static helpers turn an answer into something to compare;
// the pointers they handle stay inside the query object that produced them.
class LibraryQueryTest : public CentralManagerTest {
 protected:
  // The loaded configuration and both environment variables belong to the whole process, so left
  // in place they would give the next test this one's identity.
  void TearDown() override {
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }
  // This process becomes node2, a command's machine.
  void askFromNode2() {
    ASSERT_EQ(cluster_->useAs(2), "");
    vd::installPeerAuthentication();
  }
  // The objects of the answer to `q` from node1's central manager; *status
  // as getObjs gives it. The query keeps owning them.
  static std::vector<Element*> ask(VdQuery& q, int* status) {
    // Starts at -1, so even an empty answer passes the check below only if getObjs sets the count
    // to 0.
    int count = -1;
    std::vector<Element*> out;
    // getObjs gives the first object and nextObj each further one, until a null ends the walk.
    for (Element* e = q.getObjs(2, "node1", &count, status); e != nullptr; e = q.nextObj()) out.push_back(e);
    EXPECT_EQ(count, static_cast<int>(out.size()));
    return out;
  }
  // Ends the caller's list with the null that setRequest reads up to, and returns the vector's own
  // storage. The vector must therefore outlive the call that uses it, and passing it here a second
  // time would add a second null.
  static char** names(std::vector<char*>& list) {
    list.push_back(nullptr);
    return list.data();
  }
  // Sorted, so the tests do not depend on the order of the answer. The cast is unchecked: only
  // answers of VdQueryMachines may come here.
  static std::vector<std::string> machineNames(const std::vector<Element*>& answer) {
    std::vector<std::string> out;
    for (Element* e : answer) out.push_back(static_cast<VdMachine*>(e)->name().c_str());
    std::sort(out.begin(), out.end());
    return out;
  }
  static VdMachine* machineNamed(const std::vector<Element*>& answer, const char* name) {
    for (Element* e : answer)
      if (static_cast<VdMachine*>(e)->name() == name) return static_cast<VdMachine*>(e);
    return nullptr;
  }
};

// Follows the list through its stages: empty before any report, then the two machines that
// reported, then a fenced one known from its stanza alone, and last a selection by host name.
TEST_F(LibraryQueryTest, MachinesAreTheReportedAndTheFencedOnes) {
  startCluster();
  startCm();
  askFromNode2();
  {
    VdQueryMachines q;
    ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    int status = 0;
    EXPECT_TRUE(ask(q, &status).empty());
    EXPECT_EQ(status, vd::kQueryNothing);
  }
  VdPeerProcess& node2 = peer(2);
  VdPeerProcess& node3 = peer(3);
  // Each machine sends one half only, node2 its machine daemon's report and node3 its queue
  // daemon's, so the checks below see what stands in for the half that is absent.
  ASSERT_EQ(startdUpdate(node2, "node2"), "");
  ASSERT_EQ(scheddReport(node3, "node3", 2), "");
  {
    VdQueryMachines q;
    ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    // Starts at a value other than the expected 0, so the check holds only if the query writes it.
    int status = -1;
    std::vector<Element*> got = ask(q, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(machineNames(got), (std::vector<std::string>{"node2", "node3"}));
    // Both names were asserted just above, so neither lookup can return null.
    VdMachine* m2 = machineNamed(got, "node2");
    VdMachine* m3 = machineNamed(got, "node3");
    EXPECT_EQ(m2->startdState(), "Idle");
    EXPECT_EQ(m3->startdState(), "Down");  // its machine daemon never reported
    EXPECT_EQ(m3->scheddState(), 2);       // draining
    EXPECT_EQ(m3->scheddFigure(VdMachine::kIdle), 2);
    EXPECT_EQ(m3->scheddFigure(VdMachine::kTotalSteps), 3);
    EXPECT_EQ(m2->scheddState(), 7);  // its queue daemon never reported
  }

  ClusterOptions o = cluster_->options();
  o.machine_extra[4] = "    schedd_fenced = true\n";
  // The new stanza has to be written before the signal goes out; the other way round the central
  // manager could read the old one again.
  cluster_->rewrite(o);
  ASSERT_EQ(cluster_->useAs(2), "");
  cm_->signal(SIGHUP);
  VdMachine* node4 = nullptr;
  // Declared outside the loop because node4 points into this query's answer and is still read
  // after the loop.
  VdQueryMachines fenced;
  ASSERT_EQ(fenced.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
  // The signal is handled at some later moment, so the query is repeated, up to 200 times with 20
  // ms between, about 4 seconds of waiting in all.
  for (int i = 0; i < 200 && node4 == nullptr; ++i) {
    int status = 0;
    node4 = machineNamed(ask(fenced, &status), "node4");
    if (node4 == nullptr) usleep(20000);
  }
  ASSERT_NE(node4, nullptr) << "node4 never listed after the SIGHUP";
  EXPECT_EQ(node4->startdState(), "Down");
  EXPECT_EQ(node4->scheddState(), 7);

  VdQueryMachines selected;
  // A host nobody knows does not spoil the request: the answer is node3 alone.
  std::vector<char*> hosts = {const_cast<char*>("node3"), const_cast<char*>("nosuch")};
  ASSERT_EQ(selected.setRequest(QUERY_HOST, names(hosts), 0, 0), 0);
  int status = -1;
  EXPECT_EQ(machineNames(ask(selected, &status)), std::vector<std::string>{"node3"});
}

TEST_F(LibraryQueryTest, TheClusterIsOneObjectNamingTheServingCentralManager) {
  ClusterOptions o = ClusterOptions::of(5);
  o.central_managers = {1, 2};
  o.config_extra = "FLOATING_RESOURCES = licA(4) licB(2)\nNEGOTIATOR_INTERVAL = 45\nMACHPRIO = Cpus\n";
  o.machine_extra[4] = "    submit_only = true\n";
  startCluster(o);
  startCm();
  askFromNode2();
  VdQueryCluster q;
  ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
  int status = -1;
  std::vector<Element*> got = ask(q, &status);
  ASSERT_EQ(got.size(), 1u) << status;
  auto* c = dynamic_cast<VdCluster*>(got[0]);
  ASSERT_NE(c, nullptr);
  auto list = [](Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
  };
  // Two central managers are configured, so the answer has to say which one serves; the list still
  // names both.
  EXPECT_EQ(c->servingCentralManager(), "node1");
  EXPECT_EQ(list(c->centralManagerList()), (std::vector<std::string>{"node1", "node2"}));
  // node4 appears here and in the submit-only list as well: being submit-only does not take it out
  // of the machines.
  EXPECT_EQ(list(c->machineList()), (std::vector<std::string>{"node1", "node2", "node3", "node4"}));
  EXPECT_EQ(list(c->submitOnlyList()), std::vector<std::string>{"node4"});
  EXPECT_EQ(c->negotiatorInterval(), 45);
  EXPECT_EQ(c->stringValue("SCHEDULER_TYPE"), "BACKFILL");
  EXPECT_EQ(c->machprio(), "Cpus");
  ASSERT_EQ(c->floatingResourceCount(), 2);
  const struct {
    const char* name;
    unsigned long long total;
  } kFloating[] = {{"licA", 4}, {"licB", 2}};
  // Compared by position, so the resources must also come in the order FLOATING_RESOURCES names
  // them.
  for (int i = 0; i < 2; ++i) {
    FloatingResource* r = c->floatingResource(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name(), kFloating[i].name);
    EXPECT_EQ(r->total(), kFloating[i].total);
    EXPECT_EQ(r->available(), kFloating[i].total);  // nothing runs
  }
}

TEST_F(LibraryQueryTest, ClassFiguresComeBackAsOneClassEach) {
  startClassCluster();
  // A fatal assertion inside startClassCluster returns from that function only; without this check
  // the test would go on with a half-started cluster.
  if (HasFatalFailure()) return;
  askFromNode2();
  struct Figures {
    std::string name;
    int max, free, bits;
  };
  // Copies the figures into plain values in the order of the answer, which the comparison by index
  // below relies on: long before short.
  auto figures = [](const std::vector<Element*>& answer) {
    std::vector<Figures> out;
    for (Element* e : answer) {
      auto* c = static_cast<VdClass*>(e);
      out.push_back({c->name().c_str(), c->maxSlots(), c->freeSlots(), c->constraints()});
    }
    return out;
  };
  VdQueryClasses all;
  ASSERT_EQ(all.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
  int status = -1;
  std::vector<Figures> got = figures(ask(all, &status));
  // long: no limit cut anything; short: node2's one starter cuts its
  // slots (2) and its free slots (1), maxjobs the sum (4).
  const Figures kWant[] = {{"long", 3, 1, 0},
                           {"short", 5, 2,
                            VdClass::kMaxByMaxStarters | VdClass::kFreeByMaxStarters | VdClass::kFreeByMaxJobs}};
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(got[i].name, kWant[i].name);
    EXPECT_EQ(got[i].max, kWant[i].max);
    EXPECT_EQ(got[i].free, kWant[i].free);
    // Compared as a whole word, so a limit reported that cut nothing fails as surely as one left
    // out.
    EXPECT_EQ(got[i].bits, kWant[i].bits);
  }
  // Each class also carries its stanza's settings, added by the library.
  VdQueryClasses one;
  std::vector<char*> shortOnly = {const_cast<char*>("short")};
  ASSERT_EQ(one.setRequest(QUERY_CLASS, names(shortOnly), 0, 0), 0);
  std::vector<Element*> named = ask(one, &status);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(static_cast<VdClass*>(named[0])->name(), "short");
  // The stanza's limit, which brings the sum of 4 free slots down to the 2 checked next.
  EXPECT_EQ(static_cast<VdClass*>(named[0])->maxJobs(), 2);
  EXPECT_EQ(static_cast<VdClass*>(named[0])->freeSlots(), 2);
  // A name that no class stanza but "default" carries and no machine
  // offers is no class: it is left out, not answered with the defaults.
  VdQueryClasses some;
  std::vector<char*> asked = {const_cast<char*>("nosuch"), const_cast<char*>("default"), const_cast<char*>("long")};
  ASSERT_EQ(some.setRequest(QUERY_CLASS, names(asked), 0, 0), 0);
  std::vector<Element*> kept = ask(some, &status);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(static_cast<VdClass*>(kept[0])->name(), "long");
  VdQueryClasses none;
  std::vector<char*> nosuch = {const_cast<char*>("nosuch")};
  ASSERT_EQ(none.setRequest(QUERY_CLASS, names(nosuch), 0, 0), 0);
  // When every name asked for drops out, the result is the status for nothing found, not a success
  // with an empty list.
  EXPECT_TRUE(ask(none, &status).empty());
  EXPECT_EQ(status, vd::kQueryNothing);
}

// Asks two central managers in turn: one started without SKYLOOM_ENABLED, which has nothing to
// tell, and one started after the setting and the machine's description are in place.
TEST_F(LibraryQueryTest, SkyloomAnswersTheDescribedMachineOrNothing) {
  startCluster();
  startCm();
  askFromNode2();
  {
    VdQuerySkyloom off;
    ASSERT_EQ(off.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    int status = 0;
    EXPECT_TRUE(ask(off, &status).empty());
    EXPECT_EQ(status, vd::kQueryNothing);
  }
  // Stopped before the configuration changes, so the next startCm brings up a process that reads
  // the new one from its start. This process asks as node2 again afterwards for the same reason.
  cm_->stop();
  ClusterOptions o = cluster_->options();
  o.config_extra += "SKYLOOM_ENABLED = true\n";
  cluster_->rewrite(o);
  describeSkyloom(kSkyloom);
  startCm();
  askFromNode2();
  // Collects the ids in list order, of the partitions or of the base partitions; the expected
  // lists below must keep that order.
  auto ids = [](SkMachine* m, bool partitions) {
    std::vector<std::string> out;
    if (partitions) {
      UiLink<SkPartition>* at = nullptr;
      while (SkPartition* p = m->partitions().list().next(at)) out.push_back(p->id().c_str());
    } else {
      UiLink<SkBP>* at = nullptr;
      while (SkBP* bp = m->basePartitions().list().next(at)) out.push_back(bp->id().c_str());
    }
    return out;
  };
  // A selection narrows its own kind only. Asking for base partition B10 leaves out B00 but still
  // brings P1 and P2; asking for partition P2 leaves out P1 but still brings both base partitions.
  const struct {
    int flags;
    const char* name;
    std::vector<std::string> bps, partitions;
  } kCases[] = {
      {QUERY_ALL, nullptr, {"B00", "B10"}, {"P1", "P2"}},
      {QUERY_SK_BASE_PARTITION, "B10", {"B10"}, {"P1", "P2"}},
      {QUERY_SK_PARTITION, "P2", {"B00", "B10"}, {"P2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    VdQuerySkyloom q;
    // Built anew in each round because names() appends to it. For QUERY_ALL it holds just a null
    // and is not passed at all.
    std::vector<char*> list = {const_cast<char*>(c.name)};
    ASSERT_EQ(q.setRequest(c.flags, c.name != nullptr ? names(list) : nullptr, 0, 0), 0);
    int status = -1;
    std::vector<Element*> got = ask(q, &status);
    ASSERT_EQ(got.size(), 1u) << status;
    auto* m = static_cast<SkMachine*>(got[0]);
    EXPECT_EQ(m->name(), "loom");
    EXPECT_EQ(ids(m, false), c.bps);
    EXPECT_EQ(ids(m, true), c.partitions);
  }
}

}  // namespace
}  // namespace vd_test
