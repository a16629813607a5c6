// Bodies that are cut short or carry the wrong element, one row per class:
// each gets no answer (or the answer its class gives a bad body) and
// changes nothing.
#include <gtest/gtest.h>

#include <functional>

#include "schedd/acct_update.h"
#include "schedd/checkpoint_transactions.h"
#include "schedd/cm_order_transactions.h"
#include "schedd/job_modify.h"
#include "schedd/reservation_transactions.h"
#include "schedd/starter_requests.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/model/element.h"
#include "vdapi/model/types.h"
#include "vdapi/net/wire_limits.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

// One row drives one exchange: serve starts the class under test on it, write puts the body on the
// stream, and answer picks which check follows.
struct BadBody {
  const char* name;
  std::function<void(Exchange&)> serve;
  std::function<void(VdStream&, const string& id)> write;
  // The value has to stay outside what a class can really answer, because the loop tests for it to
  // decide whether to read an answer at all; -1 is a real answer in two rows.
  int answer;  // -100: none
};

void nothing(VdStream&, const string&) {}
void wrongElement(VdStream& w, const string&) {
  Element* e = Element::allocate_int(7);
  w.route(e);
  vd::freeElement(e);
}
// Writes the id as a bare string, where pastCountBound wraps it in an Element. The copy is there
// because id is const and route is given a variable it may also write to.
void idOnly(VdStream& w, const string& id) {
  string s = id;
  w.route(s);
}

// In place of the record a list announcing one item more than any decoder
// takes, and none of them.
void listPastCountBound(VdStream& w, const string&) {
  // The type tag and count go out as raw integers, so the oversized count can be announced without
  // building a list of that length.
  int type = kTypeStringVector, count = vd::MAX_WIRE_COUNT + 1;
  xdr_int(w.xdrs(), &type);
  xdr_int(w.xdrs(), &count);
}

// The step id, then a list of names announcing one item more than any
// decoder takes, and none of them.
void pastCountBound(VdStream& w, const string& id) {
  Element* e = Element::allocate_string(id);
  w.route(e);
  vd::freeElement(e);
  listPastCountBound(w, id);
}

// The returned function keeps only the pointer m, not a copy of the text, so the name must outlive
// the row; the string literals used below do.
template <class T>
std::function<void(Exchange&)> as(const char* m) {
  return [m](Exchange& x) { x.serve<T>(machine(m)); };
}

class BadBodyTest : public StepTest {};

TEST_F(BadBodyTest, EachClassRefusesACutOrWrongBodyAndChangesNothing) {
  // All rows share this one running step, so a change made by any of them shows in the checks at
  // the end.
  ScheddStep* s = addStep(60, STATE_RUNNING, {"m1"}, Status::RUNNING);
  const BadBody kRows[] = {
      {"JobStatus/empty", as<StatusUpdateInboundTransaction>("m1"), nothing, -100},
      {"JobStatus/no time", as<StatusUpdateInboundTransaction>("m1"), idOnly, -100},
      {"AcctUpdate/empty", as<AcctUpdateInboundTransaction>("m1"), nothing, -100},
      {"AcctUpdate/no status", as<AcctUpdateInboundTransaction>("m1"), idOnly, -100},
      {"MachineFailure/empty", as<MachineFailureInboundTransaction>("node1"), nothing, -100},
      {"MachineFailure/no list",
       as<MachineFailureInboundTransaction>("node1"),
       [](VdStream& w, const string& id) {
         // Same form of id as in pastCountBound, but the body ends where the list should begin.
         Element* e = Element::allocate_string(id);
         w.route(e);
         vd::freeElement(e);
       },
       -100},
      {"JobTerminate/id only", as<JobTerminateInboundTransaction>("node1"), idOnly, -1},
      {"SendJobStep/empty", as<SendJobStepInboundTransaction>("m1"), nothing, -100},
      {"SendJobObject/empty", as<SendJobObjectInboundTransaction>("m1"), nothing, -100},
      {"SendExecutable/empty", as<SendExecutableInboundTransaction>("m1"), nothing, -100},
      {"SendCredentials/empty", as<SendCredentialsInboundTransaction>("m1"), nothing, -100},
      {"JobModify/wrong element", as<JobModifyInboundTransaction>("node1"), wrongElement, -100},
      {"CkptUpdate/wrong element", as<ScheddCkptUpdateInboundTransaction>("m1"), wrongElement, -100},
      {"CkptOrder/wrong element", as<ScheddCkptOrderInboundTransaction>("node1"), wrongElement, -100},
      {"RemoteCkptUpdate/wrong element", as<ScheddRemoteCkptUpdateInboundTransaction>("m1"), wrongElement, -100},
      {"ChangeReservation/wrong element", as<ChangeReservationInboundTransaction>("node1"), wrongElement, -100},
      {"RemoveReservation/no end time", as<RemoveReservationInboundTransaction>("node1"), idOnly, -1},
      {"JobBind/no reservation", as<JobBindInboundTransaction>("node1"), idOnly, -100},
      {"MachineFailure/list past the count bound", as<MachineFailureInboundTransaction>("node1"), pastCountBound,
       -100},
      {"JobModify/list past the count bound", as<JobModifyInboundTransaction>("node1"), listPastCountBound, -100},
      {"CkptUpdate/list past the count bound", as<ScheddCkptUpdateInboundTransaction>("m1"), listPastCountBound,
       -100},
      {"ChangeReservation/list past the count bound", as<ChangeReservationInboundTransaction>("node1"),
       listPastCountBound, -100},
  };
  for (const BadBody& row : kRows) {
    SCOPED_TRACE(row.name);
    // A new exchange for each row keeps a refused body's leftovers out of the next one.
    Exchange x;
    row.serve(x);
    x.request([&](VdStream& w) { row.write(w, s->id()); });
    // With no answer due, join comes first so that the check covers everything the serving side
    // sent; otherwise the answer is read before joining.
    if (row.answer == -100) {
      x.join();
      EXPECT_TRUE(x.nothingMoreSent());
    } else {
      EXPECT_EQ(x.answer(), row.answer);
      x.join();
    }
  }
  // Each class again, its peer gone in the middle of a record: the record
  // announces 64 bytes, 8 arrive, then the connection closes.
  const std::string kCut("\x80\x00\x00\x40\x00\x00\x00\x18\x00\x00\x00\x05", 12);
  // The rows' write and answer are unused in this pass: every class gets the same bytes. The
  // length 12 is explicit because the literal contains zero bytes, at which a plain conversion
  // would stop.
  for (const BadBody& row : kRows) {
    SCOPED_TRACE(std::string(row.name) + ", closed mid-record");
    Exchange x;
    row.serve(x);
    EXPECT_TRUE(x.sendRaw(kCut));
    // Closing must precede join: 56 of the 64 announced bytes never come, and the close is what
    // tells the reader so.
    x.closePeer();
    x.join();
  }
  // These checks cover both passes. They run outside the traced scopes, so a failure here does not
  // name the row that caused it.
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_EQ(statusOf(s, "m1"), Status::RUNNING);
  EXPECT_EQ(s->usageUpdates(), 0);
  EXPECT_EQ(std::string(s->step()->message().c_str()), "");
  EXPECT_TRUE(daemon_->orderCommands().empty());
  EXPECT_TRUE(daemon_->reportCommands().empty());
}

}  // namespace
