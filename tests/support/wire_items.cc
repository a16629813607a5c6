/*
 * Converts between short text descriptions, typed message items on an XDR stream, and JSON text.
 * For sending, parseItem turns a "kind:argument" word into a WireItem, which writeItems puts on
 * the stream and describeItems renders. For receiving, parseLayout turns a list of kinds into
 * layout items, and readItems decodes the stream by them into JSON. Model objects come from key =
 * value text matched against the field tables, or from a job command file. Errors travel as text,
 * either as a non-empty return value or through `why`, which has to be empty on entry because
 * several steps test it to see whether something failed.
 */
#include "tests/support/wire_items.h"

#include <rpc/xdr.h>
#include <strings.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "negotiator/dispatch.h"
#include "tests/support/machine_file_keys.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/context.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/parse/job_file.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/field.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step_machines.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/status.h"
#include "vdapi/base/names.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/type_registry.h"
#include "vdapi/model/types.h"
#include "vdapi/model/vd_machine.h"

namespace vd_test {

void ElementDeleter::operator()(Element* e) const { vd::freeElement(e); }
// Takes over the element: from here on the smart pointer releases it, so the caller must not free
// it as well.
OwnedElement own(Element* e) { return OwnedElement(e, ElementDeleter()); }

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Keeps empty parts and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part. Callers that want an empty list for an empty text test for that first.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Words separated by blanks or commas.
std::vector<std::string> words(std::string s) {
  // Turning commas into blanks lets the stream extraction drop empty entries, unlike split: "a, b"
  // gives just "a" and "b".
  for (char& c : s)
    if (c == ',') c = ' ';
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Base 0 lets the prefix choose the base, so "0x1F" is 31 and "010" is 8. The whole text must be
// used up: "12x" fails although v has already been set to 12. Empty and out-of-range texts make
// stoll throw, which also ends in false.
bool toNumber(const std::string& text, long long& v) {
  try {
    size_t used = 0;
    v = std::stoll(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// The field of `table` (or its bases) that `key` names: the whole name
// without regard to case first, then the end of a name.
const vd::Field* fieldNamed(const vd::FieldTable* table, const std::string& key) {
  // The first pass covers the whole chain of tables before the second starts, so a full name in a
  // base table beats a mere ending in the derived one. Within a pass the derived table is searched
  // first.
  for (int pass = 0; pass < 2; ++pass) {
    for (const vd::FieldTable* t = table; t != nullptr; t = t->base) {
      for (int i = 0; i < t->count; ++i) {
        std::string name = t->fields[i].name;
        if (pass == 0 && strcasecmp(name.c_str(), key.c_str()) == 0) return &t->fields[i];
        // The name has to be longer than the key, which keeps the pointer arithmetic below inside
        // the name.
        if (pass == 1 && name.size() > key.size() &&
            strcasecmp(name.c_str() + name.size() - key.size(), key.c_str()) == 0)
          return &t->fields[i];
      }
    }
  }
  return nullptr;
}

// A new element of the kind `sample` is, holding `text`. Null when the
// text does not fit.
Element* valueLike(Element* sample, const std::string& text) {
  // The sample's type decides how the text is read, not the look of the text: "5" becomes a string
  // element when the field holds strings. The caller owns the result.
  long long n = 0;
  switch (sample->type()) {
    case kTypeInteger:
      return toNumber(text, n) ? Element::allocate_int(static_cast<int>(n)) : nullptr;
    case kTypeInt64:
      return toNumber(text, n) ? Element::allocate_int64(n) : nullptr;
    case kTypeFloat:
      try {
        return Element::allocate_float(std::stod(text));
      } catch (...) {
        // stod throws when the text does not start with a number or is out of range; the caller
        // sees that as a value that does not fit.
        return nullptr;
      }
    case kTypeString:
      return Element::allocate_string(string(text.c_str()));
    case kTypeIntVector: {
      auto* v = static_cast<IntVectorElement*>(Element::allocate_array(kTypeIntVector));
      for (const std::string& w : words(text)) {
        if (!toNumber(w, n)) {
          // The half-filled vector has not been handed to anyone yet, so it is released here.
          vd::freeElement(v);
          return nullptr;
        }
        v->append(static_cast<int>(n));
      }
      return v;
    }
    case kTypeStringVector: {
      auto* v = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
      // Entries end at blanks and commas, so a single entry can contain neither.
      for (const std::string& w : words(text)) v->append(string(w.c_str()));
      return v;
    }
    case kTypeElementVector: {
      // Each word an integer element where it reads as a number, else a
      // string element (a modification's values).
      auto* v = static_cast<ElementVectorElement*>(Element::allocate_array(kTypeElementVector));
      for (const std::string& w : words(text))
        v->append(toNumber(w, n) ? Element::allocate_int(static_cast<int>(n)) : Element::allocate_string(string(w.c_str())));
      return v;
    }
    default:
      return nullptr;
  }
}

// Creates the policy on first use. A machine given no policy key keeps a null policy, and
// describeElement then leaves out its run classes.
VdRunpolicy* policyOf(VdMachine* m) {
  if (m->runPolicy() == nullptr) m->setCurrentRunpolicy(new VdRunpolicy());
  return m->runPolicy();
}

// The machine's own keys beyond its fields. True when `key` was one.
bool machineKey(VdMachine* m, const std::string& key, const std::string& value, std::string* why) {
  if (strcasecmp(key.c_str(), "run_class") == 0) {
    std::vector<std::string> w = words(value);
    long long slots = 0, used = 0, flags = 0;
    // The numbers are optional but positional: "batch 4 1" means 4 slots, 1 in use and flags 0. A
    // step id can follow only after all three numbers. Checking comes before the allocation, so a
    // bad line leaves nothing to release.
    if (w.empty() || (w.size() > 1 && !toNumber(w[1], slots)) || (w.size() > 2 && !toNumber(w[2], used)) ||
        (w.size() > 3 && !toNumber(w[3], flags))) {
      *why = "run_class wants NAME SLOTS [IN_USE [FLAGS [STEP_ID...]]]: " + value;
      // True even for a bad value: the key was recognised, and the filled *why carries the
      // complaint. False would send the key on to the field tables.
      return true;
    }
    auto* rc = new VdRunclass();
    rc->name() = string(w[0].c_str());
    rc->setSlots(static_cast<int>(slots));
    rc->setInUse(static_cast<int>(used));
    rc->setFlags(static_cast<int>(flags));
    // The steps running in the class, as a machine daemon lists them.
    for (size_t i = 4; i < w.size(); ++i) rc->stepIds().insert(string(w[i].c_str()));
    policyOf(m)->runClasses().append(rc);
    return true;
  }
  if (strcasecmp(key.c_str(), "max_starters") == 0) {
    long long n = 0;
    if (!toNumber(value, n)) {
      *why = "max_starters wants a number: " + value;
      return true;
    }
    // The limit is stored in both the policy and the machine, so the two agree.
    policyOf(m)->setMaxStarters(static_cast<int>(n));
    m->setMaxStarters(static_cast<int>(n));
    return true;
  }
  return machineFileKey(m, key, value, why);
}

// The number whose name `name` is among `count` codes from 0 (without
// regard to case, blanks as underscores), or `value` read as a number.
bool codeNamed(const std::string& value, int count, const char* (*nameOf)(int), long long& out) {
  // A number is taken as it stands and is not compared with count; the names are tried only when
  // the text is no number.
  if (toNumber(value, out)) return true;
  for (int i = 0; i < count; ++i) {
    std::string name = nameOf(i);
    if (name == "Unknown" || name == "UNDEFINED") continue;  // the tables' fallbacks, not states
    for (char& c : name)
      if (c == ' ') c = '_';
    // Both sides get the same blank-to-underscore change, so a name of two words can be asked for
    // with a blank or an underscore.
    std::string asked = value;
    for (char& c : asked)
      if (c == ' ') c = '_';
    if (strcasecmp(name.c_str(), asked.c_str()) == 0) {
      out = i;
      return true;
    }
  }
  return false;
}

// A status's own keys: `state` by name ("Running") or number, `message`
// one whole line each (a message holds blanks). True when `key` was one.
bool statusKey(Status* st, const std::string& key, const std::string& value, std::string* why) {
  if (strcasecmp(key.c_str(), "state") == 0) {
    long long n = 0;
    // Codes 0 to 63 are tried by name, and the state is left alone when none matches.
    if (!codeNamed(value, 64, vd::machineStatusName, n)) *why = "no status state " + value;
    else st->state(static_cast<int>(n));
    return true;
  }
  if (strcasecmp(key.c_str(), "message") == 0) {
    // The value becomes one message. In text without line breaks makeContext has already cut it at
    // semicolons, so a message containing one needs the form with a line for each key.
    st->setMessage(string(value.c_str()), Status::MSG_INFO);
    return true;
  }
  return false;
}

// A reservation's own keys: `state` by name (ACTIVE) or number, `start`
// as "+N" (N seconds from now) or a time. True when `key` was one.
bool reservationKey(Reservation* r, const std::string& key, const std::string& value, std::string* why) {
  long long n = 0;
  if (strcasecmp(key.c_str(), "state") == 0) {
    // The count is one past RESERVATION_COMPLETE so that this last code can be found by name too.
    if (!codeNamed(value, RESERVATION_COMPLETE + 1, reservation_state_string, n)) *why = "no reservation state " + value;
    else r->setState(static_cast<int>(n));
    return true;
  }
  if (strcasecmp(key.c_str(), "start") == 0) {
    bool relative = !value.empty() && value[0] == '+';
    // The plus sign is cut off before parsing and the present time added: "+60" at time 1000 gives
    // 1060, while "60" alone is the absolute time 60.
    if (!toNumber(relative ? value.substr(1) : value, n)) *why = "start wants +SECONDS or a time: " + value;
    else r->setStartTime(static_cast<time_t>(relative ? ::time(nullptr) + n : n));
    return true;
  }
  return false;
}

// The keys of a fixture file beyond the type's fields. True when `key`
// was one (then *why says what was wrong with it, if anything).
bool ownKey(Context* c, const std::string& key, const std::string& value, std::string* why) {
  // The object's dynamic type selects the extra keys. makeContext asks here before it looks at the
  // field tables, so an extra key wins over a field of the same name.
  if (auto* m = dynamic_cast<VdMachine*>(c)) return machineKey(m, key, value, why);
  if (auto* st = dynamic_cast<Status*>(c)) return statusKey(st, key, value, why);
  if (auto* r = dynamic_cast<Reservation*>(c)) return reservationKey(r, key, value, why);
  return false;
}

// Returns JSON text, or an empty string for a type it cannot render. An empty string value is not
// mistaken for that, since it comes back as two quotes.
std::string describeValue(Element* e) {
  string text;
  switch (e->type()) {
    case kTypeInteger:
    case kTypeInt64: {
      long long n = 0;
      e->to_int64(n);
      return std::to_string(n);
    }
    case kTypeFloat: {
      double d = 0;
      e->to_float(d);
      char buf[64];
      // %g keeps six significant digits, so 1234567 appears as 1.23457e+06.
      snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    case kTypeString:
      return jsonString(e->to_string(text).c_str());
    case kTypeIntVector: {
      std::vector<std::string> out;
      for (int v : static_cast<IntVectorElement*>(e)->values()) out.push_back(std::to_string(v));
      return jsonArray(out);
    }
    case kTypeStringVector: {
      std::vector<std::string> out;
      for (const string& v : static_cast<StringVectorElement*>(e)->values()) out.push_back(jsonString(v.c_str()));
      return jsonArray(out);
    }
    case kTypeElementVector: {
      auto* v = static_cast<ElementVectorElement*>(e);
      std::vector<std::string> out;
      for (int i = 0; i < v->count(); ++i) {
        std::string item = describeValue(v->item(i));
        // An item without a rendering becomes null instead of being dropped, so the other items
        // keep their positions.
        out.push_back(item.empty() ? "null" : item);
      }
      return jsonArray(out);
    }
    default:
      return "";
  }
}

// Handles one layout item and appends one JSON text when it succeeds. A case that breaks out of
// the switch ends at the common error below; cases with a more precise message return false
// themselves.
bool readOne(VdStream& s, LayoutItem item, bool verbose, std::vector<std::string>& json, std::string* why) {
  ItemKind k = item.kind;
  switch (k) {
    case ItemKind::kFastPath: {
      // The type comes from the layout and not from the stream here, so the object must exist
      // before its fields can be read.
      Context* c = vd::allocateContext(item.type);
      if (c == nullptr) {
        *why = "no context of type " + std::to_string(item.type);
        return false;
      }
      bool ok = c->routeFastPath(s) != 0;
      if (ok) json.push_back(describeElement(c, verbose));
      // Released before the result is tested, so both outcomes free it; its description has been
      // copied into json by then.
      vd::freeElement(c);
      if (!ok) break;
      return true;
    }
    case ItemKind::kInt: {
      int v = 0;
      if (!xdr_int(s.xdrs(), &v)) break;
      json.push_back(std::to_string(v));
      return true;
    }
    case ItemKind::kInt64: {
      quad_t v = 0;
      if (!xdr_hyper(s.xdrs(), &v)) break;
      json.push_back(std::to_string(v));
      return true;
    }
    case ItemKind::kString: {
      string v;
      if (!s.route(v)) break;
      json.push_back(jsonString(v.c_str()));
      return true;
    }
    case ItemKind::kStrings: {
      Vector<string> v(0, 5);
      if (!s.route(v)) break;
      std::vector<std::string> out;
      for (int i = 0; i < v.size(); ++i) out.push_back(jsonString(v[i].c_str()));
      json.push_back(jsonArray(out));
      return true;
    }
    case ItemKind::kInts: {
      Vector<int> v(0, 5);
      if (!s.route(v)) break;
      std::vector<std::string> out;
      for (int i = 0; i < v.size(); ++i) out.push_back(std::to_string(v[i]));
      json.push_back(jsonArray(out));
      return true;
    }
    case ItemKind::kElement:
    case ItemKind::kIntElement:
    case ItemKind::kStringElement: {
      Element* e = nullptr;
      // The decoded element brings its own type, and the layout's kind is not compared with it. A
      // null element counts as a failure.
      if (!Element::route_decode(s, e) || e == nullptr) break;
      json.push_back(describeElement(e, verbose));
      vd::freeElement(e);
      return true;
    }
    case ItemKind::kElements:
    case ItemKind::kEnding: {
      std::vector<std::string> out;
      for (;;) {
        Element* e = nullptr;
        int rc = vd::receiveListElement(s, e);
        // A positive result brings an element and 0 without an element ends the list. A negative
        // result, or 0 together with an element, is an error.
        if (rc < 0 || (rc == 0 && e != nullptr)) {
          vd::freeElement(e);
          *why = "cannot read an element of the list";
          // The elements read so far are still reported, which shows how far the list got.
          json.push_back(jsonArray(out));
          return false;
        }
        if (rc == 0) break;
        out.push_back(describeElement(e, verbose));
        vd::freeElement(e);
      }
      json.push_back(jsonArray(out));
      return true;
    }
    case ItemKind::kEndOfRecord:
    case ItemKind::kRest:
      // Both kinds skip to the end of the record and differ only in the label they leave in the
      // JSON.
      if (!s.skiprecord()) break;
      json.push_back(k == ItemKind::kRest ? "\"rest\"" : "\"eor\"");
      return true;
    case ItemKind::kRaw:
    case ItemKind::kJobStart:
    case ItemKind::kBody:
      // These kinds exist for sending; parseLayout does not produce them, and a layout that held
      // one would end in the common error.
      break;
  }
  // Fills in the general message only when nothing more precise has been said.
  if (why->empty()) *why = "the body ends before its layout";
  return false;
}

// A job from a job command file:
// "PATH;host=H;number=N;holder=Q;states=S,S;flags=F,F;owner=U;res=R,R;requested=R,R;on=M+M,M;
//  from=C;to=C,C;subuser=U;sender=C;token=T;numbers=K,K"
// (the holder: the queue daemon that holds the job when not the id's host;
// from, to, subuser, sender and token: a cluster record with that
// submitting cluster, those requested clusters, that submitting user,
// whose credential is the job's submitting credential, looked up, uid
// 60001 for a user the system lacks, that sending cluster and that
// transfer token; numbers: the steps' numbers, and ids, in place of 0, 1 ..;
// states, flags, bound and requested reservations and the machines each
// step runs on by step, in order; unset ones stay as parsed; the owner is
// the job's credential, looked up when the user exists). A step's machines
// carry a Running status.
Element* jobFromFile(const std::string& spec, std::string* why) {
  // The first part is the path and has no key, so the option loop starts at index 1. split returns
  // at least one part, which makes parts[0] valid even for an empty spec.
  std::vector<std::string> parts = split(spec, ';');
  std::string host = "node1", owner, holder, from, subuser, sender, token;
  bool clustered = false;
  std::vector<long long> numbers;
  // Stays 1 unless number= is given. A number= that does not parse matches no branch below and
  // ends at the usage message.
  long long number = 1;
  std::vector<long long> states, flags;
  std::vector<std::string> reservations, requested, machines, to;
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t eq = parts[i].find('=');
    std::string k = parts[i].substr(0, eq), v = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
    long long n = 0;
    if (k == "host") {
      host = v;
    } else if (k == "number" && toNumber(v, number)) {
    } else if (k == "owner") {
      owner = v;
    } else if (k == "holder") {
      holder = v;
    } else if (k == "from" || k == "subuser" || k == "sender" || k == "token") {
      (k == "from" ? from : k == "subuser" ? subuser : k == "sender" ? sender : token) = v;
      // Naming one of these keys is enough to ask for the cluster record, even with an empty
      // value.
      clustered = true;
    } else if (k == "numbers") {
      for (const std::string& w : split(v, ',')) {
        if (!toNumber(w, n)) {
          *why = "not a number in " + parts[i];
          return nullptr;
        }
        numbers.push_back(n);
      }
    } else if (k == "to") {
      to = split(v, ',');
      clustered = true;
    } else if (k == "res") {
      reservations = split(v, ',');
    } else if (k == "requested") {
      requested = split(v, ',');
    } else if (k == "on") {
      machines = split(v, ',');
    } else if (k == "states" || k == "flags") {
      for (const std::string& w : split(v, ',')) {
        // Each entry must be a number, so an empty one such as in "states=1,,2" is refused. A step
        // in the middle cannot be skipped this way; only steps past the end of the list stay as
        // parsed.
        if (!toNumber(w, n)) {
          *why = "not a number in " + parts[i];
          return nullptr;
        }
        (k == "states" ? states : flags).push_back(n);
      }
    } else {
      *why = "job wants PATH;host=H;number=N;holder=..;states=..;flags=..;owner=..;res=..;requested=..;on=..;from=..;"
             "to=..;subuser=..;sender=..;token=..;numbers=..: " +
             parts[i];
      return nullptr;
    }
  }
  Job* job = nullptr;
  VdError* err = nullptr;
  std::vector<std::string> notes;
  if (vd::parseJobFile(parts[0].c_str(), &job, &err, &notes) != 0 || job == nullptr) {
    *why = err != nullptr ? err->text() : "cannot read " + parts[0];
    // err may still be null here, when the parser gave no job and no error either; deleting null
    // does nothing.
    delete err;
    return nullptr;
  }
  job->setScheddHost(string(host.c_str()));
  job->setNumber(static_cast<int>(number));
  job->setHoldingSchedd(string(holder.c_str()));
  if (!owner.empty()) {
    auto* c = new Credential();
    // A non-zero result means the lookup failed. The credential then gets the name with zeros for
    // the two numbers, so a job can have an owner this system does not know.
    if (c->getCredentials(string(owner.c_str())) != 0) c->setIdentity(string(owner.c_str()), 0, string(""), 0);
    job->setCredential(c);
  }
  if (clustered) {
    auto* info = new ClusterInfo();
    info->submittingCluster() = from.c_str();
    info->submittingUser() = subuser.c_str();
    info->sendingCluster() = sender.c_str();
    info->transferToken() = token.c_str();
    // With to= left out the list is empty and the record is still attached, because one of the
    // other cluster keys asked for it.
    for (const std::string& c : to) info->requestedClusters().insert(string(c.c_str()));
    job->setClusterInfo(info);
    if (!subuser.empty()) {
      auto* c = new Credential();
      if (c->getCredentials(string(subuser.c_str())) != 0) c->setIdentity(string(subuser.c_str()), 60001, string(""), 60001);
      job->setSubmittingCredential(c);
    }
  }
  UiLink<JobStep>* at = nullptr;
  size_t k = 0;
  // k counts the steps and indexes every list of values for them. A list shorter than the job
  // leaves the later steps alone, and surplus entries are ignored.
  for (JobStep* s = job->stepList().first(at); s != nullptr; s = job->stepList().next(at), ++k) {
    long long stepNumber = k < numbers.size() ? numbers[k] : static_cast<long long>(k);
    // The id is host.number.step: with the defaults and numbers=5,9 the second step becomes
    // node1.1.9. Without numbers= it would be node1.1.1.
    s->setId(string((host + "." + std::to_string(number) + "." + std::to_string(stepNumber)).c_str()));
    s->setNumber(static_cast<int>(stepNumber));
    if (k < states.size()) s->setState(static_cast<int>(states[k]));
    if (k < flags.size()) s->setFlags(static_cast<unsigned>(flags[k]));
    if (k < reservations.size()) s->reservationId() = reservations[k].c_str();
    if (k < requested.size()) s->requestedReservationId() = requested[k].c_str();
    // Still runs the loop's own advance, so k and the step stay paired.
    if (k >= machines.size()) continue;
    // Commas separate steps and plus signs the machines of one step: "on=a+b,c" puts the first
    // step on a and b and the second on c.
    for (const std::string& name : split(machines[k], '+')) {
      if (name.empty()) continue;  // a step without machines
      // The cast turns both an unknown machine and one of another class into null, so a single
      // test covers the two.
      auto* m = dynamic_cast<VdMachine*>(Machine::get_machine(name.c_str()));
      if (m == nullptr) {
        *why = "no machine " + name + " for step " + std::to_string(k);
        // The job has no owner yet, so it is deleted here along with the steps already filled in.
        delete job;
        return nullptr;
      }
      auto* st = new Status();
      st->state(Status::RUNNING);
      s->machineList().addMachine(m, st);
    }
  }
  return job;
}


// A step's dispatch as JSON: its time, its machine list, each instance as
// [task number, instance id, machine], and whether the master check passes.
std::string describeDispatch(Step& st) {
  // The result starts with a comma because describeElement appends it inside an object that
  // already has members.
  std::vector<std::string> machines, instances;
  StepMachineList::Link* mc = nullptr;
  for (VdMachine* m = st.getFirstMachine(mc); m != nullptr; m = st.getNextMachine(mc))
    machines.push_back(jsonString(m->name().c_str()));
  UiLink<Node>* nc = nullptr;
  // Each inner link is declared null inside its loop, so the tasks of every node and the instances
  // of every task are walked from their heads.
  while (Node* n = st.nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* ti = t->instances().list().next(ic))
        instances.push_back("[" + std::to_string(t->number()) + "," + std::to_string(ti->taskId()) + "," +
                            jsonString(ti->machineName().c_str()) + "]");
    }
  }
  return ",\"dispatch_time\":" + std::to_string(st.dispatchTime()) + ",\"machines\":" + jsonArray(machines) +
         ",\"instances\":" + jsonArray(instances) + ",\"master_ok\":" + std::to_string(st.verifyMasterMachine());
}

// "dispatch:JOB;step=K;time=T;on=M:N,M:N[;master=M]": step K (default 0)
// of the job of JOB (the job item's form) with the machines M each running
// N instances (the first the master's machine, or the machine `master`
// names: a list the queue daemon must refuse), at dispatch time T (default
// now), written as a JobStart body.
std::string dispatchItem(const std::string& arg, WireItem& out) {
  std::vector<std::string> parts = split(arg, ';');
  std::string job_spec;
  long long step_no = 0, time_value = static_cast<long long>(::time(nullptr));
  cm::Placement placement;
  // There is one placement node, and the machines of every on= part are collected in it.
  placement.nodes.resize(1);
  std::string master_on;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // The test on i keeps the first part, the job file's path, from being taken for an option,
    // even if it begins with "step=".
    if (i > 0 && p.rfind("step=", 0) == 0) {
      if (!toNumber(p.substr(5), step_no)) return "not a number: " + p;
    } else if (i > 0 && p.rfind("time=", 0) == 0) {
      if (!toNumber(p.substr(5), time_value)) return "not a number: " + p;
    } else if (i > 0 && p.rfind("master=", 0) == 0) {
      master_on = p.substr(7);
    } else if (i > 0 && p.rfind("on=", 0) == 0) {
      for (const std::string& m : split(p.substr(3), ',')) {
        size_t colon = m.find(':');
        // Without a colon the machine gets one instance: "on=a:2,b" means two on a and one on b.
        long long n = 1;
        if (colon != std::string::npos && !toNumber(m.substr(colon + 1), n)) return "not a number: " + m;
        placement.nodes[0].machines.push_back({m.substr(0, colon), static_cast<int>(n)});
      }
    } else {
      // Parts that are not dispatch options are joined again as the job's spec:
      // "x.cmd;host=h;step=1;number=7" leaves "x.cmd;host=h;number=7". An on= part goes to the
      // placement and does not reach the job.
      job_spec += (job_spec.empty() ? "" : ";") + p;
    }
  }
  std::string why;
  Element* e = jobFromFile(job_spec, &why);
  if (e == nullptr) return why;
  out.kind = ItemKind::kJobStart;
  // The item owns the job before the remaining checks run, so their early returns do not leak it.
  // out.step points into this job and is valid only while the element lives.
  out.element = own(e);
  Job* job = static_cast<Job*>(e);
  UiLink<JobStep>* at = nullptr;
  long long k = 0;
  // The walk leaves out.step null when step_no is negative or past the last step, and the test
  // below reports that.
  for (JobStep* s = job->stepList().first(at); s != nullptr; s = job->stepList().next(at), ++k)
    if (k == step_no) out.step = s;
  if (out.step == nullptr) return "the job has no step " + std::to_string(step_no);
  std::string fault = cm::attachDispatch(*out.step, placement, static_cast<int>(time_value));
  if (!fault.empty()) return "dispatch: " + fault;
  // Done after the dispatch is attached, so it overrides where the first master instance was
  // placed. The step's machine list is not changed here, which is how the two can be made to
  // disagree.
  if (!master_on.empty()) {
    Task* master = out.step->masterTask();
    UiLink<TaskInstance>* ic = nullptr;
    TaskInstance* ti = master ? master->instances().list().next(ic) : nullptr;
    if (ti == nullptr) return "dispatch: the step has no master instance to move";
    // The name is passed even when the lookup gives no VdMachine; the pointer beside it is then
    // null.
    ti->machine(string(master_on.c_str()), dynamic_cast<VdMachine*>(Machine::get_machine(master_on.c_str())));
  }
  return "";
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The values must already be JSON text, since nothing is quoted here; strings go through
// jsonString first.
std::string jsonArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// Builds an object of the given type and sets one member for each key = value entry. An entry is
// offered to ownKey first and then to the field tables. The first bad entry ends the loop with
// *why filled, and the object is discarded; otherwise the caller owns it.
Element* makeContext(int type, const std::string& pairs, std::string* why) {
  Context* c = vd::allocateContext(type);
  if (c == nullptr) {
    *why = "no context of type " + std::to_string(type);
    return nullptr;
  }
  // One line break anywhere makes lines the separator, and semicolons then belong to the values.
  // Otherwise the text is cut at semicolons.
  std::vector<std::string> lines = split(pairs, pairs.find('\n') != std::string::npos ? '\n' : ';');
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line = trim(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign divides, so a value may contain more of them.
    size_t eq = line.find('=');
    std::string key = trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    if (eq == std::string::npos || key.empty()) {
      *why = "line " + std::to_string(n + 1) + ": not key = value: " + line;
      break;
    }
    if (ownKey(c, key, value, why)) {
      if (!why->empty()) {
        *why = "line " + std::to_string(n + 1) + ": " + *why;
        break;
      }
      continue;
    }
    Context* target = c;
    // A command record's route record: "Route.<field>" (made when missing).
    if (auto* parms = dynamic_cast<CmdParms*>(c); parms != nullptr && key.compare(0, 6, "Route.") == 0) {
      // The route record is made at the first Route. key; later ones find it and add to it.
      if (parms->remoteCmdParms() == nullptr) parms->setRemoteCmdParms(new RemoteCmdParms());
      target = parms->remoteCmdParms();
      key = key.substr(6);
    }
    const vd::Field* f = fieldNamed(target->fields(), key);
    // The field's present value serves as a sample of its type. A field without a getter, or one
    // that leads into a nested record, gives no sample and is reported as one that cannot be set.
    Element* sample = f != nullptr && f->get != nullptr && f->into == nullptr ? f->get(*target) : nullptr;
    Element* v = sample != nullptr ? valueLike(sample, value) : nullptr;
    vd::freeElement(sample);
    // An unknown field gives no sample and so no value; testing v first therefore keeps f->set
    // from being called through a null f.
    if (v == nullptr || !f->set(*target, v)) {
      *why = "line " + std::to_string(n + 1) + ": " +
             (f == nullptr ? "no field " + key : "cannot set " + std::string(f->name) + " to " + value);
      vd::freeElement(v);
      break;
    }
    // Released after a successful set as well, because the element stays this function's to free.
    vd::freeElement(v);
  }
  // An error left in *why by the caller would also end here and discard a good object.
  if (!why->empty()) {
    vd::freeElement(c);
    return nullptr;
  }
  return c;
}

Element* contextFromFile(int type, const std::string& path, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The added newline makes even a one-line file split by lines, so semicolons in its values
  // survive.
  Element* e = makeContext(type, text.str() + "\n", why);
  if (e == nullptr) *why = path + ": " + *why;
  return e;
}

// Returns an empty string on success and the complaint otherwise. Only the first colon separates
// kind from argument, so paths and nested specs may contain more.
std::string parseItem(const std::string& word, WireItem& out) {
  size_t colon = word.find(':');
  std::string kind = word.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : word.substr(colon + 1);
  long long n = 0;
  std::string why;
  // Starts from a blank item, so nothing of an earlier parse survives when the caller uses the
  // same object again.
  out = WireItem();
  if (kind == "eor") {
    out.kind = ItemKind::kEndOfRecord;
  } else if (kind == "end") {
    out.kind = ItemKind::kEnding;
  } else if (kind == "int" || kind == "int64" || kind == "ielem") {
    if (!toNumber(arg, n)) return "not a number: " + word;
    out.kind = kind == "int" ? ItemKind::kInt : kind == "int64" ? ItemKind::kInt64 : ItemKind::kIntElement;
    out.number = n;
  } else if (kind == "str" || kind == "selem") {
    out.kind = kind == "str" ? ItemKind::kString : ItemKind::kStringElement;
    out.text = arg;
  } else if (kind == "svelem") {
    auto* v = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
    // split would turn an empty argument into one empty string; the test makes "svelem:" an empty
    // vector instead.
    if (!arg.empty())
      for (const std::string& w : split(arg, ',')) v->append(string(w.c_str()));
    out.kind = ItemKind::kElement;
    out.element = own(v);
  } else if (kind == "strings") {
    out.kind = ItemKind::kStrings;
    if (!arg.empty()) out.strings = split(arg, ',');
  } else if (kind == "ints") {
    out.kind = ItemKind::kInts;
    if (!arg.empty())
      for (const std::string& w : split(arg, ',')) {
        if (!toNumber(w, n)) return "not a number: " + w;
        out.ints.push_back(static_cast<int>(n));
      }
  } else if (kind == "raw") {
    if (arg.size() % 2 != 0) return "raw wants pairs of hex digits: " + word;
    out.kind = ItemKind::kRaw;
    for (size_t i = 0; i < arg.size(); i += 2) {
      // Each pair gets a 0x prefix and goes through toNumber, which rejects a pair with a stray
      // character: "raw:0aff" becomes the two bytes 0x0a and 0xff.
      if (!toNumber("0x" + arg.substr(i, 2), n)) return "not hex: " + word;
      out.text += static_cast<char>(n);
    }
  } else if (kind == "body") {
    // A whole file body (docs/file-transfer.md), its own record.
    out.kind = ItemKind::kBody;
    out.text = arg;
  } else if (kind == "dispatch") {
    // dispatchItem fills in kind, element and step itself, and its message is passed on as it is.
    return dispatchItem(arg, out);
  } else if (kind == "job") {
    Element* e = jobFromFile(arg, &why);
    if (e == nullptr) return why;
    out.kind = ItemKind::kElement;
    out.element = own(e);
  } else if (kind == "machine" || kind == "status" || kind == "reservation" || kind == "query" || kind == "ctx" ||
             kind == "ctxi") {
    int type = kind == "machine"       ? kTypeMachine
               : kind == "status"      ? kTypeStatus
               : kind == "reservation" ? kTypeReservation
                                       : kTypeQueryParms;
    std::string rest = arg;
    if (kind == "ctx" || kind == "ctxi") {
      // The second colon ends the type number, and the rest is a path for ctx or the pairs
      // themselves for ctxi. The type chosen above is replaced.
      size_t c2 = arg.find(':');
      if (c2 == std::string::npos || !toNumber(arg.substr(0, c2), n)) return "wants TYPE:...: " + word;
      type = static_cast<int>(n);
      rest = arg.substr(c2 + 1);
    }
    bool file = kind != "query" && kind != "ctxi";
    Element* e = file ? contextFromFile(type, rest, &why) : makeContext(type, rest, &why);
    if (e == nullptr) return why;
    out.kind = ItemKind::kElement;
    out.element = own(e);
  } else {
    return "unknown item " + word;
  }
  return "";
}

std::string parseLayout(const std::string& text, std::vector<LayoutItem>& out) {
  // Cleared first, so an empty layout or "none" really means no items. After an unknown word, out
  // still holds the items before it.
  out.clear();
  if (text.empty() || text == "none") return "";
  for (const std::string& w : split(text, ',')) {
    long long type = 0;
    // A fast: word whose type is no number matches nothing further down and is reported as
    // unknown.
    if (w.rfind("fast:", 0) == 0 && toNumber(w.substr(5), type)) out.push_back({ItemKind::kFastPath, static_cast<int>(type)});
    else if (w == "int") out.push_back({ItemKind::kInt});
    else if (w == "int64") out.push_back({ItemKind::kInt64});
    else if (w == "str") out.push_back({ItemKind::kString});
    else if (w == "elem") out.push_back({ItemKind::kElement});
    else if (w == "elems") out.push_back({ItemKind::kElements});
    else if (w == "strings") out.push_back({ItemKind::kStrings});
    else if (w == "ints") out.push_back({ItemKind::kInts});
    else if (w == "eor") out.push_back({ItemKind::kEndOfRecord});
    else if (w == "rest") out.push_back({ItemKind::kRest});
    else return "unknown layout item " + w;
  }
  return "";
}

// Writes in order and stops at the first failure, by which time earlier items may already have
// gone out. Records are not closed here; that takes an eor item in the list.
bool writeItems(VdStream& s, const std::vector<WireItem>& items) {
  for (const WireItem& it : items) {
    bool ok = true;
    switch (it.kind) {
      case ItemKind::kInt: {
        // XDR routines take a pointer they could also decode into, so the const item is copied to
        // a local first.
        int v = static_cast<int>(it.number);
        ok = xdr_int(s.xdrs(), &v);
        break;
      }
      case ItemKind::kInt64: {
        quad_t v = it.number;
        ok = xdr_hyper(s.xdrs(), &v);
        break;
      }
      case ItemKind::kString: {
        string v(it.text.c_str());
        ok = s.route(v);
        break;
      }
      case ItemKind::kIntElement:
      case ItemKind::kStringElement: {
        Element* e = it.kind == ItemKind::kIntElement ? Element::allocate_int(static_cast<int>(it.number))
                                                       : Element::allocate_string(string(it.text.c_str()));
        ok = s.route(e);
        // This element exists only for the call and is freed whatever the result; a kElement item
        // keeps its own.
        vd::freeElement(e);
        break;
      }
      case ItemKind::kStrings: {
        Vector<string> v(0, 5);
        for (const std::string& w : it.strings) v.insert(string(w.c_str()));
        ok = s.route(v);
        break;
      }
      case ItemKind::kInts: {
        Vector<int> v(0, 5);
        for (int w : it.ints) v.insert(w);
        ok = s.route(v);
        break;
      }
      case ItemKind::kElement:
        ok = s.route(it.element.get());
        break;
      case ItemKind::kJobStart:
        ok = cm::writeJobStart(s, *it.step);
        break;
      case ItemKind::kEnding:
        ok = vd::sendEndingInteger(s);
        break;
      case ItemKind::kEndOfRecord:
        ok = s.endofrecord(1);
        break;
      case ItemKind::kRaw: {
        // XDR data comes in units of four bytes, so the copy is filled with zeros: 5 bytes go out
        // as 8. describeItems still reports the 5 that were given.
        std::string bytes = it.text;
        while (bytes.size() % 4 != 0) bytes += '\0';
        ok = xdr_opaque(s.xdrs(), bytes.data(), static_cast<u_int>(bytes.size()));
        break;
      }
      case ItemKind::kBody: {
        vd::BodyWriter body(s);
        // Size, data and end have to go out in this order, and the chain stops at the first that
        // fails. An empty body sends no chunk.
        ok = body.size(static_cast<long long>(it.text.size())) &&
             (it.text.empty() || body.chunk(it.text.data(), static_cast<int>(it.text.size()))) && body.end();
        break;
      }
      case ItemKind::kElements:
      case ItemKind::kRest:
      case ItemKind::kFastPath:
        // These kinds belong to reading layouts and have no written form, so an item of such a
        // kind fails the whole write.
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool readItems(VdStream& s, const std::vector<LayoutItem>& layout, bool verbose, std::vector<std::string>& json,
               std::string* why) {
  // After a failure json keeps the items read before it, so the caller can show the part that
  // arrived.
  for (LayoutItem k : layout)
    if (!readOne(s, k, verbose, json, why)) return false;
  return true;
}

std::vector<std::string> describeItems(const std::vector<WireItem>& items, bool verbose) {
  std::vector<std::string> out;
  for (const WireItem& it : items) {
    switch (it.kind) {
      case ItemKind::kInt:
      case ItemKind::kInt64:
      case ItemKind::kIntElement:
        out.push_back(std::to_string(it.number));
        break;
      case ItemKind::kString:
      case ItemKind::kStringElement:
        out.push_back(jsonString(it.text));
        break;
      case ItemKind::kStrings: {
        std::vector<std::string> w;
        for (const std::string& x : it.strings) w.push_back(jsonString(x));
        out.push_back(jsonArray(w));
        break;
      }
      case ItemKind::kInts: {
        std::vector<std::string> w;
        for (int x : it.ints) w.push_back(std::to_string(x));
        out.push_back(jsonArray(w));
        break;
      }
      case ItemKind::kElement:
        out.push_back(describeElement(it.element.get(), verbose));
        break;
      case ItemKind::kJobStart:
        // The one case that adds two entries: the step's id and then the step itself.
        out.push_back(jsonString(it.step->id().c_str()));
        out.push_back(describeElement(it.step, verbose));
        break;
      case ItemKind::kEnding:
        out.push_back("\"end\"");
        break;
      case ItemKind::kEndOfRecord:
        out.push_back("\"eor\"");
        break;
      case ItemKind::kRaw:
        out.push_back("{\"raw\":" + std::to_string(it.text.size()) + "}");
        break;
      case ItemKind::kBody:
        out.push_back("{\"body\":" + std::to_string(it.text.size()) + "}");
        break;
      case ItemKind::kElements:
      case ItemKind::kRest:
      case ItemKind::kFastPath:
        break;
    }
  }
  return out;
}

// Plain values show their type and value. Contexts show type, name and the first readable key
// field, and with verbose the other fields too; jobs, steps and some machines add parts of their
// own.
std::string describeElement(Element* e, bool verbose) {
  if (e == nullptr) return "null";
  auto* c = dynamic_cast<Context*>(e);
  if (c == nullptr) {
    std::string v = describeValue(e);
    return "{\"type\":" + std::to_string(e->sub_type()) + ",\"value\":" + (v.empty() ? "null" : v) + "}";
  }
  std::string out = "{\"type\":" + std::to_string(c->sub_type()) + ",\"name\":" + jsonString(c->type_name());
  std::string fields;
  bool keyed = false;
  // The derived table comes before its bases, so its key field is preferred.
  for (const vd::FieldTable* t = c->fields(); t != nullptr; t = t->base) {
    for (int i = 0; i < t->count; ++i) {
      const vd::Field& f = t->fields[i];
      bool key = (f.marks & vd::kKey) != 0;
      // A request record's route record is shown whole: it is what a
      // relay must pass on unchanged.
      if (verbose && (f.marks & vd::kSubContext) != 0 && f.into != nullptr && dynamic_cast<CmdParms*>(c) != nullptr) {
        if (Context* inner = f.into(*c))
          fields += (fields.empty() ? "" : ",") + jsonString(f.name) + ":" + describeElement(inner, verbose);
        continue;
      }
      // In the short form only key fields are fetched, and none once a key has been shown. Nested
      // records are passed over in both forms.
      if (f.get == nullptr || f.into != nullptr || (f.marks & vd::kSubContext) != 0 || (!verbose && (!key || keyed))) continue;
      Element* v = f.get(*c);
      if (v == nullptr) continue;
      std::string text = dynamic_cast<Context*>(v) == nullptr ? describeValue(v) : "";
      // Only plain values are freed; a context returned by the getter is left alone and not
      // rendered.
      if (dynamic_cast<Context*>(v) == nullptr) vd::freeElement(v);
      // Skipping before keyed is set lets a later key field serve when this one has no text.
      if (text.empty()) continue;
      if (key && !keyed) {
        out += ",\"key\":" + text;
        keyed = true;
      }
      if (verbose) fields += (fields.empty() ? "" : ",") + jsonString(f.name) + ":" + text;
    }
  }
  if (auto* j = dynamic_cast<Job*>(c)) {
    std::vector<std::string> steps;
    UiLink<JobStep>* at = nullptr;
    for (JobStep* s = j->stepList().first(at); s != nullptr; s = j->stepList().next(at))
      steps.push_back("[" + jsonString(s->id().c_str()) + "," + std::to_string(s->state()) + "," +
                      std::to_string(s->flags()) + "]");
    // The id is asked for only once the job has a number or a host; otherwise an empty string is
    // shown.
    out += ",\"job\":" + jsonString(j->number() != 0 || !j->scheddHost().empty() ? j->id().c_str() : "") +
           ",\"steps\":" + jsonArray(steps);
  }
  if (auto* st = dynamic_cast<Step*>(c)) out += describeDispatch(*st);
  if (auto* sk = dynamic_cast<SkMachine*>(c)) {
    std::vector<std::string> bps, parts;
    UiLink<SkBP>* b = nullptr;
    while (SkBP* bp = sk->basePartitions().list().next(b)) bps.push_back(jsonString(bp->id().c_str()));
    UiLink<SkPartition>* p = nullptr;
    while (SkPartition* part = sk->partitions().list().next(p)) parts.push_back(jsonString(part->id().c_str()));
    out += ",\"base_partitions\":" + jsonArray(bps) + ",\"partitions\":" + jsonArray(parts);
  }
  if (auto* m = dynamic_cast<VdMachine*>(c); m != nullptr && m->runPolicy() != nullptr) {
    std::vector<std::string> classes;
    UiLink<VdRunclass>* at = nullptr;
    while (VdRunclass* rc = m->runPolicy()->runClasses().list().next(at)) {
      std::vector<std::string> ids;
      for (int i = 0; i < rc->stepIds().size(); ++i) ids.push_back(jsonString(rc->stepIds()[i].c_str()));
      // The order matches the run_class key: "batch 4 1 0 node1.1.0" appears as
      // ["batch",4,1,0,["node1.1.0"]].
      classes.push_back("[" + jsonString(rc->name().c_str()) + "," + std::to_string(rc->slots()) + "," +
                        std::to_string(rc->inUse()) + "," + std::to_string(rc->flags()) + "," + jsonArray(ids) + "]");
    }
    if (verbose) out += ",\"run_classes\":" + jsonArray(classes);
  }
  if (verbose) out += ",\"fields\":{" + fields + "}";
  return out + "}";
}

}  // namespace vd_test
