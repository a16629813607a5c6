// libtq_mc.so of the stand-in: sessions and the two queries, answered
// from the fixture. Every block it hands out is given back through
// mc_free_response_1 and mc_end_session_1, so a leak shows under ASan.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/vdextMPD/merrow_api.h"
#include "commands/vdextMPD/tests/standin.h"

struct mc_session {
  int scope;
};

namespace {

// The storage behind one answer.
struct Answer {
  std::vector<std::string> texts;  // reserved up front: pointers into it stay
  std::vector<std::vector<mc_attribute_t>> attributes;
  std::vector<mc_response_t> responses;
};

std::map<mc_response_t*, Answer*>& answers() {
  static std::map<mc_response_t*, Answer*> all;
  return all;
}

// A fact's failure code, with its text as the library's error.
int failure(const standin::Fact& f, size_t codeAt) {
  standin::setError(atoi(f[codeAt].c_str()), f.size() > codeAt + 1 ? f[codeAt + 1] : "");
  return atoi(f[codeAt].c_str());
}

const char* keep(Answer& a, const std::string& text) {
  a.texts.push_back(text);
  return a.texts.back().c_str();
}

mc_attribute_t attribute(Answer& a, const char* name, const std::string& field, bool number) {
  mc_attribute_t at{};
  at.name = keep(a, name);
  if (number) {
    at.number = atoll(field.c_str());
  } else {
    at.text = keep(a, standin::text(field));
  }
  return at;
}

// The responses of `rows`, each a list of attributes; the first carries
// the fixture's data error, when it has one.
int hand(std::vector<std::vector<mc_attribute_t>> rows, const standin::Fact* error, Answer* a,
         mc_response_t** responses, unsigned* count) {
  a->attributes = std::move(rows);
  for (auto& row : a->attributes) {
    mc_response_t r{};
    r.attribute_count = static_cast<unsigned>(row.size());
    r.attributes = row.data();
    a->responses.push_back(r);
  }
  if (error != nullptr) {
    if (a->responses.empty()) a->responses.push_back(mc_response_t{});
    size_t at = (*error)[1] == "nodes" ? 2 : 3;
    a->responses[0].error_code = atoi((*error)[at].c_str());
    a->responses[0].error_message = keep(*a, error->size() > at + 1 ? (*error)[at + 1] : "");
  }
  *responses = a->responses.empty() ? nullptr : a->responses.data();
  *count = static_cast<unsigned>(a->responses.size());
  if (*responses == nullptr) {
    delete a;
  } else {
    answers()[*responses] = a;
  }
  return 0;
}

}  // namespace

extern "C" {

int mc_start_session_2(const char*, const char*, int scope, mc_session_t* session) {
  if (const standin::Fact* f = standin::find({"fail", "session"})) return failure(*f, 2);
  *session = new mc_session{scope};
  return 0;
}

int mc_query_p_select_bp_1(mc_session_t, mc_response_t** responses, unsigned* count, const char* class_name,
                           const char* selection, const char**, unsigned) {
  auto* a = new Answer;
  a->texts.reserve(4096);
  std::vector<std::vector<mc_attribute_t>> rows;
  if (strcmp(class_name, "Kormax.PeerNode") == 0) {
    if (const standin::Fact* f = standin::find({"fail", "nodes"})) {
      delete a;
      return failure(*f, 2);
    }
    for (const standin::Fact& f : standin::facts()) {
      if (f[0] == "node" && f.size() > 1) rows.push_back({attribute(*a, "Name", f[1], false)});
    }
    return hand(rows, standin::find({"error", "nodes"}), a, responses, count);
  }
  // The interfaces of the node the selection names.
  std::string wanted = selection ? selection : "";
  const std::string head = "NodeNameList == \"";
  std::string node = wanted.rfind(head, 0) == 0 ? wanted.substr(head.size(), wanted.size() - head.size() - 1) : "";
  if (const standin::Fact* f = standin::find({"fail", "interfaces", node})) {
    delete a;
    return failure(*f, 3);
  }
  for (const standin::Fact& f : standin::facts()) {
    if (f[0] != "interface" || f.size() < 8 || f[1] != node) continue;
    rows.push_back({attribute(*a, "IPAddress", f[2], false), attribute(*a, "Name", f[3], false),
                    attribute(*a, "DeviceName", f[4], false), attribute(*a, "DeviceSubType", f[5], true),
                    attribute(*a, "LogicalID", f[6], true), attribute(*a, "NetworkID", f[7], true)});
  }
  return hand(rows, standin::find({"error", "interfaces", node}), a, responses, count);
}

int mc_free_response_1(mc_response_t* responses) {
  auto it = answers().find(responses);
  if (it == answers().end()) return 1;
  delete it->second;
  answers().erase(it);
  return 0;
}

int mc_end_session_1(mc_session_t session) {
  delete session;
  if (const standin::Fact* f = standin::find({"fail", "end"})) return failure(*f, 2);
  return 0;
}

}  // extern "C"
