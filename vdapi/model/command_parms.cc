/*
 * Fills, checks and describes the parameter records of the single commands. The setters for
 * cancel, hold, priority and favour pass their word lists through VdSelectParms::replaceLists(),
 * which changes the record only when the whole input is good; CtlParms::setCtlParms() does the
 * same for the words of a control command. The field tables then say what travels, each linked to
 * its parent's table up to CmdParms. VdModifyParms owns the value elements it carries, so its
 * table has a getter and a setter of its own that copy them.
 */
#include "vdapi/model/command_parms.h"

#include <cstring>

#include "vdapi/model/field_types.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/attrs_machine.h"

namespace {

// A copy of a plain integer, int64 or string element; null for any other.
Element* copyValue(Element* e) {
  // Null stands for "not a plain value" as well as for a null element. The getter of the modify
  // values leaves such an element out, while the setter refuses the whole array.
  if (e == nullptr) return nullptr;
  switch (e->type()) {
    case kTypeInteger: {
      int x = 0;
      e->to_int(x);
      return Element::allocate_int(x);
    }
    case kTypeInt64: {
      long long x = 0;
      e->to_int64(x);
      return Element::allocate_int64(x);
    }
    case kTypeString: {
      string text;
      return Element::allocate_string(e->to_string(text));
    }
    default:
      return nullptr;
  }
}

// For lists that own their elements. The list is emptied as well, so that a later call, such as
// the one in the destructor, does not free the same elements twice.
void freeValues(Vector<Element*>& values) {
  for (int i = 0; i < values.size(); ++i) vd::freeElement(values[i]);
  values.clear();
}

// Appends the words of a NULL-terminated list (null: none) to `out`.
// False on an empty word.
bool copyWords(char** list, Vector<string>& out) {
  // On an empty word the words before it are already in `out`, so a caller should pass a scratch
  // list and drop it on false.
  for (char** w = list; w != nullptr && *w != nullptr; ++w) {
    if (**w == '\0') return false;
    out.insert(string(*w));
  }
  return true;
}

bool favourType(int type) { return type == VdFavorParms::kFavor || type == VdFavorParms::kUnfavor; }

}  // namespace

const vd::FieldTable& VdSelectParms::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  static const Field kFields[] = {
      stringVectorField<&VdSelectParms::users_>(kSpecCmdUsers, "VD_CmdUsers"),
      stringVectorField<&VdSelectParms::hosts_>(kSpecCmdHosts, "VD_CmdHosts"),
      stringVectorField<&VdSelectParms::steps_>(kSpecCmdSteps, "VD_CmdSteps"),
      stringVectorField<&VdSelectParms::jobs_>(kSpecCmdJobs, "VD_CmdJobs"),
  };
  static const FieldTable kTable{"VdSelectParms", kFields, countOf(kFields), &CmdParms::fieldTable()};
  return kTable;
}

int VdSelectParms::replaceLists(char** users, char** hosts, char** steps, char** jobs, unsigned selecting) {
  Vector<string> u(0, 5), h(0, 5), s(0, 5), j(0, 5);
  // All four lists are copied into locals first, so a failure leaves the record as it was. Steps
  // given as "a", "" return -1 here, and the steps held before remain.
  if (!copyWords(users, u) || !copyWords(hosts, h) || !copyWords(steps, s) || !copyWords(jobs, j)) return -1;
  // `selecting` names the lists that count as a selection; one of them must have a word. With
  // kBySteps | kByJobs, a list of users alone would not be enough, and the call returns -1.
  const bool selects = ((selecting & kByUsers) && u.size() > 0) || ((selecting & kByHosts) && h.size() > 0) ||
                       ((selecting & kBySteps) && s.size() > 0) || ((selecting & kByJobs) && j.size() > 0);
  if (!selects) return -1;
  // The lists are replaced, not added to: one that was passed as null becomes empty, whatever an
  // earlier call put there.
  users_ = u;
  hosts_ = h;
  steps_ = s;
  jobs_ = j;
  return 0;
}

int VdCancelParms::setVdCancelParms(char** users, char** hosts, char** steps, char** jobs) {
  return replaceLists(users, hosts, steps, jobs, kByUsers | kByHosts | kBySteps | kByJobs);
}

int VdHoldParms::setVdHoldParms(int type, char** users, char** hosts, char** steps, char** jobs) {
  if (type != HOLD_TYPE_USER && type != HOLD_TYPE_SYSTEM && type != HOLD_TYPE_RELEASE) return -1;
  // The hold type is stored only after the lists were accepted, so -1 means that neither the type
  // nor the selection has changed.
  if (replaceLists(users, hosts, steps, jobs, kByUsers | kByHosts | kBySteps | kByJobs) != 0) return -1;
  hold_type_ = type;
  return 0;
}

int VdPrioParms::setVdPrioParms(int type, int value, char** steps, char** jobs) {
  if (type != kAbsolute && type != kAdjust) return -1;
  // The null users and hosts empty those two lists, so a priority order selects by steps and jobs
  // alone.
  if (replaceLists(nullptr, nullptr, steps, jobs, kBySteps | kByJobs) != 0) return -1;
  prio_type_ = type;
  value_ = value;
  return 0;
}

int VdFavoruserParms::setVdFavoruserParms(int type, char** users) {
  // The type is tested first and the || stops there, so a wrong type returns before replaceLists()
  // can touch the lists. setVdFavorjobParms() relies on the same order.
  if (!favourType(type) || replaceLists(users, nullptr, nullptr, nullptr, kByUsers) != 0) return -1;
  setFavorType(type);
  return 0;
}

int VdFavorjobParms::setVdFavorjobParms(int type, char** steps, char** jobs) {
  if (!favourType(type) || replaceLists(nullptr, nullptr, steps, jobs, kBySteps | kByJobs) != 0) return -1;
  setFavorType(type);
  return 0;
}

const vd::FieldTable& VdCancelParms::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&VdCancelParms::text_>(vd::kSpecCmdText, "VD_CmdText"),
  };
  // The parent is the VdSelectParms table, whose own parent is the CmdParms table, so a cancel
  // record carries its text, the four selection lists and the common head.
  static const vd::FieldTable kTable{"VdCancelParms", kFields, vd::countOf(kFields), &VdSelectParms::fieldTable()};
  return kTable;
}

const vd::FieldTable& VdHoldParms::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdHoldParms::hold_type_>(vd::kSpecCmdHoldType, "VD_CmdHoldType"),
  };
  static const vd::FieldTable kTable{"VdHoldParms", kFields, vd::countOf(kFields), &VdSelectParms::fieldTable()};
  return kTable;
}

const vd::FieldTable& VdPrioParms::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdPrioParms::prio_type_>(vd::kSpecCmdPrioType, "VD_CmdPrioType"),
      vd::intField<&VdPrioParms::value_>(vd::kSpecCmdPrioValue, "VD_CmdPrioValue"),
  };
  static const vd::FieldTable kTable{"VdPrioParms", kFields, vd::countOf(kFields), &VdSelectParms::fieldTable()};
  return kTable;
}

const vd::FieldTable& VdFavorParms::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdFavorParms::favor_type_>(vd::kSpecCmdFavorType, "VD_CmdFavorType"),
  };
  static const vd::FieldTable kTable{"VdFavorParms", kFields, vd::countOf(kFields), &VdSelectParms::fieldTable()};
  return kTable;
}

VdModifyParms::~VdModifyParms() { freeValues(values_); }

// One modification is one index across the three lists, so they must grow together. The record
// takes `value` over and frees it in the destructor. It should be a plain integer, int64 or
// string, since the getter below leaves out anything else and the values sent would no longer line
// up with the words.
void VdModifyParms::add(int word, Element* value, const string& text) {
  words_.insert(word);
  values_.insert(value);
  texts_.insert(text);
}

const vd::FieldTable& VdModifyParms::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  static const Field kFields[] = {
      intVectorField<&VdModifyParms::words_>(kSpecCmdModifyWords, "VD_CmdModifyWords"),
      makeField(
          kSpecCmdModifyValues, "VD_CmdModifyValues",
          [](Context& c) -> Element* {
            // Hands out copies, so the elements in values_ still belong to the record alone,
            // whatever becomes of the array.
            auto& values = static_cast<VdModifyParms&>(c).values_;
            auto* v = static_cast<ElementVectorElement*>(Element::allocate_array(kTypeElementVector));
            for (int i = 0; i < values.size(); ++i) {
              if (Element* copy = copyValue(values[i])) v->append(copy);
            }
            return v;
          },
          [](Context& c, Element* value) {
            // The cast gives null for a null value as well as for another kind of element; both
            // are refused with 0.
            auto* v = dynamic_cast<ElementVectorElement*>(value);
            if (v == nullptr) return 0;
            // The copies are gathered apart from the record, so a bad item halfway frees only what
            // was copied so far and leaves the old values in place.
            Vector<Element*> got(0, 5);
            for (int i = 0; i < v->count(); ++i) {
              Element* copy = copyValue(v->item(i));
              if (copy == nullptr) {  // only plain values are modifications
                freeValues(got);
                return 0;
              }
              got.insert(copy);
            }
            auto& values = static_cast<VdModifyParms&>(c).values_;
            freeValues(values);
            // The pointers move from `got` to the record, which now owns them; they must not be
            // freed through `got` as well.
            for (int i = 0; i < got.size(); ++i) values.insert(got[i]);
            return 1;
          },
          nullptr, kEveryDest, 0, 0),
      stringVectorField<&VdModifyParms::texts_>(kSpecCmdModifyTexts, "VD_CmdModifyTexts"),
      stringVectorField<&VdModifyParms::steps_>(kSpecCmdSteps, "VD_CmdSteps"),
      stringField<&VdModifyParms::cluster_>(kSpecCmdText, "VD_CmdText"),
  };
  static const FieldTable kTable{"VdModifyParms", kFields, countOf(kFields), &CmdParms::fieldTable()};
  return kTable;
}

const vd::FieldTable& CtlParms::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  static const Field kFields[] = {
      intField<&CtlParms::op_>(kSpecCmdCtlOp, "VD_CmdCtlOp"),
      stringField<&CtlParms::user_>(kSpecCmdCtlUser, "VD_CmdCtlUser"),
      intField<&CtlParms::ctl_uid_>(kSpecCmdCtlUid, "VD_CmdCtlUid"),
      stringVectorField<&CtlParms::classes_>(kSpecCmdCtlClasses, "VD_CmdCtlClasses"),
      stringVectorField<&CtlParms::machines_>(kSpecCmdCtlMachines, "VD_CmdCtlMachines"),
      stringField<&CtlParms::event_>(kSpecCmdCtlEvent, "VD_CmdCtlEvent"),
  };
  static const FieldTable kTable{"CtlParms", kFields, countOf(kFields), &CmdParms::fieldTable()};
  return kTable;
}

int CtlParms::setCtlParms(int argc, char** argv, int first) {
  // `first` is the index of the keyword in argv. The result is the operation, or a negative code:
  // -2 for an unknown keyword or wrong words, -1 for purge without machines, -3 for capture
  // without an event. For example, with first = 1 the words "drain startd small" after the program
  // name give rest = 2, the operation DRAINCLASS and the class list "small".
  if (argv == nullptr || first < 0 || first >= argc || argv[first] == nullptr) return -2;
  const char* key = argv[first];
  const int rest = argc - first - 1;
  char** words = argv + first + 1;
  auto is = [](const char* a, const char* b) { return strcmp(a, b) == 0; };
  Vector<string> list(0, 5);
  for (int i = 0; i < rest; ++i) list.insert(string(words[i]));
  int op = -2;
  const struct {
    const char* key;
    int op;
  } kAlone[] = {{"stop", SHUTDOWN}, {"recycle", RECYCLE}, {"reconfig", RECONFIG}, {"flush", FLUSH},
                {"suspend", SUSPEND}, {"version", VERSION}, {"purgeschedd", PURGESCHEDD}};
  for (const auto& a : kAlone) {
    // These keywords take no further word. They differ from each other and from those tested
    // below, so no later test overwrites the result.
    if (is(key, a.key)) op = rest == 0 ? a.op : -2;
  }
  if (is(key, "start")) {
    op = rest == 0 ? START : (rest == 1 && is(words[0], "drained") ? START_DRAINED : -2);
  } else if (is(key, "drain") || is(key, "resume")) {
    bool drain = is(key, "drain");
    if (rest == 0) {
      op = drain ? DRAIN : RESUME;
    } else if (is(words[0], "schedd")) {
      op = rest == 1 ? (drain ? DRAINSCHEDD : RESUMESCHEDD) : -2;
    } else if (is(words[0], "startd")) {
      // "startd" alone means the whole daemon; any words after it are classes and select the class
      // operation instead. A first word other than "schedd" or "startd" leaves op at -2.
      op = rest == 1 ? (drain ? DRAINSTARTD : RESUMESTARTD) : (drain ? DRAINCLASS : RESUMECLASS);
    }
  } else if (is(key, "purge")) {
    op = rest > 0 ? PURGE : -1;
  } else if (is(key, "capture")) {
    op = rest == 1 ? CAPTURE : (rest == 0 ? -3 : -2);
  }
  // Nothing has been stored up to here, so a rejected command leaves the record unchanged.
  if (op < 0) return op;
  op_ = op;
  if (op == DRAINCLASS || op == RESUMECLASS) {
    classes_.clear();
    // Starts at 1 because list[0] is the word "startd", not a class.
    for (int i = 1; i < list.size(); ++i) classes_.insert(list[i]);
  } else if (op == PURGE) {
    machines_ = list;
  } else if (op == CAPTURE) {
    event_ = list[0];
  }
  return op;
}

const vd::FieldTable& VdMakeReservationParms::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  // Security: the queue daemon fills these itself; from a client they are
  // dropped on decode, so no sender can pick a number, a host or rights.
  constexpr unsigned kNotToQueueDaemon = kEveryDest & ~destBit(kDestQueueDaemon);
  // The mask is kEveryDest with the queue daemon's bit cleared. It is given to the number, host,
  // admin and user fields; the remaining fields name no destinations of their own.
  static const Field kFields[] = {
      intField<&VdMakeReservationParms::method_>(kSpecCmdResMethod, "VD_CmdResMethod"),
      stringField<&VdMakeReservationParms::step_id_>(kSpecCmdResStepId, "VD_CmdResStepId"),
      intField<&VdMakeReservationParms::number_>(kSpecCmdResNumber, "VD_CmdResNumber", kNotToQueueDaemon),
      stringField<&VdMakeReservationParms::host_>(kSpecCmdResHost, "VD_CmdResHost", kNotToQueueDaemon),
      intField<&VdMakeReservationParms::admin_>(kSpecCmdResAdmin, "VD_CmdResAdmin", kNotToQueueDaemon),
      stringField<&VdMakeReservationParms::user_>(kSpecCmdResUser, "VD_CmdResUser", kNotToQueueDaemon),
      stringField<&VdMakeReservationParms::start_time_>(kSpecCmdResStartTime, "VD_CmdResStartTime"),
      intField<&VdMakeReservationParms::duration_>(kSpecCmdResDuration, "VD_CmdResDuration"),
      intField<&VdMakeReservationParms::node_count_>(kSpecCmdResNodeCount, "VD_CmdResNodeCount"),
      stringVectorField<&VdMakeReservationParms::hosts_>(kSpecCmdResHosts, "VD_CmdResHosts"),
      intField<&VdMakeReservationParms::mode_>(kSpecCmdResMode, "VD_CmdResMode"),
      stringVectorField<&VdMakeReservationParms::users_>(kSpecCmdResUsers, "VD_CmdResUsers"),
      stringVectorField<&VdMakeReservationParms::groups_>(kSpecCmdResGroups, "VD_CmdResGroups"),
      stringField<&VdMakeReservationParms::group_>(kSpecCmdResGroup, "VD_CmdResGroup"),
  };
  static const FieldTable kTable{"VdMakeReservationParms", kFields, countOf(kFields), &CmdParms::fieldTable()};
  return kTable;
}

const vd::FieldTable& VdBindParms::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  // The steps use the same spec as in VdSelectParms and VdModifyParms. The parent here is CmdParms
  // directly, so the steps have to be listed in this table.
  static const Field kFields[] = {
      stringVectorField<&VdBindParms::steps_>(kSpecCmdSteps, "VD_CmdSteps"),
      stringField<&VdBindParms::id_>(kSpecCmdBindId, "VD_CmdBindId"),
      intField<&VdBindParms::unbind_>(kSpecCmdBindUnbind, "VD_CmdBindUnbind"),
  };
  static const FieldTable kTable{"VdBindParms", kFields, countOf(kFields), &CmdParms::fieldTable()};
  return kTable;
}

const vd::FieldTable& VdMoveJobParms::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  static const Field kFields[] = {
      stringField<&VdMoveJobParms::job_id_>(kSpecCmdMoveJobId, "VD_CmdMoveJobId"),
      stringField<&VdMoveJobParms::cluster_>(kSpecCmdMoveCluster, "VD_CmdMoveCluster"),
  };
  static const FieldTable kTable{"VdMoveJobParms", kFields, countOf(kFields), &CmdParms::fieldTable()};
  return kTable;
}
