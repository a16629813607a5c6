// The set methods of the job control records: what they copy, what they
// refuse, and that a refusal leaves the record as it was.
#include "vdapi/model/command_parms.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A NULL-terminated list over `words`; null for nullptr.
struct List {
  // The pointers refer to the strings held in this object, so it must stay in place and outlive
  // the call that uses it. They are taken from the member after the move, not from the parameter.
  explicit List(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// Joins the words with single blanks; an empty vector gives an empty text.
std::string text(Vector<string>& v) {
  std::string out;
  for (int i = 0; i < v.size(); ++i) out += std::string(i ? " " : "") + v[i].c_str();
  return out;
}

// The four lists and the record's own fields, as one line.
std::string state(VdSelectParms& p, const std::string& own) {
  // The order is users, hosts, steps, jobs, then the own fields, and the bars stay even when a
  // part is empty. A record with only host node1 and no own fields reads "|node1|||".
  return text(p.userList()) + "|" + text(p.hostList()) + "|" + text(p.stepList()) + "|" + text(p.jobList()) + "|" +
         own;
}

TEST(CommandParmsSet, EachRecordTakesItsListsOrStaysAsItWas) {
  // The list called none is a real pointer to a list with only its terminator, so the rows can
  // show that it counts as nothing given, just as a null pointer does.
  List users({"vdtest1", "vdtest2"}), hosts({"node1"}), steps({"node1.3.0"}), jobs({"node1.4"}), none({});
  // A good name followed by an empty one: the whole call must be refused, not just the second
  // word.
  List blank({"vdtest1", ""});
  // One row of the table: make creates the record, set runs the call under test, and own prints
  // the fields that only that record class has. All three must agree on the class, because the
  // casts are static and check nothing.
  struct Case {
    const char* what;
    std::function<int(VdSelectParms&)> set;  // the call under test
    std::function<VdSelectParms*()> make;
    std::function<std::string(VdSelectParms&)> own;
    bool ok;
    std::string after;  // state() after an accepted call
  };
  auto cancel = [] { return new VdCancelParms(); };
  auto hold = [] { return new VdHoldParms(); };
  auto prio = [] { return new VdPrioParms(); };
  auto favourUser = [] { return new VdFavoruserParms(); };
  auto favourJob = [] { return new VdFavorjobParms(); };
  auto noOwn = [](VdSelectParms&) { return std::string(); };
  // Prints the hold type as a number, so the system hold row ends in 1 and the release row in 2.
  auto holdOwn = [](VdSelectParms& p) { return std::to_string(static_cast<VdHoldParms&>(p).holdType()); };
  // Prints the type and then the value, so an adjustment by -500 reads "1 -500".
  auto prioOwn = [](VdSelectParms& p) {
    auto& r = static_cast<VdPrioParms&>(p);
    return std::to_string(r.prioType()) + " " + std::to_string(r.value());
  };
  auto favourOwn = [](VdSelectParms& p) { return std::to_string(static_cast<VdFavorParms&>(p).favorType()); };
  auto asCancel = [](VdSelectParms& p) -> VdCancelParms& { return static_cast<VdCancelParms&>(p); };
  auto asHold = [](VdSelectParms& p) -> VdHoldParms& { return static_cast<VdHoldParms&>(p); };
  auto asPrio = [](VdSelectParms& p) -> VdPrioParms& { return static_cast<VdPrioParms&>(p); };
  // One list with a word in it is enough: an empty user list beside a host is accepted. Calls with
  // no words at all, an empty word or a type outside the accepted ones are refused. For refused
  // rows the last column is unused, because the loop compares with the earlier state instead.
  const Case cases[] = {
      {"cancel, all four", [&](VdSelectParms& p) { return asCancel(p).setVdCancelParms(users.get(), hosts.get(), steps.get(), jobs.get()); },
       cancel, noOwn, true, "vdtest1 vdtest2|node1|node1.3.0|node1.4|"},
      {"cancel, hosts alone", [&](VdSelectParms& p) { return asCancel(p).setVdCancelParms(nullptr, hosts.get(), nullptr, nullptr); },
       cancel, noOwn, true, "|node1|||"},
      {"cancel, nothing", [&](VdSelectParms& p) { return asCancel(p).setVdCancelParms(none.get(), nullptr, none.get(), nullptr); },
       cancel, noOwn, false, ""},
      {"cancel, an empty word", [&](VdSelectParms& p) { return asCancel(p).setVdCancelParms(blank.get(), hosts.get(), nullptr, nullptr); },
       cancel, noOwn, false, ""},
      {"hold, system", [&](VdSelectParms& p) { return asHold(p).setVdHoldParms(HOLD_TYPE_SYSTEM, nullptr, nullptr, steps.get(), nullptr); },
       hold, holdOwn, true, "||node1.3.0||1"},
      {"hold, an empty user list beside hosts", [&](VdSelectParms& p) { return asHold(p).setVdHoldParms(HOLD_TYPE_RELEASE, none.get(), hosts.get(), nullptr, nullptr); },
       hold, holdOwn, true, "|node1|||2"},
      {"hold, the move hold", [&](VdSelectParms& p) { return asHold(p).setVdHoldParms(HOLD_TYPE_MOVE, nullptr, nullptr, steps.get(), nullptr); },
       hold, holdOwn, false, ""},
      {"hold, a negative type", [&](VdSelectParms& p) { return asHold(p).setVdHoldParms(-1, nullptr, nullptr, steps.get(), nullptr); },
       hold, holdOwn, false, ""},
      {"hold, nothing", [&](VdSelectParms& p) { return asHold(p).setVdHoldParms(HOLD_TYPE_USER, none.get(), none.get(), none.get(), none.get()); },
       hold, holdOwn, false, ""},
      // The value goes unchecked: the central manager decides its range.
      {"prio, absolute 150", [&](VdSelectParms& p) { return asPrio(p).setVdPrioParms(VdPrioParms::kAbsolute, 150, nullptr, jobs.get()); },
       prio, prioOwn, true, "|||node1.4|0 150"},
      {"prio, adjust -500", [&](VdSelectParms& p) { return asPrio(p).setVdPrioParms(VdPrioParms::kAdjust, -500, steps.get(), nullptr); },
       prio, prioOwn, true, "||node1.3.0||1 -500"},
      {"prio, no step and no job", [&](VdSelectParms& p) { return asPrio(p).setVdPrioParms(VdPrioParms::kAbsolute, 5, nullptr, none.get()); },
       prio, prioOwn, false, ""},
      {"prio, type 2", [&](VdSelectParms& p) { return asPrio(p).setVdPrioParms(2, 5, steps.get(), nullptr); },
       prio, prioOwn, false, ""},
      {"favoruser, unfavour", [&](VdSelectParms& p) { return static_cast<VdFavoruserParms&>(p).setVdFavoruserParms(VdFavorParms::kUnfavor, users.get()); },
       favourUser, favourOwn, true, "vdtest1 vdtest2||||1"},
      {"favoruser, no user", [&](VdSelectParms& p) { return static_cast<VdFavoruserParms&>(p).setVdFavoruserParms(VdFavorParms::kFavor, none.get()); },
       favourUser, favourOwn, false, ""},
      {"favoruser, type 2", [&](VdSelectParms& p) { return static_cast<VdFavoruserParms&>(p).setVdFavoruserParms(2, users.get()); },
       favourUser, favourOwn, false, ""},
      {"favoruser, an empty name", [&](VdSelectParms& p) { return static_cast<VdFavoruserParms&>(p).setVdFavoruserParms(VdFavorParms::kFavor, blank.get()); },
       favourUser, favourOwn, false, ""},
      {"favorjob, steps and jobs", [&](VdSelectParms& p) { return static_cast<VdFavorjobParms&>(p).setVdFavorjobParms(VdFavorParms::kFavor, steps.get(), jobs.get()); },
       favourJob, favourOwn, true, "||node1.3.0|node1.4|0"},
      {"favorjob, nothing", [&](VdSelectParms& p) { return static_cast<VdFavorjobParms&>(p).setVdFavorjobParms(VdFavorParms::kFavor, nullptr, nullptr); },
       favourJob, favourOwn, false, ""},
  };
  // Each row gets a fresh record, so nothing carries over from one call to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<VdSelectParms> p(c.make());
    // What the record held before, to see that a refusal keeps it.
    p->userList().insert(string("before"));
    // Taken after the user "before" is added, so a cancel record reads "before||||". A refused
    // call must leave exactly this, which means a method has to check all its arguments before it
    // stores the first.
    const std::string before = state(*p, c.own(*p));
    int rc = c.set(*p);
    // Zero means accepted; any other code counts as a refusal and is printed if the row fails.
    EXPECT_EQ(rc == 0, c.ok) << rc;
    // No accepted row expects the word "before", so an accepted call replaces the old lists rather
    // than adding to them. A list passed as null is emptied too: cancelling by host alone leaves
    // no users.
    EXPECT_EQ(state(*p, c.own(*p)), c.ok ? c.after : before);
  }
}

}  // namespace
