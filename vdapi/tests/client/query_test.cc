// The C query interface against a scripted central manager, as a command
// uses it: vd_query, vd_set_request, vd_get_objs, vd_next_obj, vd_get_data,
// vd_free_objs, vd_deallocate.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <rpc/xdr.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vdapi/client/query_api.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/zrm_stat.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/tests/auth/auth_test_support.h"
#include "vdapi/tests/client/client_test_support.h"

namespace vd_test {
namespace {

// The word that opens an answer packs its writer, its destination and the command it answers. The
// two words here differ in the command alone.
constexpr int kJobAnswer = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuery);
constexpr int kMachineAnswer = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryMachines);

// Host and number make up the job's id: "node1" and 2 read back as "node1.2". The caller owns the
// job; passing it to answerObjects hands it over to be freed.
Job* makeJob(const char* host, int number, const char* name) {
  auto* j = new Job();
  j->setScheddHost(string(host));
  j->setNumber(number);
  j->setName(string(name));
  return j;
}

// What the scripted central manager saw of the last request.
struct Seen {
  // The peer's handler writes these fields while the test waits in its query, so both sides take
  // the lock.
  std::mutex lock;
  int flags = -1;
  int selection = 0;
  int fields = 0;
  std::string jobs, steps, user;
  // Starts at -1 because the expected uid is 0: a field that was never filled in must not pass for
  // root.
  int uid = -1;
};

class ClientQueryTest : public ClientTest {};

// Follows one query through its whole life: create it, add two selections, fetch, step through the
// objects, free them, free the query. What the peer recorded is compared last, when the exchange
// is over.
TEST_F(ClientQueryTest, JobsComeBackThroughTheCInterface) {
  Seen seen;
  peer_->on(vd::kCmdQuery, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* q = dynamic_cast<QueryParms*>(e);
    if (q != nullptr) {
      std::lock_guard<std::mutex> hold(seen.lock);
      seen.flags = q->queryFlags();
      for (int i = 0; i < q->jobList().size(); ++i) seen.jobs += std::string(q->jobList()[i].c_str()) + " ";
      for (int i = 0; i < q->stepList().size(); ++i) seen.steps += std::string(q->stepList()[i].c_str()) + " ";
      seen.user = q->userName().c_str();
      seen.uid = q->uid();
    }
    vd::freeElement(e);
    answerObjects(r, kJobAnswer, {makeJob("node1", 7, "first"), makeJob("node2", 8, "second")});
  });
  startClient();

  VD_element* q = vd_query(0);
  ASSERT_NE(q, nullptr);
  char job[] = "node1.7";
  char step[] = "node2.8.0";
  // Request lists carry no length; the null pointer ends them.
  char* jobs[] = {job, nullptr};
  char* steps[] = {step, nullptr};
  ASSERT_EQ(vd_set_request(q, 2, jobs, 0), 0);
  ASSERT_EQ(vd_set_request(q, 4, steps, 0), 0);  // combines with the first
  int count = -1;
  int status = 99;
  VD_element* obj = vd_get_objs(q, 2, nullptr, &count, &status);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 2);
  // A text comes back as an allocated copy that the caller frees, while a number is written
  // straight into the caller's int.
  char* name = nullptr;
  ASSERT_EQ(vd_get_data(obj, VD_GetJobName, &name), 0);
  EXPECT_STREQ(name, "first");
  free(name);
  int number = 0;
  // vd_get_objs already returned the first object, so this gives the second. After the last one
  // the result is null.
  obj = vd_next_obj(q);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(vd_get_data(obj, VD_GetJobNumber, &number), 0);
  EXPECT_EQ(number, 8);
  char* host = nullptr;
  ASSERT_EQ(vd_get_data(obj, VD_GetJobScheddHost, &host), 0);
  EXPECT_STREQ(host, "node2");
  free(host);
  EXPECT_EQ(vd_next_obj(q), nullptr);
  // An unknown code is refused with -1. obj is still valid here because the query owns its objects
  // until vd_free_objs.
  EXPECT_EQ(vd_get_data(obj, static_cast<VdDataCode>(99999), &number), -1);
  // Frees the objects but not the query, which can still be asked for a next object and must then
  // answer null. vd_deallocate ends the query itself.
  EXPECT_EQ(vd_free_objs(q), 0);
  EXPECT_EQ(vd_next_obj(q), nullptr);
  EXPECT_EQ(vd_deallocate(q), 0);

  std::lock_guard<std::mutex> hold(seen.lock);
  // The second vd_set_request added its flag to the first one's, and both lists travelled: 2 for
  // jobs and 4 for steps make 6.
  EXPECT_EQ(seen.flags, 2 | 4);
  EXPECT_EQ(seen.jobs, "node1.7 ");
  EXPECT_EQ(seen.steps, "node2.8.0 ");
  EXPECT_EQ(seen.uid, 0);  // the tests run as root
  EXPECT_EQ(seen.user, "root");
}

TEST_F(ClientQueryTest, DataSelectionAndFieldListTravel) {
  Seen seen;
  peer_->on(vd::kCmdQuery, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    if (auto* q = dynamic_cast<QueryParms*>(e)) {
      std::lock_guard<std::mutex> hold(seen.lock);
      seen.selection = q->dataSelection();
      // One int stands for both fields: their sum if exactly two arrived, otherwise -1, which
      // cannot match the expected 62019.
      seen.fields = q->requestedFields().size() == 2 ? q->requestedFields()[0] + q->requestedFields()[1] : -1;
      seen.flags = q->queryFlags();
    }
    vd::freeElement(e);
    answerObjects(r, kJobAnswer, {makeJob("node1", 1, "a")});
  });
  startClient();
  VdQueryJobs q;
  ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
  q.setDataSelection(147);
  q.addField(22013);
  q.addField(40006);
  int count = 0, status = 0;
  ASSERT_NE(q.getObjs(2, nullptr, &count, &status), nullptr);
  EXPECT_EQ(count, 1);
  std::lock_guard<std::mutex> hold(seen.lock);
  EXPECT_EQ(seen.selection, 147);
  EXPECT_EQ(seen.fields, 22013 + 40006);
  EXPECT_EQ(seen.flags, 1);
}

TEST_F(ClientQueryTest, AnEmptyAnswerIsMinusSix) {
  peer_->on(vd::kCmdQueryMachines, [&](ScriptedRequest& r) {
    vd::freeElement(readRequest(r));
    // No objects, yet a complete answer: the route word and the ending integer are still sent.
    // That is why the client reports -6, nothing found, and not a broken exchange.
    answerObjects(r, kMachineAnswer, {});
  });
  startClient();
  VD_element* q = vd_query(1);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(vd_set_request(q, 1, nullptr, 0), 0);
  // The starting values differ from the expected ones, so the checks also prove that the failed
  // call wrote both count and status.
  int count = -1, status = 0;
  EXPECT_EQ(vd_get_objs(q, 2, nullptr, &count, &status), nullptr);
  EXPECT_EQ(status, -6);
  EXPECT_EQ(count, 0);
  vd_deallocate(q);
}

TEST_F(ClientQueryTest, MachinesByHost) {
  std::string hosts;
  std::mutex lock;
  peer_->on(vd::kCmdQueryMachines, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    if (auto* q = dynamic_cast<QueryParms*>(e)) {
      std::lock_guard<std::mutex> hold(lock);
      for (int i = 0; i < q->hostList().size(); ++i) hosts += std::string(q->hostList()[i].c_str()) + " ";
    }
    vd::freeElement(e);
    answerObjects(r, kMachineAnswer, {new VdMachine(string("node1"))});
  });
  startClient();
  VD_element* q = vd_query(1);
  char node1[] = "node1";
  char* list[] = {node1, nullptr};
  // 0x40 selects by host name. The peer records the list it receives, to show that the selection
  // is sent along and not just applied to the answer.
  ASSERT_EQ(vd_set_request(q, 0x40, list, 0), 0);
  int count = 0, status = -1;
  VD_element* m = vd_get_objs(q, 2, nullptr, &count, &status);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(status, 0);
  char* name = nullptr;
  ASSERT_EQ(vd_get_data(m, VD_GetMachineName, &name), 0);
  EXPECT_STREQ(name, "node1");
  free(name);
  vd_free_objs(q);
  vd_deallocate(q);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(hosts, "node1 ");
}

// Every way of getting no answer is a negative status other than -6, and
// leaves no object behind.
TEST_F(ClientQueryTest, NoAnswerIsAnotherNegative) {
  const struct {
    const char* what;
    Misbehaviour m;
  } kCases[] = {
      {"closes at once", Misbehaviour::kCloseAtOnce},
      {"refuses the hello", Misbehaviour::kRefuseHello},
      {"closes after the header", Misbehaviour::kCloseAfterHeader},
      {"stays silent after the header", Misbehaviour::kSilentAfterHeader},
  };
  // Reads the request and sends nothing back. The ways of failing are switched on per round below,
  // so the same handler and process object serve all four.
  peer_->on(vd::kCmdQuery, [&](ScriptedRequest& r) { vd::freeElement(readRequest(r)); });
  startClient();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    peer_->misbehave(c.m, 1);
    VD_element* q = vd_query(0);
    ASSERT_EQ(vd_set_request(q, 1, nullptr, 0), 0);
    int count = -1, status = 0;
    EXPECT_EQ(vd_get_objs(q, 2, nullptr, &count, &status), nullptr);
    EXPECT_LT(status, 0);
    // -6 means that the daemon answered and had nothing. A caller must be able to tell that from a
    // daemon that could not be asked.
    EXPECT_NE(status, -6);
    EXPECT_EQ(count, 0);
    EXPECT_GT(vd_error(nullptr, 0), 0);  // the reason is kept for vd_error
    vd_deallocate(q);
  }
}

TEST_F(ClientQueryTest, NobodyListening) {
  startClient();
  // Stopped only after startClient, which needs the running peer to learn its port. The
  // configuration now names a port where nobody listens.
  peer_->stop();
  VD_element* q = vd_query(0);
  ASSERT_EQ(vd_set_request(q, 1, nullptr, 0), 0);
  int count = -1, status = 0;
  EXPECT_EQ(vd_get_objs(q, 2, nullptr, &count, &status), nullptr);
  EXPECT_EQ(status, vd::kQueryNoConnection);
  vd_deallocate(q);
}

TEST_F(ClientQueryTest, AnAnswerOfTheWrongKindIsRefused) {
  peer_->on(vd::kCmdQuery, [&](ScriptedRequest& r) {
    vd::freeElement(readRequest(r));
    // The first object is a proper job and only the second is wrong. The whole answer is dropped
    // all the same: no object is returned and the count is 0, so a caller never takes half an
    // answer for a full one.
    answerObjects(r, kJobAnswer, {makeJob("node1", 1, "a"), new VdMachine(string("node2"))});
  });
  startClient();
  VD_element* q = vd_query(0);
  ASSERT_EQ(vd_set_request(q, 1, nullptr, 0), 0);
  int count = -1, status = 0;
  EXPECT_EQ(vd_get_objs(q, 2, nullptr, &count, &status), nullptr);
  EXPECT_EQ(status, vd::kQueryBadAnswer);
  EXPECT_EQ(count, 0);
  vd_deallocate(q);
}

// getObjsEach hands each job over as it is read and keeps none; an object
// of the wrong kind ends the answer after the jobs before it.
TEST_F(ClientQueryTest, EachObjectIsHandedOverAsItIsRead) {
  const struct {
    const char* what;
    std::vector<int> answer;  // job numbers; 0 a machine
    std::string handed;
    int status;
  } kCases[] = {
      {"three jobs", {1, 2, 3}, "node1.1 node1.2 node1.3 ", 0},
      {"none", {}, "", vd::kQueryNothing},
      {"a machine after two jobs", {1, 2, 0, 3}, "node1.1 node1.2 ", vd::kQueryBadAnswer},
  };
  std::mutex lock;
  std::vector<int> answer;
  peer_->on(vd::kCmdQuery, [&](ScriptedRequest& r) {
    vd::freeElement(readRequest(r));
    std::vector<int> numbers;
    {
      std::lock_guard<std::mutex> hold(lock);
      // Copied under the lock so that it is not held while the answer is written to the stream.
      numbers = answer;
    }
    r.stream.encode();
    r.stream.setRouteWord(kJobAnswer);
    for (int n : numbers) {
      // The cast gives both branches of the conditional a common type, since a VdMachine pointer
      // and a Job pointer do not convert to each other.
      Element* e = n == 0 ? static_cast<Element*>(new VdMachine(string("node2"))) : makeJob("node1", n, "j");
      r.stream.route(e);
      vd::freeElement(e);
    }
    vd::sendEndingInteger(r.stream);
  });
  startClient();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> hold(lock);
      answer = c.answer;
    }
    VdQueryJobs q;
    ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    std::string handed;
    int count = -1;
    int status = q.getObjsEach(
        2, nullptr, [&](Element* e) { handed += std::string(dynamic_cast<Job*>(e)->id().c_str()) + " "; }, &count);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(handed, c.handed);
    // Each id handed over is followed by one blank, so the blanks count the jobs. For {1, 2, 0, 3}
    // the count is 2: jobs delivered before the bad object still count, unlike with getObjs, which
    // gives up the whole answer.
    EXPECT_EQ(count, static_cast<int>(std::count(c.handed.begin(), c.handed.end(), ' ')));
    // Nothing is stored in the query, so there is nothing to step through afterwards.
    EXPECT_EQ(q.objectCount(), 0);
    EXPECT_EQ(q.nextObj(), nullptr);
  }
}

// No handler is set on the peer, as none of these requests is meant to get an answer. A selection
// can be refused because it does not suit the kind of query, lacks its list, is zero or has no
// query to go to.
TEST_F(ClientQueryTest, RefusedRequests) {
  startClient();
  VD_element* q = vd_query(1);
  ASSERT_NE(q, nullptr);
  char name[] = "x";
  char* list[] = {name, nullptr};
  EXPECT_LT(vd_set_request(q, 2, list, 0), 0);        // machines are not asked for by job
  EXPECT_LT(vd_set_request(q, 0x40, nullptr, 0), 0);  // a host selection without hosts
  EXPECT_LT(vd_set_request(q, 0, nullptr, 0), 0);
  EXPECT_LT(vd_set_request(nullptr, 1, nullptr, 0), 0);
  int count = -1, status = 0;
  EXPECT_EQ(vd_get_objs(q, 5, nullptr, &count, &status), nullptr);  // no such daemon
  EXPECT_EQ(status, vd::kQueryRefused);
  vd_deallocate(q);
  // A kind that the interface does not offer gives no query object at all, so callers have to
  // check vd_query for null.
  EXPECT_EQ(vd_query(2), nullptr);
  EXPECT_EQ(vd_query(42), nullptr);
}

// The central manager's answer to a class query: per class its name,
// maximum and free slots and constraint bits, as four lists.
struct ClassFigures {
  const char* name;
  int maxSlots, freeSlots, bits;
};
void answerClassFigures(ScriptedRequest& r, std::initializer_list<ClassFigures> classes) {
  r.stream.skiprecord();  // the request itself is not looked at
  Vector<string> names(0, 5);
  Vector<int> maxSlots(0, 5), freeSlots(0, 5), bits(0, 5);
  // The lists are parallel: entry i of each describes the same class. One insert into every list
  // per class keeps them in step.
  for (const ClassFigures& c : classes) {
    names.insert(string(c.name));
    maxSlots.insert(c.maxSlots);
    freeSlots.insert(c.freeSlots);
    bits.insert(c.bits);
  }
  r.stream.encode();
  // The client reads the lists in this order, names first. Unlike answerObjects, this answer has
  // no route word in front and no ending integer behind; the end of the record closes it.
  r.stream.route(names);
  r.stream.route(maxSlots);
  r.stream.route(freeSlots);
  r.stream.route(bits);
  r.stream.endofrecord(1);
}

TEST_F(ClientQueryTest, ClassesFromTheFourLists) {
  peer_->on(vd::kCmdQueryClasses, [&](ScriptedRequest& r) {
    answerClassFigures(r, {{"short", 4, 3, 0}, {"long", 2, 0, 1}});
  });
  startClient();
  VD_element* q = vd_query(6);
  ASSERT_EQ(vd_set_request(q, 1, nullptr, 0), 0);
  int count = 0, status = -1;
  VD_element* c = vd_get_objs(q, 2, nullptr, &count, &status);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(count, 2);
  c = vd_next_obj(q);
  ASSERT_NE(c, nullptr);
  // Queries of kind 6 return VdClass objects, so the cast gives access to figures that are read
  // here without vd_get_data.
  auto* second = static_cast<VdClass*>(c);
  EXPECT_STREQ(second->name().c_str(), "long");
  EXPECT_EQ(second->maxSlots(), 2);
  EXPECT_EQ(second->constraints(), 1);
  vd_deallocate(q);
}

// The central manager gives the figures; the class's settings come from
// this cluster's class stanzas, the "default" stanza behind each.
class ClassSettingsTest : public ClientTest {
 protected:
  // SetUp and startClient both build their configuration from this hook, so the class stanzas
  // reach the process object without further set-up. A pair such as "2gb,1gb" gives the hard limit
  // and then the soft one.
  std::string admin() override {
    return ClientTest::admin() +
           "default: type = class\n  wall_clock_limit = 2:00:00,1:00:00\n  maxjobs = 8\n"
           "long: type = class\n  class_comment = \"Long jobs\"\n  include_users = alice bob\n"
           "  cpu_limit = 3600\n  data_limit = 2gb,1gb\n  resources = ConsumableMemory(2 gb)\n"
           "  priority = 5\n  core_limit = lots\n";
  }
};

TEST_F(ClassSettingsTest, TheConfigurationFillsWhatTheFiguresLack) {
  peer_->on(vd::kCmdQueryClasses, [&](ScriptedRequest& r) {
    answerClassFigures(r, {{"long", 2, 1, 0}, {"short", 2, 1, 0}});
  });
  startClient();
  VD_element* q = vd_query(6);
  ASSERT_EQ(vd_set_request(q, 1, nullptr, 0), 0);
  int count = 0, status = -1;
  auto* longClass = static_cast<VdClass*>(vd_get_objs(q, 2, nullptr, &count, &status));
  ASSERT_NE(longClass, nullptr);
  ASSERT_EQ(count, 2);
  // The quotes of the stanza stay part of the comment text.
  EXPECT_STREQ(longClass->comment().c_str(), "\"Long jobs\"");
  EXPECT_EQ(longClass->userList(VdClass::kIncludeUsers).size(), 2);
  EXPECT_EQ(longClass->priority(), 5);
  // Index 0 is the hard limit and index 1 the soft one.
  EXPECT_EQ(longClass->limit(VdClass::kCpu, 0), 3600);
  EXPECT_EQ(longClass->limit(VdClass::kCpu, 1), 3600);  // the soft value defaults to the hard one
  // Data limits are kept in bytes, so "2gb" is 2 * 2^30.
  EXPECT_EQ(longClass->limit(VdClass::kData, 0), 2LL << 30);
  EXPECT_EQ(longClass->limit(VdClass::kData, 1), 1LL << 30);
  // Times are kept in seconds: 2:00:00 is 2 * 3600 = 7200.
  EXPECT_EQ(longClass->limit(VdClass::kWallClock, 0), 7200);  // from the default stanza
  EXPECT_EQ(longClass->maxJobs(), 8);
  EXPECT_EQ(longClass->limit(VdClass::kCore, 0), -1);  // "lots" does not read: left unset
  VdClass::Requirement req;
  ASSERT_TRUE(longClass->requirement(0, &req));
  EXPECT_STREQ(req.name.c_str(), "ConsumableMemory");
  // The amount is in megabytes, unlike the data limit above: 2 gb is 2 * 1024.
  EXPECT_EQ(req.amount, 2048);
  // A class without a stanza of its own takes the default stanza's.
  auto* shortClass = static_cast<VdClass*>(vd_next_obj(q));
  ASSERT_NE(shortClass, nullptr);
  EXPECT_EQ(shortClass->maxJobs(), 8);
  EXPECT_EQ(shortClass->limit(VdClass::kWallClock, 1), 3600);
  // Neither the default stanza nor one of its own gives this class a cpu_limit, so it stays at -1.
  // The 3600 of "long" must not carry over.
  EXPECT_EQ(shortClass->limit(VdClass::kCpu, 0), -1);
  EXPECT_EQ(shortClass->maxSlots(), 2);
  vd_deallocate(q);
}

// The same request is made three times and the peer changes its reply: figures, then "not running
// here", then nothing found. The first two give the caller an object, the last only a status.
TEST_F(ClientQueryTest, WorkloadStatisticsOfAStep) {
  int next = 0;
  std::mutex lock;
  peer_->on(vd::kCmdQueryZrmStat, [&](ScriptedRequest& r) {
    vd::freeElement(readRequest(r));
    int call;
    {
      std::lock_guard<std::mutex> hold(lock);
      call = next++;
    }
    r.stream.encode();
    // The reply begins with this code. 0 is followed by figures; 2 stands alone and becomes
    // kNotRunningHere with status 0; -6 stands alone and is passed on as the status.
    int rc = call == 0 ? 0 : call == 1 ? 2 : -6;
    xdr_int(r.stream.xdrs(), &rc);
    if (rc == 0) {
      // 2^40 does not fit in 32 bits, so the total arrives intact only if it is carried in 64 bits
      // all the way.
      long long total = 1LL << 40, high = 77;
      int cpu = 3, memory = 4;
      // The order on the wire is total, cpu, memory, high water; the client has to read the same
      // widths in the same order.
      vd_linux_xdr_int64_t(r.stream.xdrs(), &total);
      xdr_int(r.stream.xdrs(), &cpu);
      xdr_int(r.stream.xdrs(), &memory);
      vd_linux_xdr_int64_t(r.stream.xdrs(), &high);
    }
    r.stream.endofrecord(1);
  });
  startClient();
  char step[] = "node1.3.0";
  char* steps[] = {step, nullptr};
  const struct {
    int status;
    int answer;
  } kRounds[] = {{0, ZrmStat::kFound}, {0, ZrmStat::kNotRunningHere}, {-6, 0}};
  for (const auto& round : kRounds) {
    VdQueryZrmStat q;
    ASSERT_EQ(q.setRequest(QUERY_STEPID, steps, 0, 0), 0);
    // This kind of query takes steps only. The refusal leaves the step selection set before it in
    // place, which the fetch below relies on.
    EXPECT_LT(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    int count = 0, status = 1;
    auto* stat = static_cast<ZrmStat*>(q.getObjs(0, "node2", &count, &status));
    EXPECT_EQ(status, round.status);
    if (round.status != 0) {
      EXPECT_EQ(stat, nullptr);
      continue;
    }
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(stat->answer(), round.answer);
    EXPECT_STREQ(stat->stepId().c_str(), "node1.3.0");
    if (round.answer == ZrmStat::kFound) {
      EXPECT_EQ(stat->cpuTotal(), 1LL << 40);
      EXPECT_EQ(stat->memoryHighWater(), 77);
    }
  }
}

TEST_F(ClientQueryTest, TheSkyLoomMachine) {
  peer_->on(vd::kCmdQuerySkyloom, [&](ScriptedRequest& r) {
    vd::freeElement(readRequest(r));
    // The integer goes out ahead of the machine. The machine is then written by its own
    // routeFastPath, not through stream.route, and the end of the record closes the answer with no
    // ending integer.
    r.answerInt(1);
    r.stream.encode();
    r.stream.setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuerySkyloom));
    SkMachine m;
    m.routeFastPath(r.stream);
    r.stream.endofrecord(1);
  });
  startClient();
  VdQuerySkyloom q;
  ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
  int count = 0, status = 1;
  Element* m = q.getObjs(2, nullptr, &count, &status);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m->sub_type(), kTypeSkMachine);
}

// A command run by an ordinary user: the central manager sees that user,
// by the connection's proof and in the signed record alike.
TEST_F(ClientQueryTest, AUserCommandIsSeenAsItsUser) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  std::mutex lock;
  int recordUid = -1, peerUid = -1;
  std::string recordUser;
  peer_->on(vd::kCmdQuery, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    if (auto* q = dynamic_cast<QueryParms*>(e)) {
      std::lock_guard<std::mutex> hold(lock);
      // Two separate sources for the same user: the uid and name that the request carries, and
      // below them the uid that the connection itself established.
      recordUid = q->uid();
      recordUser = q->userName().c_str();
      peerUid = static_cast<int>(r.peer.uid);
    }
    vd::freeElement(e);
    answerObjects(r, kJobAnswer, {makeJob("node1", 9, "users")});
  });
  startClient();
  const TestUser& user = testUser(0);
  // The query runs in a child process, where a failed gtest check would not reach this one. The
  // child reports by exit code instead: 0 for the right answer, 1 if the query could not be set
  // up, 2 for a wrong result.
  pid_t child = startAs(user, [] {
    VD_element* q = vd_query(0);
    if (q == nullptr || vd_set_request(q, 1, nullptr, 0) != 0) return 1;
    int count = 0, status = -1;
    VD_element* job = vd_get_objs(q, 2, nullptr, &count, &status);
    int number = 0;
    // The order of the tests matters: the job number is read only once the object is known to
    // exist.
    int ok = job != nullptr && status == 0 && count == 1 && vd_get_data(job, VD_GetJobNumber, &number) == 0 &&
             number == 9;
    vd_free_objs(q);
    vd_deallocate(q);
    return ok ? 0 : 2;
  });
  EXPECT_EQ(waitChild(child), 0);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(recordUid, static_cast<int>(user.uid));
  EXPECT_EQ(peerUid, static_cast<int>(user.uid));
  EXPECT_EQ(recordUser, user.name);
}

// The cluster and reservation kinds: the object the daemon answers with
// comes back as its own class.
TEST_F(ClientQueryTest, EachKindAnswersWithItsObjects) {
  const struct {
    int kind;
    int command;
    int daemon;
    int type;
    std::function<Element*()> make;
  } kKinds[] = {
      {3, vd::kCmdQueryCluster, 2, kTypeCluster, [] { return static_cast<Element*>(new VdCluster()); }},
      {7, vd::kCmdQueryReservations, 2, kTypeReservation, [] { return static_cast<Element*>(new Reservation()); }},
  };
  for (const auto& k : kKinds) {
    // The handler runs after this loop has ended, so it keeps its own copies of the row's values.
    // Both rows ask daemon 2 and so answer with writer 3.
    peer_->on(k.command, [&, make = k.make, command = k.command, writer = k.daemon == 1 ? 2 : 3](ScriptedRequest& r) {
      vd::freeElement(readRequest(r));
      answerObjects(r, vd::routeWord(writer, vd::kDestQueryClient, command), {make()});
    });
  }
  startClient();
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.kind);
    VD_element* q = vd_query(k.kind);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(vd_set_request(q, 1, nullptr, 0), 0);
    int count = 0, status = -1;
    char node2[] = "node2";  // the queue daemon asked is the scripted one
    EXPECT_NE(vd_get_objs(q, k.daemon, k.daemon == 1 ? node2 : nullptr, &count, &status), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, 1);
    // The query reached the peer under its own command, and just once.
    EXPECT_EQ(peer_->headers(k.command), 1);
    vd_deallocate(q);
  }
}

// The multicluster answer: a count in its own record, then that many
// descriptions. An empty multicluster is the empty answer; fewer
// descriptions than counted is a broken one.
TEST_F(ClientQueryTest, MulticlusterAnswerIsACountThenTheDescriptions) {
  // Changed by the test between rounds and read by the peer's handler, hence atomic.
  std::atomic<int> count{0}, sent{0};
  peer_->on(vd::kCmdQueryMCluster, [&](ScriptedRequest& r) {
    vd::freeElement(readRequest(r));
    r.stream.encode();
    r.stream.setRouteWord(vd::routeWord(2, vd::kDestQueryClient, vd::kCmdQueryMCluster));
    int n = count.load();
    xdr_int(r.stream.xdrs(), &n);
    r.stream.endofrecord(1);
    for (int i = 0; i < sent.load(); ++i) {
      auto* mc = new VdMCluster();
      // Only the first description is marked local, so the check at the end also shows that the
      // objects keep their order.
      mc->setLocal(i == 0);
      Element* e = mc;
      r.stream.route(e);
      vd::freeElement(e);
    }
    r.stream.endofrecord(1);
  });
  startClient();
  const struct {
    int count, sent, status, objects;
  } kCases[] = {{3, 3, 0, 3}, {0, 0, -6, 0}, {2, 1, -4, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    count = c.count;
    sent = c.sent;
    VdQueryMClusters q;
    ASSERT_EQ(q.setRequest(1, nullptr, 0, 0), 0);
    int got = -1, status = 1;
    Element* first = q.getObjs(1, "node2", &got, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(got, c.objects);
    EXPECT_EQ(first != nullptr, c.objects > 0);
    // A dynamic_cast of null is null, so the rounds without objects skip this check.
    if (auto* mc = dynamic_cast<VdMCluster*>(first)) {
      EXPECT_EQ(mc->local(), 1);
    }
  }
}

}  // namespace
}  // namespace vd_test
