/*
 * Checks records for their starting values, copying, ownership and wire form. Most wire tests
 * encode a record, decode it and either encode it again to compare the bytes or read the decoded
 * fields. The same sample query serves the round trip and the test that cuts an encoding at every
 * byte. One test replaces the global verifier hook for command parameters and puts it back,
 * because later decodes in the same process go through that pointer too.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "common/context_list.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/rusage.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;
using vd_test::Encoder;
using vd_test::words;

// The records are made without any setter being called, so these are the values a receiver keeps
// for fields that do not arrive. For the port, command and selection fields checked here that is
// -1, since 0 could be taken for a value.
TEST(Records, StartingValues) {
  QueryParms q;
  EXPECT_EQ(q.sub_type(), kTypeQueryParms);
  EXPECT_EQ(q.queryFlags(), 0);
  for (int i = 1; i <= 9; i++) {
    EXPECT_EQ(q.list(i).size(), 0);
    EXPECT_EQ(q.list(i).increment(), 5);
  }
  EXPECT_EQ(q.dataSelection(), -1);
  EXPECT_EQ(q.machineFilter(), -1);
  EXPECT_EQ(q.objectKind(), -1);
  EXPECT_EQ(q.requestedFields().size(), 0);
  EXPECT_EQ(q.remoteCmdParms(), nullptr);

  // The clock is read before construction and again in the check, so the record's own timestamp
  // must lie between the two, however slowly the test runs.
  time_t before = time(nullptr);
  QclassReturnData r(3);
  EXPECT_EQ(r.rc(), 1);
  EXPECT_EQ(r.socketPort(), -1);
  EXPECT_EQ(r.cmd(), -1);
  // The constructor argument is the return type; rc starts at 1 regardless of it.
  EXPECT_EQ(r.returnType(), 3);
  EXPECT_EQ(r.flags(), 0);
  EXPECT_GE(r.timestamp(), before);
  EXPECT_LE(r.timestamp(), time(nullptr));
  EXPECT_EQ(r.names().size() + r.maxSlots().size() + r.texts().size() + r.classes().count(), 0);

  RemoteCmdParms route;
  EXPECT_EQ(route.socketPort(), -1);
  EXPECT_EQ(route.queryOrigCmd(), -1);
  EXPECT_EQ(route.origClusterName(), "");

  CkptParms c;
  EXPECT_EQ(c.sub_type(), kTypeCkptParms);
  EXPECT_EQ(c.requesterPort(), -1);
  EXPECT_EQ(c.ckptType(), 1);
  EXPECT_EQ(c.waitFlag(), 1);
  EXPECT_EQ(c.limit().soft(), -1);

  ClusterInfo info;
  EXPECT_EQ(info.metricRequest(), 0);
  EXPECT_EQ(info.moving(), 0);
  EXPECT_EQ(info.requestedClusters().increment(), 5);
}

// The setters split a path at its last slash: "/bin/tools/run" gives base "run" and path
// "/bin/tools", while "task" has no slash and gives base "task" and an empty path. The copy must
// hold these derived texts as well as the full ones.
TEST(Records, TaskVarsCopyUsesTheSetters) {
  TaskVars t;
  t.executable("/bin/tools/run");
  t.taskExecutable("task");
  t.execArgs() = "-a";
  t.setExecSize(1234);
  TaskVars copy(t);
  EXPECT_EQ(copy.executable(), "/bin/tools/run");
  EXPECT_EQ(copy.execBase(), "run");
  EXPECT_EQ(copy.execPath(), "/bin/tools");
  EXPECT_EQ(copy.taskExecBase(), "task");
  EXPECT_EQ(copy.taskExecPath(), "");
  EXPECT_EQ(copy.execArgs(), "-a");
  EXPECT_EQ(copy.execSize(), 1234);
}

// A route record the query owns: deleted with it; a record without one
// deletes nothing (the leak checker and ASan watch both).
TEST(Records, CmdParmsOwnsItsRouteRecord) {
  QueryParms* q = new QueryParms();
  q->setRemoteCmdParms(new RemoteCmdParms());
  q->setRemoteCmdParms(new RemoteCmdParms());  // the first is deleted
  delete q;
  delete new CkptParms();
}

// The query takes over the route record, so the caller frees only the query.
QueryParms* sampleQuery() {
  QueryParms* q = new QueryParms();
  q->setQueryFlags(0x6);
  q->userList().insert("anna");
  q->jobList().insert("h1.4");
  q->requestedFields().insert(22001);
  // This value has its top bit set and does not fit a signed 32-bit integer.
  q->verifier().insert(0xDEADBEEFu);
  q->userName() = "anna";
  RemoteCmdParms* route = new RemoteCmdParms();
  route->origClusterName() = "east";
  route->setSocketPort(9600);
  q->setRemoteCmdParms(route);
  return q;
}

// Each record decoded from its own bytes, by type, encodes to the same
// bytes: every field travels and lands where it came from.
TEST(Records, RoundTripByType) {
  std::function<Context*()> makers[] = {
      [] { return sampleQuery(); },
      [] {
        CkptParms* c = new CkptParms();
        c->stepId() = "h1.4.0";
        c->limit().setValues(10, 20);
        c->limit().label() = "ckpt";
        return c;
      },
      [] {
        QclassReturnData* r = new QclassReturnData(1);
        r->names().insert("short");
        r->maxSlots().insert(4);
        r->messages() = "ok";
        return r;
      },
      [] {
        ClusterInfo* i = new ClusterInfo();
        i->submittingUser() = "anna";
        i->scheddHistory().insert("s1");
        i->setMoving(1);
        return i;
      },
      [] {
        TaskVars* t = new TaskVars();
        t->executable("/a/b");
        // 2^33 is 8589934592, so a reader keeping only 32 bits would end up with 0 and encode
        // different bytes.
        t->setExecSize(1LL << 33);
        return t;
      },
      [] {
        TaskVars* t = new TaskVars();
        t->executable("/a/b");
        t->taskExecutable("/opt/task/run");
        t->setTaskExecArgs("-n 4");
        return t;
      },
      [] {
        Rusage* u = new Rusage();
        u->usage().ru_utime.tv_sec = 3;
        u->usage().ru_nivcsw = 1LL << 40;
        return u;
      },
  };
  for (auto& make : makers) {
    Context* sent = make();
    SCOPED_TRACE(sent->sub_type());
    // Both encoders and the decoder use the same route word; with different words the field
    // selection could differ and the bytes could not be compared.
    Encoder enc(vd::kRouteJobQueue);
    ASSERT_EQ(enc.s.route(sent), 1);
    Decoder d(enc.bytes(), vd::kRouteJobQueue);
    Element* back = nullptr;
    ASSERT_EQ(Element::route_decode(d.s, back), 1);
    EXPECT_TRUE(d.atEnd());
    ASSERT_EQ(back->sub_type(), sent->sub_type());
    Encoder again(vd::kRouteJobQueue);
    ASSERT_EQ(again.s.route(back), 1);
    EXPECT_EQ(again.bytes(), enc.bytes());
    vd::freeElement(back);
    vd::freeElement(sent);
  }
  TaskVars t;
  // Here e points at an existing object, which route_decode fills in place, unlike the loop above,
  // where a null pointer makes it create one.
  Element* e = &t;
  TaskVars src;
  src.executable("/x/y");
  Encoder enc;
  ASSERT_EQ(enc.s.route(&src), 1);
  Decoder d(enc.bytes());
  ASSERT_EQ(Element::route_decode(d.s, e), 1);
  EXPECT_EQ(t.execBase(), "y");  // derived on the receiving side
}

// The task executable's texts are held only once set: a task whose group
// was made and emptied again sends what a plain task sends, and one read
// back with them has them, derived names included.
TEST(Records, TaskExecutableTextsTravelWhetherOrNotTheirGroupIsHeld) {
  // Three states are compared: texts never set, texts set and then cleared, and texts set. The
  // first two must give equal bytes, so a receiver cannot tell that the group was once held.
  TaskVars plain, emptied, set;
  plain.executable("/bin/true");
  emptied.executable("/bin/true");
  emptied.taskExecutable("/opt/task/run");
  emptied.taskExecutable("");
  emptied.setTaskExecArgs("");
  set.executable("/bin/true");
  set.taskExecutable("/opt/task/run");
  set.setTaskExecArgs("-n 4");
  Encoder a(vd::kRouteJobQueue), b(vd::kRouteJobQueue), c(vd::kRouteJobQueue);
  ASSERT_EQ(a.s.route(&plain), 1);
  ASSERT_EQ(b.s.route(&emptied), 1);
  ASSERT_EQ(c.s.route(&set), 1);
  EXPECT_EQ(a.bytes(), b.bytes());
  EXPECT_NE(a.bytes(), c.bytes());
  TaskVars back;
  Element* e = &back;
  Decoder d(c.bytes(), vd::kRouteJobQueue);
  ASSERT_EQ(Element::route_decode(d.s, e), 1);
  EXPECT_EQ(back.taskExecutable(), "/opt/task/run");
  EXPECT_EQ(back.taskExecBase(), "run");
  EXPECT_EQ(back.taskExecPath(), "/opt/task");
  EXPECT_EQ(back.taskExecArgs(), "-n 4");
  // Copying the decoded record shows that texts which came over the wire are held like ones set
  // locally.
  TaskVars copy(back);
  EXPECT_EQ(copy.taskExecArgs(), "-n 4");
  EXPECT_EQ(copy.taskExecBase(), "run");
}

// A result of 0 rejects the record, and the decode then fails as a whole.
int refuseAll(CmdParms&) { return 0; }

TEST(Records, VerifierHookDecidesTheDecode) {
  QueryParms q;
  Encoder enc;
  ASSERT_EQ(enc.s.route(&q), 1);
  // The hook is shared by the whole process. Between the swap and the restore only EXPECT checks
  // are used, since a failing ASSERT would leave the test at once with the refusing hook still in
  // place.
  int (*before)(CmdParms&) = vd::verifyCmdParms;
  vd::verifyCmdParms = refuseAll;
  Decoder d(enc.bytes());
  Element* back = nullptr;
  EXPECT_EQ(Element::route_decode(d.s, back), 0);
  EXPECT_EQ(back, nullptr);
  vd::verifyCmdParms = before;
}

// A golden object cut at every byte position: each shorter copy must fail
// to decode, cleanly (no crash, no leak, no object handed out); the whole
// copy decodes.
TEST(Records, CutAtEveryByte) {
  vd_test::Probe::install();
  // The three ways of reading: a new object made by type code, an existing list filled through
  // route_decode, and an existing list filled through its fast path.
  enum Into { kByType, kList, kListFast };
  struct Row {
    const char* what;
    Bytes wire;
    Into into;
  };
  std::vector<Row> rows;
  {
    QueryParms* q = sampleQuery();
    rows.push_back({"query with route record", vd_test::encodeElement(q, vd::kRouteJobQueue), kByType});
    vd::freeElement(q);
  }
  {
    ContextList<vd_test::Probe> list;
    for (int n : {1, 2}) {
      vd_test::Probe* p = new vd_test::Probe();
      p->number_ = n;
      p->name_ = "name";
      p->texts_.insert("x");
      list.append(p);
    }
    rows.push_back({"list, attribute form", vd_test::encodeElement(&list), kList});
    Encoder enc;
    // routeFastPath serves both directions: with the encoder's stream it writes the list, and
    // further down, with the decoder's stream, it reads it.
    ASSERT_EQ(list.routeFastPath(enc.s), 1);
    rows.push_back({"list, fast path", enc.bytes(), kListFast});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Guards against an encoding so short that the cuts below would prove little.
    ASSERT_GT(r.wire.size(), 40u);
    // The bound is inclusive, so the last pass takes the whole encoding. For 50 bytes, cuts 0 to
    // 49 must give 0 and cut 50 must give 1.
    for (size_t cut = 0; cut <= r.wire.size(); cut++) {
      Bytes part(r.wire.begin(), r.wire.begin() + static_cast<long>(cut));
      Decoder d(part, vd::kRouteJobQueue);
      int ok;
      // A fresh list for each cut keeps entries read before one failure out of the next attempt.
      ContextList<vd_test::Probe> list;
      if (r.into == kListFast) {
        ok = list.routeFastPath(d.s);
      } else if (r.into == kList) {
        Element* e = &list;
        ok = Element::route_decode(d.s, e);
      } else {
        Element* e = nullptr;
        ok = Element::route_decode(d.s, e);
        if (ok) vd::freeElement(e);
      }
      EXPECT_EQ(ok, cut == r.wire.size() ? 1 : 0) << "cut at " << cut;
    }
  }
}

}  // namespace
