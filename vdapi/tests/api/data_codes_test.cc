// vd_get_data's table: every fixed code of machines, clusters, floating
// resources, classes, reservations and the multicluster description read
// from fixture objects; -6 for an empty answer; no code twice for a kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "vdapi/api/data_table.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd::DataObject;
using vd::DataType;

// The delivered value as text ("a,b" for a list, "null" for no object,
// "obj" for an object), freeing what was allocated.
std::string read(DataObject kind, void* object, int code, int* rc) {
  // The row is looked up before the read because its type tells which union member holds the
  // answer and how it must be freed.
  const vd::DataCodeRow* row = vd::findDataCode(kind, code);
  // A code without a row never reaches getData, so the caller sees kDataBadCode from here.
  if (row == nullptr) {
    *rc = vd::kDataBadCode;
    return "no row";
  }
  // getData takes an untyped destination, so one slot must fit whichever C type the row names.
  union {
    int i;
    long long ll;
    double d;
    time_t t;
    char* s;
    char** list;
    void* obj;
  } v;
  // Zeroed so that a read that delivers nothing shows as 0 or null instead of leftover bytes; the
  // string and list branches below would otherwise free a stray pointer.
  v.ll = 0;
  *rc = vd::getData(kind, object, code, &v);
  switch (row->type) {
    case DataType::kInt: return std::to_string(v.i);
    case DataType::kInt64: return std::to_string(v.ll);
    case DataType::kDouble: return std::to_string(v.d);
    case DataType::kTime: return std::to_string(static_cast<long long>(v.t));
    // The text is copied before the allocated string is freed. Freeing null does nothing, so a
    // missing string needs no branch of its own.
    case DataType::kString: {
      std::string s = v.s ? v.s : "null";
      free(v.s);
      return s;
    }
    // A null list and a list without words both come out as "", so an expected "" does not tell
    // the two apart.
    case DataType::kStringList: {
      std::string s;
      // The comma goes in only once something has been collected: "alice" is added to an empty
      // text as it is, then "bob" as ",bob", giving "alice,bob".
      for (char** p = v.list; p && *p; ++p) s += (s.empty() ? "" : ",") + std::string(*p);
      vd::freeStringList(v.list);
      return s;
    }
    // Only the presence of an object is reported, and unlike strings and lists it is not freed
    // here. A test that needs the pointer itself calls getData directly.
    case DataType::kObject: return v.obj ? "obj" : "null";
  }
  return "?";
}

// Builds one filled object of each top-level kind before every test, so changes and walk positions
// left by one test do not reach the next. Most values differ from one another, so that a code
// wired to the wrong field gives a visibly wrong text.
class DataCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.set_architecture(string("x86_64"));
    machine.set_opsys(string("Linux"));
    machine.set_cpus(16);
    machine.set_disk(5000000);
    machine.set_real_memory(64000);
    // 2^33 is 8589934592, too large for 32 bits, so code 805 fails if the value is narrowed on its
    // way out.
    machine.set_swap_space(1LL << 33);
    machine.set_custom_metric(7);
    machine.set_keyboard_idle(120);
    machine.set_load_average(0.5);
    machine.setMaxStarters(4);
    machine.set_startd_state(string("Busy"));
    machine.set_startd_running(3);
    machine.setScheddFigure(VdMachine::kRunning, 2);
    machine.setScheddFigure(VdMachine::kTotalSteps, 11);
    machine.setScheddState(1);

    vd::KeyTable keys;
    // Three words for two usable resources: licB has the largest unsigned 64-bit number, and
    // bad(x) has no number and must be dropped.
    keys.set("FLOATING_RESOURCES", string("licA(5) licB(18446744073709551615) bad(x)"), 1);
    keys.set("SCHEDULE_BY_RESOURCES", string("licA ConsumableCpus"), 2);
    keys.set("SCHEDULER_TYPE", string("BACKFILL"), 3);
    keys.set("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", string("-20"), 4);
    cluster = new VdCluster(string("main"), 1);
    cluster->setValues(keys);

    cls.name() = "short";
    cls.setPriority(30);
    cls.userList(VdClass::kIncludeUsers).insert(string("alice"));
    cls.userList(VdClass::kIncludeUsers).insert(string("bob"));
    cls.addRequirement(string("ConsumableMemory"), 1LL << 35);
    // The middle argument picks one of a limit's two values. Only value 0 of the job CPU limit is
    // set, so 3720 reads 3600 while 3721 stays at -1; the next line fills value 1 of another limit
    // with 2^40, read by 3733.
    cls.setLimit(VdClass::kJobCpu, 0, 3600);
    cls.setLimit(VdClass::kRss, 1, 1LL << 40);
    cls.comment() = "quick jobs";
    cls.setFreeSlots(3);
    cls.setMaxSlots(8);
    cls.setConstraints(VdClass::kFreeByMaxStarters | VdClass::kFreeByMaxJobs);
    cls.startClass() = "long";

    // The host and the number 12 come back joined as "node1.test.example.12.r" under code 3800.
    rsv.createRid(string("node1.test.example"), 12);
    rsv.setStartTime(1800000000);
    rsv.setDuration(90);
    rsv.nodes().insert(string("node1"));
    rsv.nodes().insert(string("node2"));
    rsv.setShared(1);
    rsv.setState(RESERVATION_ACTIVE_SHARED);
    rsv.owner() = "alice";
    rsv.owningGroup() = "physics";
    rsv.groups().insert(string("physics"));

    vd::KeyTable local;
    local.set("inbound_hosts", string("gw1 gw2"), 1);
    local.set("include_users", string("alice"), 2);
    local.set("multicluster_security", string("SSL"), 3);
    local.set("ssl_cipher_list", string("HIGH"), 4);
    local.set("secure_schedd_port", string("9617"), 5);
    stanza = new VdConfig(string("east"), 3, 1);
    stanza->setValues(local);
    // This reference is the fixture's own and is matched by the rel_ref in TearDown.
    stanza->get_ref(nullptr);
    // The stanza serves both as the first argument and as the only member of the list; 9605 is
    // what code 3901 reads.
    mcluster = new VdMCluster(stanza, {stanza}, 9605);
    mcluster->get_ref(nullptr);
  }
  // The description goes first because it was built from the stanza, whose fixture reference is
  // dropped after it. The cluster has no counted reference here and is deleted outright.
  void TearDown() override {
    mcluster->rel_ref(nullptr);
    stanza->rel_ref(nullptr);
    delete cluster;
  }

  VdMachine machine{string("node1.test.example")};
  VdCluster* cluster = nullptr;
  VdClass cls;
  Reservation rsv;
  VdConfig* stanza = nullptr;
  VdMCluster* mcluster = nullptr;
};

TEST_F(DataCodes, EveryFixedCodeReadsItsField) {
  struct Case {
    DataObject kind;
    int code;
    const char* value;
  };
  // Limits nobody set are expected as -1, and lists or texts nobody filled as "". These still give
  // result 0, whereas a walk over objects that finds none gives -6.
  const Case kCases[] = {
      {DataObject::kMachine, 801, "x86_64"},
      {DataObject::kMachine, 803, "16"},
      {DataObject::kMachine, 807, "120"},
      {DataObject::kMachine, 808, "0.500000"},
      {DataObject::kMachine, 811, "node1.test.example"},
      {DataObject::kMachine, 812, "Linux"},
      {DataObject::kMachine, 815, "2"},
      {DataObject::kMachine, 816, "1"},
      {DataObject::kMachine, 817, "11"},
      {DataObject::kMachine, 819, "Busy"},
      {DataObject::kMachine, 820, "3"},
      {DataObject::kMachine, 802, "5000000"},
      {DataObject::kMachine, 804, "64000"},
      {DataObject::kMachine, 805, "8589934592"},
      {DataObject::kMachine, 806, "7"},
      {DataObject::kMachine, 809, "4"},
      {DataObject::kCluster, 2802, "licA,ConsumableCpus"},
      {DataObject::kCluster, 2809, "BACKFILL"},
      {DataObject::kCluster, 2811, "-20"},
      {DataObject::kClass, 3700, "short"},
      {DataObject::kClass, 3701, "30"},
      {DataObject::kClass, 3702, ""},
      {DataObject::kClass, 3703, "alice,bob"},
      {DataObject::kClass, 3711, "-1"},
      {DataObject::kClass, 3714, "quick jobs"},
      {DataObject::kClass, 3715, ""},
      {DataObject::kClass, 3720, "3600"},
      {DataObject::kClass, 3721, "-1"},
      {DataObject::kClass, 3733, "1099511627776"},
      {DataObject::kClass, 3735, "3"},
      {DataObject::kClass, 3736, "8"},
      {DataObject::kClass, 3737, "5"},
      {DataObject::kClass, 3738, "1"},
      {DataObject::kClass, 3740, ""},
      {DataObject::kClass, 3741, "long"},
      {DataObject::kReservation, 3800, "node1.test.example.12.r"},
      {DataObject::kReservation, 3801, "1800000000"},
      {DataObject::kReservation, 3802, "90"},
      {DataObject::kReservation, 3803, "node1,node2"},
      {DataObject::kReservation, 3804, ""},
      {DataObject::kReservation, 3805, "1"},
      {DataObject::kReservation, 3806, "0"},
      {DataObject::kReservation, 3807, "3"},
      {DataObject::kReservation, 3808, "alice"},
      {DataObject::kReservation, 3809, "physics"},
      {DataObject::kReservation, 3814, "physics"},
      {DataObject::kMCluster, 3900, "east"},
      {DataObject::kMCluster, 3901, "9605"},
      {DataObject::kMCluster, 3902, "1"},
      {DataObject::kMCluster, 3903, "gw1 gw2"},
      {DataObject::kMCluster, 3904, ""},
      {DataObject::kMCluster, 3905, "alice"},
      {DataObject::kMCluster, 3911, "9617"},
      {DataObject::kMCluster, 3912, "SSL"},
      {DataObject::kMCluster, 3913, "HIGH"},
  };
  void* objects[] = {&machine, cluster, nullptr, &cls, nullptr, &rsv, mcluster};
  // Kinds that are reached through a parent object, such as kResource and kClassResource, fall to
  // the default and give null, so they cannot be used in the table above.
  auto objectOf = [&](DataObject k) -> void* {
    switch (k) {
      case DataObject::kMachine: return objects[0];
      case DataObject::kCluster: return objects[1];
      case DataObject::kClass: return objects[3];
      case DataObject::kReservation: return objects[5];
      case DataObject::kMCluster: return objects[6];
      default: return nullptr;
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // Starts at a value that is not a success, so the check for 0 below passes only if the read
    // really set it.
    int rc = 99;
    EXPECT_EQ(read(c.kind, objectOf(c.kind), c.code, &rc), c.value);
    EXPECT_EQ(rc, 0);
  }
  // Every code of the 3700 to 3742, 3800 to 3814 and 3900 to 3913 ranges
  // has a row.
  const struct {
    DataObject kind;
    int first, last;
  } kRanges[] = {{DataObject::kClass, 3700, 3742}, {DataObject::kReservation, 3800, 3814},
                 {DataObject::kMCluster, 3900, 3913}};
  for (const auto& r : kRanges) {
    // Both ends are included, which makes 43 class codes, 15 reservation codes and 14 multicluster
    // codes. Only the presence of a row is checked here, not what it reads.
    for (int code = r.first; code <= r.last; ++code) EXPECT_NE(vd::findDataCode(r.kind, code), nullptr) << code;
  }
}

// The order of the reads matters: 2800 delivers the first floating resource and each 2801 the one
// after it, with the position kept between calls. Class requirements are walked the same way by
// 3712 and 3713.
TEST_F(DataCodes, WalksEndWithMinusSix) {
  int rc = 0;
  // Floating resources: the malformed word is left out.
  EXPECT_EQ(read(DataObject::kCluster, cluster, 2800, &rc), "obj");
  EXPECT_EQ(rc, 0);
  FloatingResource* first = cluster->floatingResource(0);
  EXPECT_EQ(read(DataObject::kResource, first, 2900, &rc), "licA");
  EXPECT_EQ(read(DataObject::kResource, first, 2903, &rc), "5");
  // Nothing has been taken from licA yet, so the available amount equals the total of 5.
  EXPECT_EQ(read(DataObject::kResource, first, 2904, &rc), "5");
  // This step delivers licB, the last usable resource, so the next 2801 must already report the
  // end.
  EXPECT_EQ(read(DataObject::kCluster, cluster, 2801, &rc), "obj");
  // The full unsigned range comes through bit for bit.
  EXPECT_EQ(read(DataObject::kResource, cluster->floatingResource(1), 2903, &rc), "-1");
  EXPECT_EQ(read(DataObject::kCluster, cluster, 2801, &rc), "null");
  EXPECT_EQ(rc, vd::kDataEmpty);
  // Asking again past the end must stay at the end and not start over at licA.
  EXPECT_EQ(read(DataObject::kCluster, cluster, 2801, &rc), "null");
  EXPECT_EQ(rc, vd::kDataEmpty);

  EXPECT_EQ(read(DataObject::kClass, &cls, 3712, &rc), "obj");
  void* req = nullptr;
  // Code 3712 is read a second time because read() gives back only "obj". It begins the walk
  // again, so the 3713 below still finds nothing after the single requirement.
  ASSERT_EQ(vd::getData(DataObject::kClass, &cls, 3712, &req), 0);
  EXPECT_EQ(read(DataObject::kClassResource, req, 3000, &rc), "ConsumableMemory");
  // The requirement was set to 2^35, which is 34359738368 and needs 64 bits.
  EXPECT_EQ(read(DataObject::kClassResource, req, 3002, &rc), "34359738368");
  EXPECT_EQ(read(DataObject::kClass, &cls, 3713, &rc), "null");
  EXPECT_EQ(rc, vd::kDataEmpty);

  // With no requirements at all the first step already answers -6, not just the following one.
  VdClass empty;
  EXPECT_EQ(read(DataObject::kClass, &empty, 3712, &rc), "null");
  EXPECT_EQ(rc, vd::kDataEmpty);
  VdCluster none(string("none"), 1);
  EXPECT_EQ(read(DataObject::kCluster, &none, 2800, &rc), "null");
  EXPECT_EQ(rc, vd::kDataEmpty);
}

// A client reads the multicluster codes from the descriptions it decoded.
TEST_F(DataCodes, MulticlusterAnswerReadsAsTheDescription) {
  // Done before the round trip, since decoding has to build the answer and its elements from the
  // encoded bytes alone.
  vd::installMachineTypes();
  QMclusterReturnData answer;
  mcluster->get_ref(nullptr);  // the list's reference is a plain count for descriptions
  // The description belongs to the fixture, so the list must not dispose of it.
  answer.clusters().setOwnsElements(0);
  answer.clusters().append(mcluster);
  vd_test::Encoder enc;
  ASSERT_EQ(enc.s.route(&answer), 1);
  vd_test::Decoder d(enc.bytes());
  Element* back = nullptr;
  ASSERT_EQ(Element::route_decode(d.s, back), 1);
  // Decoding hands back the base type; the cast gives null if something other than the expected
  // answer was built.
  auto* got = dynamic_cast<QMclusterReturnData*>(back);
  ASSERT_NE(got, nullptr);
  UiLink<VdMCluster>* at = nullptr;
  VdMCluster* east = got->clusters().list().next(at);
  ASSERT_NE(east, nullptr);
  // The same codes and texts as for the original description in the fixed-code test, so any field
  // lost or changed in transit shows up here.
  const struct {
    int code;
    const char* value;
  } kCases[] = {{3900, "east"}, {3901, "9605"}, {3902, "1"}, {3903, "gw1 gw2"}, {3904, ""},
                {3905, "alice"}, {3911, "9617"}, {3912, "SSL"}, {3913, "HIGH"}};
  for (const auto& c : kCases) {
    int rc = 99;
    EXPECT_EQ(read(DataObject::kMCluster, east, c.code, &rc), c.value) << c.code;
    EXPECT_EQ(rc, 0);
  }
  vd::freeElement(back);
  // The list lets go of its pointer before the extra reference taken above is released; the
  // fixture's own reference lasts until TearDown.
  answer.clusters().clearList();
  mcluster->rel_ref(nullptr);
}

// A client reads the cluster codes from the cluster it decoded.
TEST_F(DataCodes, ClusterAnswerReadsAsTheCluster) {
  vd::installMachineTypes();
  // Made different from the total of 5, so that 2904 reading 2 after decoding proves the available
  // amount travels as a value of its own.
  cluster->floatingResource(0)->setAvailable(2);
  QclusterReturnData answer;
  answer.clusters().setOwnsElements(0);
  answer.clusters().append(cluster);
  vd_test::Encoder enc;
  ASSERT_EQ(enc.s.route(&answer), 1);
  // The bytes are already written, so the fixture's cluster can leave the list; everything read
  // below comes from the decoded copy.
  answer.clusters().clearList();
  vd_test::Decoder d(enc.bytes());
  Element* back = nullptr;
  ASSERT_EQ(Element::route_decode(d.s, back), 1);
  auto* got = dynamic_cast<QclusterReturnData*>(back);
  ASSERT_NE(got, nullptr);
  UiLink<VdCluster>* at = nullptr;
  VdCluster* main = got->clusters().list().next(at);
  ASSERT_NE(main, nullptr);
  int rc = 0;
  EXPECT_EQ(read(DataObject::kCluster, main, 2809, &rc), "BACKFILL");
  EXPECT_EQ(read(DataObject::kCluster, main, 2811, &rc), "-20");
  EXPECT_EQ(read(DataObject::kCluster, main, 2802, &rc), "licA,ConsumableCpus");
  EXPECT_EQ(read(DataObject::kCluster, main, 2800, &rc), "obj");
  FloatingResource* first = main->floatingResource(0);
  EXPECT_EQ(read(DataObject::kResource, first, 2900, &rc), "licA");
  EXPECT_EQ(read(DataObject::kResource, first, 2903, &rc), "5");
  EXPECT_EQ(read(DataObject::kResource, first, 2904, &rc), "2");
  // All 64 bits set read as -1 when signed, so this fails if the encoding narrows or caps the
  // number.
  EXPECT_EQ(read(DataObject::kResource, main->floatingResource(1), 2903, &rc), "-1");
  // The malformed third word was dropped when the cluster was set up and must not reappear on the
  // client's side.
  EXPECT_EQ(main->floatingResourceCount(), 2);
  vd::freeElement(back);
}

// Covers a class code asked of a machine, a number among the machine codes that has no row, a null
// object and a null destination. All four give the same result.
TEST_F(DataCodes, RefusesUnknownCodesAndNullArguments) {
  int value = 0;
  EXPECT_EQ(vd::getData(DataObject::kMachine, &machine, 3700, &value), vd::kDataBadCode);
  EXPECT_EQ(vd::getData(DataObject::kMachine, &machine, 810, &value), vd::kDataBadCode);
  EXPECT_EQ(vd::getData(DataObject::kMachine, nullptr, 803, &value), vd::kDataBadCode);
  EXPECT_EQ(vd::getData(DataObject::kMachine, &machine, 803, nullptr), vd::kDataBadCode);
}

// The key is the pair of kind and code, so the same number may serve two kinds but not one kind
// twice.
TEST(DataCodeTable, NoCodeTwiceForOneKind) {
  std::set<std::pair<int, int>> seen;
  const auto& all = vd::allDataCodes();
  for (int i = 0; i < all.size(); ++i) {
    // The cast only makes the vector's subscript usable through a const reference; the table is
    // read and not changed.
    const vd::DataCodeRow* row = const_cast<SimpleVector<const vd::DataCodeRow*>&>(all)[i];
    // The second member of emplace's result is false when the pair was already there, which is how
    // a duplicate is caught.
    EXPECT_TRUE(seen.emplace(static_cast<int>(row->object), row->code).second) << row->code;
    EXPECT_NE(row->get, nullptr) << row->code;
  }
}

}  // namespace
